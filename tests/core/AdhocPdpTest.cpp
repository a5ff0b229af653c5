// PDP sockets against Python consoles on their own loopback addresses: datagrams both ways,
// broadcast to the active peers, senders that are not peers, oversized datagrams, the guest
// waits of blocking receives, the checks of every row and the socket list.

#include <gtest/gtest.h>

#include <set>

#include "AdhocPeerSupport.h"

namespace {

using namespace adhoc_test;
using namespace adhoc_socket;
using kernel_test::Records;

// Drives the PDP guest rows from the host and checks them against real UDP traffic. The fixture
// keeps the MACs, port, length and payload at fixed offsets from kDataBase; Create, SendTo and
// Receive fill these places and hand their addresses to Row, and Received, SenderMac and
// SenderPort read back what the last receive left. The places are shared, so a test reads its
// results before the next send or receive. Waits run as small guest programs through RunGuest,
// which leave their results in Records().
constexpr uint32_t kMacAt = 0x000;
constexpr uint32_t kPeerMacAt = 0x010;
constexpr uint32_t kPortAt = 0x020;
// In and out: the room offered goes in, the stored size comes back, so Receive sets it anew.
constexpr uint32_t kLengthAt = 0x024;
constexpr uint32_t kSizeAt = 0x028;
constexpr uint32_t kDataAt = 0x100;
constexpr uint32_t kBufferAt = 0x1000;
constexpr uint32_t kStatAt = 0x20000;
constexpr uint32_t kBroadcastAt = 0x030;

class AdhocPdpTest : public AdhocSocketTest {
protected:
    // The base has to run first, since it starts the library and sets the configured MAC. The own
    // MAC keeps a place that SendTo and Receive do not write to.
    void SetUp() override {
        AdhocSocketTest::SetUp();
        ownMac_ = Put(kMacAt, Mac(kOwn));
        Put(kBroadcastAt, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    // Ids count from 1. An error code comes back through the same int, so it is cast to uint32_t
    // before a comparison. Port 0 lets the host pick one.
    int Create(uint32_t port = 0, int32_t bufferSize = 4096) {
        return int(Row(HleNetAdhocPdpCreate, ownMac_, port, bufferSize, 0));
    }
    uint32_t SendTo(int id, uint8_t console, uint16_t port, const std::vector<uint8_t> &data, int flag = 1) {
        return Row(HleNetAdhocPdpSend, id, Put(kPeerMacAt, Mac(console)), port, Put(kDataAt, data),
                   uint32_t(data.size()), 0, flag);
    }
    // A non-blocking receive into the buffer; the sender's MAC, port and the size stay in guest memory.
    uint32_t Receive(int id, int32_t room = 256) {
        WriteGuestU32(uint32_t(room), kDataBase + kLengthAt);
        // Cleared so that a MAC left by SendTo or an earlier receive cannot pass for this sender.
        memset(GetPointer(kDataBase + kPeerMacAt), 0, 6);
        return Row(HleNetAdhocPdpRecv, id, kDataBase + kPeerMacAt, kDataBase + kPortAt, kDataBase + kBufferAt,
                   kDataBase + kLengthAt, 0, 1);
    }
    std::vector<uint8_t> Received() const {
        return Get(kDataBase + kBufferAt, ReadGuestU32(kDataBase + kLengthAt));
    }
    static uint16_t SenderPort() { return ReadGuestU16(kDataBase + kPortAt); }
    static std::vector<uint8_t> SenderMac() { return Get(kDataBase + kPeerMacAt, 6); }
    // The sender reaches the guest socket once the peer has sent: loopback delivers at once,
    // but the test does not depend on it.
    uint32_t ReceiveSoon(int id, int32_t room = 256) {
        uint32_t result = 0;
        // Up to 500 tries a millisecond apart, about half a second. A result other than
        // kErrorWouldBlock, an error included, ends the loop. A dropped datagram also answers
        // kErrorWouldBlock and is retried unseen, so a test about drops has to call Receive
        // itself.
        for (int i = 0; i < 500; i++) {
            result = Receive(id, room);
            if (result != kErrorWouldBlock)
                break;
            usleep(1000);
        }
        return result;
    }
    uint32_t ownMac_ = 0;
};

// The guest sees host ports less portOffset, for its own socket and for the peer's. With offset
// 1000 and a peer bound to 40000, the guest sends to 39000 and gets 39000 as the sender's port,
// while the peer deals in host ports.
TEST_F(AdhocPdpTest, DatagramsGoBothWaysBetweenTheInstanceAndAPeerAtGuestPortPlusOffset) {
    for (uint16_t offset : {uint16_t(0), uint16_t(1000)}) {
        SCOPED_TRACE(offset);
        portOffset = offset;
        PeerProcess peer(81);
        AddPeer(81);
        const uint16_t peerPort = peer.BindUdp();
        ASSERT_NE(peerPort, 0);
        const int id = Create();
        ASSERT_EQ(id, 1);
        const uint16_t hostPort = PdpHostPort(id);
        EXPECT_EQ(pdpSockets[0]->localPort, uint16_t(hostPort - offset));

        ASSERT_EQ(SendTo(id, 81, uint16_t(peerPort - offset), {'h', 'e', 'l', 'l', 'o'}), 0u);
        EXPECT_EQ(peer.Command("recvfrom 2000"), Address(kOwn) + " " + std::to_string(hostPort) + " 68656c6c6f");

        ASSERT_EQ(peer.Command("sendto " + Address(kOwn) + " " + std::to_string(hostPort) + " 0a0b0c"), "ok");
        ASSERT_EQ(ReceiveSoon(id), 0u);
        EXPECT_EQ(Received(), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
        EXPECT_EQ(SenderMac(), Mac(81));
        EXPECT_EQ(SenderPort(), uint16_t(peerPort - offset));
        EXPECT_EQ(sceNetAdhocPdpDelete(id, 0), 0);
    }
}

TEST_F(AdhocPdpTest, BroadcastReachesEveryActivePeerAndAnInactiveOneOnlyByItsOwnMac) {
    const int id = Create();
    // No peer at all: nothing to send, still a success.
    EXPECT_EQ(Row(HleNetAdhocPdpSend, id, kDataBase + kBroadcastAt, 9, Put(kDataAt, {1}), 1, 0, 1), 0u);

    PeerProcess active1(81), inactive(82), active2(83);
    const uint16_t port1 = active1.BindUdp(), portInactive = inactive.BindUdp(), port2 = active2.BindUdp();
    AddPeer(81);
    AddPeer(82, 0);
    AddPeer(83);
    // One guest port for all: give every peer the same host port is not possible here, so each
    // broadcast goes to one peer's port and the others see nothing at theirs.
    for (uint16_t port : {port1, portInactive, port2})
        EXPECT_EQ(Row(HleNetAdhocPdpSend, id, kDataBase + kBroadcastAt, port, Put(kDataAt, {0x42}), 1, 0, 1), 0u);
    const std::string from = Address(kOwn) + " " + std::to_string(PdpHostPort(id)) + " 42";
    EXPECT_EQ(active1.Command("recvfrom 2000"), from);
    EXPECT_EQ(active2.Command("recvfrom 2000"), from);
    // Asked last: the broadcast to port2 went out after the one to portInactive, so once active2
    // has answered, a datagram for the inactive peer would already have been sent.
    EXPECT_EQ(inactive.Command("recvfrom 200"), "timeout");

    EXPECT_EQ(SendTo(id, 82, portInactive, {0x43}), 0u);
    EXPECT_EQ(inactive.Command("recvfrom 2000"), Address(kOwn) + " " + std::to_string(PdpHostPort(id)) + " 43");
}

// Console 89 is not in the peer list, so its address leads to no MAC. The result is the same
// kErrorWouldBlock as for an empty queue; the test therefore polls the host socket first, which
// takes nothing off the queue, and then looks for the log line.
TEST_F(AdhocPdpTest, ADatagramFromAnUnknownSenderIsConsumedAndLost) {
    PeerProcess stranger(kStranger), peer(81);
    AddPeer(81);
    stranger.BindUdp();
    peer.BindUdp();
    const int id = Create();
    const std::string to = Address(kOwn) + " " + std::to_string(PdpHostPort(id));
    ASSERT_EQ(stranger.Command("sendto " + to + " 0101"), "ok");
    ASSERT_EQ(peer.Command("sendto " + to + " 0202"), "ok");
    // The stranger's datagram comes first: it fails the receive and is gone.
    platform::SocketPollEntry queued;
    queued.handle = pdpSockets[id - 1]->socket;
    queued.wantRead = true;
    ASSERT_EQ(platform::PollSockets(&queued, 1, 2000), 1);
    EXPECT_EQ(Receive(id), kErrorWouldBlock);
    EXPECT_TRUE(log_->Contains("Unknown Peer " + Address(kStranger)));
    ASSERT_EQ(ReceiveSoon(id), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(Receive(id), kErrorWouldBlock);
}

// No peer is added, so the own MAC has to work without the list: the send maps it to the
// instance's address, the receive maps that back. With portOffset 0 the host ports serve as guest
// ports.
TEST_F(AdhocPdpTest, ADatagramFromAnotherSocketOfTheInstanceComesFromTheOwnMac) {
    const int a = Create(), b = Create();
    ASSERT_EQ(SendTo(a, kOwn, PdpHostPort(b), {7, 7}), 0u);
    ASSERT_EQ(ReceiveSoon(b), 0u);
    EXPECT_EQ(SenderMac(), Mac(kOwn));
    EXPECT_EQ(SenderPort(), PdpHostPort(a));
    EXPECT_EQ(Received(), (std::vector<uint8_t>{7, 7}));
}

// Byte i of a sendsize datagram is expected to be i & 0xFF, so one read at the end shows how far
// the data came: offset 99 holds 99, offset 65506 holds 226.
TEST_F(AdhocPdpTest, OversizedDatagramsAreCutToTheBufferAndTheLargestOnesStillArrive) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    const int id = Create(0, 70000);
    const std::string to = Address(kOwn) + " " + std::to_string(PdpHostPort(id));
    ASSERT_EQ(peer.Command("sendsize " + to + " 2000"), "ok");
    ASSERT_EQ(ReceiveSoon(id, 100), 0u);
    EXPECT_EQ(ReadGuestU32(kDataBase + kLengthAt), 100u);
    EXPECT_EQ(ReadGuestU8(kDataBase + kBufferAt + 99), 99);
    // The rest of that datagram is gone, not read by the next receive.
    EXPECT_EQ(Receive(id), kErrorWouldBlock);

    // A length beyond any datagram is cut to the largest one before the buffer is checked.
    ASSERT_EQ(peer.Command("sendsize " + to + " 65507"), "ok");
    ASSERT_EQ(ReceiveSoon(id, 0x7FFFFFFF), 0u);
    EXPECT_EQ(ReadGuestU32(kDataBase + kLengthAt), 65507u);
    EXPECT_EQ(ReadGuestU8(kDataBase + kBufferAt + 65506), 65506 & 0xFF);
    // A datagram too large for UDP fails the send.
    EXPECT_EQ(Row(HleNetAdhocPdpSend, id, Put(kPeerMacAt, Mac(81)), 9, kDataBase + kBufferAt, 65536, 0, 1),
              kErrorWouldBlock);
}

TEST_F(AdhocPdpTest, CreateChecksItsArgumentsAndThePort) {
    PeerProcess holder(kOwn);
    const uint16_t held = holder.BindUdp();
    const uint32_t foreign = Put(0x40, Mac(81));
    // The cases break one condition at a time. The MAC at 0x09FFFFFC starts in the last 4 bytes of
    // guest RAM, so its 6 bytes end 2 past 0x0A000000.
    struct Case {
        const char *what;
        bool wlan;
        bool inited;
        uint32_t mac;
        uint32_t port;
        int32_t bufferSize;
        uint32_t expected;
    } cases[] = {
        {"wlan off", false, true, ownMac_, 0, 1, 0xFFFFFFFF},
        {"not initialised", true, false, ownMac_, 0, 1, kErrorNotInitialized},
        {"no MAC", true, true, 0, 0, 1, kErrorInvalidArgument},
        {"MAC past the end of RAM", true, true, 0x09FFFFFC, 0, 1, kErrorInvalidArgument},
        {"another MAC", true, true, foreign, 0, 1, kErrorInvalidArgument},
        {"no buffer", true, true, ownMac_, 0, 0, kErrorInvalidArgument},
        {"port another program holds", true, true, ownMac_, held, 1, kErrorPortInUse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_Config.bEnableWlan = c.wlan;
        netAdhocInited = c.inited;
        EXPECT_EQ(Row(HleNetAdhocPdpCreate, c.mac, c.port, c.bufferSize, 0), c.expected);
    }
    g_Config.bEnableWlan = true;
    netAdhocInited = true;
    // 10048 is the Winsock number for an address in use; the log carries it on this POSIX host
    // too.
    EXPECT_TRUE(log_->Contains("Socket error (10048) when binding port " + std::to_string(held)));
    for (PdpSocketRecord *slot : pdpSockets)
        EXPECT_EQ(slot, nullptr);

    // Lowest free slot first; a requested port is kept.
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 2);
    EXPECT_EQ(sceNetAdhocPdpDelete(1, 0), 0);
    // Slot 2 is still taken, so id 1 shows that the freed slot is found from the bottom.
    EXPECT_EQ(Create(held + 1), 1);
    EXPECT_EQ(pdpSockets[0]->localPort, held + 1);
}

TEST_F(AdhocPdpTest, APortThatAnotherSocketOfTheInstanceHoldsIsRefused) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    const int holder = Create();
    ASSERT_EQ(holder, 1);
    const uint16_t port = PdpHostPort(holder);
    EXPECT_EQ(uint32_t(Create(port)), kErrorPortInUse);
    EXPECT_TRUE(log_->Contains("Socket error (10048) when binding port " + std::to_string(port)));
    EXPECT_EQ(pdpSockets[1], nullptr);

    // The port's datagrams still reach its holder.
    ASSERT_EQ(peer.Command("sendto " + Address(kOwn) + " " + std::to_string(port) + " 0102"), "ok");
    ASSERT_EQ(ReceiveSoon(holder), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{1, 2}));

    // Given up, the port can be taken again.
    EXPECT_EQ(sceNetAdhocPdpDelete(holder, 0), 0);
    EXPECT_EQ(Create(port), 1);
}

TEST_F(AdhocPdpTest, EverySocketOnPortZeroGetsAPortOfItsOwn) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    // The host picks the ports at random: a few full tables make a shared one show.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::set<uint16_t> ports;
        for (int id = 1; id <= kMaxAdhocSockets; id++) {
            ASSERT_EQ(Create(), id);
            ports.insert(PdpHostPort(id));
        }
        EXPECT_EQ(ports.size(), size_t(kMaxAdhocSockets));

        // All datagrams go out before the first receive. The payload is the id, so a socket that
        // got another one's datagram shows a wrong byte, and one that got two shows it in the
        // extra Receive.
        for (int id = 1; id <= kMaxAdhocSockets; id++) {
            const std::string to = Address(kOwn) + " " + std::to_string(PdpHostPort(id));
            ASSERT_EQ(peer.Command("sendto " + to + " " + Hex({uint8_t(id)})), "ok");
        }
        for (int id = 1; id <= kMaxAdhocSockets; id++) {
            SCOPED_TRACE(id);
            EXPECT_EQ(ReceiveSoon(id), 0u);
            EXPECT_EQ(Received(), (std::vector<uint8_t>{uint8_t(id)}));
            EXPECT_EQ(Receive(id), kErrorWouldBlock);
        }
        for (int id = 1; id <= kMaxAdhocSockets; id++)
            EXPECT_EQ(sceNetAdhocPdpDelete(id, 0), 0);
    }
}

TEST_F(AdhocPdpTest, DeleteChecksTheLibraryAndTheIdOnly) {
    const int id = Create();
    g_Config.bEnableWlan = false;
    // The order counts. 0, 256 and -1 lie outside the id range and are bad arguments; 2 is in
    // range but free. The fifth case deletes id, so the sixth meets a free one. WLAN is off
    // throughout without effect.
    struct Case {
        int id;
        uint32_t expected;
    } cases[] = {{0, kErrorInvalidArgument}, {256, kErrorInvalidArgument}, {-1, kErrorInvalidArgument},
                 {2, kErrorInvalidSocketId}, {id, 0},                     {id, kErrorInvalidSocketId}};
    for (const Case &c : cases)
        EXPECT_EQ(Row(HleNetAdhocPdpDelete, c.id, 0), c.expected) << c.id;
    netAdhocInited = false;
    // Id 1 is free by now and would give kErrorInvalidSocketId, so the library is checked before
    // the id.
    EXPECT_EQ(Row(HleNetAdhocPdpDelete, 1, 0), kErrorNotInitialized);
}

TEST_F(AdhocPdpTest, SendAndReceiveCheckEveryArgumentAndEveryGuestRange) {
    AddPeer(81);
    const int id = Create();
    const uint32_t peerMac = Put(kPeerMacAt, Mac(81));
    const uint32_t unknownMac = Put(0x40, Mac(88));
    const uint32_t data = kDataBase + kDataAt;
    // The data range ends past guest RAM.
    const uint32_t tail = 0x09FFFFF0;
    // The port 0 case passes 0x10000: the port is cut to its low 16 bits, which leaves 0.
    struct SendCase {
        const char *what;
        int id;
        uint32_t mac, port, data;
        int32_t length;
        uint32_t expected;
    } sends[] = {
        {"port 0", id, peerMac, 0x10000, data, 4, kErrorInvalidPort},
        {"negative length", id, peerMac, 9, data, -1, kErrorInvalidDataLength},
        {"free id", 2, peerMac, 9, data, 4, kErrorInvalidSocketId},
        {"id 0", 0, peerMac, 9, data, 4, kErrorInvalidSocketId},
        {"data past the end of RAM", id, peerMac, 9, tail, 32, kErrorInvalidArgument},
        {"no MAC", id, 0, 9, data, 4, kErrorInvalidAddress},
        {"MAC not a peer", id, unknownMac, 9, data, 4, kErrorInvalidAddress},
    };
    for (const SendCase &c : sends) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Row(HleNetAdhocPdpSend, c.id, c.mac, c.port, c.data, c.length, 0, 1), c.expected);
    }

    const uint32_t mac = kDataBase + kPeerMacAt, port = kDataBase + kPortAt, length = kDataBase + kLengthAt;
    const uint32_t buffer = kDataBase + kBufferAt;
    // The last row has valid arguments and finds nothing queued, which shows that the others fail
    // for what they change.
    struct RecvCase {
        const char *what;
        int id;
        uint32_t mac, port, buffer;
        int32_t room;
        uint32_t expected;
    } receives[] = {
        {"free id", 2, mac, port, buffer, 16, kErrorInvalidSocketId},
        {"no MAC", id, 0, port, buffer, 16, kErrorInvalidArgument},
        {"no port", id, mac, 0, buffer, 16, kErrorInvalidArgument},
        {"no buffer", id, mac, port, 0, 16, kErrorInvalidArgument},
        {"buffer past the end of RAM", id, mac, port, tail, 32, kErrorInvalidArgument},
        {"length 0", id, mac, port, buffer, 0, kErrorInvalidArgument},
        {"empty socket", id, mac, port, buffer, 16, kErrorWouldBlock},
    };
    for (const RecvCase &c : receives) {
        SCOPED_TRACE(c.what);
        WriteGuestU32(uint32_t(c.room), length);
        EXPECT_EQ(Row(HleNetAdhocPdpRecv, c.id, c.mac, c.port, c.buffer, length, 0, 1), c.expected);
    }
    EXPECT_EQ(Row(HleNetAdhocPdpRecv, id, mac, port, buffer, 0, 0, 1), kErrorInvalidArgument);
    g_Config.bEnableWlan = false;
    EXPECT_EQ(Row(HleNetAdhocPdpSend, id, peerMac, 9, data, 4, 0, 1), 0xFFFFFFFFu);
    EXPECT_EQ(Row(HleNetAdhocPdpRecv, id, mac, port, buffer, length, 0, 1), 0xFFFFFFFFu);
}

// An entry takes 20 bytes: the address of the next entry at 0, the id at 4, the MAC at 8, the port
// at 14 and the buffer size at 16. Without a list address the call reports the size needed, here 3
// * 20 = 60.
TEST_F(AdhocPdpTest, StatListsTheSocketsLinkedAndCutToTheBuffer) {
    for (int i = 0; i < 3; i++)
        Create(0, 100 + i);
    const uint32_t size = kDataBase + kSizeAt, stat = kDataBase + kStatAt;
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, size, 0), 0u);
    EXPECT_EQ(ReadGuestU32(size), 60u);

    WriteGuestU32(20, size);
    // A value the row has to overwrite: this entry is the last that fits, so its link becomes 0
    // although two more sockets exist.
    WriteGuestU32(0xEEEEEEEE, stat);
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, size, stat), 0u);
    EXPECT_EQ(ReadGuestU32(size), 20u);
    EXPECT_EQ(ReadGuestU32(stat), 0u);
    EXPECT_EQ(ReadGuestU32(stat + 4), 1u);

    sceNetAdhocPdpDelete(2, 0);
    WriteGuestU32(100, size);
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, size, stat), 0u);
    EXPECT_EQ(ReadGuestU32(size), 40u);
    EXPECT_EQ(ReadGuestU32(stat), stat + 20);
    EXPECT_EQ(ReadGuestU32(stat + 20), 0u);
    EXPECT_EQ(ReadGuestU32(stat + 24), 3u);
    EXPECT_EQ(Get(stat + 28, 6), Mac(kOwn));
    EXPECT_EQ(ReadGuestU16(stat + 34), PdpHostPort(3));
    EXPECT_EQ(ReadGuestU32(stat + 36), 102u);

    // A buffer whose entries would run past guest RAM is refused whole.
    WriteGuestU32(40, size);
    // The first entry would fit, but the second would end at 0x0A000008, 8 bytes past guest RAM.
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, size, 0x09FFFFE0), kErrorInvalidArgument);
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, 0x10, stat), kErrorInvalidArgument);
    netAdhocInited = false;
    EXPECT_EQ(Row(HleNetAdhocGetPdpStat, size, stat), kErrorNotInitialized);
}

// Receive on socket 1 into the test's buffer, with the flag and timeout given.
std::string GuestReceive(uint32_t timeout, int flag) {
    char text[512];
    // Arguments five to seven go in $t0 to $t2, the registers Row fills too. 0x08A00000 has to
    // equal kDataBase, because the tests set the length and read the data through that name.
    snprintf(text, sizeof(text),
             "    li $a0, 1\n    li $a1, 0x%x\n    li $a2, 0x%x\n    li $a3, 0x%x\n    li $t0, 0x%x\n"
             "    li $t1, %u\n    li $t2, %d\n",
             0x08A00000 + kPeerMacAt, 0x08A00000 + kPortAt, 0x08A00000 + kBufferAt, 0x08A00000 + kLengthAt, timeout,
             flag);
    return text + CallAndRecord("sceNetAdhoc.sceNetAdhocPdpRecv");
}

TEST_F(AdhocPdpTest, ABlockingReceiveWaitsOnTheGuestClockForItsTimeout) {
    ASSERT_EQ(Create(), 1);
    WriteGuestU32(64, kDataBase + kLengthAt);
    RunGuest("main:\n    li $a0, 1\n    SYS(record)\n" + GuestReceive(1000, 0) + GuestReceive(0, 1) +
                 "    SYS(done)\n");
    ASSERT_EQ(Records().size(), 3u);
    EXPECT_EQ(Records()[1].value, kErrorTimeout);
    EXPECT_EQ(Records()[2].value, kErrorWouldBlock);
    // Ticks are guest cycles, turned into microseconds. The upper bound leaves 1500 for the calls
    // around the wait and catches a receive that sleeps on.
    const int64_t waited = int64_t(Records()[1].ticks - Records()[0].ticks) / kCyclesPerUs;
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 2500);
}

TEST_F(AdhocPdpTest, ABlockingReceiveLetsOtherThreadsRunUntilThePeerSends) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    ASSERT_EQ(Create(), 1);
    const std::string to = Address(kOwn) + " " + std::to_string(PdpHostPort(1));
    // Becomes step 0, as SetUp emptied the list. The captured references stay valid because
    // RunGuest returns before peer and to go out of scope.
    Steps().push_back([&] { EXPECT_EQ(peer.Command("sendto " + to + " 5a5a5a"), "ok"); });
    WriteGuestU32(64, kDataBase + kLengthAt);
    // The worker runs only while main waits; it has the peer send.
    RunGuest("main:\n" + StartWorker() +
                 GuestReceive(0, 0) + "    SYS(done)\n"
                 "worker:\n    li $a0, 0x77\n    SYS(record)\n    li $a0, 0\n    STEP(step)\n"
                 "    li $a0, 0\n    SYS(exit)\n");
    // The order is the point: 0x77 comes from the worker, so main was already waiting in the
    // receive. Timeout 0 with flag 0 did not end that wait.
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[0].value, 0x77u);
    EXPECT_EQ(Records()[1].value, 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{0x5a, 0x5a, 0x5a}));
    EXPECT_EQ(SenderMac(), Mac(81));
}

TEST_F(AdhocPdpTest, DeletingTheSocketEndsAWaitingReceive) {
    ASSERT_EQ(Create(), 1);
    WriteGuestU32(64, kDataBase + kLengthAt);
    RunGuest("main:\n" + StartWorker() +
                 GuestReceive(0, 0) + "    SYS(done)\n"
                 "worker:\n    li $a0, 1\n    li $a1, 0\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocPdpDelete") +
                 "    li $a0, 0\n    SYS(exit)\n");
    ASSERT_EQ(Records().size(), 2u);
    // The worker's delete is recorded first. Main's receive then resumes, finds its socket gone
    // and answers with the code for a free id.
    EXPECT_EQ(Records()[0].value, 0u);
    EXPECT_EQ(Records()[1].value, kErrorInvalidSocketId);
}

}  // namespace
