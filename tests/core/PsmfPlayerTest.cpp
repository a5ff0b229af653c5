// The guest's PSMF player: movies made at test time (libx264 video with AC-3 audio, muxed by
// ffmpeg as a program stream behind a PSMF header), placed on the memory stick, played by real
// MIPS code through the module's rows: frames against ffmpeg's own decode, the audio blocks, the
// end through the finish thread, looping, the refusals of each status, and a save and load.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/GuestHelperThread.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/scePsmfPlayer.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "IoTestSupport.h"
#include "MovieClipSupport.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

// The fixtures repeat this size as plain numbers: the script entries with w=160,h=96, the vdata
// block's width word and the size of the guest's frame buffer. Changing kWidth or kHeight means
// changing those too, or the snapshots and the header no longer fit the encoded video.
constexpr int kWidth = 160;
constexpr int kHeight = 96;
// At 30000/1001 frames a second one frame lasts 90000 * 1001 / 30000 = 3003 ticks of the 90 kHz
// clock. The movie is therefore 24 * 3003 = 72072 ticks long and its last frame starts at 69069,
// which is where the 3003 steps in the tests come from.
constexpr int kFrames = 24;

// The movie and ffmpeg's decode of it, made once for the suite.
struct Movie {
    // The encoded clip.vob stays in this directory after MakeMovie returns, because the two-audio
    // test muxes a further file from it.
    test_support::TempDir dir;
    // Stays false after any failed step of MakeMovie, and SetUp then fails the test instead of
    // running on a half-made movie.
    bool ok = false;
    std::string psmf;       // with an EP map
    std::string psmfNoEp;   // the same stream, its video entry without an EP map
    std::string psmfFramed;  // the audio payload replaced by frames the demuxer hands out
    // The lowest frame timestamp in the program stream. Guest times start at 0, so this is
    // subtracted wherever a stream time becomes a key or a duration.
    int64_t first = 0;
    // Runs from the first frame's start to the last frame's end, so the last pts a guest sees is
    // one frame lower: 72072 - 3003 = 69069.
    int64_t duration = 0;
    std::map<int64_t, std::string> rgba;  // ffmpeg's frames by the engine's clock (ts + duration - first)
    std::map<int64_t, std::string> bgr565;
};

// Encodes one clip, reads its frame times back with ffprobe, wraps it in three PSMF headers and
// decodes it twice for reference images. Each step feeds the next through files in m.dir, and the
// first failure returns false with m.ok still unset.
bool MakeMovie(Movie &m) {
    const std::string vob = m.dir / "clip.vob";
    int rc = -1;
    // Both inputs end with the last frame: a frame count alone would cut the audio short.
    const std::string seconds = std::to_string(kFrames * 1001 / 30000.0);
    // The GOP of 12 puts at least one more key frame inside the 24 frames. AC-3 is chosen because
    // the player does not decode it, so with this stream the guest gets blocks of silence.
    RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                 std::to_string(kHeight) + ":rate=30000/1001:duration=" + seconds +
                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds +
                 " -c:v libx264 -preset veryfast -g 12 -pix_fmt yuv420p -c:a ac3 -b:a 448k -f vob " + ShellQuote(vob),
             &rc);
    if (rc != 0)
        return false;
    // ffprobe prints one line a frame, as "timestamp,duration", and the parsing below depends on
    // that field order. The timestamps are used as read, since the muxer need not start the stream
    // at 0.
    const std::string probe = RunShell(
        "ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp,pkt_duration -of csv=p=0 " +
            ShellQuote(vob),
        &rc);
    // Holds the end time of each frame, not its start, because the engine's clock has already
    // moved past a frame once it is decoded. With first = 0 the keys are 3003, 6006 and so on up
    // to 72072.
    std::vector<int64_t> keys;
    int64_t first = INT64_MAX;
    for (const std::string &line : movie_test::SplitLines(probe)) {
        // A frame without a timestamp follows the one before, as the engine's clock does.
        long long ts = 0, dur = 0;
        if (sscanf(line.c_str(), "%lld,%lld", &ts, &dur) == 2) {
            keys.push_back(ts + dur);
            first = std::min<int64_t>(first, ts);
        } else if (sscanf(line.c_str(), "N/A,%lld", &dur) == 1 && !keys.empty()) {
            // The previous key is the previous frame's end and so this frame's start; adding the
            // duration gives its own end. A line without a timestamp ahead of any timed frame has
            // nothing to follow and fails the whole movie.
            keys.push_back(keys.back() + dur);
        } else {
            return false;
        }
    }
    // The count must be exact, since the reference images are later paired with these keys by
    // index alone. One frame missing or extra would shift each image after it to the wrong time.
    if (rc != 0 || keys.size() != size_t(kFrames))
        return false;
    m.first = first;
    m.duration = keys.back() - first;
    const std::string script = movie_test::MakePsmfScript();
    // The last time handed to the script is the end of the last frame, not its start. The audio
    // entry comes first here and the video entry is appended by each call, so the header lists the
    // video after the audio.
    const std::string common = " --stream " + ShellQuote(vob) + " --first " + std::to_string(first) + " --last " +
                               std::to_string(keys.back()) + " --entry id=0xBD,ch=2,rate=2";
    // The single EP entry pairs the first timestamp with 0, the start of the stream. With it the
    // player accepts a start time other than 0 and the forward play mode, both of which it refuses
    // for the file made next.
    RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(m.dir / "ep.psmf") + common +
                 " --entry 'id=0xE0,w=160,h=96,ep=" + std::to_string(first) + ":0'",
             &rc);
    if (rc != 0)
        return false;
    RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(m.dir / "noep.psmf") + common +
                 " --entry id=0xE0,w=160,h=96",
             &rc);
    if (rc != 0)
        return false;
    // The audio is rewritten inside the finished program stream rather than encoded anew, so the
    // video and its timestamps stay those of clip.vob and the same reference images serve this
    // file too.
    std::string framed = test_support::ReadFile(vob);
    if (!movie_test::FrameTheAudio(framed))
        return false;
    test_support::WriteFile(m.dir / "framed.vob", framed);
    RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(m.dir / "framed.psmf") + " --stream " +
                 ShellQuote(m.dir / "framed.vob") + " --first " + std::to_string(first) + " --last " +
                 std::to_string(keys.back()) + " --entry id=0xBD,ch=2,rate=2 --entry 'id=0xE0,w=160,h=96,ep=" +
                 std::to_string(first) + ":0'",
             &rc);
    if (rc != 0)
        return false;
    // The three files are kept in memory because SetUp writes them to a fresh memory stick for
    // each test, and some tests alter a copy before writing it.
    m.psmfFramed = test_support::ReadFile(m.dir / "framed.psmf");
    m.psmf = test_support::ReadFile(m.dir / "ep.psmf");
    m.psmfNoEp = test_support::ReadFile(m.dir / "noep.psmf");
    // One reference for each pixel format the tests display: 160 * 96 * 4 = 61440 bytes a frame
    // for 8888, and half of that, 30720, for 5650.
    const struct {
        const char *format;
        int bytes;
        std::map<int64_t, std::string> *out;
    } refs[] = {{"rgba", 4, &m.rgba}, {"bgr565le", 2, &m.bgr565}};
    for (const auto &r : refs) {
        const std::string raw = m.dir / (std::string("ref.") + r.format);
        // Passthrough keeps ffmpeg from duplicating or dropping frames to hold a constant rate.
        // Without it the raw file could hold another number of images than there are keys.
        RunShell("ffmpeg -nostdin -v error -y -i " + ShellQuote(vob) +
                     " -map 0:v -filter_threads 1 -sws_flags bilinear -vsync passthrough -f rawvideo -pix_fmt " +
                     r.format + " " + ShellQuote(raw),
                 &rc);
        const std::string all = test_support::ReadFile(raw);
        const size_t frameBytes = size_t(kWidth) * kHeight * r.bytes;
        // An exact size shows that there is one image for each key, and it is also what makes the
        // substr offsets below valid.
        if (rc != 0 || all.size() != frameBytes * keys.size())
            return false;
        // Files each image under its frame's end relative to the start of the movie, so the first
        // image sits at 3003 and not at 0. ExpectFramesMatch adds the same 3003 when it looks one
        // up.
        for (size_t i = 0; i < keys.size(); i++)
            (*r.out)[keys[i] - first] = all.substr(i * frameBytes, frameBytes);
    }
    // Set last, so that ok stands for all three files and both sets of reference images.
    m.ok = true;
    return true;
}

Movie &SharedMovie() {
    // The initialiser runs once, at the first call, so the suite pays for the encoding one time.
    // Without ffmpeg it returns a Movie whose ok is false; SetUp tests for ffmpeg itself first, so
    // that case becomes a skip and not a failure.
    static Movie *movie = [] {
        auto *m = new Movie;
        if (movie_test::HaveFfmpeg())
            MakeMovie(*m);
        return m;
    }();
    return *movie;
}

// What the guest showed: the pts word of the video data block and the frame it pointed at.
struct Shown {
    // The start of the frame as the guest sees it, counted from 0, which is one frame below the
    // key of the same image in Movie.
    uint32_t pts;
    std::string image;
};
std::vector<Shown> &ShownFrames() {
    static std::vector<Shown> frames;
    return frames;
}
int &SnapshotBytesPerPixel() {
    // Must match the pixel format the guest configures: 4 for 8888, 2 for 5650. It scales both the
    // row stride and the number of bytes copied.
    static int bytes = 4;
    return bytes;
}
// (video data block): keeps the frame the block names, once per pts.
void WrapSnapshot() {
    // The block holds three words: the frame width in pixels, the frame address and the pts. The
    // guest code passes its address in $a0, which is r[4].
    const uint32_t block = CurrentCpuState->r[4];
    const uint32_t pts = ReadGuestU32(block + 8);
    const uint32_t width = ReadGuestU32(block);
    // Only the last kept pts is compared, so a frame that stays up for several rounds is stored
    // once, while a rewind from 69069 to 0 is stored as a new frame. The looping and restart tests
    // rely on that second case.
    if (ShownFrames().empty() || ShownFrames().back().pts != pts) {
        std::string image;
        const uint8_t *at = GuestMemoryBase + ReadGuestU32(block + 4);
        const int bpp = SnapshotBytesPerPixel();
        // Rows lie the block's width apart, but only kWidth pixels of each are kept. The image is
        // therefore packed like ffmpeg's raw output, 640 bytes a row at 4 bytes a pixel.
        for (int y = 0; y < kHeight; y++)
            image.append(reinterpret_cast<const char *>(at + size_t(y) * width * bpp), size_t(kWidth) * bpp);
        ShownFrames().push_back({pts, image});
    }
    CurrentCpuState->r[2] = 0;
}
// Kept after the guest has finished, so that the save test can cut the same bytes short and load
// them again.
device_test::Bytes &SavedState() {
    static device_test::Bytes bytes;
    return bytes;
}
// Saves the player state, loads it back and answers 1 when a second save gives the same bytes.
void WrapSaveLoad() {
    // The load replaces the live state while the guest is between two calls, so whatever the guest
    // plays afterwards runs on the loaded player and not on the one it started with.
    SavedState() = device_test::SaveWith(&__PsmfPlayerSerializeState);
    device_test::LoadWith(&__PsmfPlayerSerializeState, SavedState());
    CurrentCpuState->r[2] = device_test::SaveWith(&__PsmfPlayerSerializeState) == SavedState() ? 1 : 0;
}
std::vector<uint32_t> &FileHandles() {
    static std::vector<uint32_t> handles;
    return handles;
}
// (handle address): keeps the player's file handle; answers how many kept handles are still open.
void WrapFileState() {
    // Handles pile up over the calls of one test, which is how a file left open shows. After a
    // first file is replaced by a second the answer must be 1; it would be 2 if the first were
    // still open. A missing player adds 0, which is never counted.
    PsmfPlayer *player = LookupPsmfPlayer(CurrentCpuState->r[4]);
    FileHandles().push_back(player ? player->fileHandle : 0);
    uint32_t open = 0;
    for (uint32_t h : FileHandles())
        open += h != 0 && pspFileSystem.FindSystemForHandle(h) != nullptr ? 1 : 0;
    CurrentCpuState->r[2] = open;
}
// (handle address): 1 when the player has a finish thread whose guest thread exists, else 0;
// remembers every such thread.
std::vector<int> &FinishThreads() {
    static std::vector<int> threads;
    return threads;
}
void WrapFinishThread() {
    // A player that names a thread which no longer exists counts as having none. Only live threads
    // are remembered, so the size of FinishThreads tells how many calls found one.
    PsmfPlayer *player = LookupPsmfPlayer(CurrentCpuState->r[4]);
    const bool live = player && player->HasFinishThread() && kernelObjects.IsValid(player->FinishThreadId());
    if (live)
        FinishThreads().push_back(player->FinishThreadId());
    CurrentCpuState->r[2] = live ? 1 : 0;
}
// These ids are repeated in RunGuest, which turns the words SNAP, SAVELOAD, FILESTATE and
// FINISHTHREAD into syscalls to these rows. A new row needs an entry there and a higher count in
// SetUp.
const HLETableEntry kPlayerTestRows[] = {
    {0x3000, WrapSnapshot, "snapshot", 'x', "x", 0, 0},
    {0x3001, WrapSaveLoad, "saveLoad", 'x', "", 0, 0},
    {0x3002, WrapFileState, "fileState", 'x', "x", 0, 0},
    {0x3003, WrapFinishThread, "finishThread", 'x', "x", 0, 0},
};

// One call with its arguments ("$reg" moved, a label loaded, anything else an immediate), its
// result recorded.
std::string Call(const std::string &function, const std::vector<std::string> &args, bool record = true) {
    // Arguments go into $a0 upwards in order, so a "$a" register passed as an argument must not be
    // one that an earlier argument has already filled. For {"handle", "0", "0"} this gives la $a0,
    // handle, then li $a1, 0 and li $a2, 0.
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string reg = "$a" + std::to_string(i);
        const std::string &arg = args[i];
        // The first character decides the form. "handles + 4" begins with a letter and is loaded
        // as an address, while "-1" and "0x10000" become immediates. An empty string would give an
        // li without a value, so callers leave unused arguments out.
        if (arg[0] == '$')
            text += "    move " + reg + ", " + arg + "\n";
        else if (isalpha(static_cast<unsigned char>(arg[0])))
            text += "    la " + reg + ", " + arg + "\n";
        else
            text += "    li " + reg + ", " + arg + "\n";
    }
    text += "    CALL(scePsmfPlayer." + function + ")\n";
    // Each recorded call adds one value to RecordedValues(), in program order. The expected lists
    // in the tests are matched by position, so changing a record flag shifts everything after it.
    if (record)
        text += "    move $a0, $v0\n    SYS(record)\n";
    return text;
}

// The guest's records: a create block, a start block, a video data block with its frame buffer,
// an audio block, out words, the file names.
const char *const kData = R"(
    .align 4
handle: .word 0
handles: .space 64
handle2: .word 0
createBlock: .word 0x08B00000, 0x285800, 0x20
startBlock: .word 14, 0, 15, 0, 0, 1
vdata: .word 160, frame, 0
out: .space 32
info: .space 20
audio: .space 8192
    .align 6
frame: .space 160 * 96 * 4
movie: .asciz "ms0:/movie.pmf"
noep: .asciz "ms0:/noep.pmf"
missing: .asciz "ms0:/missing.pmf"
framed: .asciz "ms0:/framed.pmf"
badmagic: .asciz "ms0:/badmagic.pmf"
crowded: .asciz "ms0:/crowded.pmf"
shifted: .asciz "ms0:/shifted.pmf"
twoaudio: .asciz "ms0:/twoaudio.pmf"
)";

// Plays until the status is 0x200 (or n rounds): update, a video request, its frame kept;
// s0 = rounds left.
std::string PlayLoop(const std::string &label, int rounds) {
    // The label must be unique in a guest program, as several loops are often joined in one
    // source; the numeric labels 1 and 2 may repeat. $s0 holds the count because calls leave the
    // saved registers alone.
    std::string s = "    li $s0, " + std::to_string(rounds) + "\n" + label + ":\n";
    s += Call("scePsmfPlayerUpdate", {"handle"}, false);
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"}, false);
    // A refused request skips the snapshot, so the rounds spent warming up leave no entry in
    // ShownFrames().
    s += "    bnez $v0, 1f\n    nop\n    la $a0, vdata\n    SNAP\n1:\n";
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"}, false);
    // The status is compared before the count goes down, so the loop leaves at once when the movie
    // ends. Running out of rounds ends it just as quietly, which is why tests that need the end
    // record the status afterwards.
    s += "    li $t0, 0x200\n    beq $v0, $t0, 2f\n    nop\n";
    s += "    addiu $s0, $s0, -1\n    bnez $s0, " + label + "\n    nop\n2:\n";
    return s;
}

// Each test builds guest code as text, runs it to its end with RunGuest, then checks the recorded
// results, the frames kept by SNAP and the player object that is still in the table.
class PsmfPlayerTest : public io_test::IoTest {
protected:
    void SetUp() override {
        io_test::IoTest::SetUp();
        if (!movie_test::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(SharedMovie().ok) << "the movie could not be made";
        // Must come before RunGuest, which asks this table for the syscall numbers of the four
        // helper rows.
        RegisterModuleTable("PsmfPlayerTest", 4, kPlayerTestRows);
        // The helper lists are function statics that outlive a test, so what an earlier test
        // stored has to be dropped here.
        FinishThreads().clear();
        FileHandles().clear();
        __PsmfPlayerStartup();
        ShownFrames().clear();
        // The looping test lowers this to 2, so it is put back for whichever test runs next.
        SnapshotBytesPerPixel() = 4;
        RunShell("mkdir -p " + ShellQuote(dir_ / "ms"));
        fs_test::WriteHostFile(Host("movie.pmf"), SharedMovie().psmf);
        fs_test::WriteHostFile(Host("noep.pmf"), SharedMovie().psmfNoEp);
        fs_test::WriteHostFile(Host("framed.pmf"), SharedMovie().psmfFramed);
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp has skipped or failed, so this can run without a
        // matching __PsmfPlayerStartup. The player goes first because it was set up on top of the
        // IoTest base.
        __PsmfPlayerTeardown();
        io_test::IoTest::TearDown();
    }

    // Joins the body, the final done call and the data block into one program. The operation limit
    // bounds a guest that never reaches done.
    void RunGuest(const std::string &body, int maxOps = 20000000) {
        std::string source = "main:\n" + body + "    SYS(done)\n" + kData;
        const std::pair<const char *, uint32_t> rows[] = {{"SNAP", 0x3000}, {"SAVELOAD", 0x3001}, {"FILESTATE", 0x3002}, {"FINISHTHREAD", 0x3003}};
        for (const auto &[key, nid] : rows) {
            char op[32];
            // The code field of a MIPS syscall instruction starts at bit 6, so the shift takes the
            // code out of the encoded word and the assembler puts it back in place.
            snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp("PsmfPlayerTest", nid) >> 6);
            // This is plain text replacement over the whole source, data included, so none of the
            // four words may appear in a label or a string. The search resumes at the replaced
            // text, which contains no such word, and so it comes to an end.
            for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at))
                source.replace(at, strlen(key), op);
        }
        RunMain(source, maxOps);
    }

    // Create, set the file, start at time 0.
    static std::string Open(const std::string &file = "movie") {
        // Records three results, which is why most expected lists begin with three zeros. As a
        // create on a known handle resets the player, this may also follow earlier playback in the
        // same program.
        return Call("scePsmfPlayerCreate", {"handle", "createBlock"}) +
               Call("scePsmfPlayerSetPsmf", {"handle", file}) +
               Call("scePsmfPlayerStart", {"handle", "startBlock", "0"});
    }

    // Every shown frame is ffmpeg's frame of that time.
    static void ExpectFramesMatch(const std::vector<Shown> &frames, const std::map<int64_t, std::string> &ref,
                                  int mode) {
        for (const Shown &f : frames) {
            // The pts word is a frame's start and the reference key its end. The first frame, with
            // pts 0, is thus found at 3003, and the last, with 69069, at 72072.
            auto it = ref.find(int64_t(f.pts) + 3003);
            // An ASSERT in a helper returns from the helper alone, so the calling test goes on
            // with its later checks after a missing frame.
            ASSERT_NE(it, ref.end()) << "no frame at " << f.pts;
            // Images are compared by signal-to-noise ratio and not byte by byte, so small rounding
            // differences in the colour conversion pass, while a neighbouring or damaged frame
            // should fall below 45 dB.
            EXPECT_GE(movie_test::Psnr(reinterpret_cast<const uint8_t *>(f.image.data()),
                                       reinterpret_cast<const uint8_t *>(it->second.data()), kWidth * kHeight, mode),
                      45.0)
                << "frame at " << f.pts;
        }
    }

    uint32_t HandleAddress() const { return Symbol("handle"); }
    // The player table is keyed by the address of the guest's handle word. The symbol needs an
    // assembled program, so call this after RunGuest.
    PsmfPlayer *Player() const { return LookupPsmfPlayer(HandleAddress()); }
};

TEST_F(PsmfPlayerTest, PlaysTheMovieAgainstFfmpegAndEndsThroughItsFinishThread) {
    // Follows one movie from create to delete. The guest part records each result up to the end of
    // playback; the host part then checks the frames, the finish thread, a save and load, and the
    // delete.
    std::string s = Open();
    s += Call("scePsmfPlayerGetPsmfInfo", {"handle", "info"});
    for (int i = 0; i < 5; i++)
        s += "    lw $a0, info + " + std::to_string(4 * i) + "\n    SYS(record)\n";
    // Warming up: three video requests and the audio before them answer "no data".
    s += Call("scePsmfPlayerGetAudioData", {"handle", "audio"});
    // No frame has been shown yet, so there is no time to report and the call answers "no data"
    // rather than 0.
    s += Call("scePsmfPlayerGetCurrentPts", {"handle", "out"});
    for (int i = 0; i < 3; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    // The fourth request is the first to give a frame. It is kept here, outside the loop, and the
    // loop does not store it again if it meets the same pts.
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += "    la $a0, vdata\n    SNAP\n";
    // The AC-3 stream is no audio the player decodes: blocks of silence while the video lasts.
    s += "    la $t0, audio\n    li $t1, 0x5555\n    sw $t1, 0($t0)\n    sw $t1, 8188($t0)\n";
    // The first and last words of the 8192-byte block hold 0x5555 before the call. Both reading 0
    // afterwards shows that silence was written at both ends of the block and not merely reported.
    s += Call("scePsmfPlayerGetAudioData", {"handle", "audio"});
    s += "    lw $a0, audio\n    SYS(record)\n    lw $a0, audio + 8188\n    SYS(record)\n";
    s += Call("scePsmfPlayerGetCurrentVideoStream", {"handle", "out", "out + 4"});
    s += Call("scePsmfPlayerGetCurrentAudioStream", {"handle", "out + 8", "out + 12"});
    // 200 rounds are far more than the movie needs; the looping test reckons with about 51 for one
    // pass. The status recorded next tells whether the loop ended because playback finished.
    s += PlayLoop("play", 200);
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += Call("scePsmfPlayerGetAudioData", {"handle", "audio"});
    s += Call("scePsmfPlayerGetCurrentPts", {"handle", "out + 16"});
    RunGuest(s);

    const Movie &m = SharedMovie();
    const uint32_t kNoData = kPsmfPlayerErrorNoData;
    // The list follows the guest code call by call. The info length is the last frame's start,
    // 72072 - 3003 = 69069, and not the full duration.
    const std::vector<uint32_t> expected = {
        0, 0, 0,                                      // create, set, start
        0, uint32_t(m.duration - 3003), 1, 1, 0, 0,  // info: duration - 3003, one video, one audio, 0, EP map
        kNoData, kNoData,                             // audio while warming up, no frame yet
        kNoData, kNoData, kNoData, 0,                 // warming up three times, then a frame
        0, 0, 0,                                      // a block of silence
        0, 0,                                         // current streams
        kPsmfPlayerFinished, kNoData, 0,              // finished: no more audio; the last pts
    };
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_EQ(ReadGuestU32(Symbol("out")), 0u) << "codec 14 reads as 0";
    EXPECT_EQ(ReadGuestU32(Symbol("out") + 8), 1u) << "codec 15 reads as 1";
    EXPECT_EQ(ReadGuestU32(Symbol("out") + 16), uint32_t(m.duration - 3003));

    // Every frame once, in order, each as ffmpeg decodes it.
    const std::vector<Shown> &frames = ShownFrames();
    // Since repeats are dropped, 24 entries mean that no frame was skipped. Together with the step
    // check below, each frame was shown once and in order.
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (size_t i = 1; i < frames.size(); i++)
        EXPECT_EQ(frames[i].pts, frames[i - 1].pts + 3003);
    EXPECT_EQ(frames.back().pts, uint32_t(m.duration - 3003));
    ExpectFramesMatch(frames, m.rgba, kVideoPixel8888);

    // The finish thread ran once and stays until the player goes; deleting the player ends it.
    PsmfPlayer *player = Player();
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(player->HasFinishThread());
    const int thread = player->FinishThreadId();
    EXPECT_TRUE(kernelObjects.IsValid(thread));
    // A save keeps the thread with the player.
    const device_test::Bytes saved = device_test::SaveWith(&__PsmfPlayerSerializeState);
    // The load runs with the guest thread still in the kernel, so the player must come back with
    // the same thread id. Player() is looked up again afterwards instead of using the pointer
    // taken before the load.
    device_test::LoadWith(&__PsmfPlayerSerializeState, saved);
    EXPECT_EQ(device_test::SaveWith(&__PsmfPlayerSerializeState), saved);
    ASSERT_NE(Player(), nullptr);
    EXPECT_EQ(Player()->FinishThreadId(), thread);
    EXPECT_EQ(Player()->status, uint32_t(kPsmfPlayerFinished));
    // Called straight from the host, as the guest program has ended. The delete must end the
    // finish thread, empty the table and clear the guest's handle word, and each of these is
    // checked below.
    EXPECT_EQ(scePsmfPlayerDelete(HandleAddress()), 0u);
    EXPECT_FALSE(kernelObjects.IsValid(thread));
    EXPECT_TRUE(psmfPlayerTable.empty());
    EXPECT_EQ(ReadGuestU32(HandleAddress()), 0u);
}

TEST_F(PsmfPlayerTest, LoopingRewindsToTheFirstFrameInTheChosenPixelFormat) {
    std::string s = Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "0", "0"});  // loop
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "1", "0"});  // 5650
    s += Call("scePsmfPlayerSetPsmf", {"handle", "movie"});
    s += Call("scePsmfPlayerStart", {"handle", "startBlock", "0"});
    // A pass is reckoned as two rounds a frame plus three for warming up, 2 * 24 + 3 = 51. Two
    // passes and 6 spare rounds make 108, enough to go well past the seam.
    s += PlayLoop("play", 2 * (kFrames * 2 + 3) + 6);
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    // Set after the guest code is built but before it runs, since SNAP reads the value during the
    // run.
    SnapshotBytesPerPixel() = 2;
    RunGuest(s);

    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 0, kPsmfPlayerPlaying}));
    const std::vector<Shown> &frames = ShownFrames();
    // The whole movie, then at once its first frames again: the last frame is not shown a second
    // time across the seam, and no pts word goes below 0.
    ASSERT_GT(frames.size(), size_t(kFrames + 2));
    // Entry 23 must be 69069 and entry 24 must be 0 again. The values are unsigned, so a pts below
    // 0 would show up as a huge number and fail here.
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(frames[i].pts, uint32_t(3003 * (i % kFrames))) << i;
    ExpectFramesMatch(frames, SharedMovie().bgr565, kVideoPixel5650);
    // A looping movie never reaches its end, so no finish thread may have been made.
    EXPECT_FALSE(Player()->HasFinishThread());
}

TEST_F(PsmfPlayerTest, CreateChecksItsBlockAndASecondCreateResetsTheSameHandle) {
    struct Case {
        const char *what;
        uint32_t buffer, size, priority;
        uint32_t result;
    };
    // The accepted priorities run from 16 to 109, and 0x285800 bytes is the smallest buffer. The
    // last case starts inside memory but ends at 0x09F00000 + 0x285800 = 0x0A185800, above the end
    // of user memory at 0x0A000000.
    const Case cases[] = {
        {"smallest buffer", 0x08B00000, 0x285800, 16, 0},
        {"highest priority", 0x08B00000, 0x285800, 109, 0},
        {"buffer one byte short", 0x08B00000, 0x2857FF, 32, kPsmfPlayerErrorBufferTooSmall},
        {"priority 15", 0x08B00000, 0x285800, 15, kPsmfPlayerErrorValue},
        {"priority 110", 0x08B00000, 0x285800, 110, kPsmfPlayerErrorValue},
        {"buffer nowhere", 0x00000100, 0x285800, 32, kPsmfPlayerErrorBadPointer},
        {"buffer running off memory", 0x09F00000, 0x285800, 32, kPsmfPlayerErrorBadPointer},
    };
    std::string s;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        // Each case has a handle word of its own. Sharing one would turn the later creates into
        // resets of the first player.
        const std::string h = "handles + " + std::to_string(4 * i);
        s += "    la $t0, createBlock\n";
        s += "    li $t1, " + std::to_string(c.buffer) + "\n    sw $t1, 0($t0)\n";
        s += "    li $t1, " + std::to_string(c.size) + "\n    sw $t1, 4($t0)\n";
        s += "    li $t1, " + std::to_string(c.priority) + "\n    sw $t1, 8($t0)\n";
        // The 0x1234 shows whether create writes the word at all: a refused create must leave 0
        // there, and an accepted one the address of the word itself.
        s += "    la $t0, " + h + "\n    li $t1, 0x1234\n    sw $t1, 0($t0)\n";
        s += Call("scePsmfPlayerCreate", {h, "createBlock"});
        s += "    la $t0, " + h + "\n    lw $a0, 0($t0)\n    SYS(record)\n";
    }
    s += Call("scePsmfPlayerCreate", {"handle", "0"});
    // A second create on the same word keeps the player, back in status 1 with both settings reset.
    s += "    la $t0, createBlock\n    li $t1, 0x08B00000\n    sw $t1, 0($t0)\n";
    // The last case left a bad address in createBlock, so all three words are set again before the
    // create that has to succeed.
    s += "    li $t1, 0x285800\n    sw $t1, 4($t0)\n    li $t1, 32\n    sw $t1, 8($t0)\n";
    s += Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += Call("scePsmfPlayerSetPsmf", {"handle", "movie"});
    // Both settings are moved away from their defaults, loop from 1 to 0 and pixel format from
    // 8888 to another, so the second create has something to reset.
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "0", "0"});
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "1", "1"});
    s += Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    RunGuest(s);

    std::vector<uint32_t> expected;
    for (size_t i = 0; i < std::size(cases); i++) {
        expected.push_back(cases[i].result);
        expected.push_back(cases[i].result == 0 ? Symbol("handles") + 4 * uint32_t(i) : 0);
    }
    expected.insert(expected.end(), {kPsmfPlayerErrorBadPointer, 0, 0, 0, 0, 0, kPsmfPlayerInitialised});
    EXPECT_EQ(RecordedValues(), expected);
    // The two settings are globals shared by all players, not fields of one, so they can be read
    // here without looking up a player.
    EXPECT_EQ(playerLoopSetting, 1);
    EXPECT_EQ(playerPixelFormat, kVideoPixel8888);
    // Two of the cases succeed and "handle" adds a third. The refused creates and the repeated
    // create must add none.
    EXPECT_EQ(psmfPlayerTable.size(), 3u);
    EXPECT_TRUE(log_->Contains("already have an active player"));
}

TEST_F(PsmfPlayerTest, CallsOutsideTheirStatusAreRefused) {
    const uint32_t kNotFound = kPsmfPlayerErrorNotFound;
    // The calls that need a file, or playback, in the order of the table below.
    const char *const calls[][3] = {
        {"scePsmfPlayerStart", "startBlock", "0"},
        {"scePsmfPlayerGetVideoData", "vdata", ""},
        {"scePsmfPlayerGetAudioData", "audio", ""},
        {"scePsmfPlayerUpdate", "", ""},
        {"scePsmfPlayerStop", "", ""},
        {"scePsmfPlayerSelectAudio", "", ""},
        {"scePsmfPlayerSelectVideo", "", ""},
        {"scePsmfPlayerChangePlayMode", "0", "1"},
        {"scePsmfPlayerGetCurrentPts", "out", ""},
        {"scePsmfPlayerGetPsmfInfo", "info", ""},
        {"scePsmfPlayerGetCurrentVideoStream", "out", "out + 4"},
        {"scePsmfPlayerReleasePsmf", "", ""},
    };
    // The same twelve calls run twice, without a player and then with one that has no file, and
    // each of them must give the same "not found" error both times.
    auto all = [&] {
        std::string s;
        for (const auto &c : calls) {
            std::vector<std::string> args = {"handle"};
            for (int i = 1; i < 3; i++)
                if (*c[i])
                    args.push_back(c[i]);
            s += Call(c[0], args);
        }
        return s;
    };
    std::string s = all();  // no player yet
    s += Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += all();  // status 1
    // A failed open must leave the player in status 1, or the valid file set a few calls later
    // would be refused.
    s += Call("scePsmfPlayerSetPsmf", {"handle", "missing"});
    s += Call("scePsmfPlayerSetPsmf", {"handle", "0"});
    // 0xFFFF is refused and 0x10000 accepted, so the smallest temporary buffer is 65536 bytes.
    s += Call("scePsmfPlayerSetTempBuf", {"handle", "audio", "0xFFFF"});
    s += Call("scePsmfPlayerSetTempBuf", {"handle", "audio", "0x10000"});
    s += Call("scePsmfPlayerSetPsmf", {"handle", "movie"});
    // A second file is refused while one is set; the player takes a file in status 1 only.
    s += Call("scePsmfPlayerSetPsmf", {"handle", "movie"});
    s += Call("scePsmfPlayerSetTempBuf", {"handle", "audio", "0x10000"});
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += Call("scePsmfPlayerUpdate", {"handle"});
    s += Call("scePsmfPlayerStop", {"handle"});
    s += Call("scePsmfPlayerSelectAudio", {"handle"});
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "0", "1"});
    // Unlike its neighbours, this call is allowed in status 2 and answers "no data", as no frame
    // has been shown.
    s += Call("scePsmfPlayerGetCurrentPts", {"handle", "out"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    RunGuest(s);

    std::vector<uint32_t> expected(std::size(calls), kNotFound);
    expected.push_back(0);
    expected.insert(expected.end(), std::size(calls), kNotFound);
    expected.insert(expected.end(), {kPsmfPlayerErrorFile, kPsmfPlayerErrorValue, kPsmfPlayerErrorValue, 0});
    expected.insert(expected.end(), {0, kNotFound, kNotFound});            // set, set again, temp buffer
    expected.insert(expected.end(), {kNotFound, kNotFound, kNotFound});    // video, update, stop before start
    expected.insert(expected.end(), {kNotFound, kNotFound});               // selection, play mode
    expected.insert(expected.end(), {kPsmfPlayerErrorNoData, kPsmfPlayerFileSet});  // no frame yet; status 2
    EXPECT_EQ(RecordedValues(), expected);
}

TEST_F(PsmfPlayerTest, StartChecksItsBlockAndPlayModesAndSettingsAreChecked) {
    struct Case {
        const char *what;
        // In order: video codec, video stream, audio codec, audio stream, play mode and speed.
        // Codecs 14 and 0 both name the video kind, 15 and 1 both the audio kind.
        std::vector<int32_t> block;  // the six words
        int startTime;
        const char *file;
        uint32_t result;
    };
    const uint32_t kStream = kPsmfPlayerErrorStream, kParam = kPsmfPlayerErrorParameter, kValue = kPsmfPlayerErrorValue;
    // Each refused case changes one thing from a block that works, so the result belongs to that
    // check. The time 1000000 lies far past the last frame at 69069, and 3003 would be a fair time
    // if the file had an EP map.
    const Case cases[] = {
        {"mode 6", {14, 0, 15, 0, 6, 1}, 0, "movie", kValue},
        {"start beyond the video", {14, 0, 15, 0, 0, 1}, 1000000, "movie", kValue},
        {"audio codec 2", {14, 0, 2, 0, 0, 1}, 0, "movie", kStream},
        {"audio stream 1 of 1", {14, 0, 15, 1, 0, 1}, 0, "movie", kParam},
        {"video codec 13", {13, 0, 1, 0, 0, 1}, 0, "movie", kStream},
        {"video stream -1", {0, -1, 1, 0, 0, 1}, 0, "movie", kParam},
        {"forward without EP map", {14, 0, 15, 0, 4, 2}, 0, "noep", kValue},
        {"a start time without EP map", {14, 0, 15, 0, 0, 1}, 3003, "noep", kValue},
        {"time 0 without EP map", {14, 0, 15, 0, 0, 1}, 0, "noep", 0},
        {"aliases and mode 1", {0, 0, 1, 0, 1, 1}, 0, "movie", 0},
        {"forward with an EP map", {14, 0, 15, 0, 4, 2}, 0, "movie", 0},
    };
    auto writeBlock = [](const std::vector<int32_t> &words) {
        std::string s = "    la $t0, startBlock\n";
        for (int i = 0; i < 6; i++)
            s += "    li $t1, " + std::to_string(words[i]) + "\n    sw $t1, " + std::to_string(4 * i) + "($t0)\n";
        return s;
    };
    std::string s;
    std::vector<uint32_t> expected;
    for (const Case &c : cases) {
        s += writeBlock(c.block);
        // A create on the same handle puts the player back into status 1 for the next file.
        s += Call("scePsmfPlayerCreate", {"handle", "createBlock"}, false);
        s += Call("scePsmfPlayerSetPsmf", {"handle", c.file}, false);
        s += Call("scePsmfPlayerStart", {"handle", "startBlock", std::to_string(c.startTime)});
        s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
        expected.push_back(c.result);
        // A refused start must leave the player in status 2, so that the guest can correct its
        // block and try again.
        expected.push_back(c.result == 0 ? kPsmfPlayerPlaying : kPsmfPlayerFileSet);
    }
    // The last case left forward mode and speed 2 in the block, and Open() starts from the same
    // block.
    s += writeBlock({14, 0, 15, 0, 0, 1});

    // Play modes and settings once playing.
    s += Open();
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "6", "1"});
    // Forward takes both values, so mode 4 and speed 3 are read back. The pause further down
    // passes speed 7, which must be ignored: the mode becomes 3 and the speed stays 3.
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "4", "3"});
    s += Call("scePsmfPlayerGetCurrentPlayMode", {"handle", "out", "out + 4"});
    s += "    lw $a0, out\n    SYS(record)\n    lw $a0, out + 4\n    SYS(record)\n";
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "3", "7"});
    s += Call("scePsmfPlayerGetCurrentPlayMode", {"handle", "out", "out + 4"});
    s += "    lw $a0, out\n    SYS(record)\n    lw $a0, out + 4\n    SYS(record)\n";
    // Pixel type -1 is accepted and leaves the format as it is, which the check of
    // playerPixelFormat at the end confirms.
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "1", "-1"});
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "1", "4"});
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "0", "2"});
    s += Call("scePsmfPlayerConfigPlayer", {"handle", "2", "0"});
    s += Call("scePsmfPlayerSelectAudio", {"handle"});
    s += Call("scePsmfPlayerSelectVideo", {"handle"});
    s += Call("scePsmfPlayerSelectSpecificAudio", {"handle", "15", "0"});
    s += Call("scePsmfPlayerSelectSpecificVideo", {"handle", "14", "0"});
    s += "    la $t0, vdata\n    li $t1, -2\n    sw $t1, 0($t0)\n";
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += "    la $t0, vdata\n    li $t1, 158\n    sw $t1, 0($t0)\n";
    // The width word counts pixels: -2 is an illegal width, while 158 is merely too small for a
    // movie 160 wide. The two have different errors.
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += Call("scePsmfPlayerGetVideoData", {"handle", "0x100"});
    // 0x1000 bytes remain from 0x09FFF000 to the end of memory, and an audio block needs 0x2000.
    s += Call("scePsmfPlayerGetAudioData", {"handle", "0x09FFF000"});
    // A frame that would run off the end of memory is refused once the warm-up is over.
    s += "    la $t0, vdata\n    li $t1, 160\n    sw $t1, 0($t0)\n    li $t1, 0x09FFC000\n    sw $t1, 4($t0)\n";
    // From 0x09FFC000 there are 0x4000 bytes left, and the frame needs 160 * 96 * 4 = 0xF000.
    // Three requests still answer "no data" first, so the requests refused above did not count
    // towards the warm-up.
    for (int i = 0; i < 4; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    RunGuest(s);
    expected.insert(expected.end(), {
                                    0, 0, 0,                  // open
                                    kParam, 0, 0, 4, 3,       // bad mode; forward takes the speed
                                    0, 0, 3, 3,               // pause keeps the speed
                                    0, kValue, kValue, kParam,  // pixel type -1; 4; loop 2; parameter 2
                                    kStream, kStream,         // one stream of each kind: nothing to switch to
                                    kStream, kStream,         // nor to choose
                                    kPsmfPlayerErrorIllegalWidth, kPsmfPlayerErrorWidthTooSmall,
                                    kPsmfPlayerErrorBadData, kPsmfPlayerErrorBadData,
                                    kPsmfPlayerErrorNoData, kPsmfPlayerErrorNoData, kPsmfPlayerErrorNoData,
                                    kPsmfPlayerErrorBadData,
                                });
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_EQ(playerPixelFormat, kVideoPixel8888);
}

TEST_F(PsmfPlayerTest, PauseShowsTheSameFrameAndGivesNoAudio) {
    std::string s = Open();
    // Uses up the three warm-up requests, so that the rounds counted below all run with frames
    // available.
    for (int i = 0; i < 3; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"}, false);
    s += PlayLoop("play", 6);
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "3", "1"});
    // The video request still succeeds while paused and SNAP runs, but the pts does not change, so
    // nothing is added to the list.
    s += PlayLoop("pause", 6);
    s += Call("scePsmfPlayerGetAudioData", {"handle", "audio"});
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "0", "1"});
    s += PlayLoop("again", 4);
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, kPsmfPlayerErrorNoData, 0}));
    // Three frames while playing, none while paused, then on from the paused one.
    const std::vector<Shown> &frames = ShownFrames();
    // Six playing rounds give three frames, one every second round, and four more after the pause
    // give two. The times run 0, 3003, 6006, then 9009 and 12012, with no gap where the pause was.
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 1; i < frames.size(); i++)
        EXPECT_EQ(frames[i].pts, frames[i - 1].pts + 3003);
}

// Paused from the start, the video request shows a frame before any is decoded: its time is
// the movie's start, not one frame before it.
TEST_F(PsmfPlayerTest, AFrameShownBeforeAnyIsDecodedHasTimeZero) {
    std::string s = Open();
    s += Call("scePsmfPlayerChangePlayMode", {"handle", "3", "1"});
    for (int i = 0; i < 3; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"}, false);
    // The 0x5555 in the pts word, and again in the out word below, shows that the 0 read back was
    // written by the call and was not there before.
    s += "    la $t0, vdata\n    li $t1, 0x5555\n    sw $t1, 8($t0)\n";
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += "    lw $a0, vdata + 8\n    SYS(record)\n";
    s += "    la $t0, out\n    li $t1, 0x5555\n    sw $t1, 0($t0)\n";
    s += Call("scePsmfPlayerGetCurrentPts", {"handle", "out"});
    s += "    lw $a0, out\n    SYS(record)\n";
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PsmfPlayerTest, VideoBehindTheAudioSkipsFramesUntilWithinFiveFrames) {
    std::string s = Open("framed");
    for (int i = 0; i < 3; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"}, false);
    // The audio runs ahead by 16 blocks while no frame is requested. This needs the framed file,
    // whose audio the demuxer can hand out, and the warm-up above, before which audio requests
    // give "no data".
    for (int i = 0; i < 16; i++)
        s += Call("scePsmfPlayerGetAudioData", {"handle", "audio"});
    s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"});
    s += "    la $a0, vdata\n    SNAP\n";
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>(20, 0));
    ASSERT_EQ(ShownFrames().size(), 1u);
    const int64_t audio = Player()->engine->AudioTimestamp();
    const int64_t shown = ShownFrames()[0].pts;
    // Without a lead of more than five frames nothing would be skipped, and the bounds below would
    // prove nothing.
    ASSERT_GT(audio, 6 * 3003) << "the audio must lead by more than five frames";
    // The first frame within five frames of the audio, shown after one more decode.
    EXPECT_GT(shown, audio - 15015);
    EXPECT_LE(shown - 3003, audio - 15015);
    ExpectFramesMatch(ShownFrames(), SharedMovie().rgba, kVideoPixel8888);
}

TEST_F(PsmfPlayerTest, TheHeaderIsCheckedAndTheStreamFoundAtTheOffsetGiven) {
    std::string bad = SharedMovie().psmf;
    bad[3] = 'X';
    fs_test::WriteHostFile(Host("badmagic.pmf"), bad);
    // 129 entries: more than the player takes.
    std::string crowded = SharedMovie().psmf;
    // The stream count is a big-endian 16-bit number at 0x80, so the bytes 0 and 129 read as 129.
    crowded[0x80] = 0;
    crowded[0x81] = char(129);
    fs_test::WriteHostFile(Host("crowded.pmf"), crowded);
    // The header begins exactly 4096 bytes into the file, the offset passed to
    // scePsmfPlayerSetPsmfOffsetCB below.
    fs_test::WriteHostFile(Host("shifted.pmf"), std::string(4096, '\x5A') + SharedMovie().psmf);

    std::string s = Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += Call("scePsmfPlayerSetPsmfCB", {"handle", "crowded"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += "    la $a0, handle\n    FILESTATE\n    move $a0, $v0\n    SYS(record)\n";
    // A wrong magic is logged, yet the call returns 0 and the player moves on to status 2. The
    // crowded file, in contrast, is an error and leaves status 1. The second FILESTATE answers 1
    // because this file took the place of the crowded one.
    s += Call("scePsmfPlayerSetPsmf", {"handle", "badmagic"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += "    la $a0, handle\n    FILESTATE\n    move $a0, $v0\n    SYS(record)\n";
    // Goes back to status 1, without which the next file would be refused.
    s += Call("scePsmfPlayerReleasePsmf", {"handle"});
    s += Call("scePsmfPlayerSetPsmfOffsetCB", {"handle", "shifted", "4096"});
    s += Call("scePsmfPlayerStart", {"handle", "startBlock", "0"});
    s += PlayLoop("play", 12);
    RunGuest(s);
    // The crowded file is refused but kept open until the next file replaces it.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, kPsmfPlayerErrorFile, kPsmfPlayerInitialised, 1, 0,
                                                       kPsmfPlayerFileSet, 1, 0, 0, 0}));
    EXPECT_TRUE(log_->Contains("too many streams in PSMF video, bogus data"));
    EXPECT_TRUE(log_->Contains("incorrect PSMF magic, bad data"));
    // The movie behind 4096 other bytes plays from its first frame.
    ASSERT_GE(ShownFrames().size(), 4u);
    for (size_t i = 0; i < ShownFrames().size(); i++)
        EXPECT_EQ(ShownFrames()[i].pts, uint32_t(3003 * i));
    ExpectFramesMatch(ShownFrames(), SharedMovie().rgba, kVideoPixel8888);
}

TEST_F(PsmfPlayerTest, StartingAgainGoesBackOrDecodesForwardToTheStartTime) {
    std::string s = Open();
    s += PlayLoop("first", 12);
    // Behind the current frame: the file is read again from the EP entry before the time.
    s += Call("scePsmfPlayerStart", {"handle", "startBlock", "0"});
    s += PlayLoop("again", 12);
    // A little ahead: decoded through without reading the file again.
    s += Call("scePsmfPlayerStart", {"handle", "startBlock", "30030"});
    s += PlayLoop("ahead", 8);
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    // Runs of frames, each starting where its start asked.
    std::vector<std::vector<uint32_t>> runs;
    for (const Shown &f : ShownFrames()) {
        // A new run begins wherever the pts does not follow its predecessor by one frame, so each
        // restart has to show up as a jump for the count of three to hold.
        if (runs.empty() || f.pts != runs.back().back() + 3003)
            runs.push_back({});
        runs.back().push_back(f.pts);
    }
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].front(), 0u);
    EXPECT_EQ(runs[1].front(), 0u);
    EXPECT_EQ(runs[2].front(), 30030u - 3003);
    for (const auto &run : runs)
        EXPECT_GE(run.size(), 3u);
    ExpectFramesMatch(ShownFrames(), SharedMovie().rgba, kVideoPixel8888);
}

TEST_F(PsmfPlayerTest, BreakAndStopEndTheFinishThreadAndTheFinishCallChecksTheStatus) {
    std::string s = Open();
    s += PlayLoop("play", 200);
    s += "    la $a0, handle\n    FINISHTHREAD\n    move $a0, $v0\n    SYS(record)\n";
    // Break ends the finish thread but leaves the status at finished. It is Stop that takes the
    // player back to status 2, where Update is refused.
    s += Call("scePsmfPlayerBreak", {"handle"});
    s += "    la $a0, handle\n    FINISHTHREAD\n    move $a0, $v0\n    SYS(record)\n";
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += Call("scePsmfPlayerStop", {"handle"});
    s += Call("scePsmfPlayerUpdate", {"handle"});
    // This is the call the finish thread makes, tried here by hand: first on a player in status 2,
    // then on handle2, for which no player was ever created. Both must be refused.
    s += Call("__PsmfPlayerFinish", {"handle"});
    s += Call("__PsmfPlayerFinish", {"handle2"});
    // After a stop the file is still set, so playback can start again without another
    // scePsmfPlayerSetPsmf.
    s += Call("scePsmfPlayerStart", {"handle", "startBlock", "0"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += Call("scePsmfPlayerGetAudioOutSize", {"handle"});
    RunGuest(s);
    // The finish thread lives until the break.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 1, 0, 0, kPsmfPlayerFinished, 0, kPsmfPlayerErrorNotFound,
                                                       kPsmfPlayerErrorNotFound, kPsmfPlayerErrorNotFound, 0,
                                                       kPsmfPlayerPlaying, 8192}));
    // Both FINISHTHREAD calls looked, but only the one before the break found a live thread.
    ASSERT_EQ(FinishThreads().size(), 1u);
    EXPECT_FALSE(kernelObjects.IsValid(FinishThreads()[0]));
    EXPECT_TRUE(log_->Contains("__PsmfPlayerFinish(") && log_->Contains("unexpected status 2"));
    EXPECT_TRUE(log_->Contains("video end scheduled"));
    EXPECT_TRUE(log_->Contains("video end reached"));
}

TEST_F(PsmfPlayerTest, AudioStreamsAreSwitchedAmongThoseTheHeaderNames) {
    int rc = -1;
    // The header names two audio streams, while the clip was encoded with one. Switching follows
    // the header's entries, so the second can be chosen all the same.
    RunShell("/usr/bin/python3 " + ShellQuote(movie_test::MakePsmfScript()) + " " + ShellQuote(Host("twoaudio.pmf")) +
                 " --stream " + ShellQuote(SharedMovie().dir / "clip.vob") + " --first " +
                 std::to_string(SharedMovie().first) + " --last " +
                 std::to_string(SharedMovie().first + SharedMovie().duration) +
                 " --entry 'id=0xE0,w=160,h=96' --entry id=0xBD,ch=2,rate=2 --entry id=0xBD,priv=1,ch=2,rate=2",
             &rc);
    ASSERT_EQ(rc, 0);
    std::string s = Open("twoaudio");
    // Moves from stream 0 to the next one, and the stream number read back is 1.
    s += Call("scePsmfPlayerSelectAudio", {"handle"});
    s += Call("scePsmfPlayerGetCurrentAudioStream", {"handle", "out", "out + 4"});
    s += "    lw $a0, out + 4\n    SYS(record)\n";
    s += Call("scePsmfPlayerSelectSpecificAudio", {"handle", "1", "0"});
    // Stream 2 is out of range for two streams and 16 is no audio codec. After both refusals the
    // current stream must still be 0, as chosen just before.
    s += Call("scePsmfPlayerSelectSpecificAudio", {"handle", "15", "2"});
    s += Call("scePsmfPlayerSelectSpecificAudio", {"handle", "16", "1"});
    s += Call("scePsmfPlayerGetCurrentAudioStream", {"handle", "out", "out + 4"});
    s += "    lw $a0, out\n    SYS(record)\n    lw $a0, out + 4\n    SYS(record)\n";
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 0, kPsmfPlayerErrorParameter,
                                                       kPsmfPlayerErrorStream, 0, 1, 0}));
    // The choice must reach the engine as well, not just the values the player reports.
    EXPECT_EQ(Player()->engine->audioStream, 0);
}

TEST_F(PsmfPlayerTest, ANewFileClosesTheOneKeptOpenByARelease) {
    std::string s = Call("scePsmfPlayerCreate", {"handle", "createBlock"});
    s += Call("scePsmfPlayerSetPsmf", {"handle", "movie"});
    s += Call("scePsmfPlayerReleasePsmf", {"handle"});
    s += "    la $a0, handle\n    FILESTATE\n    move $a0, $v0\n    SYS(record)\n";
    // Releasing leaves the player in status 1 but keeps the old file open, so this call has to
    // close it as it opens the new one.
    s += Call("scePsmfPlayerSetPsmfOffset", {"handle", "movie", "0"});
    s += Call("scePsmfPlayerGetCurrentStatus", {"handle"});
    s += "    la $a0, handle\n    FILESTATE\n    move $a0, $v0\n    SYS(record)\n";
    RunGuest(s);
    // The released file stays open; the new one replaces it.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 1, 0, kPsmfPlayerFileSet, 1}));
    // Two different handles were seen, and the last FILESTATE counted one of them open. The check
    // below shows that it is the newer one.
    ASSERT_EQ(FileHandles().size(), 2u);
    EXPECT_NE(FileHandles()[0], FileHandles()[1]);
    EXPECT_NE(pspFileSystem.FindSystemForHandle(FileHandles()[1]), nullptr);
}

TEST_F(PsmfPlayerTest, APlayerInTheMiddleOfTheMovieSurvivesASaveAndLoad) {
    std::string s = Open();
    // Gets the warm-up out of the way, so that the save falls well inside the movie.
    for (int i = 0; i < 3; i++)
        s += Call("scePsmfPlayerGetVideoData", {"handle", "vdata"}, false);
    s += PlayLoop("play", 16);
    // The guest records 1 if saving the loaded player gives the same bytes as before, so nothing
    // was lost on the way through the stream.
    s += "    SAVELOAD\n    move $a0, $v0\n    SYS(record)\n";
    s += PlayLoop("more", 8);
    RunGuest(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 1}));
    ASSERT_NE(Player(), nullptr);
    EXPECT_EQ(Player()->status, uint32_t(kPsmfPlayerPlaying));

    // Playback went on after the load from the frame shown before it, each frame as ffmpeg's.
    const std::vector<Shown> &frames = ShownFrames();
    // 16 rounds before the save and 8 after it give about 12 frames at two rounds a frame. Ten or
    // more show that playback went on beyond the load.
    ASSERT_GE(frames.size(), 10u);
    for (size_t i = 1; i < frames.size(); i++)
        EXPECT_EQ(frames[i].pts, frames[i - 1].pts + 3003) << i;
    ExpectFramesMatch(frames, SharedMovie().rgba, kVideoPixel8888);

    // A stream cut inside a player loads no half player.
    device_test::Bytes cut(SavedState().begin(), SavedState().end() - 8);
    StateStream load(cut.data(), cut.size(), StateStreamMode::Load);
    __PsmfPlayerSerializeState(load);
    EXPECT_GE(load.ErrorLevel(), 2);
    EXPECT_TRUE(psmfPlayerTable.empty());
}

TEST(PsmfPlayerTableTest, TheRegisteredTableMatchesItsListing) {
    // 29 is the number of rows expected for the scePsmfPlayer module. A row added or removed has
    // to be changed in the listing and here together.
    EXPECT_EQ(hle_test::ExpectTablesMatchListing("psmf/psmfplayer_tables.txt").at("scePsmfPlayer"), 29);
}

}  // namespace
