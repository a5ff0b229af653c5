// The network modules outside ad hoc: their tables against the row listing and the NIDs against
// the SHA-1 of the names, the library's initialised span, the MAC text conversions and the MAC
// address from the settings, the double-initialisation answers, the access-point handler table,
// and the socket poll over real loopback sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceNet.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "common/Config.h"
#include "platform/Socket.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::CallRow;
using kernel_test::Done;
using kernel_test::Records;

// The table tests only read the module tables, so this fixture adds nothing of its own. The tests
// that need a started network and guest programs use NetTest further down.
class NetTablesTest : public hle_test::HLETest {};

TEST_F(NetTablesTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListingInKernelOrder) {
    // The helper compares each row with the listing and returns how many rows it saw per table.
    // Pinning those counts here as well means a table that dropped out of the listing fails the
    // test instead of going unchecked. A row added to a table needs its count raised below.
    const std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("net/net_tables.txt");
    const std::map<std::string, int> expected = {{"sceNet", 8},         {"sceNetResolver", 11}, {"sceNetInet", 31},
                                                 {"sceNetApctl", 14},   {"sceNetIfhandle", 2},  {"sceNetUpnp", 5},
                                                 {"sceWlanDrv", 3}};
    EXPECT_EQ(rowsSeen, expected);
    // The positions are checked relative to sceNet, so modules registered ahead of it may come and
    // go, but nothing may be inserted between these four.
    EXPECT_EQ(FindModuleIndex("sceNetResolver"), FindModuleIndex("sceNet") + 1);
    EXPECT_EQ(FindModuleIndex("sceNetInet"), FindModuleIndex("sceNet") + 2);
    EXPECT_EQ(FindModuleIndex("sceNetApctl"), FindModuleIndex("sceNet") + 3);
    // One function answers both MAC rows.
    const HLETableEntry *net = GetModuleRecord(FindModuleIndex("sceNet"))->funcTable;
    const HLETableEntry *wlan = GetModuleRecord(FindModuleIndex("sceWlanDrv"))->funcTable;
    // Both rows are picked by position, so a row inserted above either of them shifts the index
    // and this line must follow.
    EXPECT_EQ(net[4].func, wlan[1].func);
}

// The console's NIDs are the first four bytes of the SHA-1 of the name, little-endian; the UPnP
// rows carry names of our own for NIDs whose names are not known.
TEST_F(NetTablesTest, NidsAreTheSha1OfTheNamesButForTheUpnpRows) {
    // The lookups by table name below need the modules registered first.
    RegisterAllModules();
    // Names and rows grow in step, one of each per table row, so the n-th hash printed by the
    // script belongs to the n-th element of rows. The names end up unquoted on a shell command
    // line, which works as long as they are plain identifiers.
    std::string names;
    std::vector<std::pair<std::string, uint32_t>> rows;
    for (const char *table : {"sceNet", "sceNetResolver", "sceNetInet", "sceNetApctl", "sceNetIfhandle", "sceNetUpnp",
                              "sceWlanDrv"}) {
        const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(table));
        ASSERT_NE(record, nullptr) << table;
        for (int i = 0; i < record->numFunctions; i++) {
            rows.emplace_back(table, record->funcTable[i].nid);
            names += std::string(" ") + record->funcTable[i].name;
        }
    }
    int status = -1;
    // The \n in the literal is a real line break inside the shell's single quotes, which Python
    // needs between the import and the loop. The first four digest bytes are read lowest first: 01
    // 02 03 04 prints as 04030201, the form the nid field has as a number.
    const std::string out = test_support::RunShell(
        "python3 -c 'import hashlib,sys\nfor n in sys.argv[1:]: "
        "print(\"%08X\" % int.from_bytes(hashlib.sha1(n.encode()).digest()[:4], \"little\"))'" +
            names,
        &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream hashes(out);
    std::string hash;
    size_t i = 0;
    // The index is declared outside the loop because its final value is checked afterwards: output
    // that stops early would otherwise leave the last rows untested without failing.
    for (; hashes >> hash && i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].first + " row " + std::to_string(i));
        const bool matches = std::stoul(hash, nullptr, 16) == rows[i].second;
        // The check runs in both directions. An ordinary row must match its hash, and a sceNetUpnp
        // row must not, so giving such a row the true name behind its NID fails here until the
        // exception is dropped.
        EXPECT_EQ(matches, rows[i].first != "sceNetUpnp");
    }
    EXPECT_EQ(i, rows.size());
}

// A namespace-scope counter lets the hook be a lambda without captures. SetUp sets it back to
// zero, so each test counts only its own shutdowns.
int adhocShutdowns = 0;

// Starts the network around each test with a counting hook in place of the real ad hoc shutdown.
// The three settings that tests change are saved before anything else touches them and put back at
// the end, because g_Config is shared by the whole test process.
class NetTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        savedMac_ = g_Config.sMacAddress;
        savedWlan_ = g_Config.bEnableWlan;
        savedOffset_ = g_Config.iPortOffset;
        adhocShutdowns = 0;
        // Installed before the start-up, so the counter is already in place for whatever the
        // network code ends from here on.
        __NetSetAdhocShutdown([] { adhocShutdowns++; });
        __NetStartup();
    }
    void TearDown() override {
        __NetTeardown();
        // Removed only after the teardown, so that the counter stays in place while the network is
        // being ended.
        __NetSetAdhocShutdown(nullptr);
        // The handler table outlives start-ups by design; no test leaves handlers to the next.
        for (uint32_t id = 0; id < 40; id++)
            CallRow("sceNetApctl", "sceNetApctlDelHandler", id);
        g_Config.sMacAddress = savedMac_;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.iPortOffset = savedOffset_;
        KernelTest::TearDown();
    }
    std::string savedMac_;
    bool savedWlan_ = false;
    int savedOffset_ = 0;
};

TEST_F(NetTest, StartupCopiesThePortOffsetAndClearsTheLibraryState) {
    // SetUp has already started the network by now, so this value takes effect only at the restart
    // further down.
    g_Config.iPortOffset = 0x10005;  // kept modulo 65536
    // The guest passes a pool of 0x20000 bytes and then asks for the statistics. The three words
    // start as -1, so a zero or a size found there afterwards must have been written by the call.
    RunMain(R"(
main:
    li $a0, 0x20000
    li $a1, 0x20
    CALL(sceNet.sceNetInit)
    move $a0, $v0
    SYS(record)
    la $a0, stat
    CALL(sceNet.sceNetGetMallocStat)
    SYS(done)
    .align 2
stat: .word -1, -1, -1
)");
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>{0});
    const uint32_t stat = Symbol("stat");
    EXPECT_EQ(ReadGuestU32(stat), 0u);
    EXPECT_EQ(ReadGuestU32(stat + 4), 0x20000u);
    EXPECT_EQ(ReadGuestU32(stat + 8), 0x20000u);
    EXPECT_EQ(adhocShutdowns, 0) << "a first sceNetInit has nothing to end";

    __NetTeardown();
    __NetStartup();
    // 0x10005 - 0x10000 = 5. The offset is picked up by the start-up and not by the assignment at
    // the top of the test.
    EXPECT_EQ(portOffset, 5);
    const uint32_t out = kDataBase;
    // Filled with ones first, so the zero read back comes from the call and not from fresh memory.
    WriteGuestU32(0xFFFFFFFF, out + 4);
    CallRow("sceNet", "sceNetGetMallocStat", out);
    EXPECT_EQ(ReadGuestU32(out + 4), 0u) << "a start-up clears the statistics";
}

// A second sceNetInit ends the first span as sceNetTerm does, ad hoc included; invalid outputs
// are refused with a log, and the statistics follow the latest pool size.
TEST_F(NetTest, InitTwiceEndsTheFirstSpanAndTermEndsAdhocToo) {
    // Two initialisations with different pool sizes, a valid statistics request, one whose block
    // starts at the last word of video memory, then the end. At 0x047FFFFC only 4 of the 12 bytes
    // fit. The first sceNetInit's answer is not recorded, so the four values are those of the
    // second one, the two requests and sceNetTerm.
    RunMain(R"(
main:
    li $a0, 0x1000
    CALL(sceNet.sceNetInit)
    li $a0, 0x3000
    CALL(sceNet.sceNetInit)
    move $a0, $v0
    SYS(record)
    la $a0, stat
    CALL(sceNet.sceNetGetMallocStat)
    move $a0, $v0
    SYS(record)
    li $a0, 0x047FFFFC
    CALL(sceNet.sceNetGetMallocStat)
    move $a0, $v0
    SYS(record)
    CALL(sceNet.sceNetTerm)
    move $a0, $v0
    SYS(record)
    SYS(done)
    .align 2
stat: .word -1, -1, -1
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0}));
    // The second pool replaces the first: 0x3000, not the sum 0x4000.
    EXPECT_EQ(ReadGuestU32(Symbol("stat") + 4), 0x3000u);
    // One shutdown comes from the second sceNetInit and one from the explicit sceNetTerm. The log
    // line counted next appears twice for the same reason.
    EXPECT_EQ(adhocShutdowns, 2);
    EXPECT_EQ(log_->Count("sceNetTerm()"), 2);
    EXPECT_TRUE(log_->Contains("tried to request invalid address!"));
    EXPECT_EQ(ReadGuestU32(0x047FFFFC), 0u) << "a block running off the end of video memory is not written";
}

TEST_F(NetTest, EtherTextConversionsBothWays) {
    // The output buffers are filled with 0x7E, so the first byte still holding it shows where a
    // conversion stopped writing. The last three calls are the refused ones: a null address, a
    // text buffer with 8 bytes left where 18 are needed, and an address buffer with 4 bytes left
    // where 6 are needed.
    RunMain(R"(
main:
    la $a0, mac
    la $a1, text
    CALL(sceNet.sceNetEtherNtostr)
    move $a0, $v0
    SYS(record)
    la $a0, full
    la $a1, out1
    CALL(sceNet.sceNetEtherStrton)
    move $a0, $v0
    SYS(record)
    la $a0, short
    la $a1, out2
    CALL(sceNet.sceNetEtherStrton)
    move $a0, $v0
    SYS(record)
    la $a0, half
    la $a1, out3
    CALL(sceNet.sceNetEtherStrton)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    la $a1, text
    CALL(sceNet.sceNetEtherNtostr)
    move $a0, $v0
    SYS(record)
    la $a0, mac
    li $a1, 0x047FFFF8
    CALL(sceNet.sceNetEtherNtostr)
    move $a0, $v0
    SYS(record)
    la $a0, full
    li $a1, 0x047FFFFC
    CALL(sceNet.sceNetEtherStrton)
    move $a0, $v0
    SYS(record)
    SYS(done)
mac: .byte 1, 2, 3, 0x0A, 0x0B, 0x0C
full: .asciz "00:11:22:aa:BB:cc"
short: .asciz "1:2"
half: .asciz "ab-c"
    .align 2
text: .space 20, 0x7E
out1: .space 8, 0x7E
out2: .space 8, 0x7E
out3: .space 8, 0x7E
)");
    // sceNetEtherNtostr answers the text length, 6 * 2 digits + 5 colons = 17, and
    // sceNetEtherStrton the last byte it stored: 0xCC, 0x10 and 0xC0. On bad pointers the two
    // differ: the first gives 0x09D40000, the second 0.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{17, 0xCC, 0x10, 0xC0, 0x09D40000, 0x09D40000, 0}));
    const auto bytes = [](uint32_t address, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(ReadGuestU8(address + static_cast<uint32_t>(i)));
        return out;
    };
    const uint8_t *text = GuestMemoryBase + Symbol("text");
    // The call with a null address was given this same buffer, so finding the first text intact
    // also shows that a refused conversion leaves its output alone.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text)), "01:02:03:0a:0b:0c");
    // The text fills bytes 0 to 16 and its terminator is byte 17, so byte 18 is the first that
    // must keep the fill.
    EXPECT_EQ(text[18], 0x7E) << "nothing past the terminator";
    EXPECT_EQ(bytes(Symbol("out1"), 7), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0x7E}));
    // "1:2" yields a single byte. The colon stands where the low digit belongs and counts as 0,
    // giving 0x10, and the 2 then falls where a separator is expected, so no second byte follows.
    EXPECT_EQ(bytes(Symbol("out2"), 2), (std::vector<uint8_t>{0x10, 0x7E}));
    // A text ending inside a pair takes 0 as the last low nibble.
    EXPECT_EQ(bytes(Symbol("out3"), 3), (std::vector<uint8_t>{0xAB, 0xC0, 0x7E}));
    EXPECT_EQ(ReadGuestU32(0x047FFFFC), 0u);
}

TEST_F(NetTest, TheMacAddressComesFromTheSettingsAndAnUnreadableOneIsZero) {
    // One setting with the six bytes both modules must report for it, and whether reading it logs
    // a parse error.
    struct Case {
        const char *setting;
        std::vector<uint8_t> mac;
        bool logsError;
    };
    // The readable address has to come first. The loop clears the records but not the log, so an
    // error logged by an earlier case would still be found by a later one that expects none.
    const Case cases[] = {
        {"12:34:56:78:9a:BC", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, false},
        {"12:34:56", {0, 0, 0, 0, 0, 0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // RunMain is called once per case within one test, so the values and the finished flag of
        // the previous program must go first.
        Records().clear();
        Done() = false;
        g_Config.sMacAddress = c.setting;
        g_Config.bEnableWlan = true;
        RunMain(R"(
main:
    la $a0, out1
    CALL(sceNet.sceNetGetLocalEtherAddr)
    move $a0, $v0
    SYS(record)
    la $a0, out2
    CALL(sceWlanDrv.sceWlanGetEtherAddr)
    move $a0, $v0
    SYS(record)
    CALL(sceWlanDrv.sceWlanGetSwitchState)
    move $a0, $v0
    SYS(record)
    CALL(sceWlanDrv.sceWlanDevIsPowerOn)
    move $a0, $v0
    SYS(record)
    li $a0, 0x047FFFFC
    CALL(sceWlanDrv.sceWlanGetEtherAddr)
    SYS(done)
    .align 2
out1: .space 8, 0x7E
out2: .space 8, 0x7E
)");
        // The two address calls answer 0 even when the setting cannot be read; the error shows
        // only in the log and in the zero bytes. The two ones are the switch and power states with
        // WLAN enabled.
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 1, 1}));
        for (const char *label : {"out1", "out2"}) {
            const uint8_t *out = GuestMemoryBase + Symbol(label);
            // Seven bytes are compared for a six-byte address: the seventh must still be the fill,
            // so neither call writes too much.
            EXPECT_EQ(std::vector<uint8_t>(out, out + 7),
                      (std::vector<uint8_t>{c.mac[0], c.mac[1], c.mac[2], c.mac[3], c.mac[4], c.mac[5], 0x7E}));
        }
        EXPECT_EQ(log_->Contains("Error parsing mac address 12:34:56"), c.logsError);
        EXPECT_EQ(ReadGuestU32(0x047FFFFC), 0u) << "no part of the address is written at the end of video memory";
    }
    // No restart follows, so the changed answers show that both calls read the setting when they
    // are called.
    g_Config.bEnableWlan = false;
    EXPECT_EQ(CallRow("sceWlanDrv", "sceWlanGetSwitchState"), 0u);
    EXPECT_EQ(CallRow("sceWlanDrv", "sceWlanDevIsPowerOn"), 0u);
}

// Double initialisation of the Internet and access-point parts, the fixed answers, the drop
// rate pair (which outlives start-ups) and the rows without a function.
TEST_F(NetTest, FixedAnswersAndDoubleInitialisation) {
    // Each part is initialised, initialised again, ended and initialised once more, so the error
    // for a double call and its disappearance after the end are both seen. The program leaves both
    // parts initialised, which the restart at the end of the test relies on.
    RunMain(R"(
main:
    CALL(sceNetInet.sceNetInetInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNetInet.sceNetInetInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNetInet.sceNetInetTerm)
    CALL(sceNetInet.sceNetInetInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNetApctl.sceNetApctlInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNetApctl.sceNetApctlInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNetApctl.sceNetApctlTerm)
    CALL(sceNetApctl.sceNetApctlInit)
    move $a0, $v0
    SYS(record)
    li $a0, 2
    li $a1, 1
    li $a2, 6
    CALL(sceNetInet.sceNetInetSocket)
    move $a0, $v0
    SYS(record)
    la $a0, host
    la $a1, out
    CALL(sceNetInet.sceNetInetInetAton)
    move $a0, $v0
    SYS(record)
    CALL(sceNetResolver.sceNetResolverInit)
    move $a0, $v0
    SYS(record)
    li $a0, 30
    li $a1, 700
    CALL(sceNetIfhandle.sceNetSetDropRate)
    move $a0, $v0
    SYS(record)
    la $a0, out
    la $a1, out + 4
    CALL(sceNetIfhandle.sceNetGetDropRate)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    li $a1, 2
    CALL(sceNetUpnp.sceNetUpnpInit)
    li $a0, 3
    li $a1, 4
    CALL(sceNetUpnp.sceNetUpnpInit)
    move $a0, $v0
    SYS(record)
    CALL(sceNet.sceNetThreadAbort)
    move $a0, $v0
    SYS(record)
    CALL(sceNetResolver.sceNetResolverCreate)
    move $a0, $v0
    SYS(record)
    SYS(done)
host: .asciz "10.0.0.1"
    .align 2
out: .word -1, -1
)");
    // In call order: three answers for sceNetInet (0, already initialised, 0 after the end), three
    // likewise for sceNetApctl, -1 from the socket and address calls, 0 from the resolver, both
    // drop rate calls and the second UPnP call, then the two rows without a function.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0x80410201, 0, 0, 0x80410A01, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0,
                                                       0, 0, 0, kErrorUnimplementedSyscall,
                                                       kErrorUnimplementedSyscall}));
    // The pair comes back exactly as it was set, 700 included, so neither value is clamped to a
    // percentage.
    EXPECT_EQ(ReadGuestU32(Symbol("out")), 30u);
    EXPECT_EQ(ReadGuestU32(Symbol("out") + 4), 700u);
    EXPECT_TRUE(log_->Contains("UNIMPL sceNetInetSocket(2, 1, 6)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceNetInetInetAton(10.0.0.1, "));
    EXPECT_EQ(log_->Count("UNIMPLsceNetUpnpInit"), 1) << "logged the first time only";

    // A start-up ends both parts' spans.
    __NetTeardown();
    // Both parts were still initialised when the program ended. Without this restart the two calls
    // below would answer 0x80410201 and 0x80410A01.
    __NetStartup();
    EXPECT_EQ(CallRow("sceNetInet", "sceNetInetInit"), 0u);
    EXPECT_EQ(CallRow("sceNetApctl", "sceNetApctlInit"), 0u);
}

TEST_F(NetTest, HandlerIdsAreTheLowestFreeAndTheTableHoldsThirtyTwo) {
    // The loop registers handler, handler + 4, handler + 8 and so on, because a repeated entry
    // address is refused and would not fill the table. The counter and address live in $s0 and
    // $s1, which keep their values across the calls. The handlers are only registered here and
    // never run, so the addresses need not hold real functions.
    RunMain(R"(
main:
    li $s0, 0
    la $s1, handler
add_loop:
    move $a0, $s1
    move $a1, $s0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    move $a0, $v0
    SYS(record)
    addiu $s0, $s0, 1
    addiu $s1, $s1, 4
    li $t0, 33
    bne $s0, $t0, add_loop
    nop
    li $a0, 0
    CALL(sceNetApctl.sceNetApctlDelHandler)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    CALL(sceNetApctl.sceNetApctlDelHandler)
    move $a0, $v0
    SYS(record)
    la $a0, handler + 4
    li $a1, 0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    move $a0, $v0
    SYS(record)
    li $a0, 0x12345678
    li $a1, 0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    move $a0, $v0
    SYS(record)
    la $a0, handler + 200
    li $a1, 0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    move $a0, $v0
    SYS(record)
    SYS(done)
handler:
    jr $ra
    nop
)");
    std::vector<uint32_t> expected;
    // The 32 successful additions take ids 0 to 31 in order. The refused one that follows used
    // handler + 128, so handler + 200 later on is an entry the table has not seen.
    for (uint32_t id = 0; id < 32; id++)
        expected.push_back(id);
    // The 33rd; deleting 0 twice; the same entry again (the free id back, nothing added); an
    // address the guest cannot run; the freed id for a new entry.
    expected.insert(expected.end(), {0x80410B12, 0, 0, 0, 0x80410B04, 0});
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_TRUE(log_->Contains("Too many handlers"));
    EXPECT_TRUE(log_->Contains("asked to delete invalid handler 0"));
    // The return value alone cannot show this refusal, since 0 is also a valid id. The log line
    // does, and so does the later new entry still getting id 0.
    EXPECT_TRUE(log_->Contains("Same handler already exists"));
    EXPECT_TRUE(log_->Contains("Invalid handler"));
}

// Disconnect calls every handler in id order on the calling thread with (0, 0, 5, 0, argument);
// the table outlives a teardown and start-up.
TEST_F(NetTest, DisconnectCallsEveryHandlerInIdOrder) {
    // Only registration happens in this run; the disconnect label is started separately later.
    // Each handler first records a marker, 1 or 2, and then its five arguments, the fifth of which
    // arrives in $t0, so the record tells which handler ran and with what.
    RunMain(R"(
main:
    la $a0, second
    li $a1, 0xB0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    la $a0, first
    li $a1, 0xA0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    li $a0, 0
    CALL(sceNetApctl.sceNetApctlDelHandler)
    la $a0, first
    li $a1, 0xC0
    CALL(sceNetApctl.sceNetApctlAddHandler)
    SYS(done)
first:
    li $v0, 1
    b report
    nop
second:
    li $v0, 2
report:
    # System calls leave the argument registers undefined: keep them first.
    addiu $sp, $sp, -32
    sw $ra, 0($sp)
    sw $a0, 4($sp)
    sw $a1, 8($sp)
    sw $a2, 12($sp)
    sw $a3, 16($sp)
    sw $t0, 20($sp)
    move $a0, $v0
    SYS(record)
    lw $a0, 4($sp)
    SYS(record)
    lw $a0, 8($sp)
    SYS(record)
    lw $a0, 12($sp)
    SYS(record)
    lw $a0, 16($sp)
    SYS(record)
    lw $a0, 20($sp)
    SYS(record)
    lw $ra, 0($sp)
    jr $ra
    addiu $sp, $sp, 32
disconnect:
    CALL(sceNetApctl.sceNetApctlDisconnect)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    // Ids: "second" took 0 and was deleted; "first" has 1 (argument 0xA0); the repeated entry was refused.
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>{});
    __NetTeardown();
    __NetStartup();
    // The first program has already set the flag, so it must be lowered before a second root
    // thread can be waited for.
    Done() = false;
    StartRoot("disconnect");
    ASSERT_TRUE(Run());
    // Marker 1, the arguments 0, 0, 5, 0 and 0xA0, then the 0 answered by the disconnect itself.
    // Neither 0xB0 nor 0xC0 shows up: the deleted handler is not called, and the refused repeat
    // did not replace the first argument.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{1, 0, 0, 5, 0, 0xA0, 0}));
}

// A connected pair on a loopback address of its own, and a listener.
class NetPollTest : public NetTest {
protected:
    // Builds the sockets after the network has started, since they are entered in the guest's
    // socket table. A failed assertion here leaves the remaining descriptors at -1, and the test
    // body is then skipped.
    void SetUp() override {
        NetTest::SetUp();
        // The port stays 0, so the host picks a free one at bind. The getsockname call below reads
        // it back into the same structure for the client to connect to.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.61");
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << errno;
        ASSERT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof(address);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        client_ = platform::OpenTcpSocket();
        ASSERT_GE(client_, 0);
        // Connecting before accept does not deadlock on this single thread: the host completes the
        // handshake into the listener's backlog.
        ASSERT_TRUE(platform::ConnectSocket(client_, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
        server_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(server_, 0);
        // The guest knows them by the numbers its socket table gives.
        for (int fd : {client_, server_, listener_})
            guestIds_[fd] = AddGuestInetSocket(fd);
    }
    void TearDown() override {
        for (int fd : {client_, server_, listener_})
            platform::CloseSocket(fd);
        NetTest::TearDown();
    }
    // Entries at the data base: {descriptor, requested, returned = 0xFFFF}, the host sockets of
    // the table as the guest's descriptors, other host descriptors as they are.
    void WriteEntries(const std::vector<std::pair<int, uint16_t>> &entries) {
        for (size_t i = 0; i < entries.size(); i++) {
            // An entry takes 8 bytes: the descriptor in 4, the requested events in 2 and the
            // returned events in 2. Entry 2 thus starts at offset 16.
            const uint32_t at = kDataBase + 8 * static_cast<uint32_t>(i);
            const auto guest = guestIds_.find(entries[i].first);
            WriteGuestU32(static_cast<uint32_t>(guest != guestIds_.end() ? guest->second : entries[i].first), at);
            WriteGuestU16(entries[i].second, at + 4);
            // No expected event set equals 0xFFFF, so a poll that never touched the entry can be
            // told from one that cleared it to 0.
            WriteGuestU16(0xFFFF, at + 6);
        }
    }
    static uint16_t Returned(int i) { return ReadGuestU16(kDataBase + 8 * i + 6); }
    // Polls count entries at the data base (or at the given address) without waiting.
    uint32_t Poll(uint32_t count, uint32_t address = kDataBase) {
        // A test may poll several times, so each program starts with no records and the flag
        // lowered, and the first record is this poll's answer.
        Records().clear();
        Done() = false;
        std::ostringstream source;
        source << "main:\n    li $a0, " << address << "\n    li $a1, " << count << R"(
    li $a2, 0
    CALL(sceNetInet.sceNetInetPoll)
    move $a0, $v0
    SYS(record)
    SYS(done)
)";
        RunMain(source.str());
        const std::vector<uint32_t> values = RecordedValues();
        // A program that recorded nothing gives a value that no test expects, instead of an index
        // past the end.
        return values.empty() ? 0xDEADBEEF : values[0];
    }
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    // Host descriptor to guest number. A descriptor missing here is written to the entries
    // unchanged, which the failure cases use on purpose.
    std::map<int, int32_t> guestIds_;
};

TEST_F(NetPollTest, ReturnedEventsAreWhatIsReadyAndWasAskedButExceptionsAlways) {
    // Nothing to read yet: the client is only writable, the listener nothing.
    WriteEntries({{client_, 0x44}, {listener_, 0x40}, {server_, 0x40}});
    // The answer counts entries with events. The client asked for both 0x40 (readable) and 0x4
    // (writable) and gets only the latter; the other two asked only to read and have nothing
    // waiting.
    EXPECT_EQ(Poll(3), 1u);
    EXPECT_EQ(Returned(0), 0x4);
    EXPECT_EQ(Returned(1), 0);
    EXPECT_EQ(Returned(2), 0);

    // Data and an urgent byte for the client; a new connection for the listener.
    ASSERT_EQ(platform::SendOnSocket(server_, "abc", 3), 3);
    ASSERT_EQ(::send(server_, "!", 1, MSG_OOB), 1);
    const int second = platform::OpenTcpSocket();
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_TRUE(platform::ConnectSocket(second, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    for (int tries = 0; tries < 100 && Poll(1) == 0; tries++)
        WriteEntries({{listener_, 0x40}});  // the handshake ends on the host's own time

    // The same descriptor twice with different requests: each entry sees only what it asked,
    // the pending urgent byte shows on both.
    WriteEntries({{client_, 0x4}, {client_, 0x40}, {listener_, 0x44}, {server_, 0}});
    // Both client entries count, although they name one descriptor, and so does the listener. The
    // server's entry asked for nothing and adds nothing.
    EXPECT_EQ(Poll(4), 3u);
    // 0x4 + 0x400. The waiting data is not reported here because this entry did not ask for 0x40.
    EXPECT_EQ(Returned(0), 0x404);
    EXPECT_EQ(Returned(1), 0x440);
    // The pending connection makes the listener readable, and the 0x4 it also asked for stays
    // unset.
    EXPECT_EQ(Returned(2), 0x40);
    EXPECT_EQ(Returned(3), 0);
    platform::CloseSocket(second);
}

TEST_F(NetPollTest, OversizedBadAndUnreachableListsFail) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A perfectly good open socket on the host, but never entered in the guest's table. A poll
    // that passed guest numbers straight to the host would accept it.
    const int outside = platform::OpenTcpSocket();
    ASSERT_GE(outside, 0);
    ASSERT_EQ(guestIds_.count(outside), 0u);
    for (const auto &known : guestIds_)
        ASSERT_NE(known.second, outside) << "a guest number equal to the host descriptor proves nothing";
    // The cleared flag says how far a failing poll got: true when entry 0 had its returned events
    // set to 0 before a later entry failed, false when the list was refused before any entry was
    // touched.
    struct Case {
        const char *what;
        std::vector<std::pair<int, uint16_t>> entries;
        uint32_t count;
        uint32_t address;
        bool cleared;
    };
    // One more than the limit of 64. All 65 name the same descriptor, so the limit applies to the
    // entries and not to the distinct sockets among them.
    std::vector<std::pair<int, uint16_t>> many(65, {client_, 0x4});
    const Case cases[] = {
        {"65 entries", many, 65, kDataBase, false},
        {"a pipe", {{client_, 0x4}, {pipeEnds[0], 0x40}}, 2, kDataBase, true},
        {"a closed descriptor", {{client_, 0x4}, {pipeEnds[1] + 100, 0x40}}, 2, kDataBase, true},
        // A host socket the guest was not given: one the test made outside the table.
        {"a host socket", {{client_, 0x4}, {outside, 0x4}}, 2, kDataBase, true},
        {"an empty list", {{client_, 0x4}}, 0, kDataBase, false},
        {"an array past the end of video memory", {}, 2, 0x047FFFF8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteEntries(c.entries);
        EXPECT_EQ(Poll(c.count, c.address), 0xFFFFFFFFu);
        // The case without entries points at 0x047FFFF8, where 8 bytes remain for an array of 16.
        // Nothing was written at the data base for it, so there is no entry to check.
        if (!c.entries.empty()) {
            EXPECT_EQ(Returned(0), c.cleared ? 0 : 0xFFFF);
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    platform::CloseSocket(outside);
    // 64 entries of one descriptor are one poll slot.
    WriteEntries(std::vector<std::pair<int, uint16_t>>(64, {client_, 0x4}));
    // The answer is 64 and not 1: events are counted per entry even when all entries share one
    // descriptor.
    EXPECT_EQ(Poll(64), 64u);
}

// The guest's errno is the host's last socket failure in the console's numbering.
TEST_F(NetPollTest, GetErrnoGivesTheLastSocketFailure) {
    // Nothing has been sent to the client, so a blocking receive would hang the test. In
    // non-blocking mode it fails at once and supplies the error wanted here.
    ASSERT_EQ(::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK), 0);
    char byte;
    ASSERT_LT(platform::ReceiveOnSocket(client_, &byte, 1), 0);
    // The platform layer uses Winsock numbers on every host, 10035 being WSAEWOULDBLOCK. Reading
    // the error does not clear it, so the guest call below still finds it and answers 119.
    EXPECT_EQ(platform::LastSocketError(), 10035);
    EXPECT_EQ(CallRow("sceNetInet", "sceNetInetGetErrno"), 119u);

    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // Read while the listener is still open, because the refused connection further down needs the
    // same address after the listener is closed.
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // The client is already connected, so a second connect fails with 10056 (WSAEISCONN), which
    // the guest sees as 127.
    EXPECT_FALSE(platform::ConnectSocket(client_, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    EXPECT_EQ(platform::LastSocketError(), 10056);
    EXPECT_EQ(CallRow("sceNetInet", "sceNetInetGetErrno"), 127u);

    // A refused connection: nothing listens on the port of a closed listener.
    platform::CloseSocket(listener_);
    // Keeps TearDown from closing this number again. The host may hand the freed descriptor to the
    // very next socket opened.
    listener_ = -1;
    const int refused = platform::OpenTcpSocket();
    EXPECT_FALSE(platform::ConnectSocket(refused, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    // 10061 (WSAECONNREFUSED) reaches the guest unchanged, unlike the two errors above, which are
    // translated.
    EXPECT_EQ(CallRow("sceNetInet", "sceNetInetGetErrno"), 10061u);
    platform::CloseSocket(refused);

    EXPECT_EQ(platform::SocketErrorFromErrno(EINPROGRESS), 10035) << "a connect under way would block";
    // Writing to a connection the peer has closed counts as a reset, 10054 (WSAECONNRESET). A
    // number with no translation, such as 12345 below, passes through as it is.
    EXPECT_EQ(platform::SocketErrorFromErrno(EPIPE), 10054);
    EXPECT_EQ(platform::SocketErrorFromErrno(12345), 12345);
}

}  // namespace
