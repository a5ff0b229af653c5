// Matching contexts and the guest functions of "sceNetAdhocMatching": argument checks, ids,
// intervals, the member-state rules of selecting and cancelling, data sends, member lists, the
// hello option and the pool figures; and the packets' length checks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdhocMatchingTestSupport.h"

namespace {

using matching_test::kOwn;
using matching_test::Mac;
using matching_test::MacOf;

// These codes have the top bit set, so each one is negative once cast to int. A create call's
// success can therefore be tested as an id above zero.
constexpr int kInvalidMode = static_cast<int>(0x80410801);
constexpr int kInvalidMaxnum = static_cast<int>(0x80410803);
constexpr int kRxbufTooShort = static_cast<int>(0x80410804);
constexpr int kInvalidOptlen = static_cast<int>(0x80410805);
constexpr int kInvalidArg = static_cast<int>(0x80410806);
constexpr int kInvalidId = static_cast<int>(0x80410807);
constexpr int kNotRunning = static_cast<int>(0x8041080B);
constexpr int kUnknownTarget = static_cast<int>(0x8041080C);
constexpr int kTargetNotReady = static_cast<int>(0x8041080D);
constexpr int kExceedMaxnum = static_cast<int>(0x8041080E);
constexpr int kRequestInProgress = static_cast<int>(0x8041080F);
constexpr int kAlreadyEstablished = static_cast<int>(0x80410810);
constexpr int kAlreadyInitialized = static_cast<int>(0x80410812);
constexpr int kNotInitialized = static_cast<int>(0x80410813);
constexpr int kPortInUse = static_cast<int>(0x80410814);
constexpr int kInvalidDatalen = static_cast<int>(0x80410816);
constexpr int kNotEstablished = static_cast<int>(0x80410817);
constexpr int kDataBusy = static_cast<int>(0x80410818);

// Takes ints so that the packet tables can be written without a cast on each byte. Each value
// keeps only its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The rows share one layout: an opcode byte, then a little-endian 32-bit option length. An accept
// packet adds a 32-bit sibling count before its payload, so its header is nine bytes instead of
// five, and each sibling takes six bytes. The accepted one-sibling row is 9 + 1 + 6 = 16 bytes,
// exactly its size.
TEST(AdhocMatchingPacketTest, LengthsMustFitTheDatagramWithoutOverflow) {
    enum Kind { Option, Accept, Bulk };
    struct Case {
        const char *what;
        Kind kind;
        std::vector<uint8_t> packet;
        bool ok;
        int32_t length, siblings;
    };
    // The large values are chosen to break careless arithmetic. A count of 0x2AAAAAAB times six is
    // 0x100000002, which is 2 in 32 bits and would seem to fit the six bytes present. An option
    // length of 0x7FFFFFF8 plus the nine header bytes is 0x80000001, which is negative as a signed
    // 32-bit value.
    const Case cases[] = {
        {"hello without option", Option, Bytes({1, 0, 0, 0, 0}), true, 0, 0},
        {"hello with its option", Option, Bytes({1, 2, 0, 0, 0, 0xAA, 0xBB}), true, 2, 0},
        {"trailing bytes are allowed", Option, Bytes({2, 1, 0, 0, 0, 0xAA, 0xBB}), true, 1, 0},
        {"four bytes", Option, Bytes({1, 0, 0, 0}), false, 0, 0},
        {"option longer than the datagram", Option, Bytes({1, 3, 0, 0, 0, 0xAA, 0xBB}), false, 0, 0},
        {"negative option length", Option, Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF, 0}), false, 0, 0},
        {"largest positive length", Option, Bytes({1, 0xFF, 0xFF, 0xFF, 0x7F, 0}), false, 0, 0},
        {"accept, one sibling", Accept, Bytes({3, 1, 0, 0, 0, 1, 0, 0, 0, 0xCC, 2, 0, 0, 0, 0, 7}), true, 1, 1},
        {"accept claims two siblings", Accept, Bytes({3, 1, 0, 0, 0, 2, 0, 0, 0, 0xCC, 2, 0, 0, 0, 0, 7}), false, 0,
         0},
        {"sibling count that overflows times six", Accept,
         Bytes({3, 0, 0, 0, 0, 0xAB, 0xAA, 0xAA, 0x2A, 2, 0, 0, 0, 0, 7}), false, 0, 0},
        {"option length eats the siblings", Accept, Bytes({3, 0xF8, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 1}), false, 0, 0},
        {"negative sibling count", Accept, Bytes({3, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), false, 0, 0},
        {"accept of eight bytes", Accept, Bytes({3, 0, 0, 0, 0, 0, 0, 0}), false, 0, 0},
        {"bulk", Bulk, Bytes({5, 1, 0, 0, 0, 0x42}), true, 1, 0},
        {"bulk without data", Bulk, Bytes({5, 0, 0, 0, 0, 0x42}), false, 0, 0},
        {"bulk longer than the datagram", Bulk, Bytes({5, 2, 0, 0, 0, 0x42}), false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MatchingPacketView view;
        // The kind picks the parser, because the opcode byte inside the packet is not what chooses
        // it here. The real vector size is passed as the datagram length, so every claim in the
        // header is measured against it.
        const bool ok = c.kind == Option   ? ParseMatchingOptionPacket(c.packet.data(), c.packet.size(), &view)
                        : c.kind == Accept ? ParseMatchingAccept(c.packet.data(), c.packet.size(), &view)
                                           : ParseMatchingBulk(c.packet.data(), c.packet.size(), &view);
        EXPECT_EQ(ok, c.ok);
        // The view is compared only after a successful parse. The zero lengths in the rejected
        // rows are fillers and say nothing about what a failed parse leaves in the view.
        if (ok) {
            EXPECT_EQ(view.length, c.length);
            EXPECT_EQ(view.siblingCount, c.siblings);
        }
    }
}

// Probes the edges of both tables: opcodes run from 0 to 9 and ordinary events from 1 to 13, with
// 100 as a separate internal event. Values just outside, including a negative opcode, must give a
// fixed text and not an out-of-range read.
TEST(AdhocMatchingPacketTest, NamesOfOpcodesAndEvents) {
    EXPECT_STREQ(MatchingOpcodeName(0), "PING");
    EXPECT_STREQ(MatchingOpcodeName(6), "BULK_ABORT");
    EXPECT_STREQ(MatchingOpcodeName(9), "BYE");
    EXPECT_STREQ(MatchingOpcodeName(10), "UNKNOWN");
    EXPECT_STREQ(MatchingOpcodeName(-1), "UNKNOWN");
    EXPECT_STREQ(MatchingEventName(1), "HELLO");
    EXPECT_STREQ(MatchingEventName(7), "ESTABLISHED");
    EXPECT_STREQ(MatchingEventName(13), "DATA_TIMEOUT");
    EXPECT_STREQ(MatchingEventName(100), "INTERNAL_PING");
    EXPECT_STREQ(MatchingEventName(0), "UNKNOWN");
    EXPECT_STREQ(MatchingEventName(14), "UNKNOWN");
}

class AdhocMatchingTest : public matching_test::MatchingFixture {};

// Moves the return value from $v0 to $a0, where the record call takes its argument. Each use
// therefore adds one entry to RecordedValues(), in program order.
std::string CallAndRecord(const std::string &call) {
    return "    CALL(" + call + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// Create as the guest calls it: eight register arguments and the handler at 0($sp).
std::string GuestCreate(int mode, int maxnum, int port, int rxbuflen) {
    // Builds one load instruction as text. The value is printed in decimal, so port 0x20 appears
    // in the guest program as 32.
    auto li = [](const char *reg, int v) { return std::string("    li ") + reg + ", " + std::to_string(v) + "\n"; };
    // The fixed registers are a hello interval of 0, a keep-alive of 0, an init count of 3 and a
    // retransmit value of 0. The handler address is stored at 0($sp) without moving the stack
    // pointer, so the calling program must have reserved that slot already.
    return li("$a0", mode) + li("$a1", maxnum) + li("$a2", port) + li("$a3", rxbuflen) + li("$t0", 0) +
           li("$t1", 0) + li("$t2", 3) + li("$t3", 0) + "    li $t4, 0x08804100\n    sw $t4, 0($sp)\n" +
           CallAndRecord("sceNetAdhocMatching.sceNetAdhocMatchingCreate");
}

TEST_F(AdhocMatchingTest, CreateChecksItsArgumentsAndTakesTheSmallestFreeId) {
    // The stack is lowered once, for the handler slot that every create writes. The refused calls
    // come first and reuse port 0x20, which shows that a refusal takes neither a port nor an id.
    // The limits are tested on both sides: maxnum 1 and 17 fail while 2 and 16 pass, and a buffer
    // of 1023 fails while 1024 passes.
    RunMain("main:\n    addiu $sp, $sp, -16\n" + GuestCreate(1, 17, 0x20, 2048) + GuestCreate(1, 1, 0x20, 2048) +
            GuestCreate(1, 2, 0x20, 1023) + GuestCreate(4, 2, 0x20, 2048) + GuestCreate(0, 2, 0x20, 2048) +
            GuestCreate(1, 2, 0x20, 1024) + GuestCreate(2, 16, 0x21, 4096) + GuestCreate(3, 4, 0x22, 2048) +
            GuestCreate(3, 4, 0x20, 2048) + "    li $a0, 2\n" +
            CallAndRecord("sceNetAdhocMatching.sceNetAdhocMatchingDelete") + GuestCreate(2, 3, 0x23, 2048) +
            "    SYS(done)\n");
    // Eleven calls give eleven values. Ids 1, 2 and 3 are handed out, port 0x20 is then refused as
    // taken, the delete of id 2 returns 0, and the last create receives the freed 2 and not 4.
    EXPECT_EQ(RecordedValues(),
              (std::vector<uint32_t>{uint32_t(kInvalidMaxnum), uint32_t(kInvalidMaxnum), uint32_t(kRxbufTooShort),
                                     uint32_t(kInvalidArg), uint32_t(kInvalidArg), 1, 2, 3, uint32_t(kPortInUse), 0,
                                     2}));
    // Id 2 has been used twice, so the fields must be those of the second create: port 0x23 and
    // maxnum 3, not 0x21 and 16.
    MatchingContext *context = Context(2);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->port, 0x23);
    EXPECT_EQ(context->maxnum, 3);
    EXPECT_EQ(context->callbackAddr, 0x08804100u);
    EXPECT_EQ(context->rxbuf.size(), 2048u);
    EXPECT_EQ(Mac(std::to_array(context->mac)), MacOf(kOwn));
    EXPECT_TRUE(log_->Contains("sceNetAdhocMatchingCreate(mode=2, maxnum=3, port=35, rxbuflen=2048, hello=0, "
                               "keepalive=0, initcount=3, rexmt=0, callbackAddr=08804100) at "));
}

// A keep-alive of zero or less is replaced by 2000000, but the timeout is the product of the
// arguments as given, raised to 5000000 when smaller. For 100000 x 3 the product is 300000, so
// 5000000 is used; 1000000 x 10 is kept. For -5 x 3 the result is -15 and not 6000000, since the
// replaced interval takes no part in it.
TEST_F(AdhocMatchingTest, KeepAliveAndTimeOutComeFromTheArguments) {
    struct Case {
        int keepalive, initcount;
        uint64_t interval, timeout;
    };
    const Case cases[] = {
        {0, 3, 2000000, 5000000},
        {1000000, 10, 1000000, 10000000},
        {-5, 3, 2000000, uint64_t(-15)},
        {100000, 3, 100000, 5000000},
        // Negative products never expire, also one that wrapped in 32 bits.
        {1000000, -10, 1000000, uint64_t(-10000000)},
        {3000000, 1000, 3000000, uint64_t(int64_t(int32_t(uint32_t(3000000000u))))},
    };
    // The contexts of earlier rows still exist during the loop, and a port in use is refused, so
    // each row needs its own.
    int port = 0x300;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.keepalive) + " x " + std::to_string(c.initcount));
        const int id = sceNetAdhocMatchingCreate(1, 2, port++, 1024, 200000, c.keepalive, c.initcount, 0, 0);
        ASSERT_GT(id, 0);
        MatchingContext *context = Context(id);
        EXPECT_EQ(context->helloInterval, 200000u);
        EXPECT_EQ(context->keepaliveInterval, c.interval);
        EXPECT_EQ(context->timeout, c.timeout);
    }
}

TEST_F(AdhocMatchingTest, TheCommonChecksAndThePoolFigures) {
    // The record is three 32-bit words: the pool size, then six eighths and seven eighths of it.
    // For the pool of 4096 these are 3072 and 3584.
    const uint32_t stat = kDataBase;
    // The fixture has already initialised the library. The refused second call must leave the pool
    // size at 4096, which the figures below confirm.
    EXPECT_EQ(sceNetAdhocMatchingInit(100), kAlreadyInitialized);
    EXPECT_EQ(sceNetAdhocMatchingGetPoolStat(stat), 0);
    EXPECT_EQ(ReadGuestU32(stat), 4096u);
    EXPECT_EQ(ReadGuestU32(stat + 4), 4096u / 8 * 6);
    EXPECT_EQ(ReadGuestU32(stat + 8), 4096u / 8 * 7);
    // The record must fit whole.
    EXPECT_EQ(sceNetAdhocMatchingGetPoolStat(0x0A000000 - 8), kInvalidArg);
    // This figure is a constant and does not follow the pool, which is only 4096 bytes here.
    EXPECT_EQ(sceNetAdhocMatchingGetPoolMaxAlloc(), 51200);

    EXPECT_EQ(sceNetAdhocMatchingTerm(), 0);
    EXPECT_EQ(sceNetAdhocMatchingCreate(1, 2, 0x40, 2048, 0, 0, 3, 0, 0), kNotInitialized);
    EXPECT_EQ(sceNetAdhocMatchingGetPoolStat(stat), kNotInitialized);
    // The same address serves as target and data, because the initialisation check must answer
    // before either is looked at.
    EXPECT_EQ(sceNetAdhocMatchingSendData(1, stat, 4, stat), kNotInitialized);
    EXPECT_EQ(sceNetAdhocMatchingInit(1000), 0);
    EXPECT_EQ(sceNetAdhocMatchingGetPoolStat(stat), 0);
    // One eighth of 1000 is 125, which gives 750 and 875. The new size must replace the one from
    // before the termination.
    EXPECT_EQ(ReadGuestU32(stat + 4), 750u);
    EXPECT_EQ(ReadGuestU32(stat + 8), 875u);

    // With WLAN off the answer is -1 even though no context with id 1 exists, so this check comes
    // before the id lookup.
    g_Config.bEnableWlan = false;
    EXPECT_EQ(sceNetAdhocMatchingCreate(1, 2, 0x40, 2048, 0, 0, 3, 0, 0), -1);
    EXPECT_EQ(sceNetAdhocMatchingStart(1, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(sceNetAdhocMatchingCancelTarget(1, stat), -1);
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(1, stat, 0), -1);
    EXPECT_EQ(sceNetAdhocMatchingGetPoolMaxAlloc(), -1);
    EXPECT_TRUE(log_->Contains("UNIMPL sceNetAdhocMatchingGetPoolMaxAlloc()"));
}

// A parent may select only a member that asked to join, and a child only one it has seen. A peer
// may do both: it joins a seen member and accepts an incoming one. An existing parent or partner,
// or a request already under way, blocks a further selection.
TEST_F(AdhocMatchingTest, SelectTargetFollowsTheModeAndTheMemberStates) {
    const uint8_t target = 0x11;
    struct Case {
        const char *what;
        int mode, maxnum;
        std::vector<std::pair<uint8_t, int32_t>> members;
        int result;
        int32_t targetState;
        // Pairs of packet opcode and MAC byte, compared in queue order. The accepting parent must
        // therefore queue BIRTH ahead of ACCEPT.
        std::vector<std::pair<int32_t, uint8_t>> queued;
    };
    const std::vector<std::pair<int32_t, uint8_t>> none;
    // The parent itself counts towards maxnum. With maxnum 2 and one child the group is full, so
    // the requester stays INCOMING, while with maxnum 4 the same members leave room. Each refused
    // row repeats the starting state and expects an empty queue, since a failed selection must
    // change nothing.
    const Case cases[] = {
        {"parent accepts a requester", 1, 4, {{target, MEMBER_INCOMING}, {0x22, MEMBER_CHILD}}, 0, MEMBER_CHILD,
         {{MATCHING_PACKET_BIRTH, target}, {MATCHING_PACKET_ACCEPT, target}}},
        {"parent: already a child", 1, 4, {{target, MEMBER_CHILD}}, kAlreadyEstablished, MEMBER_CHILD, none},
        {"parent full with maxnum 2", 1, 2, {{target, MEMBER_INCOMING}, {0x22, MEMBER_CHILD}}, kExceedMaxnum,
         MEMBER_INCOMING, none},
        {"parent: target only seen", 1, 4, {{target, MEMBER_SEEN}}, kTargetNotReady, MEMBER_SEEN, none},
        {"child asks to join", 2, 4, {{target, MEMBER_SEEN}}, 0, MEMBER_OUTGOING, {{MATCHING_PACKET_JOIN, target}}},
        {"child with a parent", 2, 4, {{target, MEMBER_SEEN}, {0x22, MEMBER_PARENT}}, kAlreadyEstablished,
         MEMBER_SEEN, none},
        {"child already asking", 2, 4, {{target, MEMBER_SEEN}, {0x22, MEMBER_OUTGOING}}, kRequestInProgress,
         MEMBER_SEEN, none},
        {"child: target not seen", 2, 4, {{target, MEMBER_INCOMING}}, kTargetNotReady, MEMBER_INCOMING, none},
        {"peer asks", 3, 2, {{target, MEMBER_SEEN}}, 0, MEMBER_OUTGOING, {{MATCHING_PACKET_JOIN, target}}},
        {"peer accepts", 3, 2, {{target, MEMBER_INCOMING}}, 0, MEMBER_P2P, {{MATCHING_PACKET_ACCEPT, target}}},
        {"peer with a partner", 3, 2, {{target, MEMBER_INCOMING}, {0x22, MEMBER_P2P}}, kAlreadyEstablished,
         MEMBER_INCOMING, none},
        {"peer already asking", 3, 2, {{target, MEMBER_INCOMING}, {0x22, MEMBER_OUTGOING}}, kRequestInProgress,
         MEMBER_INCOMING, none},
        {"peer: target cancelling", 3, 2, {{target, MEMBER_CANCELLING}}, kTargetNotReady, MEMBER_CANCELLING, none},
    };
    const uint32_t mac = kDataBase;
    const Mac targetMac = MacOf(target);
    std::memcpy(GuestMemoryBase + mac, targetMac.data(), 6);
    int port = 0x400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int id = CreateIdle(c.mode, c.maxnum, port++);
        ASSERT_GT(id, 0);
        MatchingContext *context = Context(id);
        SetMembers(context, c.members);
        EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 0, 0), c.result);
        // Taken after the call and held while the member is read through a raw pointer into the
        // context's list. It is released at the end of each row, before the next context is
        // created.
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        EXPECT_EQ(FindMember(context, targetMac.data())->state, c.targetState);
        EXPECT_EQ(TakeQueued(context), c.queued);
    }

    // The argument checks, in order.
    const int id = CreateIdle(MATCHING_MODE_CHILD, 4, port++);
    SetMembers(Context(id), {{target, MEMBER_SEEN}});
    const uint32_t stranger = kDataBase + 0x10;
    const Mac strangerMac = MacOf(0x77);
    std::memcpy(GuestMemoryBase + stranger, strangerMac.data(), 6);
    // Only three of the six MAC bytes lie below the end of guest memory, so the address is refused
    // although its start is valid.
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, 0x0A000000 - 3, 0, 0), kInvalidArg);
    // Ids are given smallest first and nothing was deleted, so the number after the newest id is
    // free.
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id + 1, mac, 0, 0), kInvalidId);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, stranger, 0, 0), kUnknownTarget);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, -1, kDataBase), kInvalidOptlen);
    // Length and address must be given together or not at all. A length of 4 without an address
    // fails, and so does an address with length 0 on the next line.
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 4, 0), kInvalidOptlen);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 0, kDataBase), kInvalidOptlen);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 16, 0x0A000000 - 8), kInvalidOptlen);
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, kMaxMatchingPayload + 1, kDataBase), kInvalidOptlen);
    // The option travels with the JOIN.
    WriteGuestU32(0x44332211, kDataBase + 0x20);
    // This succeeds only because the refused calls above left the target SEEN. Had one of them
    // begun a request, the answer would be kRequestInProgress.
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 4, kDataBase + 0x20), 0);
    std::lock_guard<std::recursive_mutex> guard(Context(id)->sendLock);
    ASSERT_EQ(Context(id)->sendQueue.size(), 1u);
    // The word 0x44332211 lies in guest memory lowest byte first, so the queued copy starts with
    // 0x11.
    EXPECT_EQ(Context(id)->sendQueue[0].data, Bytes({0x11, 0x22, 0x33, 0x44}));
    // The target is OUTGOING by now, so a result of kNotRunning shows that the running check
    // precedes the member-state rules. The send lock is still held during that call, which works
    // on this thread because the mutex is recursive.
    Context(id)->running = false;
    EXPECT_EQ(sceNetAdhocMatchingSelectTarget(id, mac, 0, 0), kNotRunning);
}

// The call returns 0 whether or not it cancels anything, so only the member's state and the send
// queue show the effect. A cancelled member stays in the list as CANCELLING with one CANCEL packet
// queued.
TEST_F(AdhocMatchingTest, CancelTargetOnlyCancelsWhatCanBeCancelled) {
    const uint8_t target = 0x11;
    struct Case {
        int mode;
        int32_t state;
        bool cancels;
    };
    // The same state can differ by mode: an OUTGOING request can be cancelled by a child but not
    // by a peer. A child cannot cancel a fellow CHILD, and a member already CANCELLING gets no
    // second packet.
    const Case cases[] = {
        {1, MEMBER_CHILD, true},     {1, MEMBER_INCOMING, true},  {1, MEMBER_SEEN, false},
        {2, MEMBER_PARENT, true},    {2, MEMBER_OUTGOING, true},  {2, MEMBER_SEEN, false},
        {2, MEMBER_CHILD, false},    {3, MEMBER_P2P, true},       {3, MEMBER_INCOMING, true},
        {3, MEMBER_OUTGOING, false}, {3, MEMBER_CANCELLING, false},
    };
    const uint32_t mac = kDataBase;
    const Mac targetMac = MacOf(target);
    std::memcpy(GuestMemoryBase + mac, targetMac.data(), 6);
    int port = 0x500;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.state));
        const int id = CreateIdle(c.mode, 4, port++);
        MatchingContext *context = Context(id);
        SetMembers(context, {{target, c.state}});
        EXPECT_EQ(sceNetAdhocMatchingCancelTarget(id, mac), 0);
        // The list was set to a single member, so index 0 is the target.
        EXPECT_EQ(Members(context)[0].second, c.cancels ? MEMBER_CANCELLING : c.state);
        const std::vector<std::pair<int32_t, uint8_t>> queued = TakeQueued(context);
        EXPECT_EQ(queued.size(), c.cancels ? 1u : 0u);
        if (c.cancels) {
            EXPECT_EQ(queued[0].first, MATCHING_PACKET_CANCEL);
        }
    }
    const int id = CreateIdle(MATCHING_MODE_PARENT, 4, port++);
    EXPECT_EQ(sceNetAdhocMatchingCancelTargetWithOpt(id, mac, 0, 0), 0);  // not a member
    // A length without an address gives kInvalidArg here, where selecting a target gives
    // kInvalidOptlen for the same mistake.
    EXPECT_EQ(sceNetAdhocMatchingCancelTargetWithOpt(id, mac, 4, 0), kInvalidArg);
    EXPECT_EQ(sceNetAdhocMatchingCancelTargetWithOpt(id, 0, 0, 0), kInvalidArg);
    EXPECT_EQ(sceNetAdhocMatchingCancelTargetWithOpt(id + 1, mac, 0, 0), kInvalidId);
}

TEST_F(AdhocMatchingTest, SendDataWaitsForTheFirstTransferAndAbortClearsIt) {
    const uint32_t mac = kDataBase, data = kDataBase + 0x10;
    const Mac child = MacOf(0x11), seen = MacOf(0x12);
    std::memcpy(GuestMemoryBase + mac, child.data(), 6);
    // The second MAC starts eight bytes after the first, so mac + 8 names the member that is only
    // seen.
    std::memcpy(GuestMemoryBase + mac + 8, seen.data(), 6);
    const int id = CreateIdle(MATCHING_MODE_PARENT, 4, 0x600);
    SetMembers(Context(id), {{0x11, MEMBER_CHILD}, {0x12, MEMBER_SEEN}});
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, 8, data), 0);
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, 8, data), kDataBusy);
    // Two sends were made but one packet is queued, so the busy call added nothing.
    EXPECT_EQ(TakeQueued(Context(id)), (std::vector<std::pair<int32_t, uint8_t>>{{MATCHING_PACKET_BULK, 0x11}}));
    EXPECT_EQ(sceNetAdhocMatchingAbortSendData(id, mac), 0);
    // The abort has ended the pending transfer, so the same send is accepted again. The child is
    // busy from here on.
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, 8, data), 0);

    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac + 8, 8, data), kNotEstablished);
    // This address is the data buffer itself, which holds neither member's MAC.
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac + 16, 8, data), kUnknownTarget);
    // The child has a transfer pending, yet the length error is returned and not kDataBusy, so the
    // length is checked first. The next case has 64 bytes asked for and only 32 left before the
    // end of guest memory.
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, 0, data), kInvalidDatalen);
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, 64, 0x0A000000 - 32), kInvalidDatalen);
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, mac, kMaxMatchingPayload + 1, data), kInvalidDatalen);
    EXPECT_EQ(sceNetAdhocMatchingSendData(id, 0, 8, data), kInvalidArg);
    EXPECT_EQ(sceNetAdhocMatchingAbortSendData(id, mac + 16), kUnknownTarget);
    EXPECT_EQ(sceNetAdhocMatchingAbortSendData(id + 1, mac), kInvalidId);
}

// Each entry is 12 bytes: the guest address of the next entry, six MAC bytes at offset 4 and two
// bytes of padding. The console's own entry comes first, and a member that is only INCOMING is
// left out.
TEST_F(AdhocMatchingTest, GetMembersListsTheConsoleThenTheEstablishedInListOrder) {
    const uint32_t size = kDataBase, buf = kDataBase + 0x100;
    const int id = CreateIdle(MATCHING_MODE_PARENT, 8, 0x700);
    SetMembers(Context(id), {{0x21, MEMBER_INCOMING}, {0x22, MEMBER_CHILD}, {0x23, MEMBER_CHILD}});
    // Room for two: the own MAC and the first child.
    FillGuestMemory(buf, 0xEE, 48);
    WriteGuestU32(24, size);
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, size, buf), 0);
    EXPECT_EQ(ReadGuestU32(size), 24u);
    // The entries form a linked list inside the guest's buffer, so the first one points 12 bytes
    // on.
    EXPECT_EQ(ReadGuestU32(buf), buf + 12);
    Mac first;
    std::memcpy(first.data(), GuestMemoryBase + buf + 4, 6);
    EXPECT_EQ(first, MacOf(kOwn));
    // The list ends at the last entry that fitted, although a second child exists. A link to it
    // would lead the guest past the 24 bytes it offered.
    EXPECT_EQ(ReadGuestU32(buf + 12), 0u);
    // Offset 9 is the last MAC byte, the one that tells these members apart. The byte after it is
    // padding and must have been cleared from 0xEE.
    EXPECT_EQ(GuestMemoryBase[buf + 12 + 9], 0x22);
    EXPECT_EQ(GuestMemoryBase[buf + 12 + 10], 0);
    // The first byte beyond the offered size still has its fill value, so nothing was written past
    // the room given.
    EXPECT_EQ(GuestMemoryBase[buf + 24], 0xEE);

    // No buffer: the size needed. More room than needed: the size filled.
    WriteGuestU32(0, size);
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, size, 0), 0);
    // The console and two children make three entries of 12 bytes.
    EXPECT_EQ(ReadGuestU32(size), 36u);
    WriteGuestU32(100, size);
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, size, buf), 0);
    EXPECT_EQ(ReadGuestU32(size), 36u);
    EXPECT_EQ(GuestMemoryBase[buf + 24 + 9], 0x23);
    // A buffer that does not hold the size asked for is as none.
    WriteGuestU32(36, size);
    // Only 12 of the 36 bytes lie in guest memory. The call still returns 0 and reports the size,
    // and writes no partial list.
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, size, 0x0A000000 - 12), 0);
    EXPECT_EQ(ReadGuestU32(size), 36u);
    EXPECT_EQ(sceNetAdhocMatchingGetMembers(id, 0, buf), kInvalidArg);

    struct Case {
        int mode;
        std::vector<std::pair<uint8_t, int32_t>> members;
        uint32_t bytes;
    };
    // A child without a parent lists only itself, 12 bytes, even if a sibling is known. Once it
    // has a parent, the parent and the sibling both count, giving 36. A peer lists itself and its
    // partner, 24.
    const Case cases[] = {
        {MATCHING_MODE_CHILD, {{0x31, MEMBER_CHILD}, {0x32, MEMBER_SEEN}}, 12},
        {MATCHING_MODE_CHILD, {{0x31, MEMBER_CHILD}, {0x32, MEMBER_PARENT}}, 36},
        {MATCHING_MODE_P2P, {{0x31, MEMBER_INCOMING}, {0x32, MEMBER_P2P}}, 24},
    };
    int port = 0x710;
    for (const Case &c : cases) {
        const int other = CreateIdle(c.mode, 8, port++);
        SetMembers(Context(other), c.members);
        WriteGuestU32(0, size);
        EXPECT_EQ(sceNetAdhocMatchingGetMembers(other, size, 0), 0);
        EXPECT_EQ(ReadGuestU32(size), c.bytes);
    }
}

TEST_F(AdhocMatchingTest, TheHelloOptionIsCopiedWhole) {
    const uint32_t option = kDataBase, length = kDataBase + 0x40, out = kDataBase + 0x80;
    for (int i = 0; i < 8; i++)
        GuestMemoryBase[option + i] = static_cast<uint8_t>(0x10 + i);
    const int id = sceNetAdhocMatchingCreate(MATCHING_MODE_PARENT, 4, 0x800, 2048, 0, 0, 3, 0, 0);
    // The last two arguments are the option's length and address. Only four of the eight prepared
    // bytes are given, which read back as the word 0x13121110.
    ASSERT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 4, option), 0);
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(id, length, out), 0);
    EXPECT_EQ(ReadGuestU32(length), 4u);
    EXPECT_EQ(ReadGuestU32(out), 0x13121110u);
    // The copy is the context's own.
    GuestMemoryBase[option] = 0;
    // Reads to a fresh place, so the 0x10 found there cannot be left over from the first read. The
    // guest's source byte is already zero.
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(id, length, out + 8), 0);
    EXPECT_EQ(GuestMemoryBase[out + 8], 0x10);

    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(id, 8, option), 0);
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(id, length, out), 0);
    EXPECT_EQ(ReadGuestU32(length), 8u);
    // Byte 7 lies beyond the first option's four bytes, so it shows that the longer option
    // replaced the old one in full.
    EXPECT_EQ(GuestMemoryBase[out + 7], 0x17);
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(id, 64, 0x0A000000 - 32), kInvalidOptlen);
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(id, -1, 0), kInvalidOptlen);
    // A zero length with no address is valid and removes the option, so the next read reports
    // length 0.
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(id, 0, 0), 0);
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(id, length, out), 0);
    EXPECT_EQ(ReadGuestU32(length), 0u);
    EXPECT_EQ(sceNetAdhocMatchingGetHelloOpt(id, 0, out), kInvalidArg);
    // An unknown id is accepted silently here, unlike in the select call, which returns
    // kInvalidId.
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(id + 1, 4, option), 0);

    const int child = sceNetAdhocMatchingCreate(MATCHING_MODE_CHILD, 4, 0x801, 2048, 0, 0, 3, 0, 0);
    // The child context was never started, yet the error is about its mode, so the mode is checked
    // before the running state. The peer below passes the mode check and then fails as not
    // running.
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(child, 4, option), kInvalidMode);
    const int stopped = sceNetAdhocMatchingCreate(MATCHING_MODE_P2P, 2, 0x802, 2048, 0, 0, 3, 0, 0);
    EXPECT_EQ(sceNetAdhocMatchingSetHelloOpt(stopped, 4, option), kNotRunning);
}

TEST_F(AdhocMatchingTest, StopEmptiesTheMembersAndTermDeletesEveryContext) {
    // The two contexts receive ids 1 and 2, which the log lines checked at the end contain.
    const int id = sceNetAdhocMatchingCreate(MATCHING_MODE_PARENT, 4, 0x900, 2048, 0, 0, 3, 0, 0);
    const int other = sceNetAdhocMatchingCreate(MATCHING_MODE_CHILD, 4, 0x901, 2048, 0, 0, 3, 0, 0);
    ASSERT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(sceNetAdhocMatchingStart(other, 0, 0, 0, 0, 0, 0), 0);
    MatchingContext *context = Context(id);
    EXPECT_TRUE(context->running);
    EXPECT_TRUE(context->inputRunning && context->eventRunning);
    SetMembers(context, {{0x11, MEMBER_INCOMING}});

    EXPECT_EQ(sceNetAdhocMatchingStop(id), 0);
    // Stopping does not delete the context, so the pointer fetched earlier stays usable for these
    // checks and for the restart.
    EXPECT_FALSE(context->running);
    EXPECT_FALSE(context->inputThread.IsSet() || context->eventThread.IsSet());
    EXPECT_TRUE(Members(context).empty());
    // Stopping an id that does not exist also returns 0.
    EXPECT_EQ(sceNetAdhocMatchingStop(42), 0);
    // A stopped context starts again.
    EXPECT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(context->running);

    // Both contexts are running at this point. The termination has to end their threads itself,
    // and the context pointer must not be used afterwards.
    EXPECT_EQ(sceNetAdhocMatchingTerm(), 0);
    EXPECT_FALSE(netAdhocMatchingInited);
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    EXPECT_EQ(contexts, nullptr);
    EXPECT_TRUE(log_->Contains("InputLoop: End of InputLoop[1] Thread"));
    // The second context was never stopped by the test, so this line can only come from the
    // termination.
    EXPECT_TRUE(log_->Contains("EventLoop: End of EventLoop[2] Thread"));
    EXPECT_TRUE(log_->Contains("UNTESTED sceNetAdhocMatchingTerm()"));
}

}  // namespace
