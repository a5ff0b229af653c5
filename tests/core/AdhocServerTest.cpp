// The built-in relay server against relay clients written in Python (tests/core/oracles/
// relay_clients.py) over real loopback TCP sockets, each client from its own 127.0.0.x address;
// every status file the tests look at is also checked by xmllint.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "Core/HLE/proAdhocServer.h"
#include "PythonPeerProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::string;

std::string Hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text.empty() ? "-" : text;
}

Bytes Unhex(const std::string &text) {
    Bytes bytes;
    if (text == "-")
        return bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

template <typename T>
Bytes AsBytes(const T &packet) {
    return Bytes(reinterpret_cast<const char *>(&packet), sizeof(packet));
}

RelayMacAddress Mac(uint8_t last) { return RelayMacAddress{{0x02, 0x11, 0x22, 0x33, 0x44, last}}; }

// 127.0.0.n in network order.
uint32_t Loopback(uint8_t n) {
    const uint8_t bytes[4] = {127, 0, 0, n};
    uint32_t ip;
    memcpy(&ip, bytes, 4);
    return ip;
}

Bytes Login(const RelayMacAddress &mac, const std::string &nickname, const char *code = "ULUS10511") {
    RelayLoginPacketC2S packet{};
    packet.opcode = OPCODE_LOGIN_REQUEST;
    packet.mac = mac;
    memcpy(packet.name.data, nickname.data(), std::min<size_t>(nickname.size(), 128));
    memcpy(packet.game.data, code, 9);
    return AsBytes(packet);
}

Bytes Connect(const std::string &group) {
    RelayConnectPacketC2S packet{};
    packet.opcode = OPCODE_CONNECT;
    memcpy(packet.group.data, group.data(), std::min<size_t>(group.size(), 8));
    return AsBytes(packet);
}

Bytes Chat(const std::string &message) {
    RelayChatPacketC2S packet{};
    packet.opcode = OPCODE_CHAT;
    memcpy(packet.message, message.data(), std::min<size_t>(message.size(), 64));
    return AsBytes(packet);
}

const Bytes kKeepalive(1, char(OPCODE_KEEPALIVE));
const Bytes kDisconnect(1, char(OPCODE_DISCONNECT));
const Bytes kScan(1, char(OPCODE_SCAN));
const Bytes kScanComplete(1, char(OPCODE_SCAN_COMPLETE));

Bytes PeerConnect(const std::string &nickname, const RelayMacAddress &mac, uint32_t ip) {
    RelayConnectPacketS2C packet{};
    packet.opcode = OPCODE_CONNECT;
    memcpy(packet.name.data, nickname.data(), nickname.size());
    packet.mac = mac;
    packet.ip = ip;
    return AsBytes(packet);
}

Bytes PeerDisconnect(uint32_t ip) {
    RelayDisconnectPacketS2C packet{};
    packet.opcode = OPCODE_DISCONNECT;
    packet.ip = ip;
    return AsBytes(packet);
}

Bytes Bssid(const RelayMacAddress &mac) {
    RelayConnectBssidPacketS2C packet{};
    packet.opcode = OPCODE_CONNECT_BSSID;
    packet.mac = mac;
    return AsBytes(packet);
}

Bytes ScanResult(const std::string &group, const RelayMacAddress &host) {
    RelayScanPacketS2C packet{};
    packet.opcode = OPCODE_SCAN;
    memcpy(packet.group.data, group.data(), group.size());
    packet.mac = host;
    return AsBytes(packet);
}

Bytes PeerChat(const std::string &message, const std::string &nickname) {
    RelayChatPacketS2C packet{};
    packet.opcode = OPCODE_CHAT;
    memcpy(packet.message, message.data(), message.size());
    memcpy(packet.name.data, nickname.data(), nickname.size());
    return AsBytes(packet);
}

// Builds the name in place: GCC 12 warns falsely about the copy of a concatenation.
std::string Numbered(char prefix, unsigned n) {
    std::string text(1, prefix);
    text.append(std::to_string(n));
    return text;
}

// The Python client process.
class RelayClients : public test_support::PythonPeerProcess {
public:
    RelayClients() : PythonPeerProcess("relay_clients.py", {}) {}

    // A receive buffer and segment size (both or neither) make a reader that takes little at a
    // time; the host may still grow the server's buffer for it.
    bool Open(const std::string &name, uint8_t source, uint16_t port, int receiveBuffer = 0, int segment = 0) {
        // Built by appending: GCC 12 warns falsely about a longer concatenation.
        std::string command("open ");
        command.append(name).append(" 127.0.0.").append(std::to_string(source)).append(" ").append(std::to_string(port));
        if (receiveBuffer > 0)
            command.append(" ").append(std::to_string(receiveBuffer)).append(" ").append(std::to_string(segment));
        return Command(command) == "ok";
    }
    bool Send(const std::string &name, const Bytes &bytes) { return Command("send " + name + " " + Hex(bytes)) == "ok"; }

    struct Received {
        Bytes data;
        bool closed = false;
    };
    // Up to count bytes (0: until closed) within the time; a slow reader takes at most chunk
    // bytes a read and pauses between reads.
    Received Receive(const std::string &name, size_t count, int milliseconds = 3000, int chunk = 0, int pauseMs = 0) {
        std::string command("recv ");
        command.append(name).append(" ").append(std::to_string(count)).append(" ").append(std::to_string(milliseconds));
        if (chunk > 0)
            command.append(" ").append(std::to_string(chunk)).append(" ").append(std::to_string(pauseMs));
        std::istringstream answer(Command(command));
        std::string word, hex, state;
        answer >> word >> hex >> state;
        Received received;
        received.data = Unhex(hex);
        received.closed = state == "closed";
        return received;
    }
    struct Checked {
        size_t length = 0;    // bytes received
        size_t matching = 0;  // how many of them, from the first, are the expected ones
        bool closed = false;
    };
    // Reads the bytes of unit repeated times over, comparing them on the way: many megabytes
    // need not cross the pipe. A reader that pauses takes at most chunk bytes a read and pauses
    // after every burst bytes.
    Checked Expect(const std::string &name, const Bytes &unit, int times, int milliseconds, int chunk = 0,
                   int burst = 0, int pauseMs = 0) {
        std::string command("expect ");
        command.append(name).append(" ").append(Hex(unit)).append(" ").append(std::to_string(times));
        command.append(" ").append(std::to_string(milliseconds));
        if (chunk > 0) {
            command.append(" ").append(std::to_string(chunk)).append(" ").append(std::to_string(burst));
            command.append(" ").append(std::to_string(pauseMs));
        }
        std::istringstream answer(Command(command));
        std::string word, state;
        Checked checked;
        answer >> word >> checked.length >> checked.matching >> state;
        checked.closed = state == "closed";
        return checked;
    }
    // Whether the server closes the connection within the time (bytes sent before are ignored).
    bool ClosedByServer(const std::string &name, int milliseconds = 3000) {
        return Receive(name, 0, milliseconds).closed;
    }
    // Nothing arrives within the time and the connection stays open.
    bool Quiet(const std::string &name, int milliseconds = 150) {
        Received received = Receive(name, 1, milliseconds);
        return received.data.empty() && !received.closed;
    }
};

// The descriptor of this process that is a TCP connection to the address (network order), such
// as the server's socket for a client; -1 when there is none.
int SocketConnectedTo(uint32_t ip) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            peer.sin_addr.s_addr == ip)
            return fd;
    }
    return -1;
}

std::atomic<uint64_t> fakeSeconds{1000};
uint64_t FakeClock() { return fakeSeconds; }

std::atomic<uint32_t> ownAddress{0};
bool FakeLookup(uint32_t *address) {
    if (ownAddress == 0)
        return false;
    *address = ownAddress;
    return true;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AdhocServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        savedState_ = CurrentCoreState.load();
        CurrentCoreState = CoreRunState::Running;
        fakeSeconds = 1000;
        ownAddress = 0;
        relay_load_product_links();
    }
    void TearDown() override {
        StopAdhocServer();
        CurrentCoreState = savedState_;
    }

    void Start() {
        AdhocServerOptions options;
        options.port = 0;
        options.statusPath = StatusPath();
        options.clockSeconds = FakeClock;
        options.lookupOwnAddress = FakeLookup;
        StartAdhocServer(options);
        for (int i = 0; i < 5000 && AdhocServerBoundPort() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port_ = AdhocServerBoundPort();
        ASSERT_NE(port_, 0);
    }

    std::string StatusPath() const { return dir_ / "status.xml"; }

    // Waits until the status file holds the text (the server has handled what came before),
    // then checks the file with xmllint.
    void ExpectStatusContains(const std::string &text, int attempts = 3000) {
        std::string status;
        for (int i = 0; i < attempts; i++) {
            status = ReadFile(StatusPath());
            if (status.find(text) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_NE(status.find(text), std::string::npos) << status;
        ExpectWellFormed();
    }
    void ExpectWellFormed() {
        const std::string command = "xmllint --noout '" + StatusPath() + "' 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        EXPECT_EQ(pclose(pipe), 0) << output << ReadFile(StatusPath());
    }

    // Opens a client from 127.0.0.<source> and logs it in with nickname "P<source>".
    void LogIn(const std::string &name, uint8_t source, const char *code = "ULUS10511") {
        ASSERT_TRUE(clients_.Open(name, source, port_));
        ASSERT_TRUE(clients_.Send(name, Login(Mac(source), Numbered('P', source), code)));
    }
    // Joins and checks the answer ends with the host's BSSID; returns what came before it.
    Bytes Join(const std::string &name, const std::string &group, const RelayMacAddress &host, size_t peersBefore) {
        EXPECT_TRUE(clients_.Send(name, Connect(group)));
        const size_t expected = peersBefore * sizeof(RelayConnectPacketS2C) + sizeof(RelayConnectBssidPacketS2C);
        Bytes answer = clients_.Receive(name, expected).data;
        EXPECT_EQ(answer.size(), expected);
        if (answer.size() != expected)
            return {};
        EXPECT_EQ(answer.substr(answer.size() - 7), Bssid(host));
        return answer.substr(0, answer.size() - 7);
    }

    // Opens a reader with a 4 KiB receive buffer from 127.0.0.<source> and logs it in; the
    // server's socket for it holds only a few kilobytes, however far the host would grow it,
    // so that what the reader does not take soon waits in the server.
    void LogInSmallReader(const std::string &name, uint8_t source, const std::string &usercount) {
        ASSERT_TRUE(clients_.Open(name, source, port_, 4096, 536));
        ASSERT_TRUE(clients_.Send(name, Login(Mac(source), Numbered('P', source))));
        ExpectStatusContains("<voridodaze usercount=\"" + usercount + "\">");
        const int socket = SocketConnectedTo(Loopback(source));
        ASSERT_GE(socket, 0);
        const int size = 8192;
        ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    }

    // Logs in count users from 127.0.0.<first> on, each in a group of its own, "S<source>";
    // returns the answer to a scan of their game.
    Bytes OneMemberGroups(uint8_t first, int count) {
        Bytes results;
        for (int i = 0; i < count; i++) {
            const uint8_t source = uint8_t(first + i);
            LogIn(Numbered('m', source), source);
            Join(Numbered('m', source), Numbered('S', source), Mac(source), 0);
            results.insert(0, ScanResult(Numbered('S', source), Mac(source)));  // newest first
        }
        return results + kScanComplete;
    }

    test_support::TempDir dir_;
    RelayClients clients_;
    uint16_t port_ = 0;
    CoreRunState savedState_ = CoreRunState::Stepping;
};

TEST_F(AdhocServerTest, JoinAnnouncesMembersNewestFirstAndTheOldestAsHost) {
    Start();
    LogIn("a", 2);
    LogIn("b", 3);
    EXPECT_EQ(Join("a", "GROUP1", Mac(2), 0), "");
    EXPECT_EQ(Join("b", "GROUP1", Mac(2), 1), PeerConnect("P2", Mac(2), Loopback(2)));
    EXPECT_EQ(clients_.Receive("a", 139).data, PeerConnect("P3", Mac(3), Loopback(3)));

    // A login and a join in one segment are handled one after the other.
    ASSERT_TRUE(clients_.Open("c", 4, port_));
    ASSERT_TRUE(clients_.Send("c", Login(Mac(4), "P4") + Connect("GROUP1")));
    EXPECT_EQ(clients_.Receive("c", 2 * 139 + 7).data,
              PeerConnect("P3", Mac(3), Loopback(3)) + PeerConnect("P2", Mac(2), Loopback(2)) + Bssid(Mac(2)));

    // A login split over two segments counts when its last byte arrives.
    ASSERT_TRUE(clients_.Open("d", 5, port_));
    const Bytes login = Login(Mac(5), "P5");
    ASSERT_TRUE(clients_.Send("d", login.substr(0, 100)));
    EXPECT_TRUE(clients_.Quiet("d"));
    ASSERT_TRUE(clients_.Send("d", login.substr(100)));
    EXPECT_EQ(Join("d", "GROUP1", Mac(2), 3),
              PeerConnect("P4", Mac(4), Loopback(4)) + PeerConnect("P3", Mac(3), Loopback(3)) +
                  PeerConnect("P2", Mac(2), Loopback(2)));
    for (const char *member : {"a", "b", "c"}) {
        Bytes seen = clients_.Receive(member, 0, 200).data;
        EXPECT_EQ(seen.substr(seen.size() >= 139 ? seen.size() - 139 : 0), PeerConnect("P5", Mac(5), Loopback(5)))
            << member;
    }
    ExpectStatusContains("<group name=\"GROUP1\" usercount=\"4\">\n"
                         "\t\t\t<user>P5</user>\n\t\t\t<user>P4</user>\n\t\t\t<user>P3</user>\n"
                         "\t\t\t<user>P2</user>\n\t\t</group>");
}

TEST_F(AdhocServerTest, ScanListsGroupsNewestFirstAndLeavingHandsOverTheHost) {
    Start();
    LogIn("scanner", 2);
    ASSERT_TRUE(clients_.Send("scanner", kScan));
    EXPECT_EQ(clients_.Receive("scanner", 0, 300).data, kScanComplete);

    LogIn("a", 3);
    LogIn("b", 4);
    LogIn("c", 5);
    LogIn("other", 6, "NPUH10023");  // another game's group is not listed
    Join("a", "OLD", Mac(3), 0);
    Join("b", "OLD", Mac(3), 1);
    clients_.Receive("a", 139);
    Join("c", "", Mac(5), 0);  // the empty name is a group too
    Join("other", "OLD", Mac(6), 0);
    ASSERT_TRUE(clients_.Send("scanner", kScan));
    EXPECT_EQ(clients_.Receive("scanner", 2 * 15 + 1).data, ScanResult("", Mac(5)) + ScanResult("OLD", Mac(3)) + kScanComplete);

    // The host leaves: the other member hears of it and hosts from now on.
    ASSERT_TRUE(clients_.Send("a", kDisconnect));
    EXPECT_EQ(clients_.Receive("b", 5).data, PeerDisconnect(Loopback(3)));
    ASSERT_TRUE(clients_.Send("scanner", kScan));
    EXPECT_EQ(clients_.Receive("scanner", 2 * 15 + 1).data, ScanResult("", Mac(5)) + ScanResult("OLD", Mac(4)) + kScanComplete);

    // The last member leaves: the group is gone.
    ASSERT_TRUE(clients_.Send("c", kDisconnect));
    ExpectStatusContains("<group name=\"OLD\" usercount=\"1\">\n\t\t\t<user>P4</user>\n\t\t</group>\n"
                         "\t\t<group name=\"Groupless\" usercount=\"3\" />");
    ASSERT_TRUE(clients_.Send("scanner", kScan));
    EXPECT_EQ(clients_.Receive("scanner", 15 + 1).data, ScanResult("OLD", Mac(4)) + kScanComplete);
    EXPECT_TRUE(clients_.Quiet("a"));
}

TEST_F(AdhocServerTest, ProtocolViolationsDropOnlyTheOffender) {
    struct Case {
        const char *what;
        bool logIn;  // a valid login first
        Bytes bytes;
    };
    const Case cases[] = {
        {"keep-alive before the login", false, kKeepalive},
        {"join before the login", false, Connect("G")},
        {"lower-case product code", false, Login(Mac(9), "N", "ulus10511")},
        {"product code with a blank", false, Login(Mac(9), "N", "ULUS 0511")},
        {"broadcast MAC", false, Login(RelayMacAddress{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "N")},
        {"all-zero MAC", false, Login(RelayMacAddress{}, "N")},
        {"empty nickname", false, Login(Mac(9), "")},
        {"second login", true, Login(Mac(9), "N")},
        {"unknown opcode", true, Bytes(1, char(8))},
        {"server-only opcode", true, kScanComplete},
        {"group name with a blank", true, Connect("A B")},
        {"group name with punctuation", true, Connect("AB-")},
        {"leave without a group", true, kDisconnect},
        {"chat without a group", true, Chat("hi")},
        {"join while in a group", true, Connect("G") + Connect("H")},
        {"scan while in a group", true, Connect("G") + kScan},
    };
    Start();
    // A bystander in a group sees each offender that got into its group leave again.
    LogIn("bystander", 2);
    Join("bystander", "G", Mac(2), 0);
    uint8_t source = 10;
    for (const Case &c : cases) {
        const std::string name = Numbered('c', source);
        ASSERT_TRUE(clients_.Open(name, source, port_)) << c.what;
        if (c.logIn) {
            ASSERT_TRUE(clients_.Send(name, Login(Mac(source), "X")));
        }
        ASSERT_TRUE(clients_.Send(name, c.bytes));
        EXPECT_TRUE(clients_.ClosedByServer(name)) << c.what;
        source++;
    }
    // The bystander heard of each offender that joined and then of its leaving.
    const Bytes heard = clients_.Receive("bystander", 0, 300).data;
    EXPECT_EQ(heard, PeerConnect("X", Mac(24), Loopback(24)) + PeerDisconnect(Loopback(24)) +
                         PeerConnect("X", Mac(25), Loopback(25)) + PeerDisconnect(Loopback(25)));
    EXPECT_TRUE(clients_.Send("bystander", kKeepalive));
    ExpectStatusContains("<voridodaze usercount=\"1\">");
}

TEST_F(AdhocServerTest, OneUserPerAddressAndLoopbackTakesTheHostAddress) {
    ownAddress = Loopback(77);
    Start();
    LogIn("first", 2);
    ASSERT_TRUE(clients_.Open("again", 2, port_));
    EXPECT_TRUE(clients_.ClosedByServer("again", 1000));
    EXPECT_TRUE(clients_.Quiet("first"));

    // 127.0.0.1 is announced as the host's own address.
    LogIn("local", 1);
    Join("first", "G", Mac(2), 0);
    EXPECT_EQ(Join("local", "G", Mac(2), 1), PeerConnect("P2", Mac(2), Loopback(2)));
    EXPECT_EQ(clients_.Receive("first", 139).data, PeerConnect("P1", Mac(1), Loopback(77)));
    ASSERT_TRUE(clients_.Send("local", kDisconnect));
    EXPECT_EQ(clients_.Receive("first", 5).data, PeerDisconnect(Loopback(77)));
}

TEST_F(AdhocServerTest, LoopbackStaysWhenTheHostNameHasNoAddress) {
    ownAddress = 0;
    Start();
    LogIn("peer", 2);
    LogIn("local", 1);
    Join("peer", "G", Mac(2), 0);
    Join("local", "G", Mac(2), 1);
    EXPECT_EQ(clients_.Receive("peer", 139).data, PeerConnect("P1", Mac(1), Loopback(1)));
}

TEST_F(AdhocServerTest, ChatReachesTheOtherMembersWithTheSenderAndAtMost63Characters) {
    Start();
    LogIn("a", 2);
    LogIn("b", 3);
    LogIn("c", 4);
    LogIn("outsider", 5);
    Join("a", "G", Mac(2), 0);
    Join("b", "G", Mac(2), 1);
    Join("c", "G", Mac(2), 2);
    clients_.Receive("a", 0, 200);
    clients_.Receive("b", 0, 200);
    ASSERT_TRUE(clients_.Send("a", Chat("hello")));
    EXPECT_EQ(clients_.Receive("b", 193).data, PeerChat("hello", "P2"));
    EXPECT_EQ(clients_.Receive("c", 193).data, PeerChat("hello", "P2"));
    EXPECT_TRUE(clients_.Quiet("a"));
    EXPECT_TRUE(clients_.Quiet("outsider"));

    const std::string full(64, 'x');
    ASSERT_TRUE(clients_.Send("b", Chat(full)));
    EXPECT_EQ(clients_.Receive("a", 193).data, PeerChat(full.substr(0, 63), "P3"));
}

TEST_F(AdhocServerTest, SilenceDropsAfter15SecondsButDataThatJustArrivedKeepsTheUser) {
    Start();
    LogIn("silent", 2);
    LogIn("talker", 3);
    Join("silent", "G", Mac(2), 0);
    Join("talker", "G", Mac(2), 1);
    clients_.Receive("silent", 139);

    fakeSeconds += 14;
    EXPECT_TRUE(clients_.Quiet("silent", 100));

    // Hold the server while the keep-alive arrives and the clock passes the limit: the keep-alive
    // it then reads keeps the talker; the silent one goes and the talker hears of it.
    CurrentCoreState = CoreRunState::Stepping;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(clients_.Send("talker", kKeepalive));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fakeSeconds += 1;
    CurrentCoreState = CoreRunState::Running;
    EXPECT_TRUE(clients_.ClosedByServer("silent"));
    EXPECT_EQ(clients_.Receive("talker", 5).data, PeerDisconnect(Loopback(2)));

    // Keep-alives alone keep the talker however far the clock goes.
    for (int i = 0; i < 3; i++) {
        CurrentCoreState = CoreRunState::Stepping;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fakeSeconds += 10;
        ASSERT_TRUE(clients_.Send("talker", kKeepalive));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CurrentCoreState = CoreRunState::Running;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(clients_.Quiet("talker"));
    fakeSeconds += 15;
    EXPECT_TRUE(clients_.ClosedByServer("talker"));
}

TEST_F(AdhocServerTest, FloodsAndGarbageAreHandledPacketByPacket) {
    Start();
    LogIn("flood", 2);
    LogIn("peer", 3);
    Join("peer", "G", Mac(3), 0);
    // More keep-alives than the receive buffer holds, then a join: everything is consumed in order.
    ASSERT_TRUE(clients_.Send("flood", Bytes(1500, char(OPCODE_KEEPALIVE)) + Connect("G")));
    EXPECT_EQ(clients_.Receive("flood", 139 + 7, 10000).data, PeerConnect("P3", Mac(3), Loopback(3)) + Bssid(Mac(3)));
    // A chat packet split in the middle, then garbage.
    const Bytes chat = Chat("split");
    ASSERT_TRUE(clients_.Send("flood", chat.substr(0, 30)));
    clients_.Receive("peer", 139);
    EXPECT_TRUE(clients_.Quiet("peer"));
    ASSERT_TRUE(clients_.Send("flood", chat.substr(30) + Bytes(500, char(0xEE))));
    EXPECT_EQ(clients_.Receive("peer", 193).data, PeerChat("split", "P2"));
    EXPECT_TRUE(clients_.ClosedByServer("flood"));
    EXPECT_EQ(clients_.Receive("peer", 5).data, PeerDisconnect(Loopback(2)));
}

TEST_F(AdhocServerTest, ASlowReaderGetsEveryAnswerWholeAndInOrder) {
    Start();
    const Bytes answer = OneMemberGroups(10, 200);
    // Megabytes of scan answers to a reader that stops now and then for longer than the
    // server's socket can hold what comes meanwhile, yet catches up.
    LogInSmallReader("slow", 2, "201");
    constexpr int kScans = 1700;
    ASSERT_TRUE(clients_.Send("slow", Bytes(kScans, char(OPCODE_SCAN))));
    const RelayClients::Checked got = clients_.Expect("slow", answer, kScans, 15000, 4096, 96 * 1024, 15);
    EXPECT_FALSE(got.closed);
    EXPECT_EQ(got.length, answer.size() * kScans);
    EXPECT_EQ(got.matching, got.length);
    // A scan and a join after them are still answered in step.
    ASSERT_TRUE(clients_.Send("slow", kScan));
    EXPECT_EQ(clients_.Receive("slow", answer.size()).data, answer);
    EXPECT_EQ(Join("slow", "S10", Mac(10), 1), PeerConnect("P10", Mac(10), Loopback(10)));
}

TEST_F(AdhocServerTest, ManySmallPacketsInARowReachAReaderThatIsNotReadingWholeAndInOrder) {
    Start();
    // A group of many members: a join into it is a run of small member records.
    constexpr int kMembers = 60;
    Bytes records;  // what a newcomer is told, newest member first
    Bytes hostHeard;
    for (int i = 0; i < kMembers; i++) {
        const uint8_t source = uint8_t(10 + i);
        LogIn(Numbered('m', source), source);
        EXPECT_EQ(Join(Numbered('m', source), "BIG", Mac(10), size_t(i)), records);
        const Bytes record = PeerConnect(Numbered('P', source), Mac(source), Loopback(source));
        records.insert(0, record);
        if (i > 0)
            hostHeard += record;
    }
    // The newcomer joins and leaves over and over and reads nothing until the last join, which
    // shows in the status file, is done: the records pile up far beyond what its socket holds.
    LogInSmallReader("late", 2, std::to_string(kMembers + 1));
    constexpr int kRounds = 20;
    Bytes requests;
    for (int i = 0; i < kRounds; i++)
        requests += Connect("BIG") + kDisconnect;
    ASSERT_TRUE(clients_.Send("late", requests + Connect("DONE")));
    ExpectStatusContains("<group name=\"DONE\" usercount=\"1\">", 10000);
    const RelayClients::Checked got = clients_.Expect("late", records + Bssid(Mac(10)), kRounds, 10000);
    EXPECT_FALSE(got.closed);
    EXPECT_EQ(got.length, (records.size() + 7) * kRounds);
    EXPECT_EQ(got.matching, got.length);
    EXPECT_EQ(clients_.Receive("late", 7).data, Bssid(Mac(2)));
    // The members heard each round as it happened.
    const Bytes round = PeerConnect("P2", Mac(2), Loopback(2)) + PeerDisconnect(Loopback(2));
    Bytes rounds;
    for (int i = 0; i < kRounds; i++)
        rounds += round;
    EXPECT_EQ(clients_.Receive(Numbered('m', 10), hostHeard.size() + rounds.size()).data, hostHeard + rounds);
    EXPECT_EQ(clients_.Receive(Numbered('m', 10 + kMembers - 1), rounds.size()).data, rounds);
}

TEST_F(AdhocServerTest, AReaderThatFallsTooFarBehindIsDroppedAndTheOthersGoOn) {
    test_support::LogCapture log;
    Start();
    const Bytes answer = OneMemberGroups(100, 40);
    // The sink never reads; its scans give it far more than the server holds for one user.
    ASSERT_TRUE(clients_.Open("sink", 2, port_, 1024, 536));
    ASSERT_TRUE(clients_.Send("sink", Login(Mac(2), "P2")));
    ExpectStatusContains("<voridodaze usercount=\"41\">");
    ASSERT_TRUE(clients_.Send("sink", Bytes(1500, char(OPCODE_SCAN))));
    ExpectStatusContains("<voridodaze usercount=\"40\">", 10000);
    EXPECT_TRUE(clients_.ClosedByServer("sink"));
    // Everyone else is still served.
    LogIn("scanner", 3);
    ASSERT_TRUE(clients_.Send("scanner", kScan));
    EXPECT_EQ(clients_.Receive("scanner", answer.size()).data, answer);
    StopAdhocServer();
    const std::string sink = "AdhocServer: P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2) ";
    EXPECT_TRUE(log.Contains(sink + "fell behind by more than 262144 bytes"));
    EXPECT_TRUE(log.Contains(sink + "stopped playing ULUS10511"));
}

TEST_F(AdhocServerTest, AcceptedConnectionsSendSmallPacketsAtOnce) {
    // A join is answered with a packet per member: held back until each one before it is
    // acknowledged, they would wait for the client's delayed acknowledgements.
    Start();
    LogIn("a", 2);
    ExpectStatusContains("usercount=\"1\">");
    const int socket = SocketConnectedTo(Loopback(2));
    ASSERT_GE(socket, 0);
    int on = 0;
    socklen_t length = sizeof(on);
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
}

TEST_F(AdhocServerTest, StoppingNotifiesGroupMembersAndClosesEveryone) {
    Start();
    LogIn("a", 2);
    LogIn("b", 3);
    LogIn("alone", 4);
    Join("a", "G", Mac(2), 0);
    Join("b", "G", Mac(2), 1);
    clients_.Receive("a", 139);
    StopAdhocServer();
    EXPECT_FALSE(adhocServerRunning);
    const Bytes notice = PeerChat("VORIDODAZE HUB IS SHUTTING DOWN!", "");
    for (const char *member : {"a", "b"}) {
        auto received = clients_.Receive(member, 0);
        // b was the newest member; a hears of b leaving after the notice.
        EXPECT_EQ(received.data.substr(0, 193), notice) << member;
        EXPECT_TRUE(received.closed) << member;
    }
    auto alone = clients_.Receive("alone", 0);
    EXPECT_EQ(alone.data, "");
    EXPECT_TRUE(alone.closed);
    ExpectStatusContains("<voridodaze usercount=\"0\">\n</voridodaze>");
}

TEST_F(AdhocServerTest, StatusFileShowsLinkedGamesNamesAndGrouplessUsers) {
    Start();
    ExpectStatusContains("</voridodaze>");  // written once the server listens
    EXPECT_EQ(ReadFile(StatusPath()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
              "<voridodaze usercount=\"0\">\n</voridodaze>");
    ExpectWellFormed();

    // A linked code meets the users of its target.
    LogIn("native", 2, "ULUS10511");
    LogIn("linked", 3, "ULES01408");
    LogIn("groupless", 4, "NPJH50263");
    Join("native", "G", Mac(2), 0);
    EXPECT_EQ(Join("linked", "G", Mac(2), 1), PeerConnect("P2", Mac(2), Loopback(2)));
    ExpectStatusContains("\t<game name=\"Ace Combat X2 - Joint Assault\" usercount=\"3\">\n"
                         "\t\t<group name=\"G\" usercount=\"2\">\n"
                         "\t\t\t<user>P3</user>\n\t\t\t<user>P2</user>\n\t\t</group>\n"
                         "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n");

    // A code without a row shows as itself; a nickname needing entities or holding what XML
    // cannot carry stays well-formed.
    ASSERT_TRUE(clients_.Open("odd", 5, port_));
    ASSERT_TRUE(clients_.Send("odd", Login(Mac(5), "a&b\"c<d>e\x01\xC3(\xE2\x82\xAC", "ABCD12345")));
    Join("odd", "Zz9", Mac(5), 0);
    ExpectStatusContains("\t<game name=\"ABCD12345\" usercount=\"1\">\n"
                         "\t\t<group name=\"Zz9\" usercount=\"1\">\n"
                         "\t\t\t<user>a&amp;b&quot;c&lt;d&gt;e(\xE2\x82\xAC</user>\n");

    // A nickname that fills its whole field ends at the field.
    ASSERT_TRUE(clients_.Open("long", 6, port_));
    ASSERT_TRUE(clients_.Send("long", Login(Mac(6), std::string(128, 'n'), "ABCD12345")));
    ExpectStatusContains("<game name=\"ABCD12345\" usercount=\"2\">");
    ASSERT_TRUE(clients_.Send("long", Connect("Zz9")));
    clients_.Receive("long", 139 + 7);
    ExpectStatusContains("\t\t\t<user>" + std::string(120, 'n'));
}

TEST_F(AdhocServerTest, LogLinesNameUsersByNicknameMacAndAddress) {
    test_support::LogCapture log;
    Start();
    LogIn("a", 2, "ULES01408");
    Join("a", "Room", Mac(2), 0);
    ASSERT_TRUE(clients_.Open("bad", 3, port_));
    ASSERT_TRUE(clients_.Send("bad", Bytes(1, char(0x42))));
    EXPECT_TRUE(clients_.ClosedByServer("bad"));
    ASSERT_TRUE(clients_.Send("a", Bytes(1, char(0x09))));
    EXPECT_TRUE(clients_.ClosedByServer("a"));
    StopAdhocServer();  // the lines are read once the server thread has ended
    const char *expected[] = {
        "AdhocServer: Begin of AdhocServer Thread",
        "AdhocServer: New Connection from 127.0.0.2",
        "AdhocServer: Crosslinked ULES01408 to ULUS10511",
        "AdhocServer: P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2) started playing ULUS10511",
        "AdhocServer: P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2) joined ULUS10511 group Room",
        "AdhocServer: Invalid Opcode 0x42 in Waiting State from 127.0.0.3",
        "AdhocServer: Dropped Connection to 127.0.0.3",
        "AdhocServer: Invalid Opcode 0x09 in Logged-In State from P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2)",
        "AdhocServer: P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2) left ULUS10511 group Room",
        "AdhocServer: P2 (MAC: 02:11:22:33:44:02 - IP: 127.0.0.2) stopped playing ULUS10511",
        "AdhocServer: Shutdown complete",
        "AdhocServer: End of AdhocServer Thread",
    };
    size_t at = 0;
    const std::vector<std::string> lines = log.Lines();
    for (const char *text : expected) {
        while (at < lines.size() && lines[at].find(text) == std::string::npos)
            at++;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << text;
    }
}

TEST(AdhocServerEscape, EscapesWithinTheSizeAndDropsWhatXmlCannotHold) {
    struct Case {
        const char *source;
        size_t size;
        const char *expected;
    };
    const Case cases[] = {
        {"plain", 16, "plain"},
        {"a&b", 16, "a&amp;b"},
        {"\"<>", 32, "&quot;&lt;&gt;"},
        {"abcdef", 4, "abc"},          // always terminated
        {"ab&cd", 7, "ab"},            // an entity that does not fit stops the copy
        {"ab&cd", 8, "ab&amp;"},
        {"x\"y", 7, "x"},
        {"tab\tline\ncr\r", 32, "tab\tline\ncr\r"},
        {"bell\x07\x1F!", 16, "bell!"},
        {"\xC3\xA9t\xC3\xA9", 16, "\xC3\xA9t\xC3\xA9"},
        {"\xC3\xA9", 2, ""},           // a character is copied whole or not at all
        {"bad\xFF\xC0\x80z", 16, "badz"},  // invalid and overlong forms
        {"cut\xE2\x82", 16, "cut"},    // truncated at the end
        {"\xED\xA0\x80s", 16, "s"},    // a surrogate
        {"\xEF\xBF\xBEk", 16, "k"},    // U+FFFE
        {"\xF0\x9F\x98\x80", 16, "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        char destination[64];
        memset(destination, 'Q', sizeof(destination));
        ASSERT_EQ(relay_escape_xml(destination, c.source, c.size), destination) << c.source;
        EXPECT_STREQ(destination, c.expected) << c.source;
        for (size_t i = strlen(destination); i < c.size; i++)
            EXPECT_EQ(destination[i], 0) << c.source;
        EXPECT_EQ(destination[c.size], 'Q') << c.source;  // nothing beyond the size
    }
    char destination[4];
    EXPECT_EQ(relay_escape_xml(nullptr, "a", 4), nullptr);
    EXPECT_EQ(relay_escape_xml(destination, nullptr, 4), nullptr);
    EXPECT_EQ(relay_escape_xml(destination, "a", 0), nullptr);
}

TEST(AdhocServerListen, APortInUseEndsTheThreadAndClearsTheFlag) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
    adhocServerRunning = true;
    EXPECT_EQ(relay_server_thread(ntohs(address.sin_port)), 0);
    EXPECT_FALSE(adhocServerRunning);
    EXPECT_EQ(AdhocServerBoundPort(), 0);
    close(holder);
}

}  // namespace
