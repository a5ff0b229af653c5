// The guest's PSMF module: headers written by the fixture script, placed in guest memory by the
// guest program itself (.incbin), parsed and queried through the module's rows by real MIPS code:
// streams, their types and selection, the presentation times, the EP map, the refusals; headers
// cut off by the end of valid memory; the parsed headers through a save and load.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/scePsmf.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Hex8Text;
using test_support::ShellQuote;

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// One system call with its arguments ("$reg" moved, a label loaded, anything else an
// immediate) and its result recorded.
std::string Step(const std::string &function, const std::vector<std::string> &args) {
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string reg = "$a" + std::to_string(i);
        const std::string &arg = args[i];
        if (arg[0] == '$')
            text += "    move " + reg + ", " + arg + "\n";
        else if (isalpha(static_cast<unsigned char>(arg[0])))
            text += "    la " + reg + ", " + arg + "\n";
        else
            text += "    li " + reg + ", " + arg + "\n";
    }
    text += "    CALL(scePsmf." + function + ")\n";
    text += "    move $a0, $v0\n    SYS(record)\n";
    return text;
}

// Records count words of guest memory from label + offset.
std::string Words(const std::string &label, int offset, int count) {
    // A saved register: the calls need not keep temporaries.
    std::string text = "    la $s7, " + label + "\n";
    for (int i = 0; i < count; i++)
        text += "    lw $a0, " + std::to_string(offset + 4 * i) + "($s7)\n    SYS(record)\n";
    return text;
}

class PsmfModuleTest : public device_test::DeviceTest {
protected:
    void TearDown() override {
        __PsmfTeardown();
        DeviceTest::TearDown();
    }

    // A PSMF file written by the fixture script; returns its path.
    std::string MakePsmf(const std::string &name, const std::string &arguments) {
        const std::string out = dir_ / name;
        int status = -1;
        const std::string log = test_support::RunShell(
            "/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_psmf.py") + " " + ShellQuote(out) + " " +
                arguments + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << log;
        return out;
    }
    // The guest data that holds the header at label: its first 2048 bytes.
    static std::string HeaderData(const std::string &label, const std::string &path) {
        return "    .align 6\n" + label + ": .incbin \"" + path + "\", 0, 2048\n";
    }

    test_support::TempDir dir_;
};

// A video stream with an EP map, an entry of no kind the module uses, two audio streams.
const char *const kMovie =
    "--version 0015 --first 90000 --last 900810"
    " --entry 'id=0xE0,priv=0,w=480,h=272,ep=90000:0;93003:4;96006:9'"
    " --entry id=0x42 --entry id=0xBD,priv=0,ch=2,rate=2 --entry id=0xBF,priv=1,ch=1,rate=1";

const char *const kData = R"(
    .align 4
info: .space 32
other: .space 32
zeroInfo: .space 32
out: .space 16
out2: .space 8
)";

TEST_F(PsmfModuleTest, TheParsedHeaderAnswersForItsStreamsTimesAndSizes) {
    test_support::WriteFile(dir_ / "stream.bin", std::string(5000, '\x11'));
    const std::string movie = MakePsmf("movie.psmf", std::string(kMovie) + " --stream " + ShellQuote(dir_ / "stream.bin"));
    const std::string empty = MakePsmf("empty.psmf", "--version 0012 --first 1234 --last 5678");

    std::string s = "main:\n";
    s += Step("scePsmfSetPsmf", {"info", "header"});                          // 0
    s += Words("info", 0, 8);                                                 // 1-8
    s += Step("scePsmfGetNumberOfStreams", {"info"});                         // 9
    s += Step("scePsmfGetCurrentStreamNumber", {"info"});                     // 10
    s += Step("scePsmfGetCurrentStreamType", {"info", "out", "out2"});        // 11
    s += Words("out", 0, 1) + Words("out2", 0, 1);                            // 12-13
    s += Step("scePsmfGetPresentationStartTime", {"info", "out"});            // 14
    s += Words("out", 0, 1);                                                  // 15
    s += Step("scePsmfGetPresentationEndTime", {"info", "out"});              // 16
    s += Words("out", 0, 1);                                                  // 17
    s += Step("scePsmfGetVideoInfo", {"info", "out"});                        // 18
    s += Words("out", 0, 2);                                                  // 19-20
    s += Step("scePsmfGetAudioInfo", {"info", "out"});                        // 21
    s += Words("out", 0, 2);                                                  // 22-23
    s += Step("scePsmfGetNumberOfEPentries", {"info"});                       // 24
    s += Step("scePsmfCheckEPmap", {"info"});                                 // 25
    for (const char *type : {"0", "1", "15", "2"})
        s += Step("scePsmfGetNumberOfSpecificStreams", {"info", type});       // 26-29
    s += Step("scePsmfGetHeaderSize", {"info", "out"});                       // 30
    s += Words("out", 0, 1);                                                  // 31
    s += Step("scePsmfGetStreamSize", {"info", "out"});                       // 32
    s += Words("out", 0, 1);                                                  // 33
    s += Step("scePsmfGetPsmfVersion", {"info"});                             // 34
    s += Step("scePsmfQueryStreamOffset", {"header", "out"});                 // 35
    s += Words("out", 0, 1);                                                  // 36
    s += Step("scePsmfQueryStreamSize", {"header", "out"});                   // 37
    s += Words("out", 0, 1);                                                  // 38
    // A header without streams.
    s += Step("scePsmfSetPsmf", {"other", "emptyHeader"});                    // 39
    s += Step("scePsmfGetNumberOfStreams", {"other"});                        // 40
    s += Step("scePsmfGetCurrentStreamNumber", {"other"});                    // 41
    s += "    la $t0, out\n    li $t1, 0x77\n    sw $t1, 0($t0)\n    sw $t1, 4($t0)\n";
    s += Step("scePsmfGetCurrentStreamType", {"other", "out", "out+4"});      // 42
    s += Words("out", 0, 2);                                                  // 43-44
    s += Step("scePsmfCheckEPmap", {"other"});                                // 45
    s += Step("scePsmfGetPresentationStartTime", {"other", "out"});           // 46
    s += Words("out", 0, 1);                                                  // 47
    s += Step("scePsmfGetPsmfVersion", {"other"});                            // 48
    s += "    SYS(done)\n";
    s += kData + HeaderData("header", movie) + HeaderData("emptyHeader", empty);
    RunMain(s);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 49u);
    const uint32_t header = Symbol("header");
    EXPECT_EQ(r[0], 0u);
    // The guest record: version, header size, the key, stream size, 0, count, 0, 0.
    EXPECT_EQ(std::vector<uint32_t>(r.begin() + 1, r.begin() + 9),
              (std::vector<uint32_t>{0x35313030, 2048, header, 5000, 0, 4, 0, 0}));
    EXPECT_EQ(r[9], 4u) << "the skipped entry still counts";
    EXPECT_EQ(r[10], 2u) << "the last accepted stream is current";
    EXPECT_EQ(r[11], 0u);
    EXPECT_EQ(r[12], 1u);
    EXPECT_EQ(r[13], 1u) << "the second audio stream";
    EXPECT_EQ(r[15], 90000u);
    EXPECT_EQ(r[17], 900810u);
    EXPECT_EQ(r[19], 480u);
    EXPECT_EQ(r[20], 272u);
    // From the last audio entry.
    EXPECT_EQ(r[22], 1u);
    EXPECT_EQ(r[23], 1u);
    EXPECT_EQ(r[24], 3u);
    EXPECT_EQ(r[25], 0u);
    EXPECT_EQ(r[26], 1u);
    EXPECT_EQ(r[27], 2u);
    EXPECT_EQ(r[28], 2u) << "type 15 counts the audio streams";
    EXPECT_EQ(r[29], 0u);
    EXPECT_EQ(r[31], 2048u);
    EXPECT_EQ(r[33], 5000u);
    EXPECT_EQ(r[34], 0x35313030u);
    EXPECT_EQ(r[36], 2048u);
    EXPECT_EQ(r[38], 5000u);
    for (int i : {14, 16, 18, 21, 30, 32, 35, 37})
        EXPECT_EQ(r[i], 0u) << i;

    EXPECT_EQ(r[39], 0u);
    EXPECT_EQ(r[40], 0u);
    EXPECT_EQ(r[41], 0xFFFFFFFFu);
    EXPECT_EQ(r[42], 0u);
    EXPECT_EQ(r[43], 0u);
    EXPECT_EQ(r[44], 0u);
    EXPECT_EQ(r[45], kPsmfErrorInvalid);
    EXPECT_EQ(r[47], 1234u) << "the times are read without streams";
    EXPECT_EQ(r[48], 0x32313030u);

    EXPECT_TRUE(log_->Contains("PSMF MPEG data found: id=e0, privid=00, epmoff="));
    EXPECT_TRUE(log_->Contains("PSMF private audio found: id=bf, privid=01, channels=1, freq=1"));
    EXPECT_FALSE(log_->Contains("id=42"));
}

TEST_F(PsmfModuleTest, StreamsAreSelectedByTypeAndChannelOrByNumber) {
    const std::string movie = MakePsmf("movie.psmf", kMovie);
    const std::string type = "scePsmfGetCurrentStreamType";
    auto current = [&] {
        return Step("scePsmfGetCurrentStreamNumber", {"info"}) + Step(type, {"info", "out", "out+4"}) +
               Words("out", 0, 2);
    };  // 4 records each

    std::string s = "main:\n";
    s += Step("scePsmfSetPsmf", {"info", "header"});                                 // 0
    s += Step("scePsmfSpecifyStreamWithStreamType", {"info", "1", "0"});             // 1
    s += current();                                                                  // 2-5
    s += Step("scePsmfSpecifyStreamWithStreamType", {"info", "0", "0"});             // 6
    s += current();                                                                  // 7-10
    s += Step("scePsmfSpecifyStreamWithStreamType", {"info", "1", "5"});             // 11
    s += current();                                                                  // 12-15
    s += Step("scePsmfSpecifyStreamWithStreamTypeNumber", {"info", "1", "1"});       // 16
    s += current();                                                                  // 17-20
    s += Step("scePsmfSpecifyStream", {"info", "7"});                                // 21
    s += current();                                                                  // 22-25
    s += Step("scePsmfSpecifyStream", {"info", "2"});                                // 26
    s += current();                                                                  // 27-30
    s += "    SYS(done)\n";
    s += kData + HeaderData("header", movie);
    hle_test::ReportRecorder reports;
    RunMain(s);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 31u);
    for (int i : {0, 1, 6, 11, 16, 21, 26})
        EXPECT_EQ(r[i], 0u) << i;
    struct Expected {
        int at;
        uint32_t number, type, channel;
    } const cases[] = {
        {2, 1, 1, 0},            // audio channel 0 is stream 1
        {7, 0, 0, 0},            // the video stream
        {12, 0xFFFFFFFF, 0, 0},  // no audio channel 5: no current stream
        {17, 2, 1, 1},           // audio channel 1
        {22, 7, 0, 0},           // a number without a stream is still current
        {27, 2, 1, 1},
    };
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(r[c.at], c.number);
        EXPECT_EQ(r[c.at + 2], c.type);
        EXPECT_EQ(r[c.at + 3], c.channel);
    }
    const PsmfHeaderInfo *info = psmfHeaderTable.at(Symbol("header")).get();
    EXPECT_EQ(info->currentAudioStream, 2) << "set to the stream number by the last audio selection";
    EXPECT_EQ(info->currentVideoStream, 0);
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"scePsmfSpecifyStreamWithStreamTypeNumber(" +
                                       Hex8Text(Symbol("info")) + ", 1, 1)"});
}

TEST_F(PsmfModuleTest, EpEntriesAreFoundByIdAndByTime) {
    const std::string movie = MakePsmf("movie.psmf", kMovie);
    // Start 0; the first entry point only at 5000.
    const std::string late = MakePsmf("late.psmf", "--first 0 --entry 'id=0xE0,w=16,h=16,ep=5000:1;8000:2'");
    const std::string bare = MakePsmf("bare.psmf", "--entry id=0xE0,w=16,h=16");

    std::string s = "main:\n";
    s += Step("scePsmfSetPsmf", {"info", "header"});
    s += Step("scePsmfSetPsmf", {"other", "lateHeader"});
    s += Step("scePsmfSetPsmf", {"zeroInfo", "bareHeader"});
    // id: entries 0 to 2 copied as four words, then the ids out of range.
    for (const char *id : {"0", "1", "2"})
        s += Step("scePsmfGetEPWithId", {"info", id, "out"}) + Words("out", 0, 4);  // 3-17
    s += Step("scePsmfGetEPWithId", {"info", "3", "out"});                          // 18
    s += Step("scePsmfGetEPWithId", {"info", "-1", "out"});                         // 19
    // EP id by time: equal, between, after the last, the start itself, before the start.
    for (const char *t : {"93003", "94000", "100000", "90000", "89999"})
        s += Step("scePsmfGetEPidWithTimestamp", {"info", t});                      // 20-24
    s += Step("scePsmfGetEPWithTimestamp", {"info", "95000", "out"}) + Words("out", 0, 4);  // 25-29
    s += Step("scePsmfGetEPWithTimestamp", {"info", "89999", "out"});               // 30
    // Times after the start that precede every entry point.
    s += Step("scePsmfGetEPidWithTimestamp", {"other", "100"});                     // 31
    s += Step("scePsmfGetEPWithTimestamp", {"other", "100", "out"});                // 32
    s += Step("scePsmfGetEPidWithTimestamp", {"other", "8000"});                    // 33
    // A video stream without an EP map.
    s += Step("scePsmfCheckEPmap", {"zeroInfo"});                                   // 34
    s += Step("scePsmfGetEPidWithTimestamp", {"zeroInfo", "90000"});                // 35
    s += Step("scePsmfGetEPWithId", {"zeroInfo", "0", "out"});                      // 36
    s += "    SYS(done)\n";
    s += kData + HeaderData("header", movie) + HeaderData("lateHeader", late) + HeaderData("bareHeader", bare);
    RunMain(s);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 37u);
    // Time, position, index, picture offset.
    const uint32_t entries[3][4] = {{90000, 0, 0, 1}, {93003, 4, 1, 1}, {96006, 9, 2, 1}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[3 + 5 * i], 0u);
        EXPECT_EQ(std::vector<uint32_t>(r.begin() + 4 + 5 * i, r.begin() + 8 + 5 * i),
                  std::vector<uint32_t>(entries[i], entries[i] + 4));
    }
    EXPECT_EQ(r[18], kPsmfErrorInvalid);
    EXPECT_EQ(r[19], kPsmfErrorInvalid);
    EXPECT_TRUE(log_->Contains("scePsmfGetEPWithId(" + Hex8Text(Symbol("info")) + ", 3): invalid id"));
    EXPECT_EQ(r[20], 1u);
    EXPECT_EQ(r[21], 1u);
    EXPECT_EQ(r[22], 2u);
    EXPECT_EQ(r[23], 0u);
    EXPECT_EQ(r[24], kPsmfErrorTimeBeforeStart);
    EXPECT_EQ(r[25], 0u);
    EXPECT_EQ(std::vector<uint32_t>(r.begin() + 26, r.begin() + 30), std::vector<uint32_t>(entries[1], entries[1] + 4));
    EXPECT_EQ(r[30], kPsmfErrorInvalid);
    EXPECT_TRUE(log_->Contains("invalid timestamp"));
    EXPECT_EQ(r[31], kPsmfErrorNoEpForTime);
    EXPECT_EQ(r[32], kPsmfErrorInvalid);
    EXPECT_EQ(r[33], 1u);
    EXPECT_EQ(r[34], kPsmfErrorInvalid);
    EXPECT_EQ(r[35], kPsmfErrorInvalid);
    EXPECT_TRUE(log_->Contains("EPMap is empty"));
    EXPECT_EQ(r[36], kPsmfErrorInvalid);
}

TEST_F(PsmfModuleTest, UnknownRecordsBadHeadersAndMissingRowsAreRefused) {
    const std::string movie = MakePsmf("movie.psmf", kMovie);
    const std::string bad = MakePsmf("bad.psmf", "--magic PSMX --entry id=0xBD");

    std::string s = "main:\n";
    // A record whose key names no parsed header, and a record address that is not memory.
    for (const char *psmf : {"zeroInfo", "0"}) {
        s += Step("scePsmfGetCurrentStreamNumber", {psmf});
        s += Step("scePsmfGetCurrentStreamType", {psmf, "out", "out+4"});
        s += Step("scePsmfSpecifyStreamWithStreamType", {psmf, "0", "0"});
        s += Step("scePsmfSpecifyStreamWithStreamTypeNumber", {psmf, "0", "0"});
        s += Step("scePsmfSpecifyStream", {psmf, "0"});
        s += Step("scePsmfGetPresentationStartTime", {psmf, "out"});
        s += Step("scePsmfGetPresentationEndTime", {psmf, "out"});
        s += Step("scePsmfGetNumberOfStreams", {psmf});
        s += Step("scePsmfGetNumberOfEPentries", {psmf});
        s += Step("scePsmfGetVideoInfo", {psmf, "out"});
        s += Step("scePsmfGetAudioInfo", {psmf, "out"});
        s += Step("scePsmfCheckEPmap", {psmf});
        s += Step("scePsmfGetNumberOfSpecificStreams", {psmf, "0"});
        s += Step("scePsmfGetHeaderSize", {psmf, "out"});
        s += Step("scePsmfGetStreamSize", {psmf, "out"});
        s += Step("scePsmfGetPsmfVersion", {psmf});
        s += Step("scePsmfGetEPidWithTimestamp", {psmf, "0"});
        s += Step("scePsmfGetEPWithId", {psmf, "0", "out"});                 // 17th, 35th
        s += Step("scePsmfGetEPWithTimestamp", {psmf, "0", "out"});          // 18th, 36th
    }                                                                        // 0-37
    s += Step("scePsmfSetPsmf", {"info", "0"});                              // 38
    s += Step("scePsmfSetPsmf", {"info", "0x00014000"});                     // 39: past the scratchpad
    // Verify: a good header zeroes the 32 bytes below the stack pointer.
    s += "    addiu $t0, $sp, -32\n    li $t1, -1\n";
    for (int i = 0; i < 8; i++)
        s += "    sw $t1, " + std::to_string(4 * i) + "($t0)\n";
    s += Step("scePsmfVerifyPsmf", {"header"});                              // 40
    s += "    addiu $s6, $sp, -32\n";
    for (int i = 0; i < 8; i++)
        s += "    lw $a0, " + std::to_string(4 * i) + "($s6)\n    SYS(record)\n";  // 41-48
    s += "    addiu $t0, $sp, -32\n    li $t1, -1\n    sw $t1, 0($t0)\n";
    s += Step("scePsmfVerifyPsmf", {"badHeader"});                           // 49
    s += "    addiu $t0, $sp, -32\n    lw $a0, 0($t0)\n    SYS(record)\n";   // 50
    // A version word negative as s32: "001" and a byte with the top bit.
    s += "    la $t0, header\n    li $t1, 0x80\n    sb $t1, 7($t0)\n";
    s += Step("scePsmfVerifyPsmf", {"header"});                              // 51
    s += Step("scePsmfVerifyPsmf", {"0"});                                   // 52
    // The bad header is still parsed: the module checks nothing.
    s += Step("scePsmfSetPsmf", {"info", "badHeader"});                      // 53
    s += Step("scePsmfGetNumberOfSpecificStreams", {"info", "1"});           // 54
    s += Step("scePsmfGetPsmfMark", {});                                     // 55
    s += Step("scePsmfGetNumberOfPsmfMarks", {});                            // 56
    s += "    SYS(done)\n";
    s += kData + HeaderData("header", movie) + HeaderData("badHeader", bad);
    hle_test::ReportRecorder reports;
    RunMain(s);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 57u);
    for (int base : {0, 19}) {
        for (int i = 0; i < 17; i++)
            EXPECT_EQ(r[base + i], kPsmfErrorInvalid) << base + i;
        EXPECT_EQ(r[base + 17], kPsmfErrorNotFoundForEp);
        EXPECT_EQ(r[base + 18], kPsmfErrorNotFoundForEp);
    }
    EXPECT_TRUE(log_->Contains("scePsmfGetVideoInfo(" + Hex8Text(Symbol("zeroInfo")) + ", " +
                               Hex8Text(Symbol("out")) + "): invalid psmf"));
    EXPECT_EQ(r[38], kPsmfErrorBadAddress);
    EXPECT_EQ(r[39], kPsmfErrorBadAddress);
    EXPECT_EQ(r[40], 0u);
    for (int i = 41; i < 49; i++)
        EXPECT_EQ(r[i], 0u) << i;
    EXPECT_EQ(r[49], kPsmfErrorInvalid);
    EXPECT_EQ(r[50], 0xFFFFFFFFu) << "a refused header leaves the stack alone";
    EXPECT_TRUE(log_->Contains("scePsmfVerifyPsmf(" + Hex8Text(Symbol("badHeader")) + "): bad magic 584d5350"));
    EXPECT_EQ(r[51], kPsmfErrorInvalid);
    EXPECT_TRUE(log_->Contains("bad version 80313030"));
    EXPECT_EQ(r[52], kPsmfErrorInvalid);
    EXPECT_EQ(r[53], 0u);
    EXPECT_EQ(r[54], 1u);
    EXPECT_EQ(r[55], 0x8002013Au);
    EXPECT_EQ(r[56], 0x8002013Au);
    EXPECT_EQ(psmfHeaderTable.size(), 1u);
    const std::string info = Hex8Text(Symbol("info"));
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"scePsmfSetPsmf(" + info + ", 00000000): bad address",
                                                         "scePsmfSetPsmf(" + info + ", 00014000): bad address",
                                                         "Unimplemented HLE function scePsmfGetPsmfMark",
                                                         "Unimplemented HLE function scePsmfGetNumberOfPsmfMarks"}));
}

TEST_F(PsmfModuleTest, ParsingTheSameAddressAgainReplacesTheRecord) {
    const std::string movie = MakePsmf("movie.psmf", kMovie);

    std::string s = "main:\n";
    s += Step("scePsmfSetPsmf", {"info", "header"});                  // 0
    s += Step("scePsmfSpecifyStream", {"info", "0"});                 // 1
    // The guest changes the first stream's width and parses the header again into another record.
    s += "    la $t0, header\n    li $t1, 10\n    sb $t1, 0x8e($t0)\n";
    s += Step("scePsmfSetPsmf", {"other", "header"});                 // 2
    for (const char *psmf : {"info", "other"}) {
        s += Step("scePsmfGetCurrentStreamNumber", {psmf});           // 3, 6
        s += Step("scePsmfGetVideoInfo", {psmf, "out"}) + Words("out", 0, 1);  // 4-5, 7-8
    }
    s += "    SYS(done)\n";
    s += kData + HeaderData("header", movie);
    RunMain(s);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 9u);
    // Both guest records name the one header, which was parsed afresh: the selection is gone.
    EXPECT_EQ(r[3], 2u);
    EXPECT_EQ(r[5], 160u);
    EXPECT_EQ(r[6], 2u);
    EXPECT_EQ(r[8], 160u);
    EXPECT_EQ(psmfHeaderTable.size(), 1u);
}

// A header that lies at the end of valid memory is parsed in place: the stream table and the EP
// map end where memory ends, and out ranges are checked whole. The scratchpad's end serves, as the
// top of RAM holds the guest thread's stack.
TEST_F(PsmfModuleTest, AHeaderCutOffByTheEndOfMemoryIsReadUpToIt) {
    const std::string path =
        MakePsmf("long.psmf", "--first 0 --entry 'id=0xE0,w=480,h=272,ep=0:0;3003:1;6006:2;9009:3' --entry id=0xBD,ch=2"
                              " --entry id=0xBF,ch=1");
    const std::string bytes = test_support::ReadFile(path);
    const uint32_t end = 0x00014000;
    const uint32_t psmf = kDataBase, shortPsmf = kDataBase + 0x40, out = kDataBase + 0x80;
    // The map starts at 0xB2, after the three entries; two of its entries fit before the end.
    const uint32_t kept = 0xB2 + 2 * kPsmfEpEntrySize + 5;
    const uint32_t longHeader = end - kept;
    memcpy(GuestMemoryBase + longHeader, bytes.data(), kept);
    ASSERT_EQ(scePsmfSetPsmf(psmf, longHeader), 0u);
    EXPECT_EQ(scePsmfGetNumberOfStreams(psmf), 3u);
    EXPECT_EQ(scePsmfGetCurrentStreamNumber(psmf), 2u);
    EXPECT_EQ(scePsmfGetNumberOfEPentries(psmf), 4u) << "the header's count";
    EXPECT_EQ(scePsmfGetEPWithId(psmf, 1, out), 0u);
    EXPECT_EQ(ReadGuestU32(out), 3003u);
    EXPECT_EQ(scePsmfGetEPWithId(psmf, 2, out), kPsmfErrorInvalid);
    EXPECT_EQ(scePsmfGetEPidWithTimestamp(psmf, 9009), 1u);

    // Only the video entry fits: the table ends inside the first audio entry.
    const uint32_t tableCut = 0x82 + kPsmfStreamEntrySize + 8;
    const uint32_t shortHeader = end - tableCut;
    memcpy(GuestMemoryBase + shortHeader, bytes.data(), tableCut);
    ASSERT_EQ(scePsmfSetPsmf(shortPsmf, shortHeader), 0u);
    EXPECT_EQ(scePsmfGetNumberOfStreams(shortPsmf), 3u);
    EXPECT_EQ(scePsmfGetCurrentStreamNumber(shortPsmf), 0u);
    EXPECT_EQ(scePsmfGetNumberOfSpecificStreams(shortPsmf, 1), 0u);
    EXPECT_EQ(scePsmfCheckEPmap(shortPsmf), kPsmfErrorInvalid) << "the map lies past the end";

    // Out ranges that leave memory are skipped whole; the calls still succeed.
    for (uint32_t at = end - 12; at < end; at += 4)
        WriteGuestU32(0x5A5A5A5A, at);
    EXPECT_EQ(scePsmfGetVideoInfo(psmf, end - 4), 0u);
    EXPECT_EQ(scePsmfGetEPWithId(psmf, 0, end - 12), 0u);
    EXPECT_EQ(scePsmfGetPresentationStartTime(psmf, 0), 0u);
    EXPECT_EQ(scePsmfQueryStreamSize(end - 12, end - 4), 0u) << "the size word lies past the end";
    for (uint32_t at = end - 12; at < end; at += 4)
        EXPECT_EQ(ReadGuestU32(at), 0x5A5A5A5Au) << std::hex << at;
    // A guest record whose key word lies past the end is not found.
    EXPECT_EQ(scePsmfGetNumberOfStreams(end - 8), kPsmfErrorInvalid);
}

TEST_F(PsmfModuleTest, TheGuestRecordIsWrittenAsOneReportedWrite) {
    const std::string movie = test_support::ReadFile(MakePsmf("movie.psmf", kMovie));
    const uint32_t header = kDataBase + 0x1000, psmf = kDataBase;
    memcpy(GuestMemoryBase + header, movie.data(), kPsmfHeaderSize);
    AddMemoryWatch({psmf, psmf + kPsmfGuestInfoSize, kWatchWrite, 0, 0});
    AddMemoryWatch({header, header + kPsmfHeaderSize, kWatchRead | kWatchWrite, 0, 0});
    ASSERT_EQ(scePsmfSetPsmf(psmf, header), 0u);
    const std::vector<MemoryWatch> watches = ListMemoryWatches();
    ClearMemoryWatches();
    ASSERT_EQ(watches.size(), 2u);
    EXPECT_EQ(watches[0].hits, 1u);
    EXPECT_EQ(watches[1].hits, 0u) << "the header is parsed in place, not copied";
}

TEST_F(PsmfModuleTest, ParsedHeadersSurviveASaveAndLoad) {
    const std::string movie = test_support::ReadFile(MakePsmf("movie.psmf", kMovie));
    const std::string other = test_support::ReadFile(MakePsmf("other.psmf", "--entry 'id=0xE0,w=16,h=32,ep=7:1'"));
    const uint32_t first = kDataBase + 0x1000, second = kDataBase + 0x2000;
    memcpy(GuestMemoryBase + first, movie.data(), kPsmfHeaderSize);
    memcpy(GuestMemoryBase + second, other.data(), kPsmfHeaderSize);
    const uint32_t a = kDataBase, b = kDataBase + 0x40, out = kDataBase + 0x80;
    ASSERT_EQ(scePsmfSetPsmf(a, first), 0u);
    ASSERT_EQ(scePsmfSetPsmf(b, second), 0u);
    ASSERT_EQ(scePsmfSpecifyStream(a, 1), 0u);

    const device_test::Bytes saved = device_test::SaveWith(&__PsmfSerializeState);
    __PsmfTeardown();
    EXPECT_EQ(scePsmfGetNumberOfStreams(a), kPsmfErrorInvalid);
    device_test::LoadWith(&__PsmfSerializeState, saved);
    EXPECT_EQ(device_test::SaveWith(&__PsmfSerializeState), saved);

    EXPECT_EQ(scePsmfGetCurrentStreamNumber(a), 1u);
    EXPECT_EQ(scePsmfGetCurrentStreamType(a, out, out + 4), 0u);
    EXPECT_EQ(ReadGuestU32(out), 1u);
    EXPECT_EQ(scePsmfGetNumberOfSpecificStreams(a, 15), 2u);
    EXPECT_EQ(scePsmfGetEPidWithTimestamp(a, 95000), 1u);
    EXPECT_EQ(scePsmfGetEPWithId(a, 2, out), 0u);
    EXPECT_EQ(ReadGuestU32(out), 96006u);
    EXPECT_EQ(scePsmfGetVideoInfo(b, out), 0u);
    EXPECT_EQ(ReadGuestU32(out + 4), 32u);
    EXPECT_EQ(scePsmfGetPsmfVersion(b), 0x35313030u);

    // A stream that ends inside a record loads no half record.
    device_test::Bytes cut(saved.begin(), saved.end() - 6);
    StateStream load(cut.data(), cut.size(), StateStreamMode::Load);
    __PsmfSerializeState(load);
    EXPECT_GE(load.ErrorLevel(), 2);
    EXPECT_EQ(psmfHeaderTable.size(), 1u);
}

TEST_F(PsmfModuleTest, TheRegisteredTableMatchesItsListing) {
    EXPECT_EQ(hle_test::ExpectTablesMatchListing("psmf/psmf_tables.txt").at("scePsmf"), 25);
}

}  // namespace
