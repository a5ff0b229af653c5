// The MPEG module's ring buffer: guest code constructs records, puts packets through its own fill
// functions (one copying a movie made by ffmpeg behind a PSMF header, one returning whatever
// count it is told to), and reads the free count; the media engine then decodes what arrived.
// Also the refusals, the clamping, and the put action through a save and load.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceMpegRingbuffer.h"
#include "Core/HW/BufferQueue.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "MovieClipSupport.h"
#include "MpegGuestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using mpeg_test::Call;
using mpeg_test::kFillFunction;

using test_support::HexText;
using test_support::Hex8Text;

using device_test::DeviceTest;

constexpr uint32_t kMpeg = 0x08B00000;       // the guest's handle word
constexpr uint32_t kRing = 0x08B00100;       // ring-buffer records
// The record is twelve 32-bit words, 48 bytes, so the 0x40 step from kRing keeps the two records
// apart.
constexpr uint32_t kRing2 = 0x08B00140;
constexpr uint32_t kFillArgs = 0x08B00200;   // the copying fill function's source and its end
constexpr uint32_t kClaim = 0x08B00220;      // the count the claiming fill function returns
constexpr uint32_t kOut = 0x08B00240;
constexpr uint32_t kMpegData = 0x08B10000;   // the handle's memory
constexpr uint32_t kPackets = 0x08C00000;    // the packet area
constexpr uint32_t kSource = 0x09000000;     // the movie file as the guest read it
constexpr uint32_t kFrame = 0x09800000;      // a decoded picture
constexpr uint32_t kMemoryEnd = 0x0A000000;  // the end of user memory

// claim(data, count, args) records data and count and returns the word at args without writing
// anything. System calls leave the temporaries undefined.
const char *const kClaimFunction = R"(claim:
    addiu $sp, $sp, -16
    sw $a1, 0($sp)
    sw $a2, 4($sp)
    SYS(record)
    lw $a0, 0($sp)
    SYS(record)
    lw $t8, 4($sp)
    lw $v0, 0($t8)
    jr $ra
    addiu $sp, $sp, 16
)";


// The buffer size passed is 2152 bytes a packet, the least the constructor accepts for that count.
// The callback is text placed in the assembly, so it can be a guest label such as fill or claim,
// or "0" for none.
std::string Construct(uint32_t ring, int packets, uint32_t data, const std::string &callback, uint32_t args) {
    return Call("sceMpegRingbufferConstruct",
                {HexText(ring), std::to_string(packets), HexText(data), std::to_string(packets * 2152), callback, HexText(args)});
}

// Besides making the context, this links the record to the handle. Until it has run, the record's
// mpeg word is 0 and puts through it are refused.
std::string Create(uint32_t ring) {
    return Call("sceMpegCreate", {HexText(kMpeg), HexText(kMpegData), "0x10000", HexText(ring), "512", "0", "0"});
}

// Sets the count the claiming fill function returns.
std::string SetClaim(int32_t count) {
    // The word is stored by guest code, so a body can change the claim between two puts. Both
    // registers are loaded afresh each time because the system calls in between may have changed
    // them. A negative count is written as a decimal immediate and stored as its two's complement.
    return "    li $t9, " + HexText(kClaim) + "\n    li $t8, " + std::to_string(count) + "\n    sw $t8, 0($t9)\n";
}

// The result is a copy taken at the time of the call. A test that changes the guest's record or
// lets an action run has to call this again to see the new counters.
MpegRingBuffer Ring(uint32_t address) {
    MpegRingBuffer ring;
    memcpy(&ring, GuestMemoryBase + address, sizeof(ring));
    return ring;
}

// Fixture that keeps the MPEG module running around a test. Some tests call TearDown and SetUp
// themselves in a loop to start each pass with a fresh kernel and module; the pairs stay balanced
// because gtest's own SetUp comes before the first pass and its TearDown follows the last.
class MpegRingbufferTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        __MpegStartup();
    }
    void TearDown() override {
        // Reverse order of SetUp: the module goes while the kernel and memory of the base fixture
        // still exist.
        __MpegTeardown();
        DeviceTest::TearDown();
    }
    // functions: more guest functions after the shared ones.
    void Run(const std::string &body, const std::string &functions = "") {
        // The functions follow the done call, so main does not run on into them. They are reached
        // through their labels, as callbacks given to Construct.
        RunMain("main:\n" + body + "    SYS(done)\n" + kFillFunction + kClaimFunction + functions);
    }
};

// The multiplication wraps at 32 bits: a count of -1 gives 0xFFFFFFFF * 2152, which is -2152. The
// division rounds down, so 21519 bytes hold 9 packets and 21520 hold 10. It is also unsigned:
// 0xFFFFFFFF bytes give 1995802 packets, where a signed division of -1 would give 0.
TEST_F(MpegRingbufferTest, MemorySizeAndPacketCountQueriesCount2152BytesAPacketUnsigned) {
    std::string body;
    for (const char *packets : {"10", "0", "-1"})
        body += Call("sceMpegRingbufferQueryMemSize", {packets});
    for (const char *size : {"21519", "21520", "0xffffffff"})
        body += Call("sceMpegRingbufferQueryPackNum", {size});
    Run(body);
    const std::vector<uint32_t> expected = {21520, 0, uint32_t(-2152), 9, 10, 0xFFFFFFFFu / 2152};
    EXPECT_EQ(Results(), expected);
}

// The gp stored in the record is that of the module whose thread makes the call. The test
// therefore loads the program and starts the root thread itself, under a module with a known
// gpValue, instead of using Run.
TEST_F(MpegRingbufferTest, ConstructWritesEveryFieldAndTheGpOnlyAboveLibraryVersion260) {
    for (const int32_t version : {260, 261}) {
        SCOPED_TRACE(version);
        TearDown();
        SetUp();
        Module *module = new Module();
        // Registration comes before the thread start below, which needs the module's UID.
        kernelObjects.Create(module);
        module->nm.gpValue = 0x0881F000;
        __MpegNoteLibraryVersion(static_cast<uint32_t>(version));
        // The pattern tells a written field from a skipped one: a field expected to be 0 must have
        // been stored, and a gp left alone still reads 0x5A5A5A5A.
        memset(GuestMemoryBase + kRing, 0x5A, sizeof(MpegRingBuffer));
        ASSERT_TRUE(Load(kernel_test::WithCalls(
            "main:\n" +
            Call("sceMpegRingbufferConstruct", {HexText(kRing), "10", HexText(kPackets), "21520", "0x08804abc", "0x1234"}) +
            "    SYS(done)\n")));
        CurrentCpuState->pc = Symbol("main");
        __KernelStartRootThread(module->GetUID(), 0, nullptr, 32, 0x4000, 0);
        __KernelActivateIdleThreads(0);
        ASSERT_TRUE(kernel_test::KernelTest::Run());
        EXPECT_EQ(Results(), std::vector<uint32_t>{0});

        const MpegRingBuffer ring = Ring(kRing);
        EXPECT_EQ(ring.packets, 10);
        EXPECT_EQ(ring.packetsRead, 0);
        EXPECT_EQ(ring.packetsWritten, 0);
        EXPECT_EQ(ring.packetsAvail, 0);
        EXPECT_EQ(ring.packetSize, 2048);
        EXPECT_EQ(ring.data, kPackets);
        EXPECT_EQ(ring.callback_addr, 0x08804ABCu);
        EXPECT_EQ(ring.callback_args, 0x1234u);
        // The bound counts the 2048 data bytes of a packet, not the 2152 the buffer must provide:
        // ten packets end at kPackets + 20480, which is 0x08C05000.
        EXPECT_EQ(ring.dataUpperBound, kPackets + 10 * 2048);
        EXPECT_EQ(ring.semaID, 0);
        EXPECT_EQ(ring.mpeg, 0u);
        EXPECT_EQ(ring.gp, version > 260 ? 0x0881F000u : 0x5A5A5A5Au);
    }
}

// A short buffer fails whatever the packet count: a count of 0x80000000 would make a 32-bit
// product of 0 and pass.
TEST_F(MpegRingbufferTest, ConstructRefusesRecordsOutsideMemoryAndBuffersTooSmallForThePackets) {
    // A record at kMemoryEnd - 40 starts inside memory, but its last 8 bytes fall outside. The
    // size 0x80000000 is negative as a signed number. 0x100000 packets need 0x86800000 bytes,
    // which would look negative, and so small enough, in a signed 32-bit comparison. Zero packets
    // in zero bytes are accepted. A null reason marks the cases that succeed.
    const struct {
        uint32_t ring, packets, size, result;
        const char *why;
    } cases[] = {
        {0x10, 10, 21520, kMpegErrorInvalidAddress, "bad ringbuffer, should crash"},
        {kMemoryEnd - 40, 10, 21520, kMpegErrorInvalidAddress, "bad ringbuffer, should crash"},
        {kRing, 10, 0x80000000, kMpegErrorNoMemory, "invalid size"},
        {kRing, 10, 21519, kMpegErrorNoMemory, "too many packets for buffer"},
        {kRing, 0x100000, 0x7FFFFFFF, kMpegErrorNoMemory, "too many packets for buffer, bogus size"},
        {kRing, 0x80000000, 0, kMpegErrorNoMemory, "too many packets for buffer, bogus size"},
        {kRing, 0, 0, 0, nullptr},
        {kRing, 10, 21520, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.packets);
        // Twelve sevens fill the whole record, so the byte comparison at the end of the loop
        // catches a refusal that stored even one field first. In the accepted cases the packet
        // count must replace the 7, also when that count is 0.
        const MpegRingBuffer untouched = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        memcpy(GuestMemoryBase + kRing, &untouched, sizeof(untouched));
        // The recorder and the cleared log belong to one case, so a message left by an earlier
        // case cannot satisfy a later one.
        hle_test::ReportRecorder reports;
        log_->Clear();
        // Called straight from the host with no guest thread running; the constructor only needs
        // guest memory and its arguments.
        const uint32_t result = sceMpegRingbufferConstruct(c.ring, c.packets, kPackets, c.size, 0x08804000, 0);
        EXPECT_EQ(result, c.result);
        if (!c.why) {
            EXPECT_EQ(Ring(kRing).packets, static_cast<int32_t>(c.packets));
            continue;
        }
        char line[160];
        // The packet count is printed signed, so the case with 0x80000000 packets is expected as
        // -2147483648.
        snprintf(line, sizeof(line), "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, 08804000, 00000000): %s",
                 c.ring, c.packets, kPackets, c.size, c.why);
        // The log line may carry a prefix, so its end is compared. The report must be exactly this
        // text, and the only one.
        EXPECT_TRUE(log_->HasLineEndingWith(std::string(line) + "\n")) << line;
        EXPECT_EQ(reports.texts(), std::vector<std::string>{line});
        EXPECT_EQ(memcmp(GuestMemoryBase + kRing, &untouched, sizeof(untouched)), 0);
    }
}

// The movie is put twice. Four packets go in first, then a flush empties the ring and the guest
// rewinds its source, and the second put delivers the whole stream. Only the second pass may count
// in the final record and in the decoded frames.
TEST_F(MpegRingbufferTest, PutsThroughTheGuestFillFunctionReachTheEngineWhichDecodesTheWholeMovie) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    test_support::TempDir dir;
    movie_test::Clip clip;
    ASSERT_TRUE(movie_test::MakeClip(dir, "ring", 128, 96, 60, &clip));
    ASSERT_EQ(clip.psmf.size() % 2048, 0u);
    // The first 2048 bytes are the PSMF header, which is not put into the ring.
    const int streamPackets = static_cast<int>(clip.psmf.size() / 2048) - 1;
    ASSERT_GT(streamPackets, 4);
    // Three spare packets let the whole stream fit in one put, and they are the 3 that the last
    // free count reports.
    const int packets = streamPackets + 3;
    memcpy(GuestMemoryBase + kSource, clip.psmf.data(), clip.psmf.size());
    // The game reads its file from the stream offset on.
    WriteGuestU32(kSource + 2048, kFillArgs);
    WriteGuestU32(kSource + static_cast<uint32_t>(clip.psmf.size()), kFillArgs + 4);

    std::string body = Construct(kRing, packets, kPackets, "fill", kFillArgs);
    body += Create(kRing);
    body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kSource), HexText(kOut)});
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});
    // $s0 holds the result of the call before, here the free count. This is how a game passes it
    // on: query first, then put with that number as the limit.
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "4", "$s0"});
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});
    // The game starts over: the first put after the flush reloads the engine.
    body += Call("sceMpegFlushAllStream", {HexText(kMpeg)});
    // The first put moved the fill function's source on by four packets. Storing the stream's
    // start again makes the next put copy from the beginning.
    body += "    li $t9, " + HexText(kFillArgs) + "\n    li $t8, " + HexText(kSource + 2048) + "\n    sw $t8, 0($t9)\n";
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});
    // The request of 1000 is far above what the ring holds, so the amount is settled by the free
    // count and by how much of the file is left.
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "1000", "$s0"});
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});
    // The file is used up: the fill function adds nothing more.
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "1000", "$s0"});
    Run(body);

    // In call order: construct, create, stream offset, free count, put of 4, free count, flush,
    // free count back to the full ring, put of the whole stream, 3 left, and nothing from the
    // used-up file.
    const std::vector<uint32_t> expected = {
        0, 0, 0, uint32_t(packets), 4, uint32_t(packets - 4), 0, uint32_t(packets), uint32_t(streamPackets), 3, 0};
    EXPECT_EQ(Results(), expected);
    const MpegRingBuffer ring = Ring(kRing);
    // The counters restarted at the flush. Had they not, the four packets of the first put would
    // be included here.
    EXPECT_EQ(ring.packetsRead, streamPackets);
    EXPECT_EQ(ring.packetsWritten, streamPackets);
    EXPECT_EQ(ring.packetsAvail, streamPackets);
    // Each put copied to the start of the packet area.
    EXPECT_EQ(memcmp(GuestMemoryBase + kPackets, clip.psmf.data() + 2048, streamPackets * 2048), 0);
    EXPECT_FALSE(log_->Contains("unable to enqueue"));

    // The engine was loaded from the stored header for a ring of that many packets, and every
    // frame ffmpeg decodes comes out of it, none twice.
    MpegStreamContext *ctx = MpegLookupContext(kMpeg);
    ASSERT_NE(ctx, nullptr);
    MediaEngine &engine = *ctx->mediaengine;
    // The engine's ring is measured in data bytes, 2048 a packet, including the three spare ones.
    EXPECT_EQ(engine.ringBufferSize, packets * 2048);
    EXPECT_EQ(memcmp(engine.header, ctx->mpegheader, 2048), 0);
    size_t frames = 0;
    // Advancing until it fails drains the engine, so the count after the loop covers all the
    // pictures it can give from the packets that were put.
    while (engine.AdvanceVideoFrame(kVideoPixel8888, false)) {
        // Only the first picture is compared by content. A PSNR floor is used because two colour
        // conversions need not agree to the bit.
        if (frames == 0) {
            ASSERT_EQ(128 * 96 * 4, engine.CopyFrameToGuest(kFrame, 128, kVideoPixel8888));
            EXPECT_GE(movie_test::Psnr(GuestMemoryBase + kFrame,
                                       reinterpret_cast<const uint8_t *>(clip.frames[3][0].pixels.data()), 128 * 96, 3),
                      45.0);
        }
        frames++;
    }
    EXPECT_EQ(frames, clip.frames[3].size());
}

// The claim function records the address and count it was offered, so three results belong to each
// put that reaches it. The steps fill a ring of 8: 5 are added, then a claim of 5 is cut to the 3
// still free. With the ring full, claims of 0 and -7 leave the counters alone, and -7 still comes
// back as the put's result.
TEST_F(MpegRingbufferTest, AddedCountsAreClampedToTheFreePacketsAndZeroOrNegativeCountsMoveNothing) {
    std::string body = Construct(kRing, 8, kPackets, "claim", kClaim);
    body += Create(kRing);
    body += SetClaim(5);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "20", "20"});   // offered 8
    body += SetClaim(5);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "2", "20"});    // offered 2, 3 free
    body += SetClaim(0);
    // The ring is full here, yet one packet is still offered: the offer follows the free count the
    // caller passes, not the record's own.
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "20", "1"});
    body += SetClaim(-7);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "20", "1"});
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});
    // Nothing offered: no guest call.
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "20", "$s0"});
    Run(body);

    // The address is kPackets in every offer; the fill position does not move on as the ring
    // fills.
    const std::vector<uint32_t> expected = {0, 0,
                                            kPackets, 8, 5,
                                            kPackets, 2, 3,
                                            kPackets, 1, 0,
                                            kPackets, 1, uint32_t(-7),
                                            0, 0};
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(log_->Count("sceMpegRingbufferPut clamping packetsAdded old=5 new=3"), 1);
    EXPECT_TRUE(log_->Contains("sceMpegRingbufferPut(" + Hex8Text(kRing) + ", 20, 0): no packets to enqueue"));
    const MpegRingBuffer ring = Ring(kRing);
    EXPECT_EQ(ring.packetsRead, 8);
    EXPECT_EQ(ring.packetsWritten, 8);
    EXPECT_EQ(ring.packetsAvail, 8);
}

// The numbers beside the calls are indexes into the expected results. The two functions answer the
// same faults with different codes: for an unlinked record the query gives NoContext and the put
// BadHandle, and for a record outside memory the query gives InvalidAddress and the put BadHandle.
TEST_F(MpegRingbufferTest, PutAndAvailableSizeRefuseBadRecordsHandlesAndCallbacks) {
    hle_test::ReportRecorder reports;
    std::string body = Construct(kRing, 8, kPackets, "claim", kClaim);
    body += Construct(kRing2, 8, kPackets, "0", 0);
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});                // 2: not linked
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "4", "4"});                // 3
    // Only kRing2 is linked to the handle. kRing stays unlinked, which the two calls before this
    // relied on as well.
    body += Create(kRing2);
    // With a valid handle but a callback of 0 the put returns 0, not an error, and leaves a log
    // line and a report.
    body += Call("sceMpegRingbufferPut", {HexText(kRing2), "4", "4"});               // 5: no callback
    body += Call("sceMpegRingbufferPut", {"0x10", "4", "4"});                    // 6
    body += Call("sceMpegRingbufferPut", {HexText(kMemoryEnd - 40), "4", "4"});      // 7
    body += Call("sceMpegRingbufferAvailableSize", {"0x10"});                    // 8
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kMemoryEnd - 40)});      // 9
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing2)});               // 10
    body += Call("sceMpegRingbufferDestruct", {HexText(kRing2)});                    // 11
    Run(body);

    const std::vector<uint32_t> expected = {0,
                                            0,
                                            kMpegErrorNoContext,
                                            kMpegErrorBadHandle,
                                            0,
                                            0,
                                            kMpegErrorBadHandle,
                                            kMpegErrorBadHandle,
                                            kMpegErrorInvalidAddress,
                                            kMpegErrorInvalidAddress,
                                            8,
                                            0};
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("sceMpegRingbufferPut(" + Hex8Text(kRing) + ", 4, 4): bad mpeg handle 00000000"));
    EXPECT_TRUE(log_->Contains("sceMpegRingbufferPut: callback_addr zero"));
    EXPECT_TRUE(log_->Contains("sceMpegRingbufferAvailableSize(" + Hex8Text(kRing) + "): bad mpeg handle"));
    // Three of the refusals are reported. The put through the unlinked record appears in the log
    // only.
    const std::vector<std::string> texts = reports.texts();
    const std::vector<std::string> wanted = {"sceMpegRingbufferPut: callback_addr zero",
                                             "sceMpegRingbufferPut(00000010, 4, 4): invalid ringbuffer address",
                                             "sceMpegRingbufferPut(" + Hex8Text(kMemoryEnd - 40) +
                                                 ", 4, 4): invalid ringbuffer address"};
    EXPECT_EQ(texts, wanted);
}

// The fill function's count is checked against memory: packets past the end are not read.
TEST_F(MpegRingbufferTest, AddedPacketsThatLeaveGuestMemoryAreRefusedWithoutMovingTheCounters) {
    // Room for exactly two packets before the end of memory. Construct accepts four there because
    // it does not check the packet area. The claim function writes nothing, so the bytes at the
    // end of memory, where the root thread's stack sits, are not overwritten by a fill.
    const uint32_t nearEnd = kMemoryEnd - 2 * 2048;
    std::string body = Construct(kRing, 4, nearEnd, "claim", kClaim);
    body += Create(kRing);
    body += SetClaim(3);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "4", "4"});
    body += SetClaim(2);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "4", "4"});
    hle_test::ReportRecorder reports;
    Run(body);
    // The claim of 3 would end 2048 bytes past memory, so its put returns 0. The next put is
    // offered 4 again, as nothing was counted, and a claim of 2 ending exactly at the boundary is
    // taken.
    const std::vector<uint32_t> expected = {0, 0, nearEnd, 4, 0, nearEnd, 4, 2};
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("3 packets at " + Hex8Text(nearEnd) + " are not guest memory"));
    EXPECT_EQ(reports.texts().size(), 1u);
    EXPECT_EQ(Ring(kRing).packetsAvail, 2);
}

TEST_F(MpegRingbufferTest, AvailableSizeLinksTheRecordChargesTimeAndLogsOnlyAChangedCount) {
    std::string body = Construct(kRing, 8, kPackets, "claim", kClaim);
    // Seven packets, so that this record's free count differs from both the 8 and the 6 seen
    // through the first one.
    body += Construct(kRing2, 7, kPackets, "claim", kClaim);
    body += Create(kRing);
    // The second record names the same handle.
    body += "    li $t9, " + HexText(kRing2 + 40) + "\n    li $t8, " + HexText(kMpeg) + "\n    sw $t8, 0($t9)\n";
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});   // 3
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});   // 4
    body += SetClaim(2);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "2", "8"});   // 5-7
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});   // 8
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing)});   // 9
    body += Call("sceMpegRingbufferAvailableSize", {HexText(kRing2)});  // 10
    Run(body);

    const std::vector<kernel_test::Record> &r = kernel_test::Records();
    ASSERT_EQ(r.size(), 11u);
    // Records 3 to 10: 8 twice, the claim's address and count, the put's result 2, 6 twice, then 7
    // from the second record.
    const uint32_t expected[] = {8, 8, kPackets, 2, 2, 6, 6, 7};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(r[3 + i].value, expected[i]) << i;
    // Both records were made right after a query, so their distance in ticks includes the whole
    // time charged to the second query.
    EXPECT_GE(r[4].ticks - r[3].ticks, 2020u);
    // The count last reported is the module's, not the record's.
    EXPECT_EQ(log_->Count("=sceMpegRingbufferAvailableSize("), 2);
    EXPECT_TRUE(log_->Contains("6=sceMpegRingbufferAvailableSize(" + Hex8Text(kRing) + ")"));
    EXPECT_TRUE(log_->Contains("7=sceMpegRingbufferAvailableSize(" + Hex8Text(kRing2) + ")"));
    // Querying a record makes it the one its context points at, so the second record has replaced
    // the one given at creation.
    EXPECT_EQ(MpegLookupContext(kMpeg)->mpegRingbufferAddr, kRing2);
}

// The fill function deletes the handle before it returns: the action finds no context and only
// the guest's record moves.
TEST_F(MpegRingbufferTest, APutWhoseContextWentAwayDuringTheFillOnlyAdvancesTheRecord) {
    std::string body = Construct(kRing, 8, kPackets, "drop", 0);
    body += Create(kRing);
    body += Call("sceMpegRingbufferPut", {HexText(kRing), "4", "8"});
    // The system call overwrites $ra, so it is kept on the stack. The count goes into $v0 after
    // the delete, whose own result would otherwise be returned as the number of packets.
    const std::string drop = "drop:\n    addiu $sp, $sp, -16\n    sw $ra, 0($sp)\n    li $a0, " + HexText(kMpeg) +
                             "\n    CALL(sceMpeg.sceMpegDelete)\n    lw $ra, 0($sp)\n    li $v0, 2\n"
                             "    jr $ra\n    addiu $sp, $sp, 16\n";
    Run(body, drop);
    const std::vector<uint32_t> expected = {0, 0, 2};
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(MpegLookupContext(kMpeg), nullptr);
    EXPECT_TRUE(log_->Contains("mpeg " + Hex8Text(kMpeg) + " has no context"));
    // With the context gone the action does not get as far as handing packets to an engine, so the
    // message about packets not taken must be absent.
    EXPECT_FALSE(log_->Contains("unable to enqueue"));
    EXPECT_EQ(Ring(kRing).packetsAvail, 2);
    EXPECT_EQ(Ring(kRing).packetsWritten, 2);
}

// Without an engine every put counts as 8 packets stored; an engine whose queue is full refuses
// them. Either way the counters move by the packets added.
TEST_F(MpegRingbufferTest, PacketsTheEngineDoesNotTakeAreReportedButCounted) {
    for (const bool withEngine : {false, true}) {
        SCOPED_TRACE(withEngine);
        TearDown();
        SetUp();
        // The guest only sets up the record and the context. The puts are played by running the
        // action from the host, so no callback is needed.
        Run(Construct(kRing, 16, kPackets, "0", 0) + Create(kRing));
        MpegStreamContext *ctx = MpegLookupContext(kMpeg);
        ASSERT_NE(ctx, nullptr);
        MpegRingBuffer ring = Ring(kRing);
        ring.packetsRead = 1;  // no reload at the first put
        memcpy(GuestMemoryBase + kRing, &ring, sizeof(ring));
        if (withEngine) {
            // The size of 0 gives the engine a queue with no room, so it takes neither put.
            ctx->mediaengine->LoadStream(ctx->mpegheader, 2048, 0);
        } else {
            ctx->mediaengine.reset();
        }
        hle_test::ReportRecorder reports;
        // Without an engine, 8 added matches the 8 assumed stored and passes silently, while 3
        // does not match and is reported. The engine with no room misses both counts.
        for (const int32_t added : {8, 3}) {
            // The action is made here and not handed to the kernel, so the test deletes it itself.
            auto *action = static_cast<PostPutAction *>(__KernelMakeAction(MpegPostPutActionType()));
            ASSERT_NE(action, nullptr);
            action->ringAddr = kRing;
            MipsCall call;
            // Register 2 is $v0, where the guest's fill function leaves its count. The action
            // reads it from there and puts the result of the whole put in savedV0.
            CurrentCpuState->r[2] = static_cast<uint32_t>(added);
            action->run(call);
            EXPECT_EQ(call.savedV0, static_cast<uint32_t>(added));
            delete action;
        }
        // Without an engine only the put of 3 differs from the 8 it counts.
        EXPECT_EQ(reports.texts().size(), withEngine ? 2u : 1u);
        EXPECT_EQ(log_->Count("unable to enqueue all added packets, going to overwrite some frames."),
                  withEngine ? 2 : 1);
        EXPECT_EQ(Ring(kRing).packetsAvail, 11);
        // 1 set by hand, plus 8 and 3.
        EXPECT_EQ(Ring(kRing).packetsRead, 12);
    }
}

TEST_F(MpegRingbufferTest, ThePutActionKeepsItsRecordThroughASaveAndLoad) {
    Run(Construct(kRing, 8, kPackets, "claim", kClaim) + Create(kRing));

    // The save and load helpers take plain functions, so the lambdas cannot capture. A static
    // pointer tells them which action to use.
    static PostPutAction *current = nullptr;
    auto *saved = static_cast<PostPutAction *>(__KernelMakeAction(MpegPostPutActionType()));
    saved->ringAddr = kRing;
    current = saved;
    const device_test::Bytes bytes = device_test::SaveWith([](StateStream &p) { current->SerializeState(p); });
    delete saved;

    auto *loaded = static_cast<PostPutAction *>(__KernelMakeAction(MpegPostPutActionType()));
    // A new action starts with address 0, so the kRing seen after the load can only have come from
    // the saved bytes.
    EXPECT_EQ(loaded->ringAddr, 0u);
    current = loaded;
    device_test::LoadWith([](StateStream &p) { current->SerializeState(p); }, bytes);
    EXPECT_EQ(loaded->ringAddr, kRing);

    // The loaded action finishes the put on that record.
    MipsCall call;
    CurrentCpuState->r[2] = 2;
    loaded->run(call);
    EXPECT_EQ(call.savedV0, 2u);
    EXPECT_EQ(Ring(kRing).packetsAvail, 2);
    delete loaded;

    // A state without the section leaves the record address alone.
    device_test::Bytes other(bytes.size(), 0);
    // The length matches the good state, so the load fails on the content and not for want of
    // bytes.
    StateStream load(other.data(), other.size(), StateStreamMode::Load);
    auto *fresh = static_cast<PostPutAction *>(__KernelMakeAction(MpegPostPutActionType()));
    fresh->SerializeState(load);
    EXPECT_GE(load.ErrorLevel(), 1);
    EXPECT_EQ(fresh->ringAddr, 0u);
    delete fresh;
}

}  // namespace
