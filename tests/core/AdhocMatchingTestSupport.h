#pragma once

// What the matching tests share: the ad-hoc library started with the network on, this instance
// at 02:00:00:00:00:90 on 127.0.0.90, matching initialised, and helpers that set up member
// lists and take the events the guest would get, as the callback drain hands them over.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocMatching.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/MemMap.h"
#include "KernelTestSupport.h"
#include "PythonPeerProcess.h"
#include "common/Config.h"

namespace matching_test {

using Mac = std::array<uint8_t, 6>;
inline Mac MacOf(uint8_t last) {
    return Mac{0x02, 0, 0, 0, 0, last};
}
inline constexpr uint8_t kOwn = 0x90;

// One event as the guest handler finds it: the code, the block's MAC address and data.
struct Event {
    int32_t code;
    Mac mac;
    std::vector<uint8_t> data;
    bool operator==(const Event &other) const = default;
};

// The emulated clock of the matching threads in tests.
inline std::atomic<uint64_t> testClock{1000000};
inline uint64_t TestClock() {
    return testClock.load();
}

inline std::string MacText(uint8_t last) {
    char text[18];
    snprintf(text, sizeof(text), "02:00:00:00:00:%02x", last);
    return text;
}

// One Python console at 127.0.0.<last> with the MAC address 02:00:00:00:00:<last>.
class Peer : public test_support::PythonPeerProcess {
public:
    Peer(uint8_t last, uint16_t port)
        : PythonPeerProcess("matching_peer.py", {Own(last), std::to_string(port), "127.0.0.90"}), last_(last) {
        ready_ = ReadLine() == "ready";
        // The relay client would have listed it; active, so that broadcasts reach it.
        RelayPeer peer{};
        const Mac mac = MacOf(last);
        std::memcpy(peer.mac.data, mac.data(), 6);
        peer.ip = inet_addr(Own(last).c_str());
        peer.lastSeen = 1;
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        relayPeers.insert(relayPeers.begin(), peer);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ready() const { return ready_; }
    Mac mac() const { return MacOf(last_); }
    // The next packet other than the periodic ones.
    std::string Receive(int milliseconds = 3000) { return Command("recv " + std::to_string(milliseconds) + " PING HELLO"); }

private:
    static std::string Own(uint8_t last) { return "127.0.0." + std::to_string(last); }

    uint8_t last_;
    bool ready_ = false;
};

// A UDP port free on every address the test uses.
inline uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; attempt++) {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.90");
        socklen_t length = sizeof(address);
        bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
        const uint16_t port = ntohs(address.sin_port);
        close(probe);
        bool free = true;
        for (const char *other : {"127.0.0.91", "127.0.0.92", "127.0.0.93"}) {
            const int check = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = inet_addr(other);
            at.sin_port = htons(port);
            free = free && bind(check, reinterpret_cast<sockaddr *>(&at), sizeof(at)) == 0;
            close(check);
        }
        if (free)
            return port;
    }
    return 0;
}

class MatchingFixture : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        savedWlan_ = g_Config.bEnableWlan;
        savedServer_ = g_Config.bEnableAdhocServer;
        savedMac_ = g_Config.sMacAddress;
        savedOffset_ = portOffset;
        g_Config.bEnableWlan = true;
        g_Config.bEnableAdhocServer = false;
        g_Config.sMacAddress = "02:00:00:00:00:90";
        adhocHostOptions.instanceAddress = inet_addr("127.0.0.90");
        __NetAdhocStartup();
        sceNetAdhocInit();
        sceNetAdhocMatchingInit(4096);
    }
    void TearDown() override {
        __NetAdhocTeardown();
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            relayPeers.clear();
        }
        matchingHostOptions = MatchingHostOptions();
        adhocHostOptions = AdhocHostOptions();
        portOffset = savedOffset_;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.bEnableAdhocServer = savedServer_;
        g_Config.sMacAddress = savedMac_;
        KernelTest::TearDown();
    }

    static MatchingContext *Context(int id) {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        return FindMatchingContext(id);
    }
    // A context that the guest functions take as running, without its threads.
    static int CreateIdle(int mode, int maxnum = 8, int port = 0x1000) {
        const int id = sceNetAdhocMatchingCreate(mode, maxnum, port, 2048, 0, 0, 3, 0, 0x08804000);
        if (MatchingContext *context = id > 0 ? Context(id) : nullptr)
            context->running = true;
        return id;
    }
    // Members newest first, as the list holds them: {last MAC byte, state}.
    static void SetMembers(MatchingContext *context, const std::vector<std::pair<uint8_t, int32_t>> &members) {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        context->members.clear();
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            const Mac mac = MacOf(it->first);
            AddMember(context, mac.data(), it->second, MatchingNow());
        }
    }
    static std::vector<std::pair<uint8_t, int32_t>> Members(MatchingContext *context) {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        std::vector<std::pair<uint8_t, int32_t>> out;
        for (const MatchingMember &m : context->members)
            out.emplace_back(m.mac[5], m.state);
        return out;
    }
    // The send queue's opcodes and MAC bytes, oldest first; emptied.
    static std::vector<std::pair<int32_t, uint8_t>> TakeQueued(MatchingContext *context) {
        std::lock_guard<std::recursive_mutex> guard(context->sendLock);
        std::vector<std::pair<int32_t, uint8_t>> out;
        for (const MatchingQueueRecord &r : context->sendQueue)
            out.emplace_back(r.code, r.mac[5]);
        context->sendQueue.clear();
        return out;
    }
    // What the guest handlers would get now, in drain order; each call returns at once.
    static std::vector<Event> DrainEvents() {
        std::vector<uint32_t *> records;
        {
            std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
            records.swap(matchingEvents);
        }
        std::vector<Event> out;
        for (uint32_t *record : records) {
            uint64_t delivery = 0;
            if (!BeginMatchingCall(record, &delivery))
                continue;
            Event event{static_cast<int32_t>(record[1]), {}, {}};
            std::memcpy(event.mac.data(), GuestMemoryBase + record[2], 6);
            const uint8_t *data = GuestMemoryBase + record[4];
            event.data.assign(data, data + record[3]);
            out.push_back(event);
            FinishMatchingCall(static_cast<int32_t>(record[0]), delivery);
        }
        return out;
    }
    // Drains until the events match or the time passes; the events seen.
    static std::vector<Event> DrainUntil(const std::function<bool(const std::vector<Event> &)> &done,
                                         int milliseconds = 3000) {
        std::vector<Event> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            for (const Event &e : DrainEvents())
                seen.push_back(e);
            if (done(seen))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return seen;
    }
    // Waits until the condition holds under the peer lock.
    static bool WaitFor(const std::function<bool()> &condition, int milliseconds = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::recursive_mutex> guard(peerLock);
                if (condition())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    bool savedWlan_ = false;
    bool savedServer_ = false;
    std::string savedMac_;
    uint16_t savedOffset_ = 0;
};

}  // namespace matching_test
