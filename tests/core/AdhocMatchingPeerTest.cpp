// Matching between this instance and other consoles played by Python peers (matching_peer.py)
// on their own loopback addresses, over real UDP sockets: HELLO, JOIN, ACCEPT with siblings,
// BIRTH, data, BYE, refusals, time-outs on the emulated clock, and malformed or oversized packets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AdhocMatchingTestSupport.h"

extern char **environ;

namespace {

using matching_test::Event;
using matching_test::kOwn;
using matching_test::Mac;
using matching_test::MacOf;

using matching_test::FreePort;
using matching_test::MacText;
using matching_test::Peer;
using matching_test::TestClock;
using matching_test::testClock;

class AdhocMatchingPeerTest : public matching_test::MatchingFixture {
protected:
    void SetUp() override {
        MatchingFixture::SetUp();
        testClock = 1000000;
        matchingHostOptions.clockMicros = &TestClock;
        portOffset = 0;
        port_ = FreePort();
        ASSERT_NE(port_, 0);
    }
    std::unique_ptr<Peer> AddPeer(uint8_t last) {
        auto peer = std::make_unique<Peer>(last, port_);
        EXPECT_TRUE(peer->ready());
        return peer;
    }
    // A running context of the mode on the test's port; hellos every 100 ms of the test clock.
    int Start(int mode, int maxnum, int hello = 100000) {
        const int id = sceNetAdhocMatchingCreate(mode, maxnum, port_, 2048, hello, 0, 3, 0, 0x08804000);
        EXPECT_GT(id, 0);
        EXPECT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 0, 0), 0);
        return id;
    }
    uint32_t GuestMac(const Mac &mac) {
        const uint32_t at = kDataBase + 8 * nextMac_++;
        std::memcpy(GuestMemoryBase + at, mac.data(), 6);
        return at;
    }
    static std::vector<int32_t> Codes(const std::vector<Event> &events) {
        std::vector<int32_t> out;
        for (const Event &e : events)
            out.push_back(e.code);
        return out;
    }
    static auto Count(size_t n) {
        return [n](const std::vector<Event> &seen) { return seen.size() >= n; };
    }
    int32_t StateOf(int id, const Mac &mac) {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        const MatchingMember *member = FindMember(Context(id), mac.data());
        return member ? member->state : 0;
    }
    bool WaitState(int id, const Mac &mac, int32_t state) {
        return WaitFor([&] {
            const MatchingMember *member = FindMember(Context(id), mac.data());
            return (member ? member->state : 0) == state;
        });
    }
    // A parent's child by the whole road: JOIN, the guest's accept, the ACCEPT on the wire.
    void Establish(int id, Peer &peer, const std::string &expectedAccept) {
        ASSERT_EQ(peer.Command("join -"), "ok");
        ASSERT_TRUE(WaitState(id, peer.mac(), MEMBER_INCOMING));
        EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, GuestMac(peer.mac()), 0, 0), 0);
        EXPECT_EQ(peer.Receive(), expectedAccept);
    }

    uint16_t port_ = 0;
    int nextMac_ = 0;
};

TEST_F(AdhocMatchingPeerTest, AChildSeesHellosJoinsAndIsAcceptedWithItsSiblings) {
    auto parent = AddPeer(0x91);
    const int id = Start(MATCHING_MODE_CHILD, 8);
    ASSERT_EQ(parent->Command("hello aabb"), "ok");
    ASSERT_EQ(parent->Command("hello aabb"), "ok");
    // One HELLO per packet, the member added once. The second stays with its handler for now, so
    // that what follows is queued while the event thread waits.
    std::vector<Event> seen = DrainUntil(Count(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Event{MATCHING_EVENT_HELLO, parent->mac(), {0xAA, 0xBB}}));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::recursive_mutex> events(adhocEventLock);
        return matchingEvents.size() == 1;
    }));
    EXPECT_EQ(Members(Context(id)), (std::vector<std::pair<uint8_t, int32_t>>{{0x91, MEMBER_SEEN}}));

    WriteGuestU32(0x04030201, kDataBase + 0x100);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, GuestMac(parent->mac()), 4, kDataBase + 0x100), 0);
    EXPECT_EQ(parent->Receive(), "JOIN opt=01020304");
    ASSERT_EQ(parent->Command("accept cc " + MacText(0x93) + "," + MacText(0x94)), "ok");
    ASSERT_TRUE(WaitState(id, parent->mac(), MEMBER_PARENT));
    // Further HELLOs are for consoles without a parent.
    ASSERT_EQ(parent->Command("hello -"), "ok");

    seen = DrainUntil(Count(5), 3000);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].code, MATCHING_EVENT_HELLO);
    // Queued in one pass, delivered newest first.
    EXPECT_EQ(seen[1], (Event{MATCHING_EVENT_ACCEPT, parent->mac(), {0xCC}}));
    EXPECT_EQ(seen[2], (Event{MATCHING_EVENT_ESTABLISHED, parent->mac(), {}}));
    EXPECT_EQ(seen[3], (Event{MATCHING_EVENT_ESTABLISHED, MacOf(0x94), {}}));
    EXPECT_EQ(seen[4], (Event{MATCHING_EVENT_ESTABLISHED, MacOf(0x93), {}}));
    EXPECT_EQ(Members(Context(id)), (std::vector<std::pair<uint8_t, int32_t>>{
                                        {0x94, MEMBER_CHILD}, {0x93, MEMBER_CHILD}, {0x91, MEMBER_PARENT}}));
    EXPECT_TRUE(DrainUntil(Count(1), 100).empty());
    EXPECT_TRUE(log_->Contains("Accepting Peer 02:00:00:00:00:94"));

    // BIRTH from the parent adds a sibling; DEATH takes one away; BYE of the parent ends all.
    ASSERT_EQ(parent->Command("birth " + MacText(0x95)), "ok");
    ASSERT_EQ(parent->Command("death " + MacText(0x93)), "ok");
    ASSERT_EQ(parent->Command("bye"), "ok");
    seen = DrainUntil(Count(5));
    // Packets that arrive while the handler runs share a pass: compare without the order.
    std::sort(seen.begin(), seen.end(), [](const Event &x, const Event &y) {
        return x.code != y.code ? x.code < y.code : x.mac < y.mac;
    });
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_LEAVE, MacOf(0x93), {}},
                                        {MATCHING_EVENT_ESTABLISHED, MacOf(0x95), {}},
                                        {MATCHING_EVENT_DISCONNECT, MacOf(0x91), {}},
                                        {MATCHING_EVENT_DISCONNECT, MacOf(0x94), {}},
                                        {MATCHING_EVENT_DISCONNECT, MacOf(0x95), {}}}));
    EXPECT_TRUE(Members(Context(id)).empty());
}

TEST_F(AdhocMatchingPeerTest, AParentAcceptsUpToItsMaximumAndCancelsTheRest) {
    auto first = AddPeer(0x91);
    auto second = AddPeer(0x92);
    const int id = Start(MATCHING_MODE_PARENT, 2);
    ASSERT_EQ(first->Command("join 5a"), "ok");
    std::vector<Event> seen = DrainUntil(Count(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Event{MATCHING_EVENT_JOIN, first->mac(), {0x5A}}));
    // A member's second JOIN changes nothing while there is room.
    ASSERT_EQ(first->Command("join -"), "ok");
    EXPECT_EQ(first->Command("recv 100 PING HELLO"), "none");
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(StateOf(id, first->mac()), MEMBER_INCOMING);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, GuestMac(first->mac()), 0, 0), 0);
    EXPECT_EQ(first->Receive(), "ACCEPT opt=- siblings=-");
    seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_ESTABLISHED, first->mac(), {}}}));
    EXPECT_EQ(StateOf(id, first->mac()), MEMBER_CHILD);

    // Full with maxnum 2: no more HELLOs, and a JOIN is answered with a CANCEL without option.
    ASSERT_EQ(second->Command("join -"), "ok");
    EXPECT_EQ(second->Receive(), "CANCEL opt=-");
    EXPECT_EQ(StateOf(id, second->mac()), 0);
    EXPECT_TRUE(log_->Contains("Join Event(2) Rejected"));
    EXPECT_EQ(second->Command("recv 50 PING HELLO"), "none");
    testClock += 500000;
    EXPECT_EQ(second->Command("recv 200 PING"), "none");

    // The child leaves: LEAVE with its option, and it is gone.
    ASSERT_EQ(first->Command("cancel 77"), "ok");
    seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_LEAVE, first->mac(), {0x77}}}));
    EXPECT_TRUE(WaitState(id, first->mac(), 0));
}

TEST_F(AdhocMatchingPeerTest, TheThirdChildHearsOfTheFirstTwoAndTheyOfIt) {
    auto a = AddPeer(0x91);
    auto b = AddPeer(0x92);
    auto c = AddPeer(0x93);
    const int id = Start(MATCHING_MODE_PARENT, 4);
    Establish(id, *a, "ACCEPT opt=- siblings=-");
    Establish(id, *b, "ACCEPT opt=- siblings=" + MacText(0x91));
    EXPECT_EQ(a->Receive(), "BIRTH mac=" + MacText(0x92));
    // The members newest first: b, then a.
    Establish(id, *c, "ACCEPT opt=- siblings=" + MacText(0x92) + "," + MacText(0x91));
    EXPECT_EQ(a->Receive(), "BIRTH mac=" + MacText(0x93));
    EXPECT_EQ(b->Receive(), "BIRTH mac=" + MacText(0x93));
    EXPECT_TRUE(log_->Contains("InputLoop: Sending BIRTH to 02:00:00:00:00:91"));

    uint32_t size = kDataBase + 0x200;
    WriteGuestU32(100, size);
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, size, kDataBase + 0x300), 0);
    EXPECT_EQ(ReadGuestU32(size), 48u);
}

TEST_F(AdhocMatchingPeerTest, DataTravelsBothWaysAndByeEndsTheChild) {
    auto child = AddPeer(0x91);
    const int id = Start(MATCHING_MODE_PARENT, 4);
    Establish(id, *child, "ACCEPT opt=- siblings=-");
    ASSERT_EQ(DrainUntil(Count(2)).size(), 2u);

    const uint32_t data = kDataBase + 0x100;
    WriteGuestU32(0xEFBEADDE, data);
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, GuestMac(child->mac()), 4, data), 0);
    EXPECT_EQ(child->Receive(), "BULK data=deadbeef");
    std::vector<Event> seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_DATA_ACK, child->mac(), {}}}));
    // The transfer is done: another may follow.
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, GuestMac(child->mac()), 2, data), 0);
    EXPECT_EQ(child->Receive(), "BULK data=dead");
    DrainUntil(Count(1));

    ASSERT_EQ(child->Command("bulk 0102030405"), "ok");
    seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_DATA, child->mac(), {1, 2, 3, 4, 5}}}));
    ASSERT_EQ(child->Command("bye"), "ok");
    seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_DISCONNECT, child->mac(), {}}}));
    EXPECT_TRUE(WaitState(id, child->mac(), 0));
}

TEST_F(AdhocMatchingPeerTest, MalformedAndOversizedPacketsAreDropped) {
    auto parent = AddPeer(0x91);
    auto stranger = AddPeer(0x92);
    const int id = Start(MATCHING_MODE_CHILD, 8);
    const std::string junk[] = {
        "raw 01",                                // HELLO of one byte
        "raw 0105000000aabb",                    // option longer than the datagram
        "raw 01ffffffff",                        // negative option length
        "raw 01ffffff7f00",                      // option length near the limit
        "raw 03000000000100000002000000000091",  // ACCEPT from no one asked
        "raw 05010000000a",                      // BULK from a stranger
        "raw 0702000000000095",                  // BIRTH not from a parent
        "raw 2a",                                // unknown opcode
        "raw -",                                 // empty datagram
        "hello " + std::string(6000, 'a'),       // longer than the receive buffer
    };
    for (const std::string &packet : junk)
        ASSERT_EQ(stranger->Command(packet), "ok") << packet;
    ASSERT_EQ(parent->Command("hello 01"), "ok");
    std::vector<Event> seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_HELLO, parent->mac(), {0x01}}}));
    EXPECT_EQ(Members(Context(id)), (std::vector<std::pair<uint8_t, int32_t>>{{0x91, MEMBER_SEEN}}));

    // An ACCEPT from the parent asked, whose sibling count claims more than it holds.
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, GuestMac(parent->mac()), 0, 0), 0);
    EXPECT_EQ(parent->Receive(), "JOIN opt=-");
    ASSERT_EQ(parent->Command("raw 0300000000030000000200000000930200000000"), "ok");
    ASSERT_EQ(parent->Command("ping"), "ok");
    EXPECT_TRUE(DrainUntil(Count(1), 200).empty());
    EXPECT_EQ(StateOf(id, parent->mac()), MEMBER_OUTGOING);
}

TEST_F(AdhocMatchingPeerTest, SilentMembersTimeOutOnTheEmulatedClock) {
    auto child = AddPeer(0x91);
    auto asking = AddPeer(0x92);
    const int id = Start(MATCHING_MODE_PARENT, 4, 0);
    Establish(id, *child, "ACCEPT opt=- siblings=-");
    ASSERT_EQ(asking->Command("join -"), "ok");
    ASSERT_TRUE(WaitState(id, asking->mac(), MEMBER_INCOMING));
    ASSERT_EQ(DrainUntil(Count(3)).size(), 3u);

    // Host time passes, the emulated clock does not: nobody expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testClock += 4900000;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Members(Context(id)).size(), 2u);
    // A PING keeps the child; the one asking goes silently, without an event.
    ASSERT_EQ(child->Command("ping"), "ok");
    ASSERT_TRUE(WaitFor([&] {
        const MatchingMember *m = FindMember(Context(id), child->mac().data());
        return m && m->lastPing == testClock.load();
    }));
    testClock += 200000;
    ASSERT_TRUE(WaitState(id, asking->mac(), 0));
    EXPECT_EQ(StateOf(id, child->mac()), MEMBER_CHILD);
    EXPECT_TRUE(DrainUntil(Count(1), 100).empty());

    testClock += 5000000;
    std::vector<Event> seen = DrainUntil(Count(1));
    EXPECT_EQ(seen, (std::vector<Event>{{MATCHING_EVENT_TIMEOUT, child->mac(), {}}}));
    EXPECT_EQ(StateOf(id, child->mac()), 0);
    EXPECT_TRUE(log_->Contains("TimedOut Peer 02:00:00:00:00:91 (5000ms)"));
    EXPECT_TRUE(log_->Contains("Removing Peer 02:00:00:00:00:92"));
}

TEST_F(AdhocMatchingPeerTest, HellosAndPingsAreBroadcastOnTheirIntervalsAndStopSaysBye) {
    auto peer = AddPeer(0x91);
    const int id = sceNetAdhocMatchingCreate(MATCHING_MODE_P2P, 2, port_, 2048, 300000, 1000000, 5, 0, 0);
    WriteGuestU32(0x00C0FFEE, kDataBase + 0x100);
    ASSERT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 3, kDataBase + 0x100), 0);
    EXPECT_EQ(peer->Command("recv 3000 PING"), "HELLO opt=eeffc0");
    EXPECT_EQ(peer->Command("recv 3000 HELLO"), "PING");
    // Nothing more until the clock moves.
    EXPECT_EQ(peer->Command("recv 100"), "none");
    testClock += 300000;
    EXPECT_EQ(peer->Command("recv 3000"), "HELLO opt=eeffc0");

    // Paired, the peer sends no more HELLOs; its partner hears BYE when it stops.
    ASSERT_EQ(peer->Command("join -"), "ok");
    ASSERT_TRUE(WaitState(id, peer->mac(), MEMBER_INCOMING));
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, GuestMac(peer->mac()), 0, 0), 0);
    EXPECT_EQ(peer->Command("recv 3000 PING HELLO"), "ACCEPT opt=- siblings=-");
    testClock += 1000000;
    EXPECT_EQ(peer->Command("recv 3000"), "PING");
    EXPECT_EQ(sceNetAdhocMatchingStop(id), 0);
    EXPECT_EQ(peer->Command("recv 3000 PING"), "BYE");
}

// The whole road as a game sees it: guest code creates a parent, its handler hears a console's
// JOIN, the guest accepts it, and the child that then stays silent times out on the scheduler's
// own clock while the guest waits.
TEST_F(AdhocMatchingPeerTest, AGuestParentAcceptsAChildThatTimesOutOnTheSchedulersClock) {
    matchingHostOptions.clockMicros = nullptr;
    auto child = AddPeer(0x91);
    ASSERT_EQ(child->Command("repeat 10 400 join -"), "ok");
    const std::string port = std::to_string(port_);
    const std::string source =
        "main:\n"
        "    addiu $sp, $sp, -16\n"
        "    li $a0, 1\n    li $a1, 4\n    li $a2, " + port + "\n    li $a3, 2048\n"
        "    li $t0, 0\n    li $t1, 0\n    li $t2, 3\n    li $t3, 0\n"
        "    la $t4, handler\n    sw $t4, 0($sp)\n"
        "    CALL(sceNetAdhocMatching.sceNetAdhocMatchingCreate)\n"
        "    move $s0, $v0\n    move $a0, $v0\n    SYS(record)\n"
        "    move $a0, $s0\n    li $a1, 0\n    li $a2, 0\n    li $a3, 0\n    li $t0, 0\n    li $t1, 0\n"
        "    li $t2, 0\n"
        "    CALL(sceNetAdhocMatching.sceNetAdhocMatchingStart)\n"
        "    li $s1, 400000\n"
        "loop:\n"
        "    li $a0, 100\n    li $a1, 0\n    SYS(delay)\n"
        "    la $t0, timedout\n    lw $t1, 0($t0)\n    bnez $t1, finish\n    nop\n"
        "    la $t0, joined\n    lw $t1, 0($t0)\n    beqz $t1, next\n    nop\n"
        "    la $t0, selected\n    lw $t1, 0($t0)\n    bnez $t1, next\n    nop\n"
        "    li $t1, 1\n    sw $t1, 0($t0)\n"
        "    move $a0, $s0\n    la $a1, peermac\n    li $a2, 0\n    li $a3, 0\n"
        "    CALL(sceNetAdhocMatching.sceNetAdhocMatchingSelectTarget)\n"
        "    move $a0, $v0\n    SYS(record)\n"
        "next:\n"
        "    addiu $s1, $s1, -1\n    bnez $s1, loop\n    nop\n"
        "finish:\n"
        "    SYS(done)\n"
        // (id, event, block, length, option): records the event and the MAC's last byte.
        "handler:\n"
        "    addiu $sp, $sp, -16\n    sw $ra, 0($sp)\n    sw $a1, 4($sp)\n    sw $a2, 8($sp)\n"
        "    move $a0, $a1\n    SYS(record)\n"
        "    lw $a2, 8($sp)\n    lbu $a0, 5($a2)\n    SYS(record)\n"
        "    lw $a1, 4($sp)\n    lw $a2, 8($sp)\n"
        "    li $t1, 2\n    bne $a1, $t1, 1f\n    nop\n"
        "    la $t2, peermac\n"
        "    lbu $t3, 0($a2)\n    sb $t3, 0($t2)\n    lbu $t3, 1($a2)\n    sb $t3, 1($t2)\n"
        "    lbu $t3, 2($a2)\n    sb $t3, 2($t2)\n    lbu $t3, 3($a2)\n    sb $t3, 3($t2)\n"
        "    lbu $t3, 4($a2)\n    sb $t3, 4($t2)\n    lbu $t3, 5($a2)\n    sb $t3, 5($t2)\n"
        "    la $t2, joined\n    li $t3, 1\n    sw $t3, 0($t2)\n"
        "1:\n"
        "    li $t1, 8\n    bne $a1, $t1, 2f\n    nop\n"
        "    la $t2, timedout\n    li $t3, 1\n    sw $t3, 0($t2)\n"
        "2:\n"
        "    lw $ra, 0($sp)\n    jr $ra\n    addiu $sp, $sp, 16\n"
        "    .align 2\n"
        "peermac: .word 0, 0\n"
        "joined: .word 0\n"
        "selected: .word 0\n"
        "timedout: .word 0\n";
    ASSERT_TRUE(Load(kernel_test::WithCalls(source)));
    StartRoot("main");
    ASSERT_TRUE(Run(40000000));

    const SceUID main = kernel_test::Records().front().thread;
    std::vector<uint32_t> guest, handler;
    std::vector<uint64_t> handlerTicks;
    for (const kernel_test::Record &r : kernel_test::Records()) {
        if (r.thread == main) {
            guest.push_back(r.value);
            continue;
        }
        handler.push_back(r.value);
        handlerTicks.push_back(r.ticks);
    }
    EXPECT_EQ(guest, (std::vector<uint32_t>{1, 0}));
    ASSERT_GE(handler.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(handler.begin(), handler.begin() + 4),
              (std::vector<uint32_t>{MATCHING_EVENT_JOIN, 0x91, MATCHING_EVENT_ESTABLISHED, 0x91}));
    // The child's JOINs go on after it has timed out, and one that lands in the pass that queues
    // the TIMEOUT is delivered before it (newest first) when the handler thread runs late.
    size_t timeout = 4;
    while (timeout + 1 < handler.size() && !(handler[timeout] == MATCHING_EVENT_TIMEOUT && handler[timeout + 1] == 0x91))
        timeout += 2;
    ASSERT_LT(timeout + 1, handler.size()) << "no TIMEOUT of the child";
    const uint64_t joined = handlerTicks[0], timedOut = handlerTicks[timeout];
    // About five seconds of guest time without a word from the child since its JOIN: the threads'
    // own delays of host time show as guest time too, so only roughly.
    const uint64_t silentUs = (timedOut - joined) / kCyclesPerUs;
    EXPECT_GE(silentUs, 4500000u);
    EXPECT_LE(silentUs, 7000000u);
    EXPECT_TRUE(log_->Contains("TimedOut Peer 02:00:00:00:00:91 (5000ms)"));
}

}  // namespace
