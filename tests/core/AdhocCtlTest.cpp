// Ad-hoc control as guest programs reach it, with real MIPS code: the handler table, the
// errors, the waits for the relay server on the emulated clock, the lists and records written
// to guest memory, and a whole session against the built-in relay server with a Python console
// (tests/core/oracles/relay_clients.py) from 127.0.0.73; the instance lives at 127.0.0.72.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AdhocRelayClientPeer.h"
#include "Core/Core.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocServer.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "KernelTestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using kernel_test::Records;
using relay_peer::Hex;
using relay_peer::Loopback;

constexpr uint32_t kInvalidGroupName = 0x80410711;
constexpr uint32_t kNoSuchPeer = 0x80410716;
constexpr uint32_t kInvalidArgument = 0x80410B04;
constexpr uint32_t kAlreadyInitialized = 0x80410B07;
constexpr uint32_t kNotInitialized = 0x80410B08;
constexpr uint32_t kDisconnected = 0x80410B09;
constexpr uint32_t kBusy = 0x80410B10;
constexpr uint32_t kTooManyHandlers = 0x80410B12;
// A failed send passes this number to the guest as it is, which is why it lacks the form of the
// codes above.
constexpr uint32_t kNotSocket = 10038;

// Must equal the address text that SetUp puts into the configuration. The last byte, 0x48, is 72,
// as in the instance's address 127.0.0.72.
constexpr uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x48};

// Register 4 is $a0, so n from 0 to 3 reaches $a0 to $a3.
uint32_t &TestArg(int n) {
    return CurrentCpuState->r[4 + n];
}

// What a case sets up before its call, by index.
std::vector<std::function<void()>> &Setups() {
    // Guest code can pass numbers only, so a closure is stored here and called by its index. The
    // list outlives a test; SetUp empties it so that indexes start at 0 again.
    static std::vector<std::function<void()>> setups;
    return setups;
}
void WrapSetup() {
    // Runs the closure in the middle of the guest program, between two of its calls. An index
    // without an entry makes at() throw.
    Setups().at(TestArg(0))();
    // Register 2 is $v0, which the guest code records after the call.
    CurrentCpuState->r[2] = 0;
}
void WrapSetState() {
    adhocctlState = int32_t(TestArg(0));
    CurrentCpuState->r[2] = 0;
}
// Waits in real time (at most 5 s) for the friend finder: 1 the state is a1, 2 a1 peers, 3 a1 groups.
void WrapWaitFinder() {
    const uint32_t kind = TestArg(0), value = TestArg(1);
    const bool met = relay_peer::WaitFor([&] {
        // The lock is taken inside the condition and released when it returns. Held for the whole
        // wait, it would keep the friend finder from changing the lists being waited for.
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        switch (kind) {
        case 1:
            return adhocctlState == int32_t(value);
        case 2:
            return CountPeers() == int(value);
        default:
            return CountGroups() == int(value);
        }
    });
    // A timeout is reported as 0 and not as a test failure, so the caller has to compare the
    // recorded value.
    CurrentCpuState->r[2] = met ? 1 : 0;
}

// CTL(name) in the MIPS source finds a row by the name given here. The second string has one x for
// each argument the wrapper reads.
const HLETableEntry kCtlTestRows[] = {
    {0x2100, WrapSetup, "setup", 'x', "x", 0, 0},
    {0x2101, WrapSetState, "setState", 'x', "x", 0, 0},
    {0x2102, WrapWaitFinder, "waitFinder", 'x', "xx", 0, 0},
};

// One call of a row with up to three arguments, its result recorded.
std::string Call(const std::string &name, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    // Leaves exactly one record, the result moved from $v0 to $a0. The tests find a result by
    // counting these records, so an extra record would shift all later indexes.
    return "    li $a0, " + std::to_string(a0) + "\n    li $a1, " + std::to_string(a1) + "\n    li $a2, " +
           std::to_string(a2) + "\n    CALL(sceNetAdhocctl." + name + ")\n    move $a0, $v0\n    SYS(record)\n";
}
std::string Row(const std::string &name, uint32_t a0 = 0, uint32_t a1 = 0) {
    // Also leaves one record, so a Row followed by a Call gives two, with the call's result
    // second.
    return "    li $a0, " + std::to_string(a0) + "\n    li $a1, " + std::to_string(a1) + "\n    CTL(" + name +
           ")\n    move $a0, $v0\n    SYS(record)\n";
}

RelayPeer MakePeer(const char *nickname, uint8_t last, uint8_t ip, uint64_t lastSeen) {
    // Zeroed first, because the copy below leaves out the terminator. The nickname has to be
    // shorter than its field.
    RelayPeer peer{};
    memcpy(peer.nickname.data, nickname, strlen(nickname));
    peer.mac = relay_peer::Mac(last);
    peer.ip = Loopback(ip);
    peer.lastSeen = lastSeen;
    return peer;
}

// Gives each test a freshly started ad-hoc module with a fixed identity. The module keeps its
// state in globals and in the configuration, so whatever is changed here is saved first and put
// back in TearDown.
class AdhocCtlTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        // The test's own rows are registered next to the real modules, which lets one guest
        // program mix CALL and CTL.
        RegisterModuleTable("AdhocCtlTest", sizeof(kCtlTestRows) / sizeof(kCtlTestRows[0]), kCtlTestRows);
        Setups().clear();
        savedState_ = CurrentCoreState.load();
        CurrentCoreState = CoreRunState::Running;
        savedWlan_ = g_Config.bEnableWlan;
        savedServer_ = g_Config.bEnableAdhocServer;
        savedHost_ = g_Config.sproAdhocServer;
        savedNick_ = g_Config.sNickName;
        savedMac_ = g_Config.sMacAddress;
        savedOptions_ = adhocHostOptions;
        // Configuration and host options are set before __NetAdhocStartup, so startup already
        // finds the test's identity and the WLAN switch on.
        g_Config.bEnableWlan = true;
        g_Config.bEnableAdhocServer = false;
        g_Config.sNickName = "Relay72";
        g_Config.sMacAddress = "02:00:00:00:00:48";
        adhocHostOptions.instanceAddress = Loopback(72);
        // Reset here as well as in TearDown, since the peers, groups and state are globals shared
        // by all tests of the program.
        relay_peer::ResetShared();
        __NetAdhocStartup();
    }
    void TearDown() override {
        __NetAdhocTeardown();
        // The flag is cleared before the join, because it tells the friend finder to run and the
        // join waits for its end. Some tests set it without a thread.
        friendFinderRunning = false;
        friendFinderThread.Join();
        // Closed after the join, when no friend finder can still be using the socket.
        CloseRelaySocket();
        // Stays -1 in tests that did not call FakeConnection.
        if (otherEnd_ >= 0)
            close(otherEnd_);
        StopAdhocServer();
        relay_peer::ResetShared();
        // The options and configuration go back after the module, the thread and the server have
        // stopped, so none of them sees the values change while running.
        adhocHostOptions = savedOptions_;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.bEnableAdhocServer = savedServer_;
        g_Config.sproAdhocServer = savedHost_;
        g_Config.sNickName = savedNick_;
        g_Config.sMacAddress = savedMac_;
        CurrentCoreState = savedState_;
        KernelTest::TearDown();
    }
    void RunCtl(const std::string &source) {
        // WithModuleCalls turns each CTL(name) into a call of the matching row of AdhocCtlTest
        // before the program is run.
        RunMain(kernel_test::WithModuleCalls(source, "CTL", "AdhocCtlTest"));
    }
    // Control initialised over one end of a socket pair, as if logged in; the test reads the other.
    void FakeConnection() {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // From here on the module's socket is one end of the pair, and TearDown closes it through
        // CloseRelaySocket. The other end belongs to the fixture.
        metasocket = pair[0];
        otherEnd_ = pair[1];
        netAdhocctlInited = true;
    }
    // What the instance sent so far on the fake connection.
    std::string Sent() {
        std::string bytes;
        char buffer[512];
        for (;;) {
            // MSG_DONTWAIT returns at once when nothing is left, so this also works when nothing
            // was sent. The bytes are consumed: a second call returns newer ones alone.
            const ssize_t n = recv(otherEnd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                return bytes;
            bytes.append(buffer, size_t(n));
        }
    }
    uint64_t MicrosBetween(size_t first, size_t second) const {
        // Based on the emulated clock, so the speed of the host does not matter. The indexes must
        // be in time order, as the difference is unsigned.
        return (Records()[second].ticks - Records()[first].ticks) / kCyclesPerUs;
    }

    int otherEnd_ = -1;
    CoreRunState savedState_ = CoreRunState::Stepping;
    bool savedWlan_ = false, savedServer_ = false;
    std::string savedHost_, savedNick_, savedMac_;
    AdhocHostOptions savedOptions_;
};

TEST_F(AdhocCtlTest, HandlersAreKeptOncePerEntryUpToThirtyTwoAndFreedIdsAreReused) {
    const uint32_t entry = kDataBase + 0x100;
    // The first call gets id 0. The second names the same entry point and also returns 0, but the
    // stored argument must stay 7. The address 0x10 is refused.
    std::string source = "main:\n" + Call("sceNetAdhocctlAddHandler", entry, 7) +
                         Call("sceNetAdhocctlAddHandler", entry, 99) + Call("sceNetAdhocctlAddHandler", 0x10, 0);
    // With id 0 in use, the entries 1 to 31 fill the table up to 32 handlers, and the last one is
    // refused.
    for (uint32_t i = 1; i <= 32; i++)
        source += Call("sceNetAdhocctlAddHandler", entry + 4 * i, i);
    // Deleting id 2 makes room, and the entry refused before now gets that id. Deleting the
    // unknown id 77 returns 0 and shows up in the log.
    source += Call("sceNetAdhocctlDelHandler", 2) + Call("sceNetAdhocctlAddHandler", entry + 4 * 32, 32) +
              Call("sceNetAdhocctlDelHandler", 77) + "    SYS(done)\n";
    RunCtl(source);

    std::vector<uint32_t> expected = {0, 0, kInvalidArgument};
    for (uint32_t i = 1; i <= 31; i++)
        expected.push_back(i);
    // The results in order: the 32nd extra handler, the delete, the reused id 2 and the delete of
    // 77.
    expected.insert(expected.end(), {kTooManyHandlers, 0, 2, 0});
    EXPECT_EQ(RecordedValues(), expected);
    ASSERT_EQ(adhocctlHandlers.size(), 32u);
    EXPECT_EQ(adhocctlHandlers.at(0).argument, 7u);
    EXPECT_EQ(adhocctlHandlers.at(2).entryPoint, entry + 4 * 32);
    EXPECT_TRUE(log_->Contains("Same handler already exists"));
    EXPECT_TRUE(log_->Contains("UNTESTED sceNetAdhocctlAddHandler(10, 0): Invalid handler"));
    EXPECT_TRUE(log_->Contains("asked to delete invalid handler 77"));
}

TEST_F(AdhocCtlTest, CallsAreRefusedWithoutWlanOrControlAndWithBadArguments) {
    const uint32_t hyphen = kDataBase, zeroName = kDataBase + 0x10, word = kDataBase + 0x20, mac = kDataBase + 0x30;
    // The hyphen is what makes this group name unacceptable.
    memcpy(GuestMemoryBase + hyphen, "AB-C\0\0\0\0", 8);
    memset(GuestMemoryBase + zeroName, 0, 8);
    memcpy(GuestMemoryBase + mac, kOwnMac, 6);
    // Control is marked as initialised here, so a refusal has to come from the WLAN switch.
    auto wlanOff = [] {
        g_Config.bEnableWlan = false;
        netAdhocctlInited = true;
    };
    // WLAN is on here, so that its check does not answer before the one for missing
    // initialisation.
    auto notInited = [] {
        g_Config.bEnableWlan = true;
        netAdhocctlInited = false;
    };
    // Each setup assigns everything it depends on, because all cases run in one program and would
    // otherwise see what the case before left.
    auto inited = [] {
        g_Config.bEnableWlan = true;
        netAdhocctlInited = true;
        adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
    };
    auto connected = [] {
        g_Config.bEnableWlan = true;
        netAdhocctlInited = true;
        adhocctlState = ADHOCCTL_STATE_CONNECTED;
    };
    struct Case {
        std::function<void()> setup;
        const char *call;
        uint32_t a0, a1, a2;
        uint32_t result;
    };
    // 0x10 serves as an address the calls refuse. GetPeerInfo is refused with 151 because a peer
    // record has 152 bytes, and with 152 because its address is null. A null name is refused by
    // Connect, while Create accepts it, as the test of the join without an answer shows.
    const Case cases[] = {
        {wlanOff, "sceNetAdhocctlCreate", zeroName, 0, 0, 0xFFFFFFFF},
        {wlanOff, "sceNetAdhocctlJoin", word, 0, 0, 0xFFFFFFFF},
        {wlanOff, "sceNetAdhocctlGetParameter", word, 0, 0, kDisconnected},
        {wlanOff, "sceNetAdhocctlGetPeerList", word, 0, 0, 0xFFFFFFFF},
        {wlanOff, "sceNetAdhocctlGetScanInfo", word, 0, 0, 0},
        {wlanOff, "sceNetAdhocctlScan", 0, 0, 0, kDisconnected},
        {notInited, "sceNetAdhocctlCreate", zeroName, 0, 0, kNotInitialized},
        {notInited, "sceNetAdhocctlScan", 0, 0, 0, kNotInitialized},
        {notInited, "sceNetAdhocctlGetState", word, 0, 0, kNotInitialized},
        {notInited, "sceNetAdhocctlGetAdhocId", word, 0, 0, kNotInitialized},
        {notInited, "sceNetAdhocctlDisconnect", 0, 0, 0, 0},
        {notInited, "sceNetAdhocctlTerm", 0, 0, 0, 0},
        {inited, "sceNetAdhocctlCreate", hyphen, 0, 0, kInvalidGroupName},
        {inited, "sceNetAdhocctlCreate", 0x10, 0, 0, kInvalidGroupName},
        {inited, "sceNetAdhocctlConnect", 0, 0, 0, kInvalidGroupName},
        {inited, "sceNetAdhocctlJoin", 0x10, 0, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetState", 0x10, 0, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetParameter", 0x10, 0, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetPeerList", 0x10, 0, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetPeerInfo", mac, 151, word, kInvalidArgument},
        {inited, "sceNetAdhocctlGetPeerInfo", 0, 152, word, kInvalidArgument},
        {inited, "sceNetAdhocctlGetNameByAddr", 0, word, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetAddrByName", 0, word, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlGetAdhocId", 0x10, 0, 0, kInvalidArgument},
        {inited, "sceNetAdhocctlInit", 0, 0, 0, kAlreadyInitialized},
        {connected, "sceNetAdhocctlCreate", zeroName, 0, 0, kBusy},
        {connected, "sceNetAdhocctlScan", 0, 0, 0, kBusy},
        {inited, "sceNetAdhocctlCreateEnterGameMode", zeroName, 0, 0, 0xFFFFFFFF},
        {inited, "sceNetAdhocctlJoinEnterGameMode", zeroName, mac, 0, 0xFFFFFFFF},
        {inited, "sceNetAdhocctlCreateEnterGameModeMin", zeroName, 0, 0, 0xFFFFFFFF},
        {inited, "sceNetAdhocctlExitGameMode", 0, 0, 0, 0},
        {inited, "sceNetAdhocctlGetGameModeInfo", word, 0, 0, 0xFFFFFFFF},
    };
    std::string source = "main:\n";
    for (size_t i = 0; i < std::size(cases); i++) {
        // Pushed in the order of the cases, so the closure's index equals the case number passed
        // to Row.
        Setups().push_back(cases[i].setup);
        source += Row("setup", uint32_t(i)) + Call(cases[i].call, cases[i].a0, cases[i].a1, cases[i].a2);
    }
    RunCtl(source + "    SYS(done)\n");
    const std::vector<uint32_t> values = RecordedValues();
    // Two records per case: the setup at 2 * i and the call's result at 2 * i + 1.
    ASSERT_EQ(values.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(values[2 * i + 1], cases[i].result) << i << " " << cases[i].call;
    EXPECT_TRUE(log_->Contains("UNIMPL sceNetAdhocctlCreateEnterGameModeMin("));
    // The address is the variable word, kDataBase + 0x20.
    EXPECT_TRUE(log_->Contains("UNIMPL sceNetAdhocctlGetGameModeInfo(08a00020)"));
}

TEST_F(AdhocCtlTest, AFailedSendLeavesTheStateAndReturnsWhy) {
    // Initialised without a connection, as when the relay server could not be reached.
    netAdhocctlInited = true;
    const uint32_t name = kDataBase, state = kDataBase + 0x10;
    memcpy(GuestMemoryBase + name, "GRP1\0\0\0\0", 8);
    // Four records result, the answers of Create, GetState, Scan and GetState.
    RunCtl("main:\n" + Call("sceNetAdhocctlCreate", name) + Call("sceNetAdhocctlGetState", state) +
        Call("sceNetAdhocctlScan") +
        Call("sceNetAdhocctlGetState", state) + "    SYS(done)\n");
    const std::vector<uint32_t> values = RecordedValues();
    ASSERT_EQ(values.size(), 4u);
    // Create hands the socket error to the guest unchanged, while Scan turns the same failure into
    // its own disconnected code.
    EXPECT_EQ(values[0], kNotSocket);
    EXPECT_EQ(values[2], kDisconnected);
    // Both GetState calls write to this word, so it shows the state after the failed scan.
    EXPECT_EQ(ReadGuestU32(state), uint32_t(ADHOCCTL_STATE_DISCONNECTED));
    // One message for the join and one for the scan: both did try to send.
    EXPECT_EQ(log_->Count("Socket error (10038) when sending"), 2);
}

TEST_F(AdhocCtlTest, JoinAndScanWaitOnTheEmulatedClockForTheAnswer) {
    FakeConnection();
    // No thread runs: the test's worker plays the friend finder's state change.
    friendFinderRunning = true;
    const uint32_t name = kDataBase;
    memcpy(GuestMemoryBase + name, "GRP1\0\0\0\0", 8);
    // The worker sets the state to the word at 0x08A00100 after 2 ms.
    auto answer = [](int state) {
        return "    lui $t0, 0x08A0\n    li $t1, " + std::to_string(state) + "\n    sw $t1, 0x100($t0)\n" +
               "    la $a0, worker\n    li $a1, 40\n    li $a2, 0\n    li $a3, 0\n    SYS(startThread)\n";
    };
    // The records 0x51 and 0x52 mark the start times of the two measured calls. setState 0 in
    // between undoes the join; otherwise the scan would be refused as busy.
    RunCtl("main:\n    li $a0, 0x51\n    SYS(record)\n" + answer(1) + Call("sceNetAdhocctlCreate", name) +
        Row("setState", 0) + "    li $a0, 0x52\n    SYS(record)\n" + answer(0) + Call("sceNetAdhocctlScan") +
        Row("setState", 1) + Call("sceNetAdhocctlScan") + "    SYS(done)\n"
        "worker:\n    li $a0, 2000\n    li $a1, 0\n    SYS(delay)\n"
        "    lui $t0, 0x08A0\n    lw $a0, 0x100($t0)\n    CTL(setState)\n"
        "    li $a0, 0\n    SYS(exit)\n");
    // 0x51, create, setState, 0x52, scan, setState, scan.
    const std::vector<uint32_t> values = RecordedValues();
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[1], 0u);
    // At least 2000 us shows that the call waited for the worker. Less than 3500 us shows that it
    // noticed the change soon and did not run into its time limit.
    EXPECT_GE(MicrosBetween(0, 1), 2000u);
    EXPECT_LT(MicrosBetween(0, 1), 3500u);
    EXPECT_EQ(values[4], 0u);
    EXPECT_GE(MicrosBetween(3, 4), 2000u);
    EXPECT_LT(MicrosBetween(3, 4), 3500u);
    // Connected: the last scan is refused without sending.
    EXPECT_EQ(values[6], kBusy);
    // The join sends 02 and the 8-byte group name, the scan the single byte 04, ten bytes in all.
    // The refused scan adds nothing.
    EXPECT_EQ(Hex(Sent()), Hex(std::string("\x02GRP1\0\0\0\0\x04", 10)));
}

TEST_F(AdhocCtlTest, AJoinWithoutAnswerEndsAfterFiveSecondsWithZero) {
    FakeConnection();
    // The flag claims a running friend finder although there is no thread, so nothing will change
    // the state and the join has to end by its time limit.
    friendFinderRunning = true;
    RunCtl("main:\n    li $a0, 0x51\n    SYS(record)\n" + Call("sceNetAdhocctlCreate", 0) + "    SYS(done)\n");
    const std::vector<uint32_t> values = RecordedValues();
    ASSERT_EQ(values.size(), 2u);
    // A zero result therefore does not mean connected; the state read at the end is still
    // disconnected.
    EXPECT_EQ(values[1], 0u);
    EXPECT_GE(MicrosBetween(0, 1), 5000000u);
    // The five seconds pass on the emulated clock, with 100 ms allowed for noticing the end.
    EXPECT_LT(MicrosBetween(0, 1), 5100000u);
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
}

TEST_F(AdhocCtlTest, DisconnectTellsEveryHandlerAndSendsOnlyWhenInAGroup) {
    FakeConnection();
    // Stands for a group joined earlier; the last check expects the name to be cleared.
    memcpy(adhocctlParameter.groupName.data, "GRP1", 4);
    // handler2 is a nop that falls through into handler. That gives two entry points with the same
    // code, which is needed because an entry point is registered once only. The handler packs its
    // three arguments into one word as a0 << 16, a1 << 8 and a2. The delays of 3000 us let the
    // handlers run before the program goes on.
    const std::string source = "main:\n    CALL(sceNetAdhoc.sceNetAdhocInit)\n"
                               "    la $a0, handler\n    li $a1, 0x11\n    CALL(sceNetAdhocctl.sceNetAdhocctlAddHandler)\n"
                               "    la $a0, handler2\n    li $a1, 0x22\n    CALL(sceNetAdhocctl.sceNetAdhocctlAddHandler)\n" +
                               Call("sceNetAdhocctlDisconnect") +
                               "    li $a0, 3000\n    li $a1, 0\n    SYS(delay)\n" +
                               Row("setState", 1) + Call("sceNetAdhocctlDisconnect") +
                               "    li $a0, 3000\n    li $a1, 0\n    SYS(delay)\n"
                               "    SYS(done)\n"
                               "handler2:\n    nop\n"
                               "handler:\n"
                               "    sll $a0, $a0, 16\n    sll $a1, $a1, 8\n    or $a0, $a0, $a1\n    or $a0, $a0, $a2\n"
                               "    SYS(record)\n    jr $ra\n    nop\n";
    ASSERT_TRUE(Load(kernel_test::WithModuleCalls(kernel_test::WithCalls(source), "CTL", "AdhocCtlTest")));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The first record is taken as the main thread's. Handlers run on another thread, so the
    // thread id separates the two kinds of record, and their order relative to each other is not
    // checked.
    const SceUID main = Records().front().thread;
    std::vector<uint32_t> handlers, mainValues;
    for (const kernel_test::Record &r : Records())
        (r.thread == main ? mainValues : handlers).push_back(r.value);
    // The two disconnects and the setState between them.
    EXPECT_EQ(mainValues, (std::vector<uint32_t>{0, 0, 0}));
    // 0x020011 is event 2, error 0 and argument 0x11. Each disconnect reaches both handlers in the
    // order they were added, also the first one, made outside a group.
    EXPECT_EQ(handlers, (std::vector<uint32_t>{0x020011, 0x020022, 0x020011, 0x020022}));
    // Only the second call, made in a group, told the server.
    EXPECT_EQ(Hex(Sent()), "03");
    EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
    EXPECT_EQ(adhocctlParameter.groupName.data[0], 0);
}

TEST_F(AdhocCtlTest, ListsAndRecordsFollowTheSizeAndBufferRule) {
    netAdhocctlInited = true;
    memcpy(adhocctlParameter.nickname.data, "Relay72", 7);
    // The first peer is active, with a last-seen time of 1, and the second is inactive with 0. The
    // first also shares the instance's own nickname, which the lookup by name relies on.
    relayPeers = {MakePeer("Relay72", 2, 82, 1), MakePeer("Other", 3, 83, 0)};
    relayGroups = {RelayGroup{{{'B', 'B', 'B'}}, relay_peer::Mac(7)}, RelayGroup{{{'A', 'A', 'A'}}, relay_peer::Mac(6)}};
    const uint32_t size = kDataBase, buffer = kDataBase + 0x100, info = kDataBase + 0x1000, name = kDataBase + 0x2000;
    const uint32_t mac = kDataBase + 0x30, unknownMac = kDataBase + 0x40, peerMac = kDataBase + 0x50,
                   nick = kDataBase + 0x60;
    memcpy(GuestMemoryBase + mac, kOwnMac, 6);
    memcpy(GuestMemoryBase + unknownMac, relay_peer::Mac(9).data, 6);
    memcpy(GuestMemoryBase + peerMac, relay_peer::Mac(3).data, 6);
    memcpy(GuestMemoryBase + nick, "Relay72", 8);
    // The filler shows which bytes a call left alone.
    memset(GuestMemoryBase + buffer, 0xEE, 0x400);
    WriteGuestU32(0xEEEEEEEE, info);

    // Each step sets the size word first, then calls; the test reads memory between steps.
    struct Step {
        // Doubles as the buffer size going in and the byte count coming out, so it has to be set
        // again before each step.
        uint32_t sizeValue;
        std::string call;
        std::function<void()> check;
    };
    std::vector<Step> steps;
    // 100 bytes cannot hold one record of 152. The call succeeds with a count of 0, clears the 100
    // bytes and nothing after them, and does not refresh the peer's time.
    steps.push_back({100, Call("sceNetAdhocctlGetPeerList", size, buffer), [&] {
                         EXPECT_EQ(ReadGuestU32(size), 0u);
                         for (uint32_t i = 0; i < 100; i++)
                             ASSERT_EQ(GuestMemoryBase[buffer + i], 0) << i;
                         EXPECT_EQ(GuestMemoryBase[buffer + 100], 0xEE);
                         EXPECT_EQ(relayPeers[0].lastSeen, 1u);
                     }});
    // A null buffer asks for the size needed: two records of 152 bytes make 304.
    steps.push_back({100, Call("sceNetAdhocctlGetPeerList", size, 0),
                     [&] { EXPECT_EQ(ReadGuestU32(size), 304u); }});
    // There is room for two records but not three. Each record starts with the guest address of
    // the next one, and 0 ends the list. The nickname follows at 4, the MAC at 132, the IP at 138
    // and the last-seen time at 144.
    steps.push_back({400, Call("sceNetAdhocctlGetPeerList", size, buffer), [&] {
                         EXPECT_EQ(ReadGuestU32(size), 304u);
                         EXPECT_EQ(ReadGuestU32(buffer), buffer + 152);
                         EXPECT_EQ(ReadGuestU32(buffer + 152), 0u);
                         EXPECT_STREQ(reinterpret_cast<const char *>(GuestMemoryBase + buffer + 4), "Relay72");
                         EXPECT_EQ(GuestMemoryBase[buffer + 137], 2);
                         EXPECT_EQ(ReadGuestU32(buffer + 138), Loopback(82));
                         // Refreshed to now (after the 2 ms delay); the inactive one stays 0.
                         EXPECT_GE(relayPeers[0].lastSeen, 2000u);
                         uint64_t seen;
                         // Copied as bytes because the value is read from raw guest memory.
                         memcpy(&seen, GuestMemoryBase + buffer + 144, 8);
                         EXPECT_EQ(seen, relayPeers[0].lastSeen);
                         memcpy(&seen, GuestMemoryBase + buffer + 152 + 144, 8);
                         EXPECT_EQ(seen, 0u);
                         EXPECT_EQ(relayPeers[1].lastSeen, 0u);
                         EXPECT_EQ(GuestMemoryBase[buffer + 400], 0xEE);
                     }});
    // 456 bytes would hold three records, but two match: the instance itself, first and with its
    // own MAC, and then the peer with the same nickname.
    steps.push_back({456, Call("sceNetAdhocctlGetAddrByName", nick, size, buffer), [&] {
                         EXPECT_EQ(ReadGuestU32(size), 304u);
                         EXPECT_EQ(ReadGuestU32(buffer), buffer + 152);
                         EXPECT_EQ(memcmp(GuestMemoryBase + buffer + 132, kOwnMac, 6), 0);
                         EXPECT_EQ(ReadGuestU32(buffer + 138), Loopback(72));
                         EXPECT_EQ(GuestMemoryBase[buffer + 152 + 137], 2);
                         EXPECT_EQ(ReadGuestU32(buffer + 152), 0u);
                     }});
    steps.push_back({0, Call("sceNetAdhocctlGetAddrByName", nick, size, 0),
                     [&] { EXPECT_EQ(ReadGuestU32(size), 304u); }});
    // A group record has 28 bytes, so 100 bytes hold both groups and the count is 56. They come
    // out in the order of relayGroups, BBB before AAA, and not sorted.
    steps.push_back({100, Call("sceNetAdhocctlGetScanInfo", size, buffer), [&] {
                         EXPECT_EQ(ReadGuestU32(size), 56u);
                         EXPECT_EQ(ReadGuestU32(buffer), buffer + 28);
                         EXPECT_EQ(ReadGuestU32(buffer + 4), 1u);
                         EXPECT_EQ(memcmp(GuestMemoryBase + buffer + 8, "BBB\0\0\0\0\0", 8), 0);
                         EXPECT_EQ(GuestMemoryBase[buffer + 21], 7);
                         EXPECT_EQ(ReadGuestU32(buffer + 24), 0u);
                         EXPECT_EQ(ReadGuestU32(buffer + 28), 0u);
                         EXPECT_EQ(memcmp(GuestMemoryBase + buffer + 28 + 8, "AAA", 3), 0);
                     }});
    // The link word at the start keeps its filler, so this call fills in a record without the
    // field that chains a list.
    steps.push_back({0, Call("sceNetAdhocctlGetPeerInfo", peerMac, 152, info), [&] {
                         EXPECT_EQ(ReadGuestU32(info), 0xEEEEEEEEu);
                         EXPECT_STREQ(reinterpret_cast<const char *>(GuestMemoryBase + info + 4), "Other");
                         EXPECT_EQ(ReadGuestU32(info + 138), Loopback(83));
                     }});
    // No entry of relayPeers has this MAC: the instance answers for itself from its own nickname
    // and address.
    steps.push_back({0, Call("sceNetAdhocctlGetPeerInfo", mac, 152, info), [&] {
                         EXPECT_STREQ(reinterpret_cast<const char *>(GuestMemoryBase + info + 4), "Relay72");
                         EXPECT_EQ(ReadGuestU32(info + 138), Loopback(72));
                     }});
    steps.push_back({0, Call("sceNetAdhocctlGetNameByAddr", peerMac, name), [&] {
                         EXPECT_STREQ(reinterpret_cast<const char *>(GuestMemoryBase + name), "Other");
                     }});
    steps.push_back({0, Call("sceNetAdhocctlGetParameter", info), [&] {
                         EXPECT_EQ(memcmp(GuestMemoryBase + info, &adhocctlParameter, 148), 0);
                     }});
    // These two must stay the last steps, because the loop at the end picks their error codes by
    // position. The same unknown MAC gives a different error from each call.
    steps.push_back({0, Call("sceNetAdhocctlGetNameByAddr", unknownMac, name), nullptr});
    steps.push_back({0, Call("sceNetAdhocctlGetPeerInfo", unknownMac, 152, info), nullptr});

    // One program: before each call a row sets the size word, after it a row checks.
    std::string source = "main:\n    li $a0, 2000\n    li $a1, 0\n    SYS(delay)\n";
    for (size_t i = 0; i < steps.size(); i++) {
        const uint32_t sizeValue = steps[i].sizeValue;
        // The size is captured by value, because the closure runs long after this round of the
        // loop has ended.
        Setups().push_back([sizeValue, size] { WriteGuestU32(sizeValue, size); });
        // The two error steps have nothing to check, but an empty closure still takes the slot so
        // that the indexes 2 * i and 2 * i + 1 hold.
        Setups().push_back(steps[i].check ? steps[i].check : [] {});
        source += Row("setup", uint32_t(2 * i)) + steps[i].call + Row("setup", uint32_t(2 * i + 1));
    }
    RunCtl(source + "    SYS(done)\n");
    const std::vector<uint32_t> values = RecordedValues();
    // Each step leaves three records: setup, call and check. The call's result is the middle one,
    // at 3 * i + 1.
    ASSERT_EQ(values.size(), 3 * steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        const uint32_t expected = i + 2 == steps.size() ? kNoSuchPeer : i + 1 == steps.size() ? kInvalidArgument : 0;
        EXPECT_EQ(values[3 * i + 1], expected) << i;
    }
}

// The Python consoles of relay_clients.py: each opens from its own address to 127.0.0.1.
class RelayClients : public test_support::PythonPeerProcess {
public:
    RelayClients() : PythonPeerProcess("relay_clients.py", {}) {}
    // The hex of up to count bytes within the time ("-" for none).
    std::string Receive(const std::string &name, size_t count) {
        std::istringstream answer(Command("recv " + name + " " + std::to_string(count) + " 5000"));
        std::string word, hex;
        // The first word of the answer is skipped and the hex text is the second.
        answer >> word >> hex;
        return hex;
    }
};

TEST_F(AdhocCtlTest, ASessionWithTheBuiltInServerFindsJoinsAndLosesAPeer) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    AdhocServerOptions options;
    // Port 0 lets the system choose a free port, so the real number is known only after the server
    // has bound it.
    options.port = 0;
    options.statusPath = dir / "status.xml";
    StartAdhocServer(options);
    ASSERT_TRUE(relay_peer::WaitFor([] { return AdhocServerBoundPort() != 0; }));
    const uint16_t port = AdhocServerBoundPort();
    g_Config.sproAdhocServer = "127.0.0.1";
    // Set before the guest program runs, because sceNetAdhocctlInit is what connects to the
    // server.
    adhocHostOptions.relayPort = port;

    // The other console logs in from 127.0.0.73 and creates GRP1, as its host.
    RelayClients other;
    RelayLoginPacketC2S login{};
    login.opcode = OPCODE_LOGIN_REQUEST;
    login.mac = relay_peer::Mac(73);
    memcpy(login.name.data, "P73", 3);
    // The same game code is given to the instance below, so both sides log in for one game.
    memcpy(login.game.data, "ULUS10511", 9);
    ASSERT_EQ(other.Command("open b 127.0.0.73 " + std::to_string(port)), "ok");
    // The join is sent together with the login: 02 and then the bytes 47525031, which spell GRP1.
    ASSERT_EQ(other.Command("send b " + Hex(relay_peer::AsBytes(login)) + "02475250310000000000"), "ok");
    // Waiting for this answer makes sure the group exists before the instance scans for it.
    ASSERT_EQ(other.Receive("b", 7), Hex(relay_peer::Bssid(relay_peer::Mac(73))));

    const uint32_t id = kDataBase, size = kDataBase + 0x20, buffer = kDataBase + 0x100, param = kDataBase + 0x800;
    const uint32_t group = kDataBase + 0x40;
    // The game code starts 4 bytes into the structure passed to sceNetAdhocctlInit.
    memcpy(GuestMemoryBase + id + 4, "ULUS10511", 9);
    memcpy(GuestMemoryBase + group, "GRP1\0\0\0\0", 8);
    WriteGuestU32(0x400, size);
    // Between the join and the leave, the other console reads what the server told it and goes.
    Setups().push_back([&] {
        RelayConnectPacketS2C seen{};
        seen.opcode = OPCODE_CONNECT;
        memcpy(seen.name.data, "Relay72", 7);
        memcpy(seen.mac.data, kOwnMac, 6);
        seen.ip = Loopback(72);
        // The relay tells the peer that was there first about the newcomer, with the instance's
        // nickname, MAC and address.
        EXPECT_EQ(other.Receive("b", sizeof(seen)), Hex(relay_peer::AsBytes(seen)));
        {
            // The lock ends with this block, before the other console is closed, so that the
            // friend finder can take it to remove the peer.
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            EXPECT_EQ(relayPeers.size(), 1u);
            if (!relayPeers.empty()) {
                EXPECT_EQ(relayPeers[0].ip, Loopback(73));
                EXPECT_STREQ(reinterpret_cast<const char *>(relayPeers[0].nickname.data), "P73");
            }
        }
        EXPECT_EQ(other.Command("close b"), "ok");
    });
    // The friend finder works on a host thread in real time, so the program uses waitFinder
    // instead of emulated delays. It waits for one group after the scan, for the connected state
    // and one peer after the join, and for no peers after the other console has gone.
    RunCtl("main:\n" + Call("sceNetAdhocctlInit", 0, 0, id) + Call("sceNetAdhocctlScan") + Row("waitFinder", 3, 1) +
        Call("sceNetAdhocctlGetScanInfo", size, buffer) + Call("sceNetAdhocctlCreate", group) +
        Row("waitFinder", 1, 1) + Row("waitFinder", 2, 1) + Call("sceNetAdhocctlGetParameter", param) +
        Row("setup", 0) + Row("waitFinder", 2, 0) + Call("sceNetAdhocctlDisconnect") + Call("sceNetAdhocctlTerm") +
        "    SYS(done)\n");
    // Twelve records, one for each call: the four ones are the waits that were met, the zeros are
    // successful calls.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}));
    // One group record of 28 bytes, with the name at 8 and the host's MAC at 16.
    EXPECT_EQ(ReadGuestU32(size), 28u);
    EXPECT_EQ(memcmp(GuestMemoryBase + buffer + 8, "GRP1", 4), 0);
    EXPECT_EQ(memcmp(GuestMemoryBase + buffer + 16, relay_peer::Mac(73).data, 6), 0);
    // The group's host is the BSSID.
    EXPECT_EQ(memcmp(GuestMemoryBase + param + 12, relay_peer::Mac(73).data, 6), 0);
    // Checked before TearDown does its own cleanup, so the end of the thread and the closed socket
    // are the work of sceNetAdhocctlTerm.
    EXPECT_FALSE(friendFinderRunning);
    EXPECT_EQ(metasocket, platform::kInvalidSocket);
    EXPECT_FALSE(netAdhocctlInited);
}

}  // namespace
