// PTP sockets against Python consoles on their own loopback addresses: connecting to a peer's
// listener and accepting a peer's connection, streams both ways, a peer that closes, a
// connection from an address that is not a peer, the guest waits of accept, connect and
// receive, the checks of every row and the socket list.

#include <gtest/gtest.h>

#include "AdhocPeerSupport.h"

namespace {

using namespace adhoc_test;
using namespace adhoc_socket;
using kernel_test::Records;

// Issues the PTP calls as a guest would: Put and WriteGuestU32 place the arguments at fixed
// offsets from kDataBase, Row makes the call, and the tests check the result code, guest memory,
// the log and the ptpSockets table. The helpers ending in Soon repeat a non-blocking call until it
// stops answering "would block", and Connected builds the established pair from which several
// tests start. The closing tests instead run assembled guest code through RunGuest, where a worker
// thread triggers peer actions queued in Steps while the main thread is waiting. Ids count from 1,
// so id n lives in ptpSockets[n - 1].
constexpr uint32_t kOwnMacAt = 0x000;
constexpr uint32_t kPeerMacAt = 0x010;
constexpr uint32_t kPortAt = 0x020;
// This word goes both ways: it holds the bytes offered or the room available before a call, and
// the bytes moved after a successful one.
constexpr uint32_t kLengthAt = 0x024;
constexpr uint32_t kSizeAt = 0x028;
constexpr uint32_t kBroadcastAt = 0x030;
constexpr uint32_t kOtherMacAt = 0x040;
// The areas must not run into each other: data to send has 0xF00 bytes before the receive buffer,
// which in turn has 0x1000 before the socket list.
constexpr uint32_t kDataAt = 0x100;
constexpr uint32_t kBufferAt = 0x1000;
constexpr uint32_t kStatAt = 0x2000;

// The guest sees these same numbers: the list test reads 4 and 1 back from offset 32 of an entry.
constexpr int kStateClosed = 0, kStateListening = 1, kStateEstablished = 4;

class AdhocPtpTest : public AdhocSocketTest {
protected:
    void SetUp() override {
        AdhocSocketTest::SetUp();
        ownMac_ = Put(kOwnMacAt, Mac(kOwn));
        Put(kBroadcastAt, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    // The peer's MAC goes to kPeerMacAt, which accept also fills, so an accepted address must be
    // read before the next Open. The result is the new id or an error code, and with local port 0
    // the instance picks the port itself.
    uint32_t Open(uint8_t peer, uint16_t peerPort, uint16_t localPort = 0) {
        return Row(HleNetAdhocPtpOpen, ownMac_, localPort, Put(kPeerMacAt, Mac(peer)), peerPort, 8192, 200000, 5, 0);
    }
    uint32_t Listen(uint16_t localPort = 0, int backlog = 4) {
        return Row(HleNetAdhocPtpListen, ownMac_, localPort, 8192, 200000, 5, backlog, 0);
    }
    // Connects without blocking until the host has finished; the results before are "would block".
    uint32_t ConnectSoon(int id) {
        uint32_t result = 0;
        // Up to 500 tries with 1 ms between them give the host at least half a second. If it never
        // finishes, the caller gets kErrorWouldBlock as the result.
        for (int i = 0; i < 500; i++) {
            // The last argument, 1, makes the call non-blocking. The guest programs further down
            // pass 0 there to wait.
            result = Row(HleNetAdhocPtpConnect, id, 0, 1);
            if (result != kErrorWouldBlock)
                break;
            usleep(1000);
        }
        return result;
    }
    // A success is the id of the new socket, so callers compare it with a number and not with 0.
    // When no peer is let in, every try is used up and kErrorWouldBlock comes back, which the
    // stranger test expects.
    uint32_t AcceptSoon(int id) {
        uint32_t result = 0;
        for (int i = 0; i < 500; i++) {
            result = Row(HleNetAdhocPtpAccept, id, kDataBase + kPeerMacAt, kDataBase + kPortAt, 0, 1);
            if (result != kErrorWouldBlock)
                break;
            usleep(1000);
        }
        return result;
    }
    // Makes a single try, so "would block" goes straight back to the caller. On success the result
    // is 0 and the number of bytes sent is in the length word, not in the result.
    uint32_t Send(int id, const std::vector<uint8_t> &data, int flag = 1) {
        WriteGuestU32(uint32_t(data.size()), kDataBase + kLengthAt);
        return Row(HleNetAdhocPtpSend, id, Put(kDataAt, data), kDataBase + kLengthAt, 0, flag);
    }
    uint32_t ReceiveSoon(int id, uint32_t room = 256) {
        uint32_t result = 0;
        for (int i = 0; i < 500; i++) {
            // The room is written again before every try because the call uses the same word for
            // its answer.
            WriteGuestU32(room, kDataBase + kLengthAt);
            result = Row(HleNetAdhocPtpRecv, id, kDataBase + kBufferAt, kDataBase + kLengthAt, 0, 1);
            if (result != kErrorWouldBlock)
                break;
            usleep(1000);
        }
        return result;
    }
    // Meaningful only after a receive that returned 0, since the size is taken from the length
    // word that the call filled in.
    std::vector<uint8_t> Received() const { return Get(kDataBase + kBufferAt, ReadGuestU32(kDataBase + kLengthAt)); }
    // The slot must still be held: closing an id leaves a null pointer there.
    static int State(int id) { return ptpSockets[id - 1]->state; }
    // A Python peer 81 listening, and the instance's socket connected to it.
    int Connected(PeerProcess &peer) {
        // Needs an empty socket table, since the new id must be 1. The host finishes the handshake
        // from the listener's queue, so ConnectSoon can succeed before the peer calls accept. The
        // accept answer then proves that the connection left from the instance's own address and
        // from the port PtpHostPort gives. The checks are EXPECT because a gtest ASSERT cannot be
        // used in a function that returns a value.
        AddPeer(81);
        const uint16_t port = peer.Listen();
        const int id = int(Open(81, port));
        EXPECT_EQ(id, 1);
        EXPECT_EQ(ConnectSoon(id), 0u);
        EXPECT_EQ(peer.Command("accept 2000"), Address(kOwn) + " " + std::to_string(PtpHostPort(id)));
        return id;
    }
    uint32_t ownMac_ = 0;
};

TEST_F(AdhocPtpTest, AConnectionToAPeersListenerCarriesStreamsBothWaysUntilThePeerCloses) {
    PeerProcess peer(81);
    const int id = Connected(peer);
    EXPECT_EQ(State(id), kStateEstablished);
    // A second connect does not report success again: the socket has left the opened state.
    EXPECT_EQ(Row(HleNetAdhocPtpConnect, id, 0, 1), kErrorNotOpened);

    ASSERT_EQ(Send(id, {'p', 'i', 'n', 'g'}), 0u);
    EXPECT_EQ(ReadGuestU32(kDataBase + kLengthAt), 4u);
    EXPECT_EQ(peer.Command("recv 4 2000"), "70696e67");
    ASSERT_EQ(peer.Command("send 706f6e67"), "ok");
    ASSERT_EQ(ReceiveSoon(id), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
    // The last byte of the MAC is the peer's number: 81 is 0x51.
    EXPECT_TRUE(log_->Contains("Received 4 bytes from 02:00:00:00:00:51"));

    // A receive smaller than what is queued takes part of it; the rest stays for the next.
    ASSERT_EQ(peer.Command("send 0102030405"), "ok");
    // Five bytes are queued and the room is 2, so this takes 1 and 2. The next call offers 16 and
    // gets the remaining three, with the length word lowered to 3.
    ASSERT_EQ(ReceiveSoon(id, 2), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(ReceiveSoon(id, 16), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{3, 4, 5}));

    ASSERT_EQ(peer.Command("close"), "ok");
    // The end of the stream is reported once as a disconnection, and that receive also moves the
    // socket to closed. A further receive then answers kErrorInvalidSocketId, although the slot is
    // still taken.
    EXPECT_EQ(ReceiveSoon(id), kErrorDisconnected);
    EXPECT_EQ(State(id), kStateClosed);
    // The slot stays until the guest closes it.
    EXPECT_EQ(Send(id, {1}), kErrorNotConnected);
    EXPECT_EQ(ReceiveSoon(id), kErrorInvalidSocketId);
    EXPECT_EQ(Row(HleNetAdhocPtpClose, id, 0), 0u);
    EXPECT_EQ(ptpSockets[0], nullptr);
}

TEST_F(AdhocPtpTest, AConnectionFromAPeerIsAcceptedAndOneFromAStrangerIsClosedAtOnce) {
    // Both processes run on loopback, but only 81 is registered with AddPeer; that registration is
    // the whole difference between them.
    PeerProcess stranger(kStranger), peer(81);
    AddPeer(81);
    const int listener = int(Listen());
    ASSERT_EQ(listener, 1);
    const std::string to = Address(kOwn) + " " + std::to_string(PtpHostPort(listener));

    ASSERT_EQ(stranger.Command("connect " + to), "ok");
    // The guest is not told about the stranger: the call goes on answering "would block" through
    // all the tries, and the log and the stranger's own end show what happened.
    EXPECT_EQ(AcceptSoon(listener), kErrorWouldBlock);
    EXPECT_TRUE(log_->Contains("sceNetAdhocPtpAccept[1]: Failed (Socket Closed)"));
    EXPECT_EQ(stranger.Command("recv 1 2000"), "closed");
    // The refused connection must not use up a slot, or the real peer below would not get id 2.
    EXPECT_EQ(ptpSockets[1], nullptr);

    // The listener stays for the next one.
    ASSERT_EQ(peer.Command("connect " + to), "ok");
    // A marker value, so that the port check below cannot pass on memory that accept left
    // untouched.
    WriteGuestU16(0xEEEE, kDataBase + kPortAt);
    const uint32_t id = AcceptSoon(listener);
    ASSERT_EQ(id, 2u);
    EXPECT_EQ(State(2), kStateEstablished);
    EXPECT_EQ(Get(kDataBase + kPeerMacAt, 6), Mac(81));
    EXPECT_EQ(ptpSockets[1]->peerMac[5], 81);
    EXPECT_EQ(ReadGuestU16(kDataBase + kPortAt), ptpSockets[1]->peerPort);
    EXPECT_NE(ptpSockets[1]->peerPort, 0);
    // Accept takes no buffer size, so the 8192 can only come from the listener.
    EXPECT_EQ(ptpSockets[1]->bufferSize, 8192);

    ASSERT_EQ(peer.Command("send 11223344"), "ok");
    ASSERT_EQ(ReceiveSoon(2), 0u);
    EXPECT_EQ(Received(), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(Send(2, {9, 8, 7}), 0u);
    EXPECT_EQ(peer.Command("recv 3 2000"), "090807");
}

TEST_F(AdhocPtpTest, OpenAndListenCheckTheirArgumentsAndThePortsInUse) {
    const uint32_t foreign = Put(kOtherMacAt, Mac(82));
    const uint32_t peer = Put(kPeerMacAt, Mac(81));
    const uint32_t broadcast = kDataBase + kBroadcastAt;
    // Each row spoils one argument and keeps the others valid. The peer address 0x09FFFFFE leaves
    // 2 bytes before RAM ends at 0x0A000000, too few for a 6-byte MAC.
    struct OpenCase {
        const char *what;
        uint32_t local, peer;
        int buffer, interval, count;
        uint32_t expected;
    } opens[] = {
        {"no local MAC", 0, peer, 1, 1, 1, kErrorInvalidAddress},
        {"another local MAC", foreign, peer, 1, 1, 1, kErrorInvalidAddress},
        {"no peer MAC", ownMac_, 0x09FFFFFE, 1, 1, 1, kErrorInvalidAddress},
        {"broadcast peer", ownMac_, broadcast, 1, 1, 1, kErrorInvalidAddress},
        {"no buffer", ownMac_, peer, 0, 1, 1, kErrorInvalidArgument},
        {"no retry interval", ownMac_, peer, 1, 0, 1, kErrorInvalidArgument},
        {"no retries", ownMac_, peer, 1, 1, -1, kErrorInvalidArgument},
    };
    for (const OpenCase &c : opens) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Row(HleNetAdhocPtpOpen, c.local, 0, c.peer, 9, c.buffer, c.interval, c.count, 0), c.expected);
    }
    struct ListenCase {
        const char *what;
        uint32_t local;
        int buffer, interval, count, backlog;
        uint32_t expected;
    } listens[] = {
        {"no local MAC", 0, 1, 1, 1, 1, kErrorInvalidAddress},
        {"another local MAC", foreign, 1, 1, 1, 1, kErrorInvalidAddress},
        {"no buffer", ownMac_, 0, 1, 1, 1, kErrorInvalidArgument},
        {"no backlog", ownMac_, 1, 1, 1, 0, kErrorInvalidArgument},
    };
    for (const ListenCase &c : listens) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Row(HleNetAdhocPtpListen, c.local, 0, c.buffer, c.interval, c.count, c.backlog, 0), c.expected);
    }
    // A refused call must leave no slot behind; the Open that follows also relies on this to get
    // id 1.
    for (PtpSocketRecord *slot : ptpSockets)
        ASSERT_EQ(slot, nullptr);

    ASSERT_EQ(Open(81, 9), 1u);
    const uint16_t port = ptpSockets[0]->localPort;
    EXPECT_EQ(port, PtpHostPort(1));
    // The same conflict has two codes: an open on a port the table already holds gives
    // kErrorInvalidPort, a listen gives kErrorPortInUse.
    EXPECT_EQ(Open(81, 9, port), kErrorInvalidPort);
    EXPECT_EQ(Listen(port), kErrorPortInUse);

    // A port another program listens on cannot be listened on.
    PeerProcess holder(kOwn);
    // The holder sits on the instance's own address, since the same port on another loopback
    // address would not collide. The table knows nothing of it, so the refusal comes from the
    // host, and the log line has the port in its brackets, not an id.
    const uint16_t held = holder.Listen();
    EXPECT_EQ(Listen(held), kErrorPortNotAvailable);
    EXPECT_TRUE(log_->Contains("sceNetAdhocPtpListen[" + std::to_string(held) + "]: Socket Error (10048)"));

    // Without the library or with WLAN off, open answers 0 and listen its usual codes.
    netAdhocInited = false;
    EXPECT_EQ(Open(81, 9), 0u);
    EXPECT_EQ(Listen(), kErrorNotInitialized);
    // Set back before WLAN goes off, so that the two causes are tested apart.
    netAdhocInited = true;
    g_Config.bEnableWlan = false;
    EXPECT_EQ(Open(81, 9), 0u);
    EXPECT_EQ(Listen(), 0u);
    // Id 1 is not connected and both pointers are null, so the 0 shows that the WLAN switch is
    // looked at before the socket and the arguments.
    EXPECT_EQ(Row(HleNetAdhocPtpSend, 1, 0, 0, 0, 1), 0u);
}

TEST_F(AdhocPtpTest, ConnectAcceptSendAndReceiveRefuseSocketsInTheWrongState) {
    // Nobody registers 88 as a peer, which is why connecting this socket is refused at once. The
    // two sockets take ids 1 and 2, leaving 3 as the free id in the table.
    const int opened = int(Open(88, 9));
    const int listener = int(Listen());
    const uint32_t mac = kDataBase + kPeerMacAt, port = kDataBase + kPortAt;
    WriteGuestU32(4, kDataBase + kLengthAt);
    // Valid addresses, so that the send and receive rows can fail only because of the socket's
    // state.
    const uint32_t data = kDataBase + kDataAt, length = kDataBase + kLengthAt;
    // The rows share the same two sockets and run in order, so a refused call must leave the state
    // alone: the opened socket still has to answer kErrorNotListened after its failed connect. Id
    // 0 must be refused before it is used as an index, which would be -1.
    struct Case {
        const char *what;
        void (*row)();
        uint32_t a0, a1, a2, a3, t0;
        uint32_t expected;
    } cases[] = {
        {"connect to no peer", HleNetAdhocPtpConnect, uint32_t(opened), 0, 1, 0, 0, kErrorConnectionRefused},
        {"connect a listener", HleNetAdhocPtpConnect, uint32_t(listener), 0, 1, 0, 0, kErrorNotOpened},
        {"connect a free id", HleNetAdhocPtpConnect, 3, 0, 1, 0, 0, kErrorInvalidSocketId},
        {"accept on an opened socket", HleNetAdhocPtpAccept, uint32_t(opened), mac, port, 0, 1, kErrorNotListened},
        {"accept into no MAC", HleNetAdhocPtpAccept, uint32_t(listener), 0x09FFFFFC, port, 0, 1,
         kErrorInvalidArgument},
        {"accept id 256", HleNetAdhocPtpAccept, 256, mac, port, 0, 1, kErrorInvalidSocketId},
        {"send unconnected", HleNetAdhocPtpSend, uint32_t(opened), data, length, 0, 1, kErrorNotConnected},
        {"receive unconnected", HleNetAdhocPtpRecv, uint32_t(listener), data, length, 0, 1, kErrorInvalidSocketId},
        {"flush", HleNetAdhocPtpFlush, uint32_t(opened), 0, 0, 0, 0, 0},
        {"flush a free id", HleNetAdhocPtpFlush, 3, 0, 0, 0, 0, kErrorInvalidSocketId},
        {"close id 0", HleNetAdhocPtpClose, 0, 0, 0, 0, 0, kErrorInvalidSocketId},
        {"close id 256", HleNetAdhocPtpClose, 256, 0, 0, 0, 0, kErrorInvalidSocketId},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Row(c.row, c.a0, c.a1, c.a2, c.a3, c.t0), c.expected);
    }
}

TEST_F(AdhocPtpTest, SendAndReceiveCheckTheirGuestRanges) {
    PeerProcess peer(81);
    const int id = Connected(peer);
    const uint32_t length = kDataBase + kLengthAt;
    // Only the first row passes a bad address for the length itself. In the fourth, 32 bytes from
    // 0x09FFFFF0 would end at 0x0A000010, 16 past the end of RAM.
    struct Case {
        const char *what;
        uint32_t data, length;
        int32_t asked;
    } cases[] = {
        {"no length", kDataBase + kDataAt, 0x10, 4},
        {"length 0", kDataBase + kDataAt, length, 0},
        {"negative length", kDataBase + kDataAt, length, -4},
        {"data past the end of RAM", 0x09FFFFF0, length, 32},
        {"no data", 0, length, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteGuestU32(uint32_t(c.asked), length);
        EXPECT_EQ(Row(HleNetAdhocPtpSend, id, c.data, c.length, 0, 1), kErrorInvalidArgument);
        EXPECT_EQ(Row(HleNetAdhocPtpRecv, id, c.data, c.length, 0, 1), kErrorInvalidArgument);
    }
    // Refused arguments are the guest's mistake and must not cost it the connection.
    EXPECT_EQ(State(id), kStateEstablished);
    // A huge length moves what the host takes at once and says how much that was.
    WriteGuestU32(0x7FFFFFFF, length);
    // The buffer plus this length would run far past RAM, yet the call succeeds with a part. The
    // count has to be between 1 byte and 1 MiB, and the guest must read it back to know where to
    // go on.
    ASSERT_EQ(Row(HleNetAdhocPtpSend, id, kDataBase + kBufferAt, length, 0, 1), 0u);
    const uint32_t sent = ReadGuestU32(length);
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, 1u << 20);
}

TEST_F(AdhocPtpTest, StatListsListenersWithTheirRequestedPortAndConnectionsWithTheirPeer) {
    PeerProcess peer(81);
    const int connected = Connected(peer);
    const int listener = int(Listen(0));
    ASSERT_EQ(listener, 2);
    const uint32_t size = kDataBase + kSizeAt, stat = kDataBase + kStatAt;
    // Without a buffer the call only reports the room needed: two entries of 36 bytes make 72.
    EXPECT_EQ(Row(HleNetAdhocGetPtpStat, size, 0), 0u);
    EXPECT_EQ(ReadGuestU32(size), 72u);
    // More room than needed: the 28 spare bytes are not counted, and the answer is 72 again.
    WriteGuestU32(100, size);
    ASSERT_EQ(Row(HleNetAdhocGetPtpStat, size, stat), 0u);
    EXPECT_EQ(ReadGuestU32(size), 72u);
    // The entries form a list through guest addresses: the first word of each points to the next
    // one, 36 bytes on, and 0 ends the list.
    EXPECT_EQ(ReadGuestU32(stat), stat + 36);
    EXPECT_EQ(ReadGuestU32(stat + 4), uint32_t(connected));
    EXPECT_EQ(Get(stat + 8, 6), Mac(kOwn));
    EXPECT_EQ(Get(stat + 14, 6), Mac(81));
    EXPECT_EQ(ReadGuestU16(stat + 20), PtpHostPort(connected));
    EXPECT_EQ(ReadGuestU32(stat + 28), 8192u);
    EXPECT_EQ(ReadGuestU32(stat + 32), uint32_t(kStateEstablished));

    const uint32_t second = stat + 36;
    EXPECT_EQ(ReadGuestU32(second), 0u);
    EXPECT_EQ(ReadGuestU32(second + 4), 2u);
    EXPECT_EQ(Get(second + 14, 6), std::vector<uint8_t>(6, 0));
    // The listener shows the 0 it was asked for, not the host port it got, while the connection
    // above shows its PtpHostPort.
    EXPECT_EQ(ReadGuestU16(second + 20), 0u);
    EXPECT_EQ(ReadGuestU16(second + 22), 0u);
    EXPECT_EQ(ReadGuestU32(second + 24), 0u);
    EXPECT_EQ(ReadGuestU32(second + 32), uint32_t(kStateListening));

    // Room for one entry: the list is cut there, and its first entry must now end it and not point
    // to a second one that was never written.
    WriteGuestU32(36, size);
    ASSERT_EQ(Row(HleNetAdhocGetPtpStat, size, stat), 0u);
    EXPECT_EQ(ReadGuestU32(stat), 0u);
    EXPECT_EQ(Row(HleNetAdhocGetPtpStat, 0, stat), kErrorInvalidArgument);
    WriteGuestU32(72, size);
    // 72 bytes from 0x09FFFFE0 would end at 0x0A000028, past the end of RAM.
    EXPECT_EQ(Row(HleNetAdhocGetPtpStat, size, 0x09FFFFE0), kErrorInvalidArgument);
}

// Loads the arguments into the registers in order, then calls the function and records its result.
// For {1, 0, 0} it emits li for $a0, $a1 and $a2. Eight arguments are the limit, as there is no
// ninth register in the table.
std::string GuestCall(const std::string &name, std::vector<uint32_t> args) {
    static const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3"};
    std::string text;
    for (size_t i = 0; i < args.size(); i++)
        text += std::string("    li ") + regs[i] + ", " + std::to_string(args[i]) + "\n";
    return text + CallAndRecord("sceNetAdhoc." + name);
}

TEST_F(AdhocPtpTest, BlockingAcceptWaitsOnTheGuestClockForItsTimeoutAndThenForAPeer) {
    PeerProcess peer(81);
    AddPeer(81);
    ASSERT_EQ(Listen(), 1u);
    const std::string to = Address(kOwn) + " " + std::to_string(PtpHostPort(1));
    // Runs when the worker reaches STEP with 0. It captures by reference, so peer and to must live
    // until RunGuest returns.
    Steps().push_back([&] { EXPECT_EQ(peer.Command("connect " + to), "ok"); });
    const uint32_t mac = kDataBase + kPeerMacAt, port = kDataBase + kPortAt;
    // Main records a start time, lets one accept time out after 3000 us, starts the worker and
    // accepts again with timeout 0, which waits without limit. The worker gets to run because main
    // is waiting; it records 0x77 and then has the peer connect.
    RunGuest("main:\n    li $a0, 1\n    SYS(record)\n" + GuestCall("sceNetAdhocPtpAccept", {1, mac, port, 3000, 0}) +
             StartWorker() + GuestCall("sceNetAdhocPtpAccept", {1, mac, port, 0, 0}) + "    SYS(done)\n" +
             "worker:\n    li $a0, 0x77\n    SYS(record)\n    li $a0, 0\n    STEP(step)\n    li $a0, 0\n    SYS(exit)\n");
    ASSERT_EQ(Records().size(), 4u);
    EXPECT_EQ(Records()[1].value, kErrorTimeout);
    // The first two records bracket the timed accept. Ticks become microseconds, and up to 2 ms
    // beyond the timeout are tolerated.
    const int64_t waited = int64_t(Records()[1].ticks - Records()[0].ticks) / kCyclesPerUs;
    EXPECT_GE(waited, 3000);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(Records()[2].value, 0x77u);
    EXPECT_EQ(Records()[3].value, 2u);
    EXPECT_EQ(Get(mac, 6), Mac(81));
}

TEST_F(AdhocPtpTest, BlockingConnectAndReceiveWaitAndAPeerThatClosesEndsTheReceive) {
    PeerProcess peer(81);
    AddPeer(81);
    const uint16_t listening = peer.Listen();
    ASSERT_EQ(Open(81, listening), 1u);
    // The connect before it needs only the listener's queue, so the peer can accept here, in the
    // worker's first step. Just the start of the answer is compared, leaving out the port.
    Steps().push_back([&] {
        EXPECT_EQ(peer.Command("accept 2000").rfind(Address(kOwn), 0), 0u);
        EXPECT_EQ(peer.Command("send 4142"), "ok");
    });
    Steps().push_back([&] { EXPECT_EQ(peer.Command("close"), "ok"); });
    WriteGuestU32(16, kDataBase + kLengthAt);
    const uint32_t buffer = kDataBase + kBufferAt, length = kDataBase + kLengthAt;
    // The second receive writes 16 bytes further on, so that the first one's bytes are still there
    // to check. It waits with nothing queued until the worker's second step closes the peer.
    RunGuest("main:\n" + GuestCall("sceNetAdhocPtpConnect", {1, 0, 0}) + StartWorker() +
             GuestCall("sceNetAdhocPtpRecv", {1, buffer, length, 0, 0}) +
             GuestCall("sceNetAdhocPtpRecv", {1, buffer + 16, length, 0, 0}) + "    SYS(done)\n" +
             "worker:\n    li $a0, 0\n    STEP(step)\n    li $a0, 0x77\n    SYS(record)\n"
             "    li $a0, 1\n    STEP(step)\n    li $a0, 0\n    SYS(exit)\n");
    ASSERT_EQ(Records().size(), 4u);
    EXPECT_EQ(Records()[0].value, 0u);
    EXPECT_EQ(Get(buffer, 2), (std::vector<uint8_t>{'A', 'B'}));
    // Main got its bytes while the worker was still in its first step, or after it recorded.
    EXPECT_TRUE((Records()[1].value == 0 && Records()[2].value == 0x77) ||
                (Records()[1].value == 0x77 && Records()[2].value == 0));
    EXPECT_EQ(Records()[3].value, kErrorDisconnected);
    EXPECT_EQ(State(1), kStateClosed);
}

TEST_F(AdhocPtpTest, ABlockingConnectToAPeerThatRefusesEndsWithoutWaitingForever) {
    AddPeer(81);
    // A port nobody listens on: held by a bound socket that never listens.
    PeerProcess peer(81);
    const uint16_t closed = peer.BindUdp();
    ASSERT_EQ(Open(81, closed), 1u);
    RunGuest("main:\n" + GuestCall("sceNetAdhocPtpConnect", {1, 0, 0}) + "    SYS(done)\n");
    ASSERT_EQ(Records().size(), 1u);
    // Which of the two codes comes is left open; what counts is that a blocking connect with
    // timeout 0 returns at all.
    EXPECT_TRUE(Records()[0].value == kErrorTimeout || Records()[0].value == kErrorConnectionRefused)
        << std::hex << Records()[0].value;
    EXPECT_NE(State(1), kStateEstablished);
}

}  // namespace
