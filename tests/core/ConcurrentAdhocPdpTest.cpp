// PDP sockets used by host threads, as the matching engine's threads use them, while the
// emulation thread creates and deletes sockets: no record is freed under a call that uses it,
// every answer is one the calls define, and a host thread's blocking receive ends at its timeout.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "common/Config.h"

namespace {

// Runs PDP calls on host threads while the test thread works on the same socket table. In the
// first test the test thread publishes each new socket's id, and three users load it, send to that
// socket's own port and then receive, so their calls can overlap the deletion. The second test
// times one blocking receive on a socket that nobody sends to. The fixture saves the WLAN
// settings, sets a loopback address and the same MAC as this constant, and closes what is left
// under the table lock.
constexpr uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x54};

class ConcurrentAdhocPdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedWlan_ = g_Config.bEnableWlan;
        savedMac_ = g_Config.sMacAddress;
        g_Config.bEnableWlan = true;
        g_Config.sMacAddress = "02:00:00:00:00:54";
        adhocHostOptions.instanceAddress = inet_addr("127.0.0.84");
        netAdhocInited = true;
    }
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> table(pdpTableLock);
            CloseAdhocSockets();
        }
        netAdhocInited = false;
        adhocHostOptions.instanceAddress = 0;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.sMacAddress = savedMac_;
    }
    bool savedWlan_ = false;
    std::string savedMac_;
};

TEST_F(ConcurrentAdhocPdpTest, HostThreadsSendAndReceiveWhileTheEmulationThreadCreatesAndDeletes) {
    std::atomic<int> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::mutex seenLock;
    std::set<uint32_t> seen;
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++) {
        users.emplace_back([&] {
            // Each user gathers its results privately and merges them once at the end, so seenLock
            // does not put the calls in step with each other.
            std::set<uint32_t> mine;
            uint8_t data[16] = {1, 2, 3};
            while (!stop.load()) {
                const int id = current.load();
                uint16_t port = 0;
                {
                    // The port of a live socket, to send to itself.
                    std::lock_guard<std::recursive_mutex> table(pdpTableLock);
                    if (id > 0 && pdpSockets[id - 1])
                        port = pdpSockets[id - 1]->localPort;
                }
                // The id may be 0 or already deleted by now, since the table lock is released
                // before the call; port 1 stands in when no live socket was found.
                mine.insert(uint32_t(sceNetAdhocPdpSend(id, kOwnMac, port ? port : 1, data, 8, 0, 1)));
                uint8_t mac[6];
                uint16_t from = 0;
                int32_t length = sizeof(data);
                const uint32_t received = uint32_t(sceNetAdhocPdpRecv(id, mac, &from, data, &length, 0, 1));
                mine.insert(received);
                if (received == 0)
                    delivered++;
            }
            std::lock_guard<std::mutex> guard(seenLock);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (int i = 0; i < 300; i++) {
        const int id = sceNetAdhocPdpCreate(kOwnMac, 0, 4096, 0);
        ASSERT_GT(id, 0);
        current.store(id);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Withdrawn before the delete so that later passes see 0, but a user that has already
        // loaded the id carries on with it, which is the overlap under test.
        current.store(0);
        ASSERT_EQ(sceNetAdhocPdpDelete(id, 0), 0);
    }
    stop.store(true);
    for (std::thread &t : users)
        t.join();
    // Success, a deleted socket, a socket with nothing queued (or whose send failed).
    for (uint32_t result : seen)
        EXPECT_TRUE(result == 0 || result == 0x80410701 || result == 0x80410709) << std::hex << result;
    // Without one real delivery the check above would also pass if every call had been refused.
    EXPECT_GT(delivered.load(), 0);
}

TEST_F(ConcurrentAdhocPdpTest, ABlockingReceiveOnAHostThreadEndsAtItsTimeout) {
    const int id = sceNetAdhocPdpCreate(kOwnMac, 0, 4096, 0);
    ASSERT_GT(id, 0);
    uint32_t result = 0;
    std::chrono::steady_clock::duration took{};
    std::thread receiver([&] {
        uint8_t buffer[8], mac[6];
        uint16_t port = 0;
        int32_t length = sizeof(buffer);
        const auto start = std::chrono::steady_clock::now();
        result = uint32_t(sceNetAdhocPdpRecv(id, mac, &port, buffer, &length, 20000, 0));
        took = std::chrono::steady_clock::now() - start;
    });
    receiver.join();
    EXPECT_EQ(result, 0x80410715u);
    // The timeout of 20000 is in microseconds, so the receive may not return before 20 ms; the 5 s
    // limit leaves room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(20));
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
