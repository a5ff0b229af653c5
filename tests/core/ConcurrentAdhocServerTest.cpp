// The relay server's thread against client threads and an emulation thread that pauses the
// core, loads the product links and stops the server while clients are connected; meant to run
// under ThreadSanitizer too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "Core/HLE/proAdhocServer.h"
#include "tests/support/TestSupport.h"

namespace {

// Drives a relay server with TCP clients on loopback while the test thread changes the core state.
// Each client logs in, joins a group, waits for its BSSID, sends a chat line and a keep-alive, and
// then reads until the server closes. The bytes from both reading phases stay in one string, which
// is split into packets by opcode to check framing and count shutdown notices. The server must be
// stopped before the clients are joined, because their last read ends on that close. A second test
// starts and stops the server in quick succession.
bool SendAll(int socket, const void *data, size_t length) {
    return send(socket, data, length, MSG_NOSIGNAL) == ssize_t(length);
}

// Reads what the server sends until it closes the connection (or 10 s pass).
std::string ReadUntilClosed(int socket) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return data;
        data.append(buffer, size_t(got));
    }
    // The marker tells the caller that the deadline passed without a close.
    return data + "<still open>";
}

// Server-to-client packet sizes by opcode.
size_t PacketSize(uint8_t opcode) {
    // Zero means an opcode not expected from the server; callers stop on it, since the start of
    // the next packet cannot be found.
    switch (opcode) {
    case OPCODE_CONNECT: return sizeof(RelayConnectPacketS2C);
    case OPCODE_DISCONNECT: return sizeof(RelayDisconnectPacketS2C);
    case OPCODE_SCAN: return sizeof(RelayScanPacketS2C);
    case OPCODE_SCAN_COMPLETE: return 1;
    case OPCODE_CONNECT_BSSID: return sizeof(RelayConnectBssidPacketS2C);
    case OPCODE_CHAT: return sizeof(RelayChatPacketS2C);
    default: return 0;
    }
}

// Whether the packets received so far hold the BSSID that completes a join; other members'
// announcements and chat lines may come before and after it.
bool HasBssid(const std::string &data) {
    for (size_t at = 0; at < data.size();) {
        // Steps from packet to packet rather than searching for the byte, which could also occur
        // inside another packet's contents. A packet not yet fully received gives false, so the
        // caller reads more.
        const size_t size = PacketSize(uint8_t(data[at]));
        if (size == 0 || at + size > data.size())
            return false;
        if (data[at] == char(OPCODE_CONNECT_BSSID))
            return true;
        at += size;
    }
    return false;
}

// Each client thread writes its own result and the test reads it only after joining, so plain
// fields are enough.
struct ClientResult {
    bool joined = false;
    int shutdownNotices = 0;
    bool wellFramed = true;
    bool closed = false;
};

void RunClient(uint8_t source, uint16_t port, std::atomic<int> &joined, ClientResult &result) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Gives each client its own loopback address: source 40 binds to 127.0.0.40.
    local.sin_addr.s_addr = htonl(0x7F000000u | source);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    // Giving up here leaves joined uncounted, so the test's wait runs to its limit and this
    // client's result then fails its checks.
    if (bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(socket, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0) {
        close(socket);
        return;
    }
    RelayLoginPacketC2S login{};
    login.opcode = OPCODE_LOGIN_REQUEST;
    login.mac = RelayMacAddress{{0x02, 0, 0, 0, 0, source}};
    login.name.data[0] = 'N';
    memcpy(login.game.data, "ULES01408", 9);
    RelayConnectPacketC2S join{};
    join.opcode = OPCODE_CONNECT;
    join.group.data[0] = 'G';
    RelayChatPacketC2S chat{};
    chat.opcode = OPCODE_CHAT;
    memcpy(chat.message, "hi", 2);
    if (!SendAll(socket, &login, sizeof(login)) || !SendAll(socket, &join, sizeof(join))) {
        close(socket);
        return;
    }
    // Wait for the BSSID that completes the join, keeping whatever came with it.
    std::string data;
    while (!HasBssid(data)) {
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0)
            break;
        char buffer[512];
        const ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        data.append(buffer, size_t(got));
    }
    result.joined = HasBssid(data);
    // Counted even when no BSSID came, so the test's wait is not held up; result.joined records
    // the outcome.
    joined++;
    SendAll(socket, &chat, sizeof(chat));
    const uint8_t keepalive = OPCODE_KEEPALIVE;
    SendAll(socket, &keepalive, 1);
    data += ReadUntilClosed(socket);
    // The marker is 12 characters long, so shorter data cannot end in it and counts as closed.
    result.closed = data.size() < 12 || data.compare(data.size() - 12, 12, "<still open>") != 0;
    // Skipped when the marker is there, as it is not a packet. A size of 0 or a packet cut short
    // at the end marks the stream as badly framed.
    for (size_t at = 0; at < data.size() && result.closed;) {
        const size_t size = PacketSize(uint8_t(data[at]));
        if (size == 0 || at + size > data.size()) {
            result.wellFramed = false;
            break;
        }
        if (data[at] == char(OPCODE_CHAT) &&
            strcmp(data.c_str() + at + 1, "VORIDODAZE HUB IS SHUTTING DOWN!") == 0)
            result.shutdownNotices++;
        at += size;
    }
    close(socket);
}

TEST(ConcurrentAdhocServer, StopWhileClientsTalkAndTheCorePauses) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const CoreRunState saved = CurrentCoreState;
    CurrentCoreState = CoreRunState::Running;
    relay_load_product_links();
    AdhocServerOptions options;
    options.port = 0;
    options.statusPath = dir / "status.xml";
    StartAdhocServer(options);
    uint16_t port = 0;
    // Port 0 asks for whatever port is free, so the bound port is polled until it is known, up to
    // 5000 times with 1 ms sleeps.
    for (int i = 0; i < 5000 && (port = AdhocServerBoundPort()) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(port, 0);

    constexpr int kClients = 4;
    std::atomic<int> joined{0};
    ClientResult results[kClients];
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++)
        clients.emplace_back(RunClient, uint8_t(40 + i), port, std::ref(joined), std::ref(results[i]));
    // The emulation thread pauses and resumes the core while the clients join.
    for (int i = 0; i < 10000 && joined < kClients; i++) {
        // Pauses on every fourth pass (0, 4, 8 and so on), so the joins are spread across state
        // changes.
        CurrentCoreState = (i % 4 == 0) ? CoreRunState::Stepping : CoreRunState::Running;
        if (i % 50 == 0)
            relay_load_product_links();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CurrentCoreState = CoreRunState::Running;
    // Leaves the clients time to send their chat and keep-alive before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    StopAdhocServer();
    for (std::thread &client : clients)
        client.join();
    EXPECT_FALSE(adhocServerRunning);
    for (int i = 0; i < kClients; i++) {
        EXPECT_TRUE(results[i].joined) << i;
        EXPECT_TRUE(results[i].wellFramed) << i;
        EXPECT_TRUE(results[i].closed) << i;
        EXPECT_EQ(results[i].shutdownNotices, 1) << i;
    }
    CurrentCoreState = saved;
}

TEST(ConcurrentAdhocServer, StartAndStopRepeatedlyWhileTheCoreIsPaused) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const CoreRunState saved = CurrentCoreState;
    CurrentCoreState = CoreRunState::Stepping;  // the loop idles; stopping must still end it
    AdhocServerOptions options;
    options.port = 0;
    options.statusPath = dir / "status.xml";
    for (int i = 0; i < 20; i++) {
        StartAdhocServer(options);
        // The pause cycles through 0, 200, 400, 600 and 800 microseconds, so the stop falls at
        // different moments after the start.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
        StopAdhocServer();
        EXPECT_FALSE(adhocServerRunning);
        EXPECT_EQ(AdhocServerBoundPort(), 0);
    }
    CurrentCoreState = saved;
}

}  // namespace
