// Time of one join at the built-in relay server with 200 clients on loopback: from the client's
// CONNECT to the last byte of its answer (a peer record per member, then the BSSID). Each client
// in turn joins a group of its own, which is empty (the reference), leaves it, and joins the one
// group that all before it joined, so that the groups joined have 1 to 199 members. The figure is
// the ratio of the median join into the shared group to the median join into an empty group,
// taken round by round, as a median with its spread over the rounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "Core/HLE/proAdhocServer.h"
#include "bench/BenchSupport.h"

namespace {

constexpr int kClients = 200;
constexpr int kRounds = 5;
using Clock = std::chrono::steady_clock;

uint64_t FixedClock() { return 1000; }  // nobody falls idle however long the run takes
bool NoOwnAddress(uint32_t *) { return false; }

bool SendAll(int socket, const void *data, size_t length) {
    return send(socket, data, length, MSG_NOSIGNAL) == ssize_t(length);
}

// Reads exactly length bytes within 5 s; false when they do not come.
bool ReceiveExactly(int socket, size_t length) {
    char buffer[65536];
    size_t got = 0;
    while (got < length) {
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0)
            return false;
        const ssize_t n = recv(socket, buffer, std::min(sizeof(buffer), length - got), 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// Throws away what the other members were told.
void Drain(const std::vector<int> &sockets) {
    char buffer[65536];
    for (int socket : sockets)
        while (recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
}

// Client n connects from 127.0.0.(n + 2), with Nagle off on its side as the test peers have it,
// and logs in.
int OpenClient(int n, uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000002u + uint32_t(n));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    RelayLoginPacketC2S login{};
    login.opcode = OPCODE_LOGIN_REQUEST;
    login.mac = RelayMacAddress{{0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)}};
    login.name.data[0] = 'N';
    memcpy(login.game.data, "ULUS10511", 9);
    if (bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(socket, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0 ||
        !SendAll(socket, &login, sizeof(login))) {
        close(socket);
        return -1;
    }
    return socket;
}

// Milliseconds from the CONNECT to the end of its answer; -1 on failure.
double TimedJoin(int socket, const char *group, int members) {
    RelayConnectPacketC2S join{};
    join.opcode = OPCODE_CONNECT;
    memcpy(join.group.data, group, strnlen(group, 8));
    const Clock::time_point start = Clock::now();
    if (!SendAll(socket, &join, sizeof(join)) ||
        !ReceiveExactly(socket, size_t(members) * sizeof(RelayConnectPacketS2C) + sizeof(RelayConnectBssidPacketS2C)))
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const uint8_t kLeave = OPCODE_DISCONNECT;

bool Leave(int socket) {
    const bool sent = SendAll(socket, &kLeave, 1);
    // The server answers a leave with nothing; give it time to handle it before the next join.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return sent;
}

void BM_RelayJoin(benchmark::State &state) {
    char directory[] = "/tmp/bench_relay_join.XXXXXX";
    if (!mkdtemp(directory)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string statusPath = std::string(directory) + "/status.xml";
    CurrentCoreState = CoreRunState::Running;
    AdhocServerOptions options;
    options.port = 0;
    options.statusPath = statusPath;
    options.clockSeconds = FixedClock;
    options.lookupOwnAddress = NoOwnAddress;
    StartAdhocServer(options);
    for (int i = 0; i < 5000 && AdhocServerBoundPort() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint16_t port = AdhocServerBoundPort();
    std::vector<int> sockets;
    for (int n = 0; n < kClients && port != 0; n++) {
        const int socket = OpenClient(n, port);
        if (socket < 0)
            break;
        sockets.push_back(socket);
    }
    bool failed = sockets.size() != size_t(kClients);
    std::vector<double> members, empty, ratios, memberMedians, emptyMedians;
    for (auto _ : state) {
        for (int round = 0; round < kRounds && !failed; round++) {
            std::vector<double> roundMembers, roundEmpty;
            for (int n = 0; n < kClients && !failed; n++) {
                char own[9];
                snprintf(own, sizeof(own), "E%d", n);
                const double alone = TimedJoin(sockets[n], own, 0);
                failed = alone < 0 || !Leave(sockets[n]);
                const double shared = failed ? -1 : TimedJoin(sockets[n], "G", n);
                failed = failed || shared < 0;
                roundEmpty.push_back(alone);
                if (n > 0)
                    roundMembers.push_back(shared);
                Drain(sockets);
            }
            for (int socket : sockets)
                failed = failed || !SendAll(socket, &kLeave, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Drain(sockets);
            if (failed)
                break;
            members.insert(members.end(), roundMembers.begin(), roundMembers.end());
            empty.insert(empty.end(), roundEmpty.begin(), roundEmpty.end());
            memberMedians.push_back(bench::Median(roundMembers));
            emptyMedians.push_back(bench::Median(roundEmpty));
            ratios.push_back(memberMedians.back() / emptyMedians.back());
        }
    }
    for (int socket : sockets)
        close(socket);
    StopAdhocServer();
    remove(statusPath.c_str());
    remove((statusPath + ".tmp").c_str());
    rmdir(directory);
    if (failed || ratios.empty()) {
        state.SkipWithError("a client could not connect, or a join went unanswered");
        return;
    }
    state.counters["members_ms_median"] = bench::Median(members);
    state.counters["members_ms_round_min"] = *std::min_element(memberMedians.begin(), memberMedians.end());
    state.counters["members_ms_round_max"] = *std::max_element(memberMedians.begin(), memberMedians.end());
    state.counters["empty_ms_median"] = bench::Median(empty);
    state.counters["ratio_median"] = bench::Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_RelayJoin)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
