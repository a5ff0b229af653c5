// The HTTP, SSL and NP tables against their listing and the SHA-1 of their names, and the HTTP
// functions as guest code calls them: their answers, their log lines with the arguments as the
// registers carry them, the texts they read from the guest, and that none of them connects.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Answered by the dispatcher for a row without a function; the HTTP functions that exist answer 0
// instead.
constexpr uint32_t kUnimplemented = 0x8002013A;
// The scratchpad's end: the top of RAM holds the guest thread's stack.
constexpr uint32_t kScratchEnd = 0x00014000;

const char *const kTables[] = {"sceSsl", "sceHttp", "sceNp", "sceNpAuth", "sceNpCommerce2", "sceNpService"};

using hle_test::Logged;

class HttpTablesTest : public hle_test::HLETest {};

TEST_F(HttpTablesTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListing) {
    // The helper compares the rows themselves and returns how many it found in each table.
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("http/http_tables.txt");
    // Comparing whole maps also catches a table that is missing from the listing or one too many
    // in it.
    const std::map<std::string, int> expected = {{"sceSsl", 12},        {"sceHttp", 54},        {"sceNp", 2},
                                                 {"sceNpAuth", 2},      {"sceNpCommerce2", 16}, {"sceNpService", 2}};
    EXPECT_EQ(rows, expected);
}

// The console's NIDs are the first four bytes of the SHA-1 of the name, little-endian. The NP
// names are not known: those rows carry the table name and the NID instead, which no hash gives.
TEST_F(HttpTablesTest, HttpAndSslNidsAreTheSha1OfTheNamesAndNpNamesCarryTheirNid) {
    // The lookups by name below need the tables to be registered first.
    RegisterAllModules();
    // Prints one line for each name: the name, then the first four digest bytes read as a
    // little-endian number in eight hex digits.
    const std::string script =
        "import hashlib, struct, sys\n"
        "for n in sys.argv[1:]:\n"
        "    print(n, '%08X' % struct.unpack('<I', hashlib.sha1(n.encode()).digest()[:4])[0])\n";
    for (const char *table : kTables) {
        SCOPED_TRACE(table);
        const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(table));
        ASSERT_NE(record, nullptr);
        ASSERT_GT(record->numFunctions, 0);
        std::string names;
        for (int i = 0; i < record->numFunctions; i++) {
            // All names of a table go to a single Python process as separate arguments, so the
            // interpreter starts once for each table and not once for each row.
            names += ' ';
            names += test_support::ShellQuote(record->funcTable[i].name);
        }
        // Starts as a failure, so only a shell run that really reports 0 gets past the assertion
        // below.
        int status = -1;
        const std::string listing =
            test_support::RunShell("python3 -c " + test_support::ShellQuote(script) + names, &status);
        ASSERT_EQ(status, 0) << listing;
        // Only these two tables have names that hash to their NIDs.
        const bool named = std::string(table) == "sceSsl" || std::string(table) == "sceHttp";
        std::istringstream lines(listing);
        std::string name, hash;
        // Declared outside the loop so that the number of lines can be compared with the number of
        // rows afterwards.
        int i = 0;
        for (; lines >> name >> hash; i++) {
            SCOPED_TRACE(name);
            // Checked before the index is used, in case the output holds more lines than the table
            // has rows.
            ASSERT_LT(i, record->numFunctions);
            const uint32_t nid = record->funcTable[i].nid;
            // One comparison serves both kinds of table: for SSL and HTTP the hash must equal the
            // NID, and for the NP tables it must differ.
            EXPECT_EQ(std::stoul(hash, nullptr, 16) == nid, named);
            if (!named) {
                char own[64];
                // Builds the name expected of an NP row, for example sceNp_857B47D3 for table
                // sceNp and NID 0x857B47D3. The longest table name has 14 characters, so the text
                // fits easily in the buffer.
                snprintf(own, sizeof(own), "%s_%08X", table, nid);
                // The comparison ignores case, so the hex digits in the table's name may be
                // written either way.
                EXPECT_EQ(strcasecmp(name.c_str(), own), 0);
            }
        }
        // The loop alone would accept a listing that ends early; this requires a line for every
        // row.
        EXPECT_EQ(i, record->numFunctions);
    }
}

class HttpTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Comes after the base fixture's set-up, so that the guest's calls find the HLE side
        // started.
        HLEStartup();
    }
};

// One call: the register set-up lines, then the call, its result recorded.
std::string Call(const std::string &row, const std::vector<std::string> &setup) {
    // The set-up lines are complete assembler instructions, unlike a plain list of arguments. This
    // lets a case choose registers itself, including $t0 and $t1 for arguments after the fourth
    // and a decoy in a register that should be ignored.
    std::string text;
    for (const std::string &line : setup)
        text += "    " + line + "\n";
    // Each call adds one recorded value, in the order in which the calls are joined into the
    // program.
    return text + "    CALL(sceHttp." + row + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The row is the name in the table, and the log is the exact text the function writes. The two can
// differ: the row sceHttpSetConnectTimeOut logs Timeout with a small o, and
// sceHttpsLoadDefaultCert logs without the s.
struct HttpCase {
    const char *row;
    std::vector<std::string> setup;
    // The format belongs to each function. A timeout of 100000 is logged as 186a0 by
    // sceHttpSetRecvTimeOut, while the connect timeout appears in decimal. A 64-bit value has its
    // low word in the first register of the pair: $t0 = 0x89abcdef with $t1 = 0x1234567 gives
    // 123456789abcdef.
    const char *log;
};

// Every row with a function, with arguments that show each register's place in the line. The
// 64-bit arguments take the next even register pair, so a3 (odd) holds a decoy the line must not
// show. Texts come from the data below the code.
const HttpCase kHttpCases[] = {
    {"sceHttpInit", {"li $a0, 0x20000"}, "UNIMPL sceHttpInit(131072)"},
    {"sceHttpEnd", {}, "UNIMPL sceHttpEnd()"},
    {"sceHttpInitCache", {"li $a0, -1"}, "UNIMPL sceHttpInitCache(-1)"},
    {"sceHttpEndCache", {}, "UNIMPL sceHttpEndCache()"},
    {"sceHttpEnableCache", {"li $a0, 2"}, "UNIMPL sceHttpEnableCache(2)"},
    {"sceHttpDisableCache", {"li $a0, 3"}, "UNIMPL sceHttpDisableCache(3)"},
    {"sceHttpGetProxy",
     {"li $a0, 4", "li $a1, 0x1a", "li $a2, 0x2b", "li $a3, 0x08a00000", "li $t0, -5", "li $t1, 0xffffffff"},
     "UNIMPL sceHttpGetProxy(4, 1a, 2b, 8a00000, -5, ffffffff)"},
    {"sceHttpGetStatusCode", {"li $a0, 5", "li $a1, 0x08a00010"}, "UNIMPL sceHttpGetStatusCode(5, 8a00010)"},
    {"sceHttpReadData", {"li $a0, 6", "li $a1, 0x08a00020", "li $a2, 0x400"}, "UNIMPL sceHttpReadData(6, 8a00020, 400)"},
    {"sceHttpSendRequest", {"li $a0, 7", "li $a1, 0", "li $a2, 0x10"}, "UNIMPL sceHttpSendRequest(7, 0, 10)"},
    {"sceHttpDeleteRequest", {"li $a0, 8"}, "UNIMPL sceHttpDeleteRequest(8)"},
    {"sceHttpDeleteHeader", {"li $a0, 9", "la $a1, header"}, "UNIMPL sceHttpDeleteHeader(9, User-Agent)"},
    {"sceHttpDeleteConnection", {"li $a0, 10"}, "UNIMPL sceHttpDeleteConnection(10)"},
    {"sceHttpSetConnectTimeOut", {"li $a0, 11", "li $a1, 30000000"}, "UNIMPL sceHttpSetConnectTimeout(11, 30000000)"},
    {"sceHttpSetSendTimeOut", {"li $a0, 12", "li $a1, -1"}, "UNIMPL sceHttpSetSendTimeout(12, -1)"},
    {"sceHttpSetProxy",
     {"li $a0, 13", "li $a1, 1", "li $a2, 0xc", "li $a3, 0x08a00050", "li $t0, 8080"},
     "UNIMPL sceHttpSetProxy(13, 1, c, 8a00050, 8080)"},
    {"sceHttpEnableCookie", {"li $a0, 14"}, "UNIMPL sceHttpEnableCookie(14)"},
    {"sceHttpEnableKeepAlive", {"li $a0, 15"}, "UNIMPL sceHttpEnableKeepAlive(15)"},
    {"sceHttpDisableCookie", {"li $a0, 16"}, "UNIMPL sceHttpDisableCookie(16)"},
    {"sceHttpDisableKeepAlive", {"li $a0, 17"}, "UNIMPL sceHttpDisableKeepAlive(17)"},
    {"sceHttpsInit", {"li $a0, 0", "li $a1, 1", "li $a2, -2", "li $a3, 3"}, "UNIMPL sceHttpsInit(0, 1, -2, 3)"},
    {"sceHttpsEnd", {}, "UNIMPL sceHttpsEnd()"},
    {"sceHttpCreateRequest",
     {"li $a0, 18", "li $a1, 1", "la $a2, path", "li $a3, 0xdecaf", "li $t0, 0x89abcdef", "li $t1, 0x1234567"},
     "UNIMPL sceHttpCreateRequest(18, 1, /index.html, 123456789abcdef)"},
    {"sceHttpCreateConnection",
     {"li $a0, 19", "la $a1, host", "la $a2, scheme", "li $a3, 80", "li $t0, 1"},
     "UNIMPL sceHttpCreateConnection(19, 127.0.0.1, http, 80, 1)"},
    {"sceHttpGetNetworkErrno", {"li $a0, 20", "li $a1, 0x08a00030"}, "UNIMPL sceHttpGetNetworkErrno(20, 8a00030)"},
    {"sceHttpAddExtraHeader",
     {"li $a0, 21", "la $a1, header", "la $a2, agent", "li $a3, 2"},
     "UNIMPL sceHttpAddExtraHeader(21, User-Agent, TestAgent/1.0, 2)"},
    {"sceHttpAbortRequest", {"li $a0, 22"}, "UNIMPL sceHttpAbortRequest(22)"},
    {"sceHttpDeleteTemplate", {"li $a0, 23"}, "UNIMPL sceHttpDeleteTemplate(23)"},
    {"sceHttpSetMallocFunction",
     {"li $a0, 0x08804000", "li $a1, 0x08804100", "li $a2, 0"},
     "UNIMPL sceHttpSetMallocFunction(8804000, 8804100, 0)"},
    {"sceHttpSetResolveRetry", {"li $a0, 24", "li $a1, 5"}, "UNIMPL sceHttpSetResolveRetry(24, 5)"},
    {"sceHttpSetResolveTimeOut", {"li $a0, 25", "li $a1, 1000000"}, "UNIMPL sceHttpSetResolveTimeOut(25, 1000000)"},
    {"sceHttpSetAuthInfoCB", {"li $a0, 26", "li $a1, 0x08804200"}, "UNIMPL sceHttpSetAuthInfoCB(26, 8804200)"},
    {"sceHttpEnableRedirect", {"li $a0, 27"}, "UNIMPL sceHttpEnableRedirect(27)"},
    {"sceHttpEnableAuth", {"li $a0, 28"}, "UNIMPL sceHttpEnableAuth(28)"},
    {"sceHttpDisableRedirect", {"li $a0, 29"}, "UNIMPL sceHttpDisableRedirect(29)"},
    {"sceHttpDisableAuth", {"li $a0, 30"}, "UNIMPL sceHttpDisableAuth(30)"},
    {"sceHttpSaveSystemCookie", {}, "UNIMPL sceHttpSaveSystemCookie()"},
    {"sceHttpsLoadDefaultCert", {"li $a0, 31", "li $a1, 32"}, "UNIMPL sceHttpLoadDefaultCert(31, 32)"},
    {"sceHttpLoadSystemCookie", {}, "UNIMPL sceHttpLoadSystemCookie()"},
    {"sceHttpCreateTemplate", {"la $a0, agent", "li $a1, 1", "li $a2, 0"},
     "UNIMPL sceHttpCreateTemplate(TestAgent/1.0, 1, 0)"},
    {"sceHttpCreateRequestWithURL",
     {"li $a0, 33", "li $a1, 0", "la $a2, url", "li $a3, 0xdecaf", "li $t0, 0", "li $t1, 0x80000000"},
     "UNIMPL sceHttpCreateRequestWithURL(33, 0, http://127.0.0.1/index.html, 8000000000000000)"},
    {"sceHttpCreateConnectionWithURL", {"li $a0, 34", "la $a1, url", "li $a2, 0"},
     "UNIMPL sceHttpCreateConnectionWithURL(34, http://127.0.0.1/index.html, 0)"},
    {"sceHttpSetRecvTimeOut", {"li $a0, 35", "li $a1, 100000"}, "UNIMPL sceHttpSetRecvTimeOut(35, 186a0)"},
    {"sceHttpGetAllHeader", {"li $a0, 36", "li $a1, 0x08a00040", "li $a2, 0x08a00044"},
     "UNIMPL sceHttpGetAllHeader(36, 8a00040, 8a00044)"},
    {"sceHttpGetContentLength", {"li $a0, 37", "li $a1, 0xdecaf", "li $a2, 0x44556677", "li $a3, 0x11"},
     "UNIMPL sceHttpGetContentLength(37, 1144556677)"},
};

// The labels are the ones that the la instructions in the cases name, so this text has to be
// joined to any program using them.
constexpr const char *kHttpData = R"(
    .align 2
header: .asciz "User-Agent"
agent: .asciz "TestAgent/1.0"
host: .asciz "127.0.0.1"
scheme: .asciz "http"
path: .asciz "/index.html"
url: .asciz "http://127.0.0.1/index.html"
)";

// All cases run in one guest program, so a call that disturbed the guest would also show in the
// cases after it.
TEST_F(HttpTest, EveryRowWithAFunctionLogsItsArgumentsAndAnswersZero) {
    std::string source = "main:\n";
    for (const HttpCase &c : kHttpCases)
        source += Call(c.row, c.setup);
    RunMain(source + "    SYS(done)\n" + kHttpData);
    // The parentheses make a vector with one zero for each case, which checks the number of calls
    // along with their answers.
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>(std::size(kHttpCases), 0));
    for (const HttpCase &c : kHttpCases)
        EXPECT_TRUE(Logged(*log_, "E[NET]", c.log)) << c.log;
    // The total shows that no call logs twice and that no line appears beyond the expected ones.
    // The prefix also matches the sceHttps names.
    EXPECT_EQ(log_->Count("UNIMPL sceHttp"), static_cast<int>(std::size(kHttpCases)));
}

// The rows without a function reach the dispatcher, which answers for them.
TEST_F(HttpTest, RowsWithoutAFunctionAreReportedAsUnimplemented) {
    // Neither row has a UNIMPL line of its own; the dispatcher's message names the function
    // without its arguments.
    RunMain("main:\n" + Call("sceHttpAddCookie", {"li $a0, 1"}) + Call("sceHttpsEnableOption", {"li $a0, 2"}) +
            "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUnimplemented, kUnimplemented}));
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceHttpAddCookie"));
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceHttpsEnableOption"));
}

// A text is read up to its terminator, the end of its memory or 256 bytes, whichever comes first;
// a text the guest cannot reach logs as empty, and none of them counts as a bad access.
TEST_F(HttpTest, GuestTextsStopAtTheirMemoryEndAndAreCapped) {
    // The five letters occupy the last five bytes of the scratchpad, 0x13FFB to 0x13FFF, with no
    // terminator. Reading one byte more would leave the memory.
    const uint32_t tail = kScratchEnd - 5;
    memcpy(GuestMemoryBase + tail, "abcde", 5);
    const uint32_t longText = kDataBase;
    memset(GuestMemoryBase + longText, 'q', 300);
    // The terminator comes after 300 letters, beyond the limit of 256, so it is the limit that
    // ends this text.
    WriteGuestU8(0, longText + 300);
    char setTail[32], setLong[32];
    snprintf(setTail, sizeof(setTail), "li $a0, 0x%x", tail);
    snprintf(setLong, sizeof(setLong), "li $a0, 0x%x", longText);
    // The calls carry the number pairs 1 and 2 up to 7 and 8, so each log line can be matched to
    // its call even where the text is empty. The second call passes a null address and the third
    // one outside the guest's memory.
    RunMain("main:\n" + Call("sceHttpCreateTemplate", {setTail, "li $a1, 1", "li $a2, 2"}) +
            Call("sceHttpCreateTemplate", {"li $a0, 0", "li $a1, 3", "li $a2, 4"}) +
            Call("sceHttpCreateTemplate", {"li $a0, 0x02000000", "li $a1, 5", "li $a2, 6"}) +
            Call("sceHttpCreateTemplate", {setLong, "li $a1, 7", "li $a2, 8"}) + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(Logged(*log_, "E[NET]", "UNIMPL sceHttpCreateTemplate(abcde, 1, 2)"));
    EXPECT_TRUE(Logged(*log_, "E[NET]", "UNIMPL sceHttpCreateTemplate(, 3, 4)"));
    EXPECT_TRUE(Logged(*log_, "E[NET]", "UNIMPL sceHttpCreateTemplate(, 5, 6)"));
    // The comma directly after the 256 letters matters: a text that ran on to 257 or more would
    // not match.
    EXPECT_TRUE(
        Logged(*log_, "E[NET]", "UNIMPL sceHttpCreateTemplate(" + std::string(256, 'q') + ", 7, 8)"));
    // The answers alone could not show this, since a bad access might be logged while the call
    // still returned 0.
    EXPECT_FALSE(log_->Contains("GetPointer")) << "the bad-access sequence ran";
}

// A program that sets up a connection and sends a request to a peer listening on loopback: the
// calls all succeed, and the peer never hears of them.
TEST_F(HttpTest, NoCallReachesAListeningPeer) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the system chooses a free one; a fixed port could already be in
    // use.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The loopback address is written as a host number and must be turned into network byte order.
    address.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // From here on the system completes incoming connections by itself, up to the backlog, so an
    // attempt would be visible without any accept call.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    // The chosen port is known only after the bind, and it is needed in the URL given to the
    // guest.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/data.bin";

    // The steps follow a real download: start, template, connection, request, send, read. Each
    // call answers 0, so no handle comes back and the test passes 1 itself. The request leaves $a3
    // unset because its 64-bit length travels in $t0 and $t1. The data is written here and not
    // taken from kHttpData, as the URL contains the port.
    RunMain("main:\n" + Call("sceHttpInit", {"li $a0, 0x25800"}) +
            Call("sceHttpCreateTemplate", {"la $a0, agent", "li $a1, 1", "li $a2, 0"}) +
            Call("sceHttpCreateConnectionWithURL", {"li $a0, 1", "la $a1, url", "li $a2, 1"}) +
            Call("sceHttpCreateRequestWithURL", {"li $a0, 1", "li $a1, 0", "la $a2, url", "li $t0, 0", "li $t1, 0"}) +
            Call("sceHttpSendRequest", {"li $a0, 1", "li $a1, 0", "li $a2, 0"}) +
            Call("sceHttpReadData", {"li $a0, 1", "la $a1, buffer", "li $a2, 16"}) + "    SYS(done)\n" +
            "agent: .asciz \"TestAgent/1.0\"\nurl: .asciz \"" + url + "\"\n    .align 2\nbuffer: .space 16\n");
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>(6, 0));
    // Shows that the function did receive the listener's URL, so the silence checked below is not
    // due to a wrong address.
    EXPECT_TRUE(log_->Contains("UNIMPL sceHttpCreateConnectionWithURL(1, " + url + ", 1)"));
    // A listening socket becomes readable when a connection waits to be accepted.
    pollfd ready = {listener, POLLIN, 0};
    // A result of 0 means that 200 ms passed without an event, while 1 would mean a waiting
    // connection and -1 a failed poll. The wait gives a late attempt time to arrive.
    EXPECT_EQ(poll(&ready, 1, 200), 0) << "a connection reached the peer";
    close(listener);
}

}  // namespace
