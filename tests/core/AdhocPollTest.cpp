// Polling PDP and PTP sockets together, against datagrams and connections of Python consoles:
// which entries take part, the returned events, the flag's result and the guest wait.

#include <gtest/gtest.h>

#include "AdhocPeerSupport.h"

namespace {

using namespace adhoc_test;
using namespace adhoc_socket;
using kernel_test::Records;

// Builds arrays of poll entries in guest memory, runs the poll row on them and checks the returned
// events and the result. CreatePdp, Listen and OpenPtp make the sockets, SetEntry names them in
// the array, and Returned reads the outcome. WaitReadable belongs between a peer's send and a poll
// that counts on the datagram. Two tests poll from a guest program instead, where the wait runs on
// the guest clock and another thread can run meanwhile.
constexpr uint32_t kOwnMacAt = 0x000;
constexpr uint32_t kPeerMacAt = 0x010;
// The guest programs name this place as 0x08A01000, so both have to change together.
constexpr uint32_t kPollAt = 0x1000;

constexpr uint32_t kWritable = 1, kReadable = 2, kClosedPtp = 4, kListening = 8;

class AdhocPollTest : public AdhocSocketTest {
protected:
    void SetUp() override {
        AdhocSocketTest::SetUp();
        ownMac_ = Put(kOwnMacAt, Mac(kOwn));
    }
    // Ids 1 and 2 are left to PTP sockets: the poll looks at the PTP table first.
    int CreatePdp() {
        int id = 0;
        // An empty table gives 1, 2 and then 3, so two more PDP sockets stay open. An error code
        // is negative as an int and ends the loop too.
        while (id >= 0 && id < 3)
            id = int(Row(HleNetAdhocPdpCreate, ownMac_, 0, 4096, 0));
        return id;
    }
    int Listen() { return int(Row(HleNetAdhocPtpListen, ownMac_, 0, 4096, 1, 1, 1, 0)); }
    int OpenPtp() { return int(Row(HleNetAdhocPtpOpen, ownMac_, 0, Put(kPeerMacAt, Mac(81)), 9, 4096, 1, 1, 0)); }
    static uint32_t Entry(int i) { return kDataBase + kPollAt + uint32_t(i) * 12; }
    // returned starts at 0xEEEE, which tells an entry the poll skipped from one it set to 0.
    static void SetEntry(int i, int id, uint32_t requested, uint32_t returned = 0xEEEE) {
        WriteGuestU32(uint32_t(id), Entry(i));
        WriteGuestU32(requested, Entry(i) + 4);
        WriteGuestU32(returned, Entry(i) + 8);
    }
    static uint32_t Returned(int i) { return ReadGuestU32(Entry(i) + 8); }
    static uint32_t Poll(int count, int timeout, int flag) {
        return Row(HleNetAdhocPollSocket, kDataBase + kPollAt, count, timeout, flag);
    }
    // Waits until a datagram is queued on the socket (loopback delivers at once, almost).
    static void WaitReadable(int pdp) {
        platform::SocketPollEntry entry;
        entry.handle = pdpSockets[pdp - 1]->socket;
        entry.wantRead = true;
        ASSERT_EQ(platform::PollSockets(&entry, 1, 2000), 1);
    }
    uint32_t ownMac_ = 0;
};

TEST_F(AdhocPollTest, EntriesReportWhatIsReadyAndTheFlagAnswersZeroWhateverIsReady) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    const int pdp = CreatePdp();
    // Opened first: a listener on port 0 holds local port 0, which an open on port 0 would want.
    const int opened = OpenPtp();
    const int listener = Listen();
    ASSERT_EQ(peer.Command("sendto " + Address(kOwn) + " " + std::to_string(PdpHostPort(pdp)) + " 01"), "ok");
    WaitReadable(pdp);

    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        SetEntry(0, pdp, kReadable | kWritable);
        SetEntry(1, pdp, kReadable);
        // The listener has nothing to accept: not readable, and its state bit is masked away.
        SetEntry(2, listener, kReadable);
        // PDP socket 1 exists too: the PTP table is looked at first.
        ASSERT_EQ(opened, 1);
        SetEntry(3, opened, kClosedPtp);
        const uint32_t result = Poll(4, 100000, flag);
        EXPECT_EQ(Returned(0), kReadable | kWritable);
        EXPECT_EQ(Returned(1), kReadable);
        EXPECT_EQ(Returned(2), 0u);
        EXPECT_EQ(Returned(3), kClosedPtp);
        // Flag 0 answers with the number of entries that have events, three of the four here; flag
        // 1 answers 0.
        EXPECT_EQ(result, flag ? 0u : 3u);
    }
}

TEST_F(AdhocPollTest, WhenNothingIsReadyAListenerShowsItsStateAndTheWaitEndsWithZero) {
    const int listener = Listen();
    const int pdp = CreatePdp();
    SetEntry(0, listener, kReadable);
    SetEntry(1, pdp, kReadable);
    RunGuest("main:\n    li $a0, 1\n    SYS(record)\n    li $a0, 0x08A01000\n    li $a1, 2\n    li $a2, 5000\n"
             "    li $a3, 0\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocPollSocket") + "    SYS(done)\n");
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[1].value, 0u);
    const int64_t waited = int64_t(Records()[1].ticks - Records()[0].ticks) / kCyclesPerUs;
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 7000);
    // kListening comes back though kReadable alone was requested, and it does not count: the
    // result is still 0. In the test before, where other entries were ready, the bit was masked
    // off.
    EXPECT_EQ(Returned(0), kListening);
    EXPECT_EQ(Returned(1), 0u);
}

TEST_F(AdhocPollTest, AWaitingPollResumesWhenAPeerSends) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    const int pdp = CreatePdp();
    Steps().push_back([&] {
        EXPECT_EQ(peer.Command("sendto " + Address(kOwn) + " " + std::to_string(PdpHostPort(pdp)) + " 02"), "ok");
        // Holds the guest until the datagram is queued; otherwise the poll's guest time could run
        // out while the host still delivers.
        WaitReadable(pdp);
    });
    SetEntry(0, pdp, kReadable);
    RunGuest("main:\n" + StartWorker() + "    li $a0, 0x08A01000\n    li $a1, 1\n    li $a2, 1000000\n    li $a3, 0\n" +
             CallAndRecord("sceNetAdhoc.sceNetAdhocPollSocket") + "    SYS(done)\n"
             "worker:\n    li $a0, 0x77\n    SYS(record)\n    li $a0, 0\n    STEP(step)\n    li $a0, 0\n"
             "    SYS(exit)\n");
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[0].value, 0x77u);
    EXPECT_EQ(Records()[1].value, 1u);
    EXPECT_EQ(Returned(0), kReadable);
}

TEST_F(AdhocPollTest, OnlyTheFirst64EntriesTakePartButEveryIdIsChecked) {
    PeerProcess peer(81);
    AddPeer(81);
    peer.BindUdp();
    const int pdp = CreatePdp();
    ASSERT_EQ(peer.Command("sendto " + Address(kOwn) + " " + std::to_string(PdpHostPort(pdp)) + " 03"), "ok");
    WaitReadable(pdp);
    // One datagram makes all 70 entries ready, as they name the same socket, so 64 comes from the
    // limit.
    for (int i = 0; i < 70; i++)
        SetEntry(i, pdp, kReadable);
    EXPECT_EQ(Poll(70, 1000, 0), 64u);
    EXPECT_EQ(Returned(63), kReadable);
    EXPECT_EQ(Returned(64), 0xEEEEu);
    EXPECT_EQ(Returned(69), 0xEEEEu);

    // pdp + 1 is a free id. At 69 it lies beyond the entries that take part and still fails the
    // whole call. The entry is put right again, so one bad id is present at a time.
    for (int bad : {0, 69}) {
        SCOPED_TRACE(bad);
        SetEntry(bad, pdp + 1, kReadable);
        EXPECT_EQ(Poll(70, 1000, 0), kErrorInvalidSocketId);
        SetEntry(bad, pdp, kReadable);
    }
    SetEntry(3, 256, kReadable);
    EXPECT_EQ(Poll(4, 1000, 0), kErrorInvalidSocketId);
}

TEST_F(AdhocPollTest, TheArrayIsCheckedWholeAndTheLibraryFirst) {
    const int pdp = CreatePdp();
    SetEntry(0, pdp, kReadable);
    EXPECT_EQ(Poll(0, 1000, 1), kErrorInvalidArgument);
    EXPECT_EQ(Poll(-1, 1000, 1), kErrorInvalidArgument);
    // 2 entries that would run past the end of guest RAM.
    EXPECT_EQ(Row(HleNetAdhocPollSocket, 0x09FFFFF0, 2, 1000, 1), kErrorInvalidArgument);
    // 0x20000000 entries of 12 bytes make 0x180000000, which 32 bits would cut to 0x80000000; the
    // size must not wrap before the check.
    EXPECT_EQ(Row(HleNetAdhocPollSocket, kDataBase + kPollAt, 0x20000000, 1000, 1), kErrorInvalidArgument);
    // No WLAN check.
    g_Config.bEnableWlan = false;
    // Nothing is queued, and with flag 1 that answers 0, not kErrorWouldBlock as a PDP receive
    // does.
    EXPECT_EQ(Poll(1, 1000, 1), 0u);
    netAdhocInited = false;
    EXPECT_EQ(Poll(1, 1000, 1), kErrorNotInitialized);
}

}  // namespace
