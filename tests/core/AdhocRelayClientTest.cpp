// The relay client against a relay server played by Python (tests/core/oracles/relay_peer.py)
// over real loopback TCP: the login, the friend finder applying exact, split, doubled and
// oversized input, and the connection ending on an unknown packet or a close. The instance
// lives at 127.0.0.70, the stand-in at 127.0.0.71.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "AdhocRelayClientPeer.h"
#include "Core/Core.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/NoticeQueue.h"
#include "common/Config.h"
#include "framework/net/resolve.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace relay_peer;

constexpr uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x46};
// The login carries the nine characters from offset 4, "ULUS10511", without the four bytes before
// them.
constexpr uint8_t kAdhocId[16] = {0, 0, 0, 0, 'U', 'L', 'U', 'S', '1', '0', '5', '1', '1', 0, 0, 0};

// Returns a copy made under the lock, so that callers can walk it while the friend finder adds
// more.
std::vector<AdhocctlEventRecord> Events() {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    return adhocctlEvents;
}
// Looks at the whole queue without removing anything, so an event stays visible until ResetShared
// clears the queue. Events that carry an error do not count.
bool HasEvent(int32_t event) {
    for (const AdhocctlEventRecord &record : Events())
        if (record.event == event && record.error == 0)
            return true;
    return false;
}
// A field filled to its last byte has no NUL, so the length is capped at the field's size.
std::string Text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
}

class AdhocRelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        // Everything TearDown restores is saved ahead of the ASSERT below, because gtest runs
        // TearDown even when SetUp fails there.
        savedState_ = CurrentCoreState.load();
        CurrentCoreState = CoreRunState::Running;
        savedServer_ = g_Config.sproAdhocServer;
        savedNick_ = g_Config.sNickName;
        savedMac_ = g_Config.sMacAddress;
        savedOptions_ = adhocHostOptions;
        g_Config.sproAdhocServer = "127.0.0.71";
        g_Config.sNickName = "Relay70";
        g_Config.sMacAddress = "02:00:00:00:00:46";
        adhocHostOptions.instanceAddress = Loopback(70);
        port_ = peer_.Listen(71);
        ASSERT_NE(port_, 0);
        adhocHostOptions.relayPort = port_;
        relay_peer::ResetShared();
    }
    void TearDown() override {
        // The thread must end first: it works on the socket and the shared lists that the next
        // steps close and clear. Calling this again after a test has already stopped the finder
        // does no harm.
        StopFinder();
        CloseRelaySocket();
        SetAddressLookup(nullptr);
        relay_peer::ResetShared();
        adhocHostOptions = savedOptions_;
        g_Config.sproAdhocServer = savedServer_;
        g_Config.sNickName = savedNick_;
        g_Config.sMacAddress = savedMac_;
        CurrentCoreState = savedState_;
        log_.reset();
    }

    // Reads the login packet off the stream, so that the next Packet call sees what comes after
    // it. A failed ASSERT here leaves this helper only, not the test that called it.
    void Connect() {
        ASSERT_EQ(ConnectRelayServer(kAdhocId), 0);
        ASSERT_EQ(peer_.Accept(), "127.0.0.70");
        const Bytes login = peer_.Packet();
        ASSERT_EQ(login.size(), sizeof(RelayLoginPacketC2S));
    }
    void StartFinder() {
        // Set before the thread starts, since the finder takes false as the request to end.
        friendFinderRunning = true;
        friendFinderThread.Start(FriendFinder);
    }
    // Joins the thread: logs may be read afterwards.
    void StopFinder() {
        friendFinderRunning = false;
        friendFinderThread.Join();
    }
    // Takes the lock for each look and releases it during the 1 ms sleep. Holding it for the whole
    // wait would keep the finder from applying the packets being waited for.
    template <typename F>
    bool WaitUnderLock(F condition, int milliseconds = 5000) {
        return WaitFor(
            [&] {
                std::lock_guard<std::recursive_mutex> guard(peerLock);
                return condition();
            },
            milliseconds);
    }

    std::unique_ptr<test_support::LogCapture> log_;
    Peer peer_;
    uint16_t port_ = 0;
    CoreRunState savedState_ = CoreRunState::Stepping;
    std::string savedServer_, savedNick_, savedMac_;
    AdhocHostOptions savedOptions_;
};

TEST_F(AdhocRelayClientTest, LoginCarriesTheIdentityFromTheInstanceAddressAndAKeepAliveFollows) {
    ASSERT_EQ(ConnectRelayServer(kAdhocId), 0);
    EXPECT_EQ(peer_.Accept(), "127.0.0.70");
    // Starts zeroed and is compared as a whole packet, so the unused bytes of the name and game
    // fields must be zero too.
    RelayLoginPacketC2S expected{};
    expected.opcode = OPCODE_LOGIN_REQUEST;
    memcpy(expected.mac.data, kOwnMac, 6);
    memcpy(expected.name.data, "Relay70", 7);
    memcpy(expected.game.data, "ULUS10511", 9);
    EXPECT_EQ(Hex(peer_.Packet()), Hex(AsBytes(expected)));

    EXPECT_EQ(adhocctlParameter.channel, 1);
    // Until a group is joined, the BSSID is the instance's own MAC.
    EXPECT_EQ(memcmp(adhocctlParameter.bssid.data, kOwnMac, 6), 0);
    EXPECT_EQ(Text(adhocctlParameter.nickname.data, 128), "Relay70");
    EXPECT_NE(fcntl(metasocket, F_GETFL) & O_NONBLOCK, 0);
    // Small requests in a row (a keep-alive, then a join) go out without waiting for the
    // server's delayed acknowledgement of the one before.
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    EXPECT_EQ(getsockopt(metasocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    const std::vector<Notice> notices = g_NoticeQueue.Snapshot();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text, "Network Initialized");

    StartFinder();
    // Packet skips keep-alives, so an empty answer means that the finder sent nothing else in 300
    // ms. KeepAlives then reports the ones it skipped.
    EXPECT_EQ(peer_.Packet(300), "");
    EXPECT_GE(peer_.KeepAlives(), 1);
    StopFinder();
    EXPECT_TRUE(log_->Contains("FriendFinder: Begin of Friend Finder Thread"));
    EXPECT_TRUE(log_->Contains("FriendFinder: End of Friend Finder Thread"));
}

TEST_F(AdhocRelayClientTest, AnUnparsableMacAddressLogsInAsZeros) {
    g_Config.sMacAddress = "not a mac";
    ASSERT_EQ(ConnectRelayServer(kAdhocId), 0);
    ASSERT_EQ(peer_.Accept(), "127.0.0.70");
    const Bytes login = peer_.Packet();
    ASSERT_EQ(login.size(), sizeof(RelayLoginPacketC2S));
    // Byte 0 is the opcode and the MAC follows it. The bad setting does not stop the login.
    EXPECT_EQ(login.substr(1, 6), Bytes(6, '\0'));
    EXPECT_TRUE(log_->Contains("Error parsing mac address not a mac"));
}

TEST_F(AdhocRelayClientTest, PeersGroupsAndTheJoinFollowWhatTheServerSends) {
    Connect();
    StartFinder();
    // Two packets in one segment, the second for the same MAC; a full nickname without a NUL.
    const std::string longName(128, 'N');
    // "two" has the MAC of "one" and so replaces its name and address: the three packets leave two
    // peers.
    ASSERT_TRUE(peer_.Send(PeerConnect("one", Mac(1), Loopback(81)) + PeerConnect("two", Mac(1), Loopback(82)) +
                           PeerConnect(longName, Mac(4), Loopback(84))));
    // One packet in pieces.
    ASSERT_TRUE(peer_.SendParts(PeerConnect("three", Mac(3), Loopback(83)), 10, 2));
    // New peers go to the front, so the order is three, the long name, two. The split packet was
    // sent last, which means the earlier ones have been applied once it shows up.
    ASSERT_TRUE(WaitUnderLock([] { return relayPeers.size() == 3 && relayPeers.front().mac.data[5] == 3; }));
    {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        EXPECT_EQ(Text(relayPeers[0].nickname.data, 128), "three");
        EXPECT_EQ(relayPeers[0].ip, Loopback(83));
        // One byte of the 128 is kept for the NUL, so 127 characters remain.
        EXPECT_EQ(Text(relayPeers[1].nickname.data, 128), longName.substr(0, 127));
        EXPECT_EQ(relayPeers[2].mac.data[5], 1);
        EXPECT_EQ(Text(relayPeers[2].nickname.data, 128), "two");
        EXPECT_EQ(relayPeers[2].ip, Loopback(82));
        for (const RelayPeer &peer : relayPeers)
            EXPECT_NE(peer.lastSeen, 0u);
    }

    // The join is sent ahead of the disconnect. Packets are applied in order, so once the peer at
    // .82 is gone the join has been handled as well.
    ASSERT_TRUE(peer_.Send(Bssid(Mac(9)) + PeerDisconnect(Loopback(82))));
    ASSERT_TRUE(WaitUnderLock([] { return relayPeers.size() == 2; }));
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_CONNECTED);
    EXPECT_EQ(adhocctlParameter.bssid.data[5], 9);
    EXPECT_TRUE(HasEvent(ADHOCCTL_EVENT_CONNECT));

    // A repeated host keeps its last name; the earlier scan's group does not survive.
    ASSERT_TRUE(peer_.Send(ScanResult("OLD", Mac(5)) + kScanComplete));
    ASSERT_TRUE(WaitUnderLock([] { return relayGroups.size() == 1; }));
    // AAA and CCC come from the same host, so CCC renames the first entry. BBB was put in front of
    // it, which gives BBB, CCC; OLD belonged to the finished scan and is gone.
    ASSERT_TRUE(peer_.Send(ScanResult("AAA", Mac(6)) + ScanResult("BBB", Mac(7)) + ScanResult("CCC", Mac(6)) +
                           kScanComplete));
    ASSERT_TRUE(WaitUnderLock([] { return relayGroups.size() == 2; }));
    {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        EXPECT_EQ(Text(relayGroups[0].name.data, 8), "BBB");
        EXPECT_EQ(relayGroups[0].host.data[5], 7);
        EXPECT_EQ(Text(relayGroups[1].name.data, 8), "CCC");
        EXPECT_EQ(relayGroups[1].host.data[5], 6);
        EXPECT_TRUE(relayScanGroups.empty());
    }
    // The join above had set the state to connected; a completed scan takes it back to
    // disconnected.
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
    EXPECT_TRUE(HasEvent(ADHOCCTL_EVENT_SCAN));

    // A message that fills its field is printed without what follows it.
    const std::string message(64, 'm');
    ASSERT_TRUE(peer_.Send(Chat(message, "tail")));
    // Serves as a marker: the chat changes nothing that can be polled, but once this third peer
    // appears the chat before it has been handled.
    ASSERT_TRUE(peer_.Send(PeerConnect("last", Mac(8), Loopback(88))));
    ASSERT_TRUE(WaitUnderLock([] { return relayPeers.size() == 3; }));
    StopFinder();
    // The line break right after the message proves that the nickname "tail" was not printed as
    // part of it.
    EXPECT_TRUE(log_->HasLineEndingWith("Received chat message " + message + "\n"));
    EXPECT_TRUE(log_->Contains("FriendFinder: Incoming Scan complete response..."));
}

TEST_F(AdhocRelayClientTest, APausedEmulationHoldsTheFriendFinderWhichStillEndsWhenAsked) {
    Connect();
    // Set before the finder starts, so that it meets the pause from its first pass on.
    CurrentCoreState = CoreRunState::Stepping;
    StartFinder();
    // Gives the finder 100 ms to get through that first pass before the join is sent; sent
    // earlier, the join could be applied right away.
    ASSERT_EQ(peer_.Packet(100), "");
    ASSERT_TRUE(peer_.Send(Bssid(Mac(9))));
    // Paused after its first pass: nothing is applied and no further keep-alive goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
    CurrentCoreState = CoreRunState::Running;
    EXPECT_TRUE(WaitFor([] { return adhocctlState == ADHOCCTL_STATE_CONNECTED; }));

    // The 20 ms let the finder settle into the pause again, so that the stop is tried on a paused
    // thread and not on a running one.
    CurrentCoreState = CoreRunState::Stepping;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    StopFinder();
    EXPECT_FALSE(friendFinderThread.IsSet());
    // The end of the thread leaves the state at disconnected.
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
}

TEST_F(AdhocRelayClientTest, AFloodLargerThanTheBufferIsHandledPacketByPacket) {
    Connect();
    StartFinder();
    Bytes flood;
    // Every result has its own host MAC, since a repeated one would only rename an entry and the
    // count would stay below 200.
    for (int i = 0; i < 200; i++)
        flood += ScanResult(Numbered("G", unsigned(i)), RelayMacAddress{{0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}});
    flood += kScanComplete;
    // More than two buffers' worth, so the finder cannot take the flood in one read and has to
    // carry on across several.
    ASSERT_GT(flood.size(), size_t(2 * kRelayReceiveBufferSize));
    ASSERT_TRUE(peer_.Send(flood));
    ASSERT_TRUE(WaitUnderLock([] { return relayGroups.size() == 200; }, 20000));
    // Released at the end of the test body, before TearDown joins the finder, which may need the
    // same lock to finish.
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    EXPECT_EQ(Text(relayGroups.front().name.data, 8), "G199");
    EXPECT_EQ(Text(relayGroups.back().name.data, 8), "G0");
    EXPECT_TRUE(friendFinderRunning);
}

TEST_F(AdhocRelayClientTest, AnUnknownPacketOrAClosedConnectionEndsTheConnectionVisibly) {
    // The log shows the opcode in decimal: 0x09 is 9 and 0xEE is 238. In the second row the good
    // packet ahead of the bad bytes is still applied, and its peer outlives the connection.
    struct Case {
        const char *name;
        Bytes sent;  // empty: the server closes
        const char *log;
        size_t peersAfter;
    };
    const Case cases[] = {
        {"unknown opcode", Bytes(1, '\x09'), "unknown packet 9 from the relay server", 0},
        {"unknown after a good packet", PeerConnect("kept", Mac(1), Loopback(81)) + Bytes(20, '\xEE'),
         "unknown packet 238 from the relay server", 1},
        // A close with a keep-alive unread is a reset: either way the connection ends.
        {"server closes", "", ", closing the relay connection", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Peers and events outlast a connection, so without this the second row's peer would be
        // counted in the third, and an old disconnect event would pass for a new one.
        relay_peer::ResetShared();
        log_->Clear();
        Connect();
        // Set by hand, so that the disconnected state checked below is a real change and not the
        // value left by the reset.
        adhocctlState = ADHOCCTL_STATE_CONNECTED;
        StartFinder();
        if (c.sent.empty()) {
            ASSERT_TRUE(peer_.Close());
        } else {
            ASSERT_TRUE(peer_.Send(c.sent));
            EXPECT_TRUE(peer_.ClosedByClient());
        }
        // Nobody asks the finder to stop here: it clears the flag itself when the connection ends.
        // StopFinder then merely joins it, and relayPeers can be read without the lock.
        EXPECT_TRUE(WaitFor([] { return !friendFinderRunning; }));
        StopFinder();
        EXPECT_EQ(metasocket, platform::kInvalidSocket);
        EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
        EXPECT_TRUE(HasEvent(ADHOCCTL_EVENT_DISCONNECT));
        EXPECT_TRUE(log_->Contains(c.log)) << c.log;
        EXPECT_EQ(relayPeers.size(), c.peersAfter);
        // Later sends fail at once instead of reaching a closed socket.
        const uint8_t keepAlive = OPCODE_KEEPALIVE;
        EXPECT_EQ(RelaySend(&keepAlive, 1), -10038);
    }
}

// A lookup that fails, and one that gives two IPv4 addresses (127.0.0.72 first).
int FailingLookUp(const char *, const char *, const addrinfo *, addrinfo **) {
    // The nonzero code is the whole answer. The output pointer is not touched, so there is no list
    // to free.
    return EAI_NONAME;
}
int TwoAddressLookUp(const char *, const char *, const addrinfo *, addrinfo **list) {
    addrinfo *last = nullptr;
    for (uint8_t n : {uint8_t(71), uint8_t(72)}) {
        auto *address = new sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = Loopback(n);
        auto *entry = new addrinfo{};
        entry->ai_family = AF_INET;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_addr = reinterpret_cast<sockaddr *>(address);
        entry->ai_addrlen = sizeof(*address);
        entry->ai_next = last;
        last = entry;
    }
    *list = last;
    return 0;
}
// Matches the new calls above; the system's freeaddrinfo must not be given this list. The next
// pointer is read before its entry is deleted.
void FreeLookUp(addrinfo *list) {
    while (list) {
        addrinfo *next = list->ai_next;
        delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
        delete list;
        list = next;
    }
}
// Gives the same text for any code, cut to the size of the caller's buffer.
void DescribeLookUp(int, char *text, size_t size) {
    snprintf(text, size, "no such host");
}
// A lookup and the function that frees its list go together in one table. The tables are handed
// over by address and live as long as the program.
const AddressLookup kFailingLookup = {FailingLookUp, FreeLookUp, DescribeLookUp};
const AddressLookup kTwoAddressLookup = {TwoAddressLookUp, FreeLookUp, DescribeLookUp};

TEST_F(AdhocRelayClientTest, ANameWithSeveralAddressesIsReachedAtTheLast) {
    // 127.0.0.71, where the stand-in listens, comes last.
    SetAddressLookup(&kTwoAddressLookup);
    // The name need not exist, as the table set above answers in place of the system's resolver.
    g_Config.sproAdhocServer = "relay.test";
    ASSERT_EQ(ConnectRelayServer(kAdhocId), 0);
    EXPECT_EQ(peer_.Accept(), "127.0.0.70");
}

TEST_F(AdhocRelayClientTest, FailedResolutionOrConnectionLeavesNoSocketAndTellsTheUser) {
    // A bound socket that does not listen refuses connections.
    const int closedPort = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Loopback(71);
    // The port is still 0 here, so the system picks a free one, and getsockname reads it back.
    // Keeping the socket open until the end holds the port, so that no other program can start
    // listening on it.
    ASSERT_EQ(bind(closedPort, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    ASSERT_EQ(getsockname(closedPort, reinterpret_cast<sockaddr *>(&local), &length), 0);
    const uint16_t refusedPort = ntohs(local.sin_port);

    const std::string refused = "Socket error (10061) when connecting to 127.0.0.71/127.0.0.71:" +
                                std::to_string(refusedPort);
    struct Case {
        const AddressLookup *lookup;
        const char *server;
        uint16_t port;
        std::string log, notice;
    };
    // The first row keeps the working port, so that only the lookup can fail. The second passes no
    // table and gives a numeric address, so that only the connection can fail.
    const Case cases[] = {
        {&kFailingLookup, "relay.test", port_, "DNS Error (relay.test)", "DNS Error connecting to relay.test"},
        {nullptr, "127.0.0.71", refusedPort, refused, refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        SetAddressLookup(c.lookup);
        g_Config.sproAdhocServer = c.server;
        adhocHostOptions.relayPort = c.port;
        EXPECT_NE(ConnectRelayServer(kAdhocId), 0);
        EXPECT_EQ(metasocket, platform::kInvalidSocket);
        EXPECT_TRUE(log_->Contains(c.log));
        // The queue is not cleared between the rows, so the front has to be the newest notice for
        // the second row to match.
        const std::vector<Notice> notices = g_NoticeQueue.Snapshot();
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.front().text, c.notice);
        EXPECT_EQ(notices.front().colour, 0xFFFFFFu);
    }
    close(closedPort);
}

}  // namespace

namespace {

using namespace relay_peer;

// The peer and identity helpers over a small fixed directory; no connection.
class AdhocRelayClientHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        savedMac_ = g_Config.sMacAddress;
        savedOptions_ = adhocHostOptions;
        // The MAC ends in 0x4b, which is 75, while the address ends in 76. The two differ so that
        // a lookup deriving one from the other would be caught.
        g_Config.sMacAddress = "02:00:00:00:00:4b";
        adhocHostOptions.instanceAddress = Loopback(76);
        relay_peer::ResetShared();
        // Must come after ResetShared, which empties adhocctlParameter. This is the own nickname
        // that the counting test expects to be included.
        memcpy(adhocctlParameter.nickname.data, "Same", 4);
        // Each goes to the front: the list is Other, Same, same; two peers share an address.
        for (const auto &[name, last, ip] : {std::tuple{"same", 3, 93}, std::tuple{"Same", 2, 92},
                                             std::tuple{"Other", 1, 92}}) {
            RelayConnectPacketS2C packet{};
            memcpy(packet.name.data, name, strlen(name));
            packet.mac = Mac(uint8_t(last));
            packet.ip = Loopback(uint8_t(ip));
            AddOrUpdatePeer(packet);
        }
    }
    void TearDown() override {
        relay_peer::ResetShared();
        g_Config.sMacAddress = savedMac_;
        adhocHostOptions = savedOptions_;
        log_.reset();
    }

    std::unique_ptr<test_support::LogCapture> log_;
    std::string savedMac_;
    AdhocHostOptions savedOptions_;
};

TEST_F(AdhocRelayClientHelpersTest, AddressesResolveToTheOwnIdentityOrTheFirstMatchingPeer) {
    static const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x4b};
    uint8_t mac[6] = {};
    // The own address is not in the peer list; the answer comes from the instance's settings.
    ASSERT_TRUE(ResolveIpToMac(Loopback(76), mac));
    EXPECT_EQ(memcmp(mac, own, 6), 0);
    // The newer of the two peers at .92.
    ASSERT_TRUE(ResolveIpToMac(Loopback(92), mac));
    EXPECT_EQ(mac[5], 1);
    // An address that belongs to nobody is reported through the return value, which has to be
    // checked before the output is used.
    EXPECT_FALSE(ResolveIpToMac(Loopback(99), mac));

    uint32_t ip = 0;
    ASSERT_TRUE(ResolveMacToIp(own, &ip));
    EXPECT_EQ(ip, Loopback(76));
    ASSERT_TRUE(ResolveMacToIp(Mac(3).data, &ip));
    EXPECT_EQ(ip, Loopback(93));
    EXPECT_FALSE(ResolveMacToIp(Mac(9).data, &ip));

    EXPECT_TRUE(IsOwnMac(own));
    // The temporary array lives until the end of the full expression, long enough for the call
    // that reads it.
    EXPECT_TRUE(IsBroadcastMac(std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}.data()));
    EXPECT_FALSE(IsBroadcastMac(std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}.data()));
}

TEST_F(AdhocRelayClientHelpersTest, NicknamesCountCaseSensitivelyWithTheOwnOneAndPeersLeaveByAddress) {
    // Held throughout because FindPeerByMac returns pointers to peers. The mutex is recursive, so
    // a helper that locks it again on this thread does not block.
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    // The own nickname plus the peer with MAC 2 make two; "same" matches just the peer with MAC 3.
    EXPECT_EQ(CountNickname("Same"), 2);
    EXPECT_EQ(CountNickname("same"), 1);
    EXPECT_EQ(CountNickname("Nobody"), 0);
    EXPECT_EQ(CountPeers(), 3);
    // Only the first peer with the address goes.
    RemovePeerByIp(Loopback(92));
    // The peers with MACs 1 and 2 share .92, and 1 is nearer the front. It goes and 2 stays, so a
    // second removal would be needed to empty that address.
    ASSERT_EQ(CountPeers(), 2);
    EXPECT_EQ(FindPeerByMac(Mac(1).data), nullptr);
    EXPECT_NE(FindPeerByMac(Mac(2).data), nullptr);
    // An address without a peer leaves the list as it is.
    RemovePeerByIp(Loopback(99));
    EXPECT_EQ(CountPeers(), 2);
}

TEST(AdhocRelayClientGroupNameTest, OnlyDigitsAndLettersBeforeTheFirstNulWithinEightBytes) {
    struct Case {
        const char *bytes;  // 9 bytes: the name and one beyond it
        bool valid;
    };
    // The dash in "abcdXYZ9-" is the ninth byte, and the one in the fifth row comes after a NUL;
    // neither is looked at, so both names are valid. A name with no characters is valid too, while
    // a space or a byte above 0x7F is not.
    const Case cases[] = {
        {"\0\0\0\0\0\0\0\0\0", true}, {"GRP1\0\0\0\0\0", true},  {"abcdXYZ9-", true},
        {"AB-C\0\0\0\0\0", false},    {"AB\0-\0\0\0\0\0", true}, {"AB C\0\0\0\0\0", false},
        {"\xC3\xA9\0\0\0\0\0\0\0", false},
    };
    // No name at all counts as valid, just like the empty one.
    EXPECT_TRUE(IsValidGroupName(nullptr));
    // The names contain NULs, so the failure text is built from an explicit nine bytes; treated as
    // a C string it would stop at the first NUL.
    for (const Case &c : cases)
        EXPECT_EQ(IsValidGroupName(reinterpret_cast<const uint8_t *>(c.bytes)), c.valid) << Hex(Bytes(c.bytes, 9));
}

}  // namespace
