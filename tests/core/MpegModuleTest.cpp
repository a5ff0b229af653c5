// The guest MPEG module: handles created and deleted by guest code, PSMF headers written by the
// fixture script analysed through the offset and size queries, streams registered across
// contexts, elementary-stream buffers and access units, the refusals, and the contexts through
// a save and load.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HW/BufferQueue.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::HexText;
using test_support::Hex8Text;

using device_test::DeviceTest;
using test_support::ShellQuote;

// Runs small guest programs against the MPEG module and compares what it returns and leaves behind
// with fixed expectations. A test joins pieces from Call, Create and RecordWord into one text, and
// Run executes it. Call and RecordWord both end in a record, so an index into the results is the
// position of that piece in the text. Afterwards the tests look at guest memory, at the context
// found through the handle word, and at the log; some also call module functions straight from the
// host. SetUp starts the module and writes the ring record that Create links by default, so loops
// over cases repeat TearDown and SetUp to begin with no contexts and no records.
constexpr uint32_t kMpeg = 0x08B00000;     // the guest's handle word
constexpr uint32_t kMpeg2 = 0x08B00010;
constexpr uint32_t kRing = 0x08B00100;     // a ring-buffer record
constexpr uint32_t kRing2 = 0x08B00140;
constexpr uint32_t kOut = 0x08B00200;      // result words
constexpr uint32_t kAu = 0x08B00300;       // an access unit
constexpr uint32_t kData = 0x08B10000;     // the handle's memory
constexpr uint32_t kData2 = 0x08B30000;
constexpr uint32_t kHeader = 0x08C00000;   // a PSMF header
constexpr uint32_t kPackets = 0x08C10000;  // the ring buffer's packets
// The last 2047 bytes of user memory: too short for a whole header.
constexpr uint32_t kShortHeader = 0x0A000000 - 2047;

// Cuts this source file's own path at its last "/core/", so a path ending in
// "tests/core/MpegModuleTest.cpp" gives one ending in "tests". The fixture script is found this
// way, so moving this file out of "core" breaks MakePsmf.
std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// A PSMF file written by the fixture script.
std::string MakePsmf(const test_support::TempDir &dir, const std::string &arguments) {
    // The name is the same on every call, so a second call with the same directory overwrites the
    // first movie; the bytes are returned, which lets callers keep them.
    const std::string out = dir / "movie.psmf";
    int status = -1;
    // The arguments go into the command unquoted so that they split into separate options; a
    // caller that puts a path in them quotes it itself. Error output is merged into the log so
    // that a failed run shows its reason in the expectation below.
    const std::string log = test_support::RunShell(
        "python3 " + ShellQuote(TestsDir() + "/core/oracles/make_psmf.py") + " " + ShellQuote(out) + " " + arguments +
            " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << "python3 must be installed: " << log;
    return test_support::ReadFile(out);
}

// Writes from the host with no range check, so the caller picks an address with room for the
// bytes. Calls made while the guest text is still being built take effect before the guest runs.
void Put(uint32_t address, const std::string &bytes) {
    memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
}

// Takes an explicit size, so zero bytes inside the range are kept in the string and can be
// compared.
std::string GuestBytes(uint32_t address, size_t size) {
    return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
}

// One call of "sceMpeg" with its arguments ("$reg" moved, anything else an immediate), its result
// recorded.
std::string Call(const std::string &function, const std::vector<std::string> &args) {
    // Arguments are placed by position, and seven registers are listed because sceMpegCreate takes
    // seven. An eighth argument would index past the array.
    static const char *const kRegs[] = {"$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2"};
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        // Looks at the first character, so an argument must not be an empty string.
        if (args[i][0] == '$')
            text += std::string("    move ") + kRegs[i] + ", " + args[i] + "\n";
        else
            text += std::string("    li ") + kRegs[i] + ", " + args[i] + "\n";
    }
    // The result moves from $v0 to $a0 because the record call takes its value there. It
    // overwrites the first argument register, which is harmless since the next call loads its own.
    return text + "    CALL(sceMpeg." + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// Records the guest word at the address.
std::string RecordWord(uint32_t address) {
    // The load happens in the guest at this point of the program, so it sees what the calls before
    // it wrote and not what later ones do. $t9 is not one of the registers Call fills.
    return "    li $t9, " + std::to_string(address) + "\n    lw $a0, 0($t9)\n    SYS(record)\n";
}

// As the log lines print addresses.
// A create of the handle word at mpeg over 0x10000 bytes at data with the ring buffer.
std::string Create(uint32_t mpeg, uint32_t data, uint32_t ring = kRing) {
    return Call("sceMpegCreate", {HexText(mpeg), HexText(data), "0x10000", HexText(ring), "512", "0", "0"});
}

// Read, written and available counts start at 3, 7 and 99 so that a test can tell a field the
// module set from one it left alone. With 16 packets the upper bound lies 11 packets above data,
// and with 8 packets it lies 3 above. The packet count should not be below 5, or the bound would
// fall under data.
void PutRing(uint32_t address, int32_t packets, uint32_t data) {
    MpegRingBuffer ring{};
    ring.packets = packets;
    ring.packetsRead = 3;
    ring.packetsWritten = 7;
    ring.packetsAvail = 99;
    ring.packetSize = 2048;
    ring.data = data;
    // Five packets' worth below the upper bound are still free.
    ring.dataUpperBound = data + uint32_t(packets - 5) * 2048;
    memcpy(GuestMemoryBase + address, &ring, sizeof(ring));
}

// Returns a copy; a change to it reaches the guest only when it is copied back, as the ring size
// test does.
MpegRingBuffer Ring(uint32_t address) {
    MpegRingBuffer ring;
    memcpy(&ring, GuestMemoryBase + address, sizeof(ring));
    return ring;
}

class MpegModuleTest : public DeviceTest {
protected:
    // The base fixture comes up before the module and the ring record is written last; TearDown
    // goes the opposite way.
    void SetUp() override {
        DeviceTest::SetUp();
        __MpegStartup();
        PutRing(kRing, 16, kPackets);
    }
    void TearDown() override {
        __MpegTeardown();
        DeviceTest::TearDown();
    }
    // The body must run through to its end, because the done call that finishes the program is
    // placed after it.
    void Run(const std::string &body) {
        RunMain("main:\n" + body + "    SYS(done)\n");
    }
    // Belongs to the fixture object and not to SetUp, so files written before a loop over cases
    // are still there after the loop calls TearDown and SetUp.
    test_support::TempDir dir_;
};

// The whole map is compared, so an additional or missing module fails the test as well as a wrong
// row count.
TEST_F(MpegModuleTest, TablesMatchTheirListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("media/mpeg_tables.txt");
    const std::map<std::string, int> expected = {{"sceMpeg", 59}, {"sceMpegbase", 6}};
    EXPECT_EQ(rows, expected);
}

TEST_F(MpegModuleTest, CreateWritesTheHandleBlockLinksTheRingBufferAndTakes29Milliseconds) {
    std::string body = Call("sceMpegQueryMemSize", {});
    // 0xffff is one byte less than the 0x10000 that the size query returns, which makes it the
    // largest size that must be refused.
    body += Call("sceMpegCreate", {HexText(kMpeg), HexText(kData), "0xffff", HexText(kRing), "512", "0", "0"});
    body += Call("sceMpegCreate", {"0x10", HexText(kData), "0x10000", HexText(kRing), "512", "0", "0"});
    // The handle block would run past the end of user memory.
    body += Call("sceMpegCreate", {HexText(kMpeg), "0x09ffffe0", "0x10000", HexText(kRing), "512", "0", "0"});
    // The valid create comes right after a refused one, so the ticks between records 3 and 4 cover
    // this call alone.
    body += Create(kMpeg, kData);
    Run(body);

    const std::vector<kernel_test::Record> &r = kernel_test::Records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].value, 0x10000u);
    EXPECT_EQ(r[1].value, kMpegErrorNoMemory);
    EXPECT_EQ(r[2].value, kMpegErrorBadHandle);
    EXPECT_EQ(r[3].value, kMpegErrorBadHandle);
    EXPECT_EQ(r[4].value, 0u);
    // The window from 29000 to 30000 microseconds leaves up to one millisecond for the few guest
    // instructions around the call.
    EXPECT_GE(r[4].ticks - r[3].ticks, uint64_t(CoreTiming::UsToCycles(29000)));
    EXPECT_LT(r[4].ticks - r[3].ticks, uint64_t(CoreTiming::UsToCycles(30000)));

    // The handle is an address inside the memory the guest handed over. The block there holds an
    // eight-byte name, a four-byte version text, a word of all ones, the ring record's address at
    // 16 and the ring's upper data bound at 20.
    const uint32_t h = kData + kMpegHandleOffset;
    EXPECT_EQ(ReadGuestU32(kMpeg), h);
    EXPECT_EQ(GuestBytes(h, 8), std::string("LIBMPEG\0", 8));
    EXPECT_EQ(GuestBytes(h + 8, 4), std::string("001\0", 4));
    EXPECT_EQ(ReadGuestU32(h + 12), 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(h + 16), kRing);
    EXPECT_EQ(ReadGuestU32(h + 20), kPackets + 11 * 2048);
    const MpegRingBuffer ring = Ring(kRing);
    // The 99 from PutRing is replaced: 16 packets less the 11 between data and the upper bound
    // leaves 5. The ring's mpeg field holds the address of the handle word, not the handle stored
    // in it.
    EXPECT_EQ(ring.packetsAvail, 5);
    EXPECT_EQ(ring.mpeg, kMpeg);

    MpegStreamContext *ctx = MpegLookupContext(kMpeg);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->defaultFrameWidth, 512u);
    EXPECT_EQ(ctx->videoPixelMode, 3);
    EXPECT_EQ(ctx->mpegRingbufferAddr, kRing);
    EXPECT_NE(ctx->mediaengine, nullptr);
    EXPECT_FALSE(ctx->isAnalyzed);
    // The default header until one is analysed.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ctx->mpegheader), 8), "PSMF0015");
    EXPECT_EQ(ctx->mpegheader[0xA0], 2);
    EXPECT_EQ(ctx->mpegheader[0xA1], 2);
}

TEST_F(MpegModuleTest, ASecondCreateOverTheSameMemoryReplacesTheContextAndDeleteForgetsIt) {
    PutRing(kRing2, 8, kPackets);
    // The field is the fifth word of the record, hence offset 16. A zero here means the filled
    // count cannot be found by dividing by the packet size.
    WriteGuestU32(0, kRing2 + 16);  // packetSize
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegRegistStream", {HexText(kMpeg), "1", "0"});
    // Another handle word but the same data address, so both words end up holding the same handle,
    // and this create meets the context the first one made.
    body += Create(kMpeg2, kData, kRing2);
    body += Call("sceMpegDelete", {HexText(kMpeg)});
    body += Call("sceMpegDelete", {HexText(kMpeg2)});
    body += Call("sceMpegDelete", {"0x10"});
    // Has to exist before Run, since the report is raised while the guest program executes.
    hle_test::ReportRecorder reports;
    Run(body);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[2], 0u);
    // A warning of the HLE category, not the module's own.
    const std::vector<std::string> lines = log_->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.find("W[HLE]:") != std::string::npos &&
                                       line.find("Replacing existing mpeg context at " + Hex8Text(kMpeg2)) !=
                                           std::string::npos;
                            }),
              1);
    const std::vector<std::string> texts = reports.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Replacing existing mpeg context at " + Hex8Text(kMpeg2)),
              texts.end());
    // The new ring buffer has no packet size: nothing counts as filled.
    const MpegRingBuffer ring = Ring(kRing2);
    EXPECT_EQ(ring.packetsAvail, 0);
    EXPECT_EQ(ring.mpeg, kMpeg2);
    // The handle block was rewritten too: its ring address at offset 16 now names the second ring.
    EXPECT_EQ(ReadGuestU32(kData + kMpegHandleOffset + 16), kRing2);
    // Both handle words name the one context; the first delete takes it.
    EXPECT_EQ(r[3], 0u);
    EXPECT_EQ(r[4], kMpegErrorBadHandle);
    EXPECT_EQ(r[5], kMpegErrorBadHandle);
    EXPECT_EQ(MpegLookupContext(kMpeg), nullptr);
}

// The offset query analyses into the handle's context; the size query into a throwaway one and
// accepts offset 0.
TEST_F(MpegModuleTest, HeaderQueriesAcceptOnlyAPsmfHeaderWithAKnownVersionAndWholePacketOffset) {
    test_support::WriteFile(dir_ / "stream.bin", std::string(6000, '\0'));
    const std::string stream = "--stream " + ShellQuote(dir_ / "stream.bin");
    // Each row gives the script options, then the result and the written word for the offset query
    // and for the size query. The two queries differ in what they refuse: version 0016 and offset
    // 0 fail only the first, while a wrong magic or an offset of 3000, which is not a multiple of
    // 2048, fails both.
    const struct {
        const char *arguments;
        uint32_t offsetResult, offsetWritten, sizeResult, sizeWritten;
    } cases[] = {
        {"", 0, 2048, 0, 6000},
        {"--version 0012 --offset 4096", 0, 4096, 0, 6000},
        {"--version 0016", kMpegErrorBadVersion, 0, 0, 6000},
        {"--magic PSMG", kMpegErrorBadValue, 0, kMpegErrorBadValue, 0},
        {"--offset 0", kMpegErrorBadValue, 0, 0, 6000},
        {"--offset 3000", kMpegErrorBadValue, 0, kMpegErrorBadValue, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // The framework has already run SetUp once, so the loop first undoes that and then starts
        // the module again for this case.
        TearDown();
        SetUp();
        // Just the 2048-byte header is placed in guest memory, so the 6000 that the size query
        // writes comes from a header field and not from the stream bytes.
        Put(kHeader, MakePsmf(dir_, std::string(c.arguments) + " " + stream).substr(0, 2048));
        // A refused query is expected to write 0; the filler tells that from a word that was never
        // touched.
        WriteGuestU32(0xAAAAAAAA, kOut);
        WriteGuestU32(0xAAAAAAAA, kOut + 4);
        std::string body = Create(kMpeg, kData);
        body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), HexText(kOut)});
        body += RecordWord(kOut);
        body += Call("sceMpegQueryStreamSize", {HexText(kHeader), HexText(kOut + 4)});
        body += RecordWord(kOut + 4);
        Run(body);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[1], c.offsetResult);
        EXPECT_EQ(r[2], c.offsetWritten);
        EXPECT_EQ(r[3], c.sizeResult);
        EXPECT_EQ(r[4], c.sizeWritten);
    }
}

TEST_F(MpegModuleTest, HeaderQueriesRefuseBuffersThatAreNotWhollyGuestMemoryAndBadHandles) {
    Put(kHeader, MakePsmf(dir_, "").substr(0, 2048));
    // The copy is a valid header short of its last byte, so only its length can be the reason for
    // the refusal.
    memcpy(GuestMemoryBase + kShortHeader, GuestMemoryBase + kHeader, 2047);
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kShortHeader), HexText(kOut)});
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), "0x10"});
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg2), HexText(kHeader), HexText(kOut)});
    body += Call("sceMpegQueryStreamSize", {HexText(kShortHeader), HexText(kOut)});
    // Two bytes are left before user memory ends at 0x0A000000, so the four-byte result would
    // cross the end.
    body += Call("sceMpegQueryStreamSize", {HexText(kHeader), "0x09fffffe"});
    Run(body);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 6u);
    for (size_t i = 1; i < r.size(); i++)
        EXPECT_EQ(r[i], kMpegErrorBadHandle) << i;
    // One of the refused calls had a good handle and a good header and only a bad output address;
    // that must not leave the context analysed.
    EXPECT_FALSE(MpegLookupContext(kMpeg)->isAnalyzed);
}

TEST_F(MpegModuleTest, AnalysisTakesTheHeaderFieldsAndLoadsTheEngineOnceUntilUnregistered) {
    test_support::WriteFile(dir_ / "stream.bin", std::string(6000, '\0'));
    Put(kHeader, MakePsmf(dir_, "--first 90000 --last 1800000 --entry id=0xE0,w=480,h=272 --entry id=0xBD,ch=2 "
                                "--stream " + ShellQuote(dir_ / "stream.bin"))
                     .substr(0, 2048));
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), HexText(kOut)});
    Run(body);
    ASSERT_EQ(Results().size(), 2u);
    ASSERT_EQ(Results()[1], 0u);

    MpegStreamContext *ctx = MpegLookupContext(kMpeg);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->isAnalyzed);
    EXPECT_EQ(ctx->mpegMagic, kPsmfMagicWord);
    EXPECT_EQ(ctx->mpegVersion, 3);
    EXPECT_EQ(ctx->mpegOffset, 2048u);
    EXPECT_EQ(ctx->mpegStreamSize, 6000u);
    EXPECT_EQ(ctx->mpegFirstTimestamp, 90000);
    EXPECT_EQ(ctx->mpegLastTimestamp, 1800000);
    EXPECT_EQ(ctx->avcDetailFrameWidth, 480);
    EXPECT_EQ(ctx->avcDetailFrameHeight, 272);
    EXPECT_EQ(ctx->avcDecodeResult, 1);
    EXPECT_EQ(ctx->avcFrameStatus, 0);
    // The stored copy carries the offset as the little-endian word 0x80000.
    EXPECT_EQ(GuestBytes(kHeader + 12, 2036), std::string(reinterpret_cast<const char *>(ctx->mpegheader) + 12, 2036));
    // Read in big-endian order the same four bytes are 0x800, the 2048 expected in mpegOffset
    // above.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ctx->mpegheader) + 8, 4), std::string("\0\0\x08\0", 4));
    // The engine holds the header in a queue sized for the 16-packet ring buffer.
    ASSERT_NE(ctx->mediaengine->byteQueue, nullptr);
    EXPECT_EQ(ctx->mediaengine->ringBufferSize, 16 * 2048);
    EXPECT_EQ(ctx->mediaengine->byteQueue->Held(), 2048);

    // A second analysis leaves the engine's queue alone; one after unregistering reloads it.
    ctx->mediaengine->AppendStreamBytes(reinterpret_cast<const uint8_t *>("xxxx"), 4);
    // The four appended bytes move the count away from 2048, so a reload would show. If the append
    // changed nothing, the checks below would prove nothing, hence the assertion.
    const int held = ctx->mediaengine->byteQueue->Held();
    ASSERT_NE(held, 2048);
    EXPECT_EQ(sceMpegQueryStreamOffset(kMpeg, kHeader, kOut), 0);
    EXPECT_EQ(ctx->mediaengine->byteQueue->Held(), held);
    // Uid 5 was never registered, yet the call returns 0 and still clears the analysed flag, which
    // is what makes the next query load the engine again.
    EXPECT_EQ(sceMpegUnRegistStream(kMpeg, 5), 0u);
    EXPECT_FALSE(ctx->isAnalyzed);
    EXPECT_EQ(sceMpegQueryStreamOffset(kMpeg, kHeader, kOut), 0);
    EXPECT_EQ(ctx->mediaengine->byteQueue->Held(), 2048);
}

TEST_F(MpegModuleTest, AnUnexpectedFirstTimestampIsReportedButAccepted) {
    Put(kHeader, MakePsmf(dir_, "--first 1000").substr(0, 2048));
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), HexText(kOut)});
    hle_test::ReportRecorder reports;
    Run(body);
    EXPECT_EQ(Results()[1], 0u);
    // The message prints the value in hex and in decimal: 0x3e8 is 1000.
    EXPECT_TRUE(log_->Contains("Unexpected mpeg first timestamp: 3e8 / 1000"));
    const std::vector<std::string> texts = reports.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Unexpected mpeg first timestamp: 3e8 / 1000"), texts.end());
    EXPECT_EQ(MpegLookupContext(kMpeg)->mpegFirstTimestamp, 1000);
}

TEST_F(MpegModuleTest, StreamUidsCountAcrossContextsAndUnregisteringClearsTheEntry) {
    std::string body = Create(kMpeg, kData);
    body += Create(kMpeg2, kData2);
    // The trailing numbers are result indices; 0 and 1 belong to the two creates. Uids come from
    // one counter for both contexts, so this call gets 1 and the next two get 2 and 3, even though
    // type 7 is unknown and only logged.
    body += Call("sceMpegRegistStream", {HexText(kMpeg), "0", "0"});       // 2
    body += Call("sceMpegRegistStream", {HexText(kMpeg2), "1", "0"});      // 3
    body += Call("sceMpegRegistStream", {HexText(kMpeg2), "7", "4"});      // 4
    body += Call("sceMpegRegistStream", {"0x10", "0", "0"});           // 5
    body += Call("sceMpegChangeGetAuMode", {HexText(kMpeg2), "2", "1"});   // 6
    body += Call("sceMpegChangeGetAuMode", {HexText(kMpeg2), "2", "2"});   // 7
    body += Call("sceMpegChangeGetAuMode", {HexText(kMpeg2), "9", "0"});   // 8
    body += Call("sceMpegChangeGetAuMode", {HexText(kMpeg), "2", "0"});    // 9: not this context's
    body += Call("sceMpegChangeGetAuMode", {"0x10", "1", "0"});        // 10
    body += Call("sceMpegUnRegistStream", {HexText(kMpeg2), "2"});         // 11
    body += Call("sceMpegUnRegistStream", {"0x10", "2"});              // 12
    Run(body);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[2], 1u);
    EXPECT_EQ(r[3], 2u);
    EXPECT_EQ(r[4], 3u);
    EXPECT_EQ(r[5], kMpegErrorBadHandle);
    EXPECT_EQ(r[6], 0u);
    EXPECT_EQ(r[7], kMpegErrorBadValue);
    EXPECT_EQ(r[8], kMpegErrorBadValue);
    EXPECT_EQ(r[9], kMpegErrorBadValue);
    // With a bad mpeg address the mode change answers bad value, where registering and
    // unregistering answer bad handle.
    EXPECT_EQ(r[10], kMpegErrorBadValue);
    EXPECT_EQ(r[11], 0u);
    EXPECT_EQ(r[12], kMpegErrorBadHandle);

    MpegStreamContext *first = MpegLookupContext(kMpeg);
    MpegStreamContext *second = MpegLookupContext(kMpeg2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->mediaengine->videoStream, 0);
    const MpegStreamInfo &video = first->streamMap.at(1);
    EXPECT_EQ(video.type, 0);
    EXPECT_EQ(video.sid, 1);
    EXPECT_TRUE(video.needsReset);
    // The audio stream was registered, then its entry zeroed and the flag cleared.
    EXPECT_FALSE(second->atracRegistered);
    // Unregistering clears the context's flag but leaves the engine's audio stream number as
    // registration set it.
    EXPECT_EQ(second->mediaengine->audioStream, 0);
    // The entry stays in the map with its fields zeroed; had it been erased, at() would throw.
    const MpegStreamInfo &gone = second->streamMap.at(2);
    EXPECT_EQ(gone.type, 0);
    EXPECT_EQ(gone.sid, 0);
    EXPECT_FALSE(gone.needsReset);
    EXPECT_EQ(second->streamMap.at(3).type, 7);
    EXPECT_TRUE(log_->Contains("sceMpegRegistStream(7) : unknown stream type"));
}

TEST_F(MpegModuleTest, ElementaryStreamSizeQueriesWriteTheirFixedSizes) {
    const struct {
        const char *function;
        uint32_t esSize, outSize;
    } queries[] = {
        {"sceMpegQueryAtracEsSize", 2112, 8192},
        {"sceMpegQueryPcmEsSize", 320, 320},
        {"sceMpegQueryUserdataEsSize", 0xA0000, 0xA0000},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE(q.function);
        TearDown();
        SetUp();
        std::string body = Create(kMpeg, kData);
        body += Call(q.function, {HexText(kMpeg), HexText(kOut), HexText(kOut + 4)});
        body += RecordWord(kOut);
        body += RecordWord(kOut + 4);
        body += Call(q.function, {HexText(kMpeg2), HexText(kOut), HexText(kOut + 4)});
        // The first output address is good and only the second crosses the end of memory. The
        // refused calls come after both words were recorded, so they cannot affect the sizes
        // checked below.
        body += Call(q.function, {HexText(kMpeg), HexText(kOut), "0x09fffffe"});
        Run(body);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[1], 0u);
        EXPECT_EQ(r[2], q.esSize);
        EXPECT_EQ(r[3], q.outSize);
        EXPECT_EQ(r[4], kMpegErrorBadHandle);
        EXPECT_EQ(r[5], kMpegErrorBadHandle);
    }
}

TEST_F(MpegModuleTest, EsBuffersAreTakenInOrderAndAccessUnitsInitialisedByWhetherTheirBufferIsTaken) {
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg)});    // 1
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg)});    // 2
    // Two buffers exist per context, so the third request gets 0, which stands for none and is
    // itself refused when freed. Freeing 7, which was never handed out, still returns 0.
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg)});    // 3
    body += Call("sceMpegFreeAvcEsBuf", {HexText(kMpeg), "0"});  // 4
    body += Call("sceMpegFreeAvcEsBuf", {HexText(kMpeg), "1"});  // 5
    body += Call("sceMpegFreeAvcEsBuf", {HexText(kMpeg), "7"});  // 6
    body += Call("sceMpegInitAu", {HexText(kMpeg), "2", HexText(kAu)});       // 7
    body += Call("sceMpegInitAu", {HexText(kMpeg), "1", HexText(kAu + 32)});  // 8: freed
    body += Call("sceMpegInitAu", {HexText(kMpeg), "3", HexText(kAu + 64)});  // 9
    // Buffer 1 was freed above while 2 is still taken, so 1 is handed out again.
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg)});     // 10
    // Only 16 bytes remain before the end of memory, and an access unit takes 24.
    body += Call("sceMpegInitAu", {HexText(kMpeg), "1", "0x09fffff0"});  // 11
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg2)});    // 12
    body += Call("sceMpegFreeAvcEsBuf", {HexText(kMpeg2), "1"});  // 13
    body += Call("sceMpegInitAu", {HexText(kMpeg2), "1", HexText(kAu)});  // 14
    // The text above has not run yet, so this filler is in place before the first call; zeros
    // found later were written by the module.
    for (uint32_t at : {kAu, kAu + 32, kAu + 64})
        Put(at, std::string(24, '\x5a'));
    Run(body);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(r[1], 1u);
    EXPECT_EQ(r[2], 2u);
    EXPECT_EQ(r[3], 0u);
    EXPECT_EQ(r[4], kMpegErrorBadValue);
    EXPECT_EQ(r[5], 0u);
    EXPECT_EQ(r[6], 0u);
    for (int i : {7, 8, 9})
        EXPECT_EQ(r[i], 0u) << i;
    EXPECT_EQ(r[10], 1u);
    EXPECT_EQ(r[11], kMpegErrorBadHandle);
    for (int i : {12, 13, 14})
        EXPECT_EQ(r[i], kMpegErrorBadHandle) << i;

    const std::string zeros(8, '\0'), ones(8, '\xff');
    const struct {
        uint32_t address;
        std::string dts;
        uint32_t esSize;
    } units[] = {{kAu, zeros, 0x800}, {kAu + 32, ones, 0x840}, {kAu + 64, ones, 0x840}};
    for (const auto &u : units) {
        SCOPED_TRACE(u.address);
        EXPECT_EQ(GuestBytes(u.address, 8), zeros);
        EXPECT_EQ(GuestBytes(u.address + 8, 8), u.dts);
        EXPECT_EQ(ReadGuestU32(u.address + 16), 0u);
        EXPECT_EQ(ReadGuestU32(u.address + 20), u.esSize);
    }
}

TEST_F(MpegModuleTest, InitAndFinishAreDelayedAndFinishWithoutInitIsOnlyLogged) {
    // Records a plain zero first, so that the delay of the first finish has a starting tick.
    std::string body = "    li $a0, 0\n    SYS(record)\n";
    body += Call("sceMpegFinish", {});
    body += Call("sceMpegInit", {});
    body += Call("sceMpegInit", {});
    body += Call("sceMpegFinish", {});
    Run(body);
    const std::vector<kernel_test::Record> &r = kernel_test::Records();
    ASSERT_EQ(r.size(), 5u);
    for (const auto &record : r)
        EXPECT_EQ(record.value, 0u);
    // The delays apply even when the call has nothing to do: the first finish and the second init
    // take as long as the ones that take effect. Each may run at most 50 microseconds over.
    const int64_t delays[] = {250, 750, 750, 250};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(r[i + 1].ticks - r[i].ticks, uint64_t(CoreTiming::UsToCycles(delays[i])));
        EXPECT_LT(r[i + 1].ticks - r[i].ticks, uint64_t(CoreTiming::UsToCycles(delays[i] + 50)));
    }
    EXPECT_EQ(log_->Count("sceMpegFinish(...): not initialized"), 1);
    EXPECT_EQ(log_->Count("sceMpegInit(): already initialized"), 1);
}

TEST_F(MpegModuleTest, FlushesCheckTheMpegAddressAndFlushAllEmptiesTheRingBuffer) {
    Put(kHeader, MakePsmf(dir_, "").substr(0, 2048));
    std::string body = Create(kMpeg, kData);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), HexText(kOut)});
    body += Call("sceMpegFlushAllStream", {HexText(kMpeg)});     // 2
    body += Call("sceMpegFlushAllStream", {HexText(kMpeg2)});    // 3
    // Any stream id: only the mpeg address is checked.
    body += Call("sceMpegFlushStream", {HexText(kMpeg), "0"});   // 4
    body += Call("sceMpegFlushStream", {"0x10", "1"});       // 5
    body += Call("sceMpegFlushStream", {HexText(kMpeg2), "1"});  // 6
    body += Call("sceMpegFlushAu", {HexText(kMpeg)});            // 7
    body += Call("sceMpegFlushAu", {HexText(kMpeg2)});           // 8
    body += Call("sceMpegChangeGetAvcAuMode", {HexText(kMpeg), HexText(kOut), "0"});   // 9
    body += Call("sceMpegChangeGetAvcAuMode", {HexText(kMpeg), "0x10", "0"});      // 10
    body += Call("sceMpegChangeGetAvcAuMode", {HexText(kMpeg2), HexText(kOut), "0"});  // 11
    Run(body);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 12u);
    // Indexed like the numbers beside the calls, with 0 for the create and 1 for the header query.
    const uint32_t expected[] = {0, 0, 0, kMpegErrorBadHandle, 0, kMpegErrorBadHandle, kMpegErrorBadHandle,
                                 0, kMpegErrorBadHandle, 0, kMpegErrorBadHandle, kMpegErrorBadHandle};
    for (size_t i = 0; i < r.size(); i++)
        EXPECT_EQ(r[i], expected[i]) << i;
    EXPECT_TRUE(log_->Contains("UNIMPL sceMpegFlushStream(" + Hex8Text(kMpeg) + ", 0)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceMpegFlushStream(00000010, 1): invalid addresses"));
    const MpegRingBuffer ring = Ring(kRing);
    // The counts were 3 and 7 from PutRing and 5 from the create, so the zeros come from the
    // flush; the ring's capacity is kept.
    EXPECT_EQ(ring.packetsAvail, 0);
    EXPECT_EQ(ring.packetsRead, 0);
    EXPECT_EQ(ring.packetsWritten, 0);
    EXPECT_EQ(ring.packets, 16);
    EXPECT_FALSE(MpegLookupContext(kMpeg)->isAnalyzed);
}

TEST_F(MpegModuleTest, ContextsSurviveASaveAndLoad) {
    test_support::WriteFile(dir_ / "stream.bin", std::string(6000, '\0'));
    Put(kHeader, MakePsmf(dir_, "--entry id=0xE0,w=480,h=272 --stream " + ShellQuote(dir_ / "stream.bin")).substr(0, 2048));
    std::string body = Call("sceMpegInit", {});
    body += Create(kMpeg, kData);
    // Ring address 0 gives a context with no ring buffer, so the save and load also cover that
    // case.
    body += Create(kMpeg2, kData2, 0);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kHeader), HexText(kOut)});
    body += Call("sceMpegRegistStream", {HexText(kMpeg), "0", "0"});
    body += Call("sceMpegRegistStream", {HexText(kMpeg2), "15", "1"});
    body += Call("sceMpegMallocAvcEsBuf", {HexText(kMpeg2)});
    Run(body);
    ASSERT_EQ(Results().size(), 7u);

    const device_test::Bytes saved = device_test::SaveWith(&__MpegSerializeState);
    // Restarting drops the live contexts, so whatever is found after the load was rebuilt from the
    // saved bytes. Pointers taken before this would be stale, which is why the contexts are looked
    // up again.
    __MpegTeardown();
    __MpegStartup();
    EXPECT_EQ(MpegLookupContext(kMpeg), nullptr);
    device_test::LoadWith(&__MpegSerializeState, saved);
    // Saving again must give the same bytes. A field left out of both saves would go unnoticed
    // here, so the checks below look at the contexts themselves.
    EXPECT_EQ(device_test::SaveWith(&__MpegSerializeState), saved);

    MpegStreamContext *first = MpegLookupContext(kMpeg);
    MpegStreamContext *second = MpegLookupContext(kMpeg2);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isAnalyzed);
    EXPECT_EQ(first->avcDetailFrameWidth, 480);
    ASSERT_NE(first->mediaengine, nullptr);
    ASSERT_NE(first->mediaengine->byteQueue, nullptr) << "an analysed stream gets its header back";
    EXPECT_EQ(first->mediaengine->ringBufferSize, 16 * 2048);
    EXPECT_TRUE(second->atracRegistered);
    EXPECT_EQ(second->streamMap.at(2).type, 15);

    // The uid counter and the buffers came back too.
    EXPECT_EQ(sceMpegRegistStream(kMpeg, 3, 0), 3);
    // Buffer 1 was taken before the save, so the next free one is 2; likewise uids 1 and 2 were
    // used, so the registration above gets 3.
    EXPECT_EQ(sceMpegMallocAvcEsBuf(kMpeg2), 2);

    // A truncated state fails without leaving a half-built context behind.
    device_test::Bytes cut(saved.begin(), saved.begin() + static_cast<long>(saved.size() / 2));
    // Half of the saved bytes are given, so the load runs out partway and must raise the error
    // level.
    StateStream load(cut.data(), cut.size(), StateStreamMode::Load);
    __MpegSerializeState(load);
    EXPECT_GE(load.ErrorLevel(), 2);
}

}  // namespace

namespace {

TEST_F(MpegModuleTest, TheEngineRingSizeComesFromTheRecordBoundedAgainstGuestCounts) {
    // The size is packets times packet size, held between 0 and the largest int. 0x7FFFFFFF
    // packets of 2048 bytes would overflow and are capped at 0x7FFFFFFF; 0x40000 times -2048 is
    // negative and counts as 0.
    const struct {
        int32_t packets, packetSize;
        int expected;
    } cases[] = {
        {16, 2048, 16 * 2048},
        {-1, 2048, 0},
        {0x7FFFFFFF, 2048, 0x7FFFFFFF},
        {0x40000, -2048, 0},
        {0, 2048, 0},
    };
    // A context made on the host and never registered is enough, because the function is given it
    // directly and finds the ring record by its address.
    MpegStreamContext ctx;
    ctx.mpegRingbufferAddr = kRing;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packets);
        MpegRingBuffer ring = Ring(kRing);
        ring.packets = c.packets;
        ring.packetSize = c.packetSize;
        memcpy(GuestMemoryBase + kRing, &ring, sizeof(ring));
        EXPECT_EQ(MpegRingSize(&ctx), c.expected);
    }
    // A record that runs off the end of memory counts as none.
    ctx.mpegRingbufferAddr = 0x0A000000 - 40;
    EXPECT_EQ(MpegRingSize(&ctx), 0);
}

TEST_F(MpegModuleTest, AccessUnitTimesAreStoredHighWordFirst) {
    // All the bytes of the two times differ, so swapped words or swapped bytes would show. Guest
    // words are little-endian, so copying a 64-bit time whole would put its low word first.
    const MpegAccessUnit au = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0x0BADF00D, 0x840};
    ASSERT_TRUE(MpegWriteAccessUnit(kAu, au));
    EXPECT_EQ(ReadGuestU32(kAu), 0x11223344u);
    EXPECT_EQ(ReadGuestU32(kAu + 4), 0x55667788u);
    EXPECT_EQ(ReadGuestU32(kAu + 8), 0x99AABBCCu);
    EXPECT_EQ(ReadGuestU32(kAu + 12), 0xDDEEFF00u);
    EXPECT_EQ(ReadGuestU32(kAu + 16), 0x0BADF00Du);
    EXPECT_EQ(ReadGuestU32(kAu + 20), 0x840u);
    MpegAccessUnit back{};
    ASSERT_TRUE(MpegReadAccessUnit(kAu, back));
    EXPECT_EQ(back.pts, au.pts);
    EXPECT_EQ(back.dts, au.dts);
    EXPECT_EQ(back.esBuffer, au.esBuffer);
    EXPECT_EQ(back.esSize, au.esSize);
    // 24 bytes that leave memory are neither read nor written.
    EXPECT_FALSE(MpegReadAccessUnit(0x0A000000 - 20, back));
    EXPECT_FALSE(MpegWriteAccessUnit(0x0A000000 - 20, au));
    // The failed read left the earlier contents of its output alone.
    EXPECT_EQ(back.pts, au.pts);
}

TEST_F(MpegModuleTest, TheLibraryVersionIsTheLoadedLibrarysUntilTheNextStartup) {
    EXPECT_EQ(MpegLibraryVersion(), 0x10A);
    __MpegNoteLibraryVersion(0x104);
    EXPECT_EQ(MpegLibraryVersion(), 0x104);
    // The startup after this teardown also leaves a running module for the fixture's own TearDown
    // to end.
    __MpegTeardown();
    __MpegStartup();
    EXPECT_EQ(MpegLibraryVersion(), 0x10A);
}

}  // namespace
