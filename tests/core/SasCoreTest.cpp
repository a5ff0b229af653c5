// The guest SAS module driven by MIPS code, with mixing inline and on the "SAS" thread: argument
// checks and their errors, a VAG voice that the guest keys on and renders grain by grain
// against ffmpeg's decode of the same file, envelope, pause and key states, how long a grain
// holds the caller, ATRAC3 voices through a stand-in ATRAC module and the saved state.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HW/SasAudio.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"

namespace {

// Guest addresses, spaced so that no test's buffers collide. The longest PCM voice used here is
// 0x10000 samples, or 0x20000 bytes from kSource, and ends at 0x08A70000, still below kOutput.
constexpr uint32_t kCore = 0x08A40000;
constexpr uint32_t kSource = 0x08A50000;
constexpr uint32_t kOutput = 0x08B00000;
constexpr uint32_t kHeights = 0x08A48000;

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

// A call of the module with its arguments in the argument registers; the result is recorded.
std::string Call(const std::string &function, const std::vector<uint32_t> &args) {
    // Eight registers are the limit: the loop below indexes this table by argument position
    // without a bound, so a call must not be given more than eight arguments.
    static const char *const kRegs[] = {"$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11"};
    std::string text;
    for (size_t i = 0; i < args.size(); i++)
        text += Li(kRegs[i], args[i]);
    // The result moves to $a0 because SYS(record) takes its value from there. Each Call therefore
    // adds exactly one record, and the expected lists in the tests are lined up with the calls in
    // program order.
    return text + "    CALL(sceSasCore." + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// Only the grain varies between tests. A program that begins with this has its result as record 0,
// so results of the calls under test start at index 1.
std::string Init(uint32_t grain = 256) {
    return Call("__sceSasInit", {kCore, grain, 32, 0, 44100});
}

// Attack straight to full height and a decay that holds it there: each source sample then
// reaches the output unchanged.
std::string FullEnvelope(int voice) {
    // Flags 15 select all four rates. The attack rate equals the full height 0x40000000, so one
    // step reaches the top, and the release rate is as large, so one step after key-off brings it
    // back to zero. These are two calls, so two extra results appear in the record list.
    return Call("__sceSasSetADSR", {kCore, uint32_t(voice), 15, 0x40000000, 0x40000000, 0, 0x40000000}) +
           Call("__sceSasSetADSRmode", {kCore, uint32_t(voice), 15, 0, 5, 5, 1});
}

// The observer is a plain function and gets no pointer to the fixture, so the texts it collects
// live in a static. They would carry over from one test to the next if SetUp did not clear them.
std::vector<std::string> &ReportTexts() {
    static std::vector<std::string> texts;
    return texts;
}
void CollectReport(const char *, const char *text) {
    ReportTexts().push_back(text);
}

// The bool parameter decides whether mixing runs inline or on its own thread. Every test in the
// fixture has to give the same results for both values.
class SasCoreTest : public device_test::DeviceTest, public testing::WithParamInterface<bool> {
protected:
    // The thread setting goes in before __SasStartup so that the module sees one value from its
    // start to its teardown. The old value is kept because g_Config outlives the test.
    void SetUp() override {
        DeviceTest::SetUp();
        savedThread_ = g_Config.bSeparateSASThread;
        g_Config.bSeparateSASThread = GetParam();
        __SasStartup();
        ReportTexts().clear();
        CompatReport::SetMessageObserver(CollectReport);
    }
    // This also runs after an ASSERT has left a test early, so hooks are removed here and not in
    // the test bodies. The ATRAC table set by one test is a local of that test and is gone by now,
    // which is why the pointer is dropped before the SAS teardown. The thread setting is restored
    // only after that teardown, which still needs the mode the module was started with.
    void TearDown() override {
        CompatReport::SetMessageObserver(nullptr);
        SetSasAtracCallsForTest(nullptr);
        __SasTeardown();
        g_Config.bSeparateSASThread = savedThread_;
        DeviceTest::TearDown();
    }
    // The count is in 16-bit values, not stereo frames: a grain of 256 is 512 values or 1024
    // bytes. The copy is taken at once, so a test that queues a grain itself has to call
    // __SasDrain first.
    static std::vector<int16_t> Output(uint32_t address, int values) {
        std::vector<int16_t> out(static_cast<size_t>(values));
        std::memcpy(out.data(), GuestMemoryBase + address, out.size() * 2);
        return out;
    }
    // The whole text has to match here, while LoggedAs accepts a part of a line.
    static bool Reported(const std::string &text) {
        for (const std::string &t : ReportTexts()) {
            if (t == text)
                return true;
        }
        return false;
    }
    // The kind is the level with its channel, such as E[SCESAS]. The space before it and the colon
    // after it tie the match to the line's prefix, so the same words inside a message do not
    // count.
    bool LoggedAs(const std::string &kind, const std::string &text) const {
        for (const std::string &line : log_->Lines()) {
            if (line.find(" " + kind + ": ") != std::string::npos && line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    bool savedThread_ = false;
};

TEST_P(SasCoreTest, TableMatchesItsListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("media/sas_tables.txt");
    EXPECT_EQ(rows, (std::map<std::string, int>{{"sceSasCore", 32}}));
}

TEST_P(SasCoreTest, InitChecksItsArgumentsInOrder) {
    // The order of the checks is core address, voice count, grain, mode, rate, which is not the
    // numeric order of the error codes. For the grain, 48 and 2080 are refused, and so is 100
    // although it lies between them, while 64 passes and lets the bad mode be reported.
    struct {
        uint32_t core, grain, voices, mode, rate, expected;
    } cases[] = {
        {kCore + 32, 256, 32, 0, 44100, 0x80420005}, {0x00000100, 256, 32, 0, 44100, 0x80420005},
        {kCore, 256, 0, 0, 44100, 0x80420002},       {kCore, 256, 33, 0, 44100, 0x80420002},
        {kCore, 48, 32, 0, 44100, 0x80420001},       {kCore, 2080, 32, 0, 44100, 0x80420001},
        {kCore, 100, 32, 0, 44100, 0x80420001},      {kCore, 256, 32, 2, 44100, 0x80420003},
        {kCore, 256, 32, 0, 48000, 0x80420004},
        // Several faults: the first check in order decides.
        {kCore + 4, 48, 0, 2, 0, 0x80420005},        {kCore, 48, 0, 2, 0, 0x80420002},
        {kCore, 48, 1, 2, 0, 0x80420001},            {kCore, 64, 1, 2, 0, 0x80420003},
    };
    // No refused case below uses a grain of 512. The later __sceSasGetGrain can read 512 only if
    // none of them stored its own grain before failing.
    std::string source = "main:\n" + Init(512);
    std::vector<uint32_t> expected = {0};
    for (const auto &c : cases) {
        source += Call("__sceSasInit", {c.core, c.grain, c.voices, c.mode, c.rate});
        expected.push_back(c.expected);
    }
    // Nothing of the refused calls stuck.
    source += Call("__sceSasGetGrain", {kCore});
    expected.push_back(512);
    source += Init(256) + Call("__sceSasGetGrain", {kCore}) + Call("__sceSasGetEndFlag", {kCore}) +
              Call("__sceSasGetOutputmode", {kCore});
    // These are the results of the second Init, the grain, the end flags and the output mode. A
    // set end bit means that the voice is not sounding, so a fresh core shows all 32 bits set.
    expected.insert(expected.end(), {0, 256, 0xFFFFFFFF, 0});
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_TRUE(LoggedAs("E[SCESAS]", "sceSasInit(08a40020, 256, 32, 0, 44100): bad core address"));
    EXPECT_TRUE(Reported("sceSasInit(08a40000, 256, 32, 0, 48000): bad sample rate"));
}

TEST_P(SasCoreTest, SettersRefuseBadArguments) {
    struct Case {
        const char *function;
        std::vector<uint32_t> args;
        uint32_t expected;
    };
    // All cases run in one guest program and share its state, so their order matters. The first
    // __sceSasGetGrain returns 256 only because the four bad grains before it were refused, and
    // the last __sceSasCoreWithMix fails with 0x80000004 only because output mode 1 was set just
    // before. Signed limits are written as unsigned words: 0xFFFFF000 is -4096 and accepted,
    // 0xFFFFEFFF is -4097 and refused.
    const Case cases[] = {
        {"__sceSasSetVoice", {kCore, 32, kSource, 32, 0}, 0x80420010},
        {"__sceSasSetVoice", {kCore, 0xFFFFFFFF, kSource, 32, 0}, 0x80420010},
        {"__sceSasSetVoice", {kCore, 0, kSource, 0, 0}, 0x80420014},
        {"__sceSasSetVoice", {kCore, 0, kSource, 24, 0}, 0x80420014},
        {"__sceSasSetVoice", {kCore, 0, kSource, 32, 2}, 0x80420015},
        {"__sceSasSetVoice", {kCore, 0, 0x00000100, 32, 0}, 0},  // ignored, see below
        {"__sceSasSetVoicePCM", {kCore, 1, kSource, 0, 0}, 0x8042001A},
        {"__sceSasSetVoicePCM", {kCore, 1, kSource, 0x10001, 0}, 0x8042001A},
        {"__sceSasSetVoicePCM", {kCore, 1, kSource, 100, 100}, 0x80420015},
        {"__sceSasSetVoicePCM", {kCore, 1, kSource, 100, 99}, 0},
        {"__sceSasSetVolume", {kCore, 1, 4096, 0xFFFFF000, 4096, 4096}, 0},
        {"__sceSasSetVolume", {kCore, 1, 4096, 4096, 4097, 0}, 0x80420018},
        {"__sceSasSetVolume", {kCore, 1, 0, 0xFFFFEFFF, 0, 0}, 0x80420018},
        {"__sceSasSetVolume", {kCore, 40, 0, 0, 0, 0}, 0x80420010},
        {"__sceSasSetPitch", {kCore, 1, 0x4000}, 0},
        {"__sceSasSetPitch", {kCore, 1, 0x4001}, 0x80420012},
        {"__sceSasSetPitch", {kCore, 1, 0xFFFFFFFF}, 0x80420012},
        {"__sceSasSetNoise", {kCore, 2, 64}, 0x80420011},
        {"__sceSasSetNoise", {kCore, 2, 63}, 0},
        {"__sceSasSetADSR", {kCore, 1, 1, 0xFFFFFFFF, 0, 0, 0}, 0x80420019},
        {"__sceSasSetADSR", {kCore, 1, 8, 0, 0, 0, 0x80000000}, 0x80420019},
        {"__sceSasSetADSR", {kCore, 1, 6, 0xFFFFFFFF, 1, 2, 0xFFFFFFFF}, 0},  // unflagged rates are not checked
        {"__sceSasSetADSRmode", {kCore, 1, 15, 5, 5, 5, 5}, 0x80420013},
        {"__sceSasSetADSRmode", {kCore, 1, 1, 1, 1, 0, 1}, 0x80420013},
        {"__sceSasSetADSRmode", {kCore, 1, 2, 0, 2, 0, 1}, 0x80420013},
        {"__sceSasSetADSRmode", {kCore, 1, 8, 0, 1, 0, 4}, 0x80420013},
        {"__sceSasSetADSRmode", {kCore, 1, 4, 0, 1, 6, 1}, 0x80420013},
        {"__sceSasSetADSRmode", {kCore, 1, 15, 0x80000004, 0x80000003, 0x80000002, 0x80000001}, 0},
        {"__sceSasSetSimpleADSR", {kCore, 6, 0x000F, 0x2000}, 0x80420013},
        {"__sceSasSetSimpleADSR", {kCore, 6, 0x000F, 0x1FC0}, 0},
        {"__sceSasSetKeyOff", {kCore, 3}, 0x80420016},
        {"__sceSasSetKeyOn", {kCore, 32}, 0x80420010},
        {"__sceSasRevType", {kCore, 9}, 0x80420020},
        {"__sceSasRevType", {kCore, 0xFFFFFFFE}, 0x80420020},
        {"__sceSasRevType", {kCore, 0xFFFFFFFF}, 0},
        {"__sceSasRevParam", {kCore, 128, 0}, 0x80420022},
        {"__sceSasRevParam", {kCore, 128, 128}, 0x80420022},
        {"__sceSasRevParam", {kCore, 127, 128}, 0x80420021},
        {"__sceSasRevParam", {kCore, 127, 127}, 0},
        {"__sceSasRevEVOL", {kCore, 4097, 0}, 0x80420023},
        {"__sceSasRevEVOL", {kCore, 0, 0xFFFFFFFF}, 0x80420023},
        {"__sceSasRevEVOL", {kCore, 4096, 4096}, 0},
        {"__sceSasSetOutputmode", {kCore, 2}, 0x80420003},
        {"__sceSasSetGrain", {kCore, 48}, 0x80420001},
        {"__sceSasSetGrain", {kCore, 2080}, 0x80420001},
        {"__sceSasSetGrain", {kCore, 100}, 0x80420001},
        {"__sceSasSetGrain", {kCore, 0}, 0x80420001},
        {"__sceSasGetGrain", {kCore}, 256},
        {"__sceSasSetGrain", {kCore, 2048}, 0},
        {"__sceSasGetGrain", {kCore}, 2048},
        {"__sceSasGetAllEnvelopeHeights", {kCore, 0x00000100}, 0x80420014},
        {"__sceSasGetEnvelopeHeight", {kCore, 32}, 0x80420010},
        {"__sceSasCore", {kCore, 0x00000100}, 0x80420014},
        {"__sceSasCoreWithMix", {kCore, 0x00000100, 0, 0}, 0x80420014},
        {"__sceSasSetOutputmode", {kCore, 1}, 0},
        {"__sceSasCoreWithMix", {kCore, kOutput, 0, 0}, 0x80000004},
        {"__sceSasGetOutputmode", {kCore}, 1},
    };
    std::string source = "main:\n" + Init();
    for (const Case &c : cases)
        source += Call(c.function, c.args);
    RunMain(source + "    SYS(done)\n");
    const std::vector<uint32_t> results = RecordedValues();
    // The extra result is the one of Init. This has to be an ASSERT, since a program that stopped
    // early would make the loop below read past the end.
    ASSERT_EQ(results.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(results[i + 1], cases[i].expected) << "case " << i << " " << cases[i].function;

    SasMixer *mixer = __SasMixer();
    // The VAG address outside memory left voice 0 alone; the accepted calls took effect.
    EXPECT_EQ(mixer->voices[0].type, kSasVoiceOff);
    EXPECT_EQ(mixer->voices[0].vagAddress, 0u);
    EXPECT_EQ(mixer->voices[1].type, kSasVoicePcm);
    EXPECT_EQ(mixer->voices[1].pcmLoopStart, 99);
    // The two refused volume calls for this voice come after the accepted one and carry other
    // values, so -4096 here also shows that a refused call stores nothing. The same holds for the
    // pitch below.
    EXPECT_EQ(mixer->voices[1].dryRight, -4096);
    EXPECT_EQ(mixer->voices[1].pitch, 0x4000);
    // The guest passed 0x80000004 and 0x80000001 as curves. Reading 4 and 1 here shows that the
    // top bit is accepted and dropped before the curve is stored.
    EXPECT_EQ(mixer->voices[1].envelope.attackCurve, 4);
    EXPECT_EQ(mixer->voices[1].envelope.releaseCurve, 1);
    EXPECT_EQ(mixer->voices[1].envelope.decayRate, 1);
    EXPECT_EQ(mixer->voices[1].envelope.attackRate, 0) << "an unflagged rate was stored";
    EXPECT_EQ(mixer->voices[2].type, kSasVoiceNoise);
    EXPECT_EQ(mixer->voices[2].noiseFrequency, 63);
    EXPECT_EQ(mixer->effectType, -1);
    EXPECT_EQ(mixer->effectDelay, 127);
    EXPECT_EQ(mixer->effectLeftVolume, 4096);
    EXPECT_EQ(mixer->Grain(), 2048);

    // All four curves "direct" is refused quietly; any other bad curve is reported.
    EXPECT_TRUE(LoggedAs("D[SCESAS]", "sceSasSetADSRMode(08a40000, 1, 15, 00000005, 00000005, 00000005, 00000005): invalid modes"));
    EXPECT_FALSE(Reported("sceSasSetADSRMode(08a40000, 1, 15, 00000005, 00000005, 00000005, 00000005): invalid modes"));
    EXPECT_TRUE(Reported("sceSasSetADSRMode(08a40000, 1, 1, 00000001, 00000001, 00000000, 00000001): invalid modes"));
    EXPECT_TRUE(Reported("sceSasSetVoice: invalid loop mode 2"));
    EXPECT_TRUE(Reported("sceSasSetOutputMode(08a40000, 2): bad output mode"));
    EXPECT_TRUE(LoggedAs("E[SCESAS]", "sceSasSetVoice: Ignoring invalid VAG audio address 00000100"));
    EXPECT_TRUE(LoggedAs("W[SCESAS]", "sceSasSetVolume: invalid voicenum 40"));
    EXPECT_TRUE(LoggedAs("E[SCESAS]", "sceSasGetEnvelopeHeight: invalid voicenum 32"));
}

// Grains rendered through sceSasCore give the VAG file's samples, as ffmpeg decodes them, after
// the key-on delay; the voice ends with its data.
TEST_P(SasCoreTest, GuestRendersAVagVoice) {
    if (test_support::ShellStatus("command -v ffmpeg >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg and python3 are needed";
    test_support::TempDir dir;
    // The script is found from this source file's own path: tests/core/SasCoreTest.cpp is cut at
    // its last /core/ to give tests, and the oracle path is appended. The working directory does
    // not matter for it as long as the compiled-in path can be resolved.
    const std::string script =
        std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/core/")) + "/core/oracles/make_vag.py";
    const std::string vag = dir / "voice.vag", raw = dir / "voice.raw";
    int status = -1;
    std::string log = test_support::RunShell("python3 " + test_support::ShellQuote(script) + " " +
                                                 test_support::ShellQuote(vag) + " unfiltered 40 7 2>&1",
                                             &status);
    ASSERT_EQ(status, 0) << log;
    log = test_support::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + test_support::ShellQuote(vag) +
                                     " -f s16le -c:a pcm_s16le " + test_support::ShellQuote(raw) + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << log;
    const std::string file = test_support::ReadFile(vag);
    // The first 48 bytes are the VAG header. The voice takes only the sample blocks, so the header
    // is left out of both the guest copy and the size.
    const uint32_t size = uint32_t(file.size() - 48);
    std::memcpy(GuestMemoryBase + kSource, file.data() + 48, size);
    const std::string pcmBytes = test_support::ReadFile(raw);
    std::vector<int16_t> pcm(pcmBytes.size() / 2);
    std::memcpy(pcm.data(), pcmBytes.data(), pcm.size() * 2);
    // Forty blocks of 28 samples make 1120. The check also guards the comparison below against a
    // stereo or truncated decode, which would shift every index.
    ASSERT_EQ(pcm.size(), 40u * 28);

    // Six grains give 1536 frames. The voice needs the delay of 33 and its 1120 samples, 1153 in
    // all, so 383 frames of silence remain in which its end has to show in the flags and in the
    // output.
    constexpr int kGrains = 6;
    std::string source = "main:\n" + Init() + Call("__sceSasSetVoice", {kCore, 3, kSource, size, 0}) +
                         FullEnvelope(3) + Call("__sceSasSetKeyOn", {kCore, 3}) +
                         Call("__sceSasSetKeyOn", {kCore, 3}) + Call("__sceSasGetEndFlag", {kCore});
    // A stereo grain of 256 frames takes 1024 bytes, so the grains lie end to end and can be read
    // back as one stream.
    for (int g = 0; g < kGrains; g++)
        source += Call("__sceSasCore", {kCore, kOutput + 1024 * uint32_t(g)});
    source += Call("__sceSasGetEndFlag", {kCore});
    RunMain(source + "    SYS(done)\n");

    // Five zeros stand for Init, SetVoice, the two envelope calls and the first key-on. The second
    // key-on is refused because the voice already plays. 0xFFFFFFF7 has only bit 3 clear, the
    // voice that is sounding, and the bit is set again once the data has run out.
    std::vector<uint32_t> expected = {0, 0, 0, 0, 0, 0x80420016, 0xFFFFFFF7};
    expected.insert(expected.end(), kGrains, 0);
    expected.push_back(0xFFFFFFFF);
    EXPECT_EQ(RecordedValues(), expected);
    const std::vector<int16_t> out = Output(kOutput, 2 * 256 * kGrains);
    constexpr size_t kDelay = 33;
    for (size_t i = 0; i < out.size() / 2; i++) {
        const int16_t want = i < kDelay || i >= kDelay + pcm.size() ? 0 : pcm[i - kDelay];
        ASSERT_EQ(out[2 * i], want) << "sample " << i;
        ASSERT_EQ(out[2 * i + 1], want) << "sample " << i;
    }
}

// A looping PCM voice: heights while it sounds, pause and its flags, key-off through the
// release, and the mixed-in buffer of sceSasCoreWithMix.
TEST_P(SasCoreTest, KeyStatesPauseAndMixedInput) {
    // A ramp gives each position its own value, from -12000 up to 13550, so a grain that starts
    // one sample early or late cannot match by accident.
    for (int i = 0; i < 512; i++)
        WriteGuestU16(uint16_t(i * 50 - 12000), kSource + 2 * uint32_t(i));
    for (int i = 0; i < 2 * 256; i++)
        WriteGuestU16(uint16_t(1000), kOutput + 2 * uint32_t(i));
    // The pause mask 0x80000021 covers voices 0, 5 and 31. Lifting only 0x20 leaves 0x80000001,
    // and from then on voice 5 accepts its key-off. The final key-off comes after the release has
    // ended the voice and must be refused.
    std::string source = "main:\n" + Init() + Call("__sceSasSetVoicePCM", {kCore, 5, kSource, 512, 0}) +
                         FullEnvelope(5) + Call("__sceSasSetVolume", {kCore, 5, 2048, 2048, 0, 0}) +
                         Call("__sceSasSetKeyOn", {kCore, 5}) + Call("__sceSasCore", {kCore, kOutput + 0x1000}) +
                         Call("__sceSasGetEnvelopeHeight", {kCore, 5}) +
                         Call("__sceSasCoreWithMix", {kCore, kOutput, 0x1000, 0x800}) +
                         Call("__sceSasGetAllEnvelopeHeights", {kCore, kHeights}) +
                         Call("__sceSasSetPause", {kCore, 0x80000021, 1}) + Call("__sceSasGetPauseFlag", {kCore}) +
                         Call("__sceSasSetKeyOff", {kCore, 5}) + Call("__sceSasSetKeyOn", {kCore, 5}) +
                         Call("__sceSasSetPause", {kCore, 0x20, 0}) + Call("__sceSasGetPauseFlag", {kCore}) +
                         Call("__sceSasGetEndFlag", {kCore}) + Call("__sceSasSetKeyOff", {kCore, 5}) +
                         Call("__sceSasCore", {kCore, kOutput + 0x2000}) + Call("__sceSasGetEndFlag", {kCore}) +
                         Call("__sceSasGetEnvelopeHeight", {kCore, 5}) + Call("__sceSasSetKeyOff", {kCore, 5});
    RunMain(source + "    SYS(done)\n");
    const std::vector<uint32_t> expected = {0, 0, 0, 0, 0, 0, 0, 0x40000000, 0, 0, 0,
                                            // paused: neither key call goes through
                                            0x80000021, 0x80420016, 0x80420016, 0, 0x80000001, 0xFFFFFFDF,
                                            // released: one step of the release ends the voice
                                            0, 0, 0xFFFFFFFF, 0, 0x80420016};
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_EQ(ReadGuestU32(kHeights + 4 * 5), 0x40000000u);
    EXPECT_EQ(ReadGuestU32(kHeights + 4 * 4), 0u);

    // The first grain starts after the key-on delay; the second continues the loop where the
    // first left it, at half volume, over the guest's buffer scaled by its volumes (0x1000 is
    // unity).
    const std::vector<int16_t> mixed = Output(kOutput, 2 * 256);
    const std::vector<int16_t> first = Output(kOutput + 0x1000, 2 * 256);
    for (int i = 0; i < 256; i++) {
        // The first grain used up 256 - 32 = 224 samples. For i = 0 the source value is 224 * 50 -
        // 12000 = -800, halved by volume 2048 to -400. The guest's 1000 is added whole on the left
        // and halved by 0x800 on the right, which gives 600 and 100.
        const int sample = ((256 - 32 + i) % 512) * 50 - 12000;
        ASSERT_EQ(mixed[2 * size_t(i)], (sample >> 1) + 1000) << i;
        ASSERT_EQ(mixed[2 * size_t(i) + 1], (sample >> 1) + 500) << i;
    }
    // Frame 32 belongs to sample 0 but is still silent, so the first audible value is sample 1 in
    // frame 33: (50 - 12000) >> 1 = -5975.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(first[2 * size_t(i)], i <= 32 ? 0 : (((i - 32) * 50 - 12000) >> 1)) << i;
}

// The caller waits 68 us per sounding voice, 0.6 us per sample and 20 us; paused voices are
// free. The instructions around the call add the same few cycles to every case.
TEST_P(SasCoreTest, GrainHoldsTheCallerForItsCost) {
    // The fraction is dropped after the sum. With 256 samples the base is 20 + 153.6 = 173.6, so
    // 173; ten voices add 680 for 853; mask 0x0F pauses four of them, and six add 408 for 581. One
    // voice at 2048 samples costs 68 + 1228.8 + 20 = 1316.8, so 1316.
    struct {
        int voices;
        uint32_t pausedBits;
        uint32_t grain;
        int64_t us;
    } cases[] = {{0, 0, 256, 173}, {10, 0, 256, 853}, {10, 0x0F, 256, 581}, {1, 0, 2048, 1316}};
    // The first case measures the cycles of the surrounding instructions, and the later cases must
    // show exactly the same number. A wrong cost per voice or per sample therefore appears as a
    // difference, without a fixed cycle count in the test.
    int64_t overhead = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.voices << " voices, grain " << c.grain);
        // SetUp runs once per test, not per case, so each round resets the records, the done flag,
        // the kernel's threads and objects, and the SAS module by hand. Otherwise voices and
        // records of the previous case would count in the next.
        kernel_test::Records().clear();
        kernel_test::Done() = false;
        __KernelThreadingTeardown();
        kernelObjects.Clear();
        __KernelThreadingStartup();
        __SasTeardown();
        __SasStartup();
        std::string source = "main:\n" + Init(c.grain);
        for (int v = 0; v < c.voices; v++) {
            source += Call("__sceSasSetVoicePCM", {kCore, uint32_t(v), kSource, 0x10000, 0}) + FullEnvelope(v) +
                      Call("__sceSasSetKeyOn", {kCore, uint32_t(v)});
        }
        // The bare SYS(record) lines are time marks on either side of the grain. Counted from the
        // end, n - 3 is the mark before the call, n - 2 the call's own result and n - 1 the mark
        // after it. The pause call is made even with an empty mask, so all programs have the same
        // shape around the measurement.
        source += Call("__sceSasSetPause", {kCore, c.pausedBits, 1}) + "    SYS(record)\n" +
                  Call("__sceSasCore", {kCore, kOutput}) + "    SYS(record)\n";
        RunMain(source + "    SYS(done)\n");
        ASSERT_GE(kernel_test::Records().size(), 4u);
        const size_t n = kernel_test::Records().size();
        const int64_t waited = int64_t(kernel_test::Records()[n - 1].ticks - kernel_test::Records()[n - 3].ticks);
        if (overhead < 0)
            overhead = waited - c.us * kCyclesPerUs;
        EXPECT_EQ(waited - c.us * kCyclesPerUs, overhead);
        EXPECT_GE(overhead, 0);
        EXPECT_LT(overhead, 2000);
        EXPECT_EQ(kernel_test::Records()[n - 2].value, 0u);
    }
}

// A "SasMix" event for a thread that does not wait for a grain changes nothing.
TEST_P(SasCoreTest, StrayMixEventOnlyWarns) {
    // The callback is reached only through the event table, so it is looked up by name. Entries
    // and their names are tested for null first, as a table slot may have neither.
    CoreTiming::EventCallback mixEvent = nullptr;
    for (int i = 0; i < CoreTiming::EventTypeCount(); i++) {
        const CoreTiming::EventTypeEntry *entry = CoreTiming::GetEventType(i);
        if (entry && entry->name && std::string(entry->name) == "SasMix")
            mixEvent = entry->callback;
    }
    ASSERT_NE(mixEvent, nullptr);
    RunMain("main:\n" + Init() + "    SYS(done)\n");
    const SceUID root = kernel_test::Records()[0].thread;
    Thread *thread = ThreadOf(root);
    ASSERT_NE(thread, nullptr);
    const uint32_t status = thread->nt.status;
    // The first call names a real thread that is not waiting for a grain, the second an id this
    // test never created. Both have to warn, hence the count of two, and the thread's status must
    // stay as it was.
    mixEvent(uint32_t(root), 0);
    mixEvent(0x7FFF0, 0);
    EXPECT_EQ(thread->nt.status, status);
    EXPECT_EQ(log_->Count("Someone else woke up SAS-blocked thread?"), 2);
}

TEST_P(SasCoreTest, DisabledDispatchRefusesTheGrain) {
    sceSasInit(kCore, 256, 32, 0, 44100);
    // A grain makes its caller wait, which is not possible while dispatch is off. The bad output
    // address is still reported first, so the argument check comes before the dispatch check. The
    // checks are EXPECTs so that dispatch is switched on again even if one fails.
    __KernelSetDispatchEnabled(false);
    EXPECT_EQ(sceSasCore(kCore, 0x00000100), 0x80420014u);
    EXPECT_EQ(sceSasCore(kCore, kOutput), 0x800201A7u);
    EXPECT_EQ(sceSasCoreWithMix(kCore, kOutput, 0, 0), 0x800201A7u);
    __KernelSetDispatchEnabled(true);
}

// The members are static because SasAtracCalls holds plain function pointers. Only one context
// address maps to an id, and feeds are kept in a static list that outlives a test, so the user has
// to clear it before each run.
struct AtracStandIn {
    static std::vector<std::vector<uint32_t>> &Feeds() {
        static std::vector<std::vector<uint32_t>> feeds;
        return feeds;
    }
    static int Id(uint32_t context) { return context == 0x08A60000 ? 7 : -1; }
    static uint32_t Feed(int id, uint32_t source, int bytes) {
        Feeds().push_back({uint32_t(id), source, uint32_t(bytes)});
        return 0;
    }
    // Reports success with no samples and the finish flag set, so a voice that asked for data
    // would get none and end at once.
    static uint32_t Decode(int, int16_t *, uint32_t, int *samples, int *finish, int *) {
        *samples = 0;
        *finish = 1;
        return 0;
    }
};

TEST_P(SasCoreTest, Atrac3VoicesNameTheirContextInTheCoreArea) {
    const SasAtracCalls calls = {&AtracStandIn::Id, &AtracStandIn::Feed, &AtracStandIn::Decode};
    SetSasAtracCallsForTest(&calls);
    AtracStandIn::Feeds().clear();
    constexpr uint32_t kContext = 0x08A60000;
    // Each voice has a 56-byte record in the core area, starting at offset 20. For voice 2 this is
    // 20 + 112 = 132, so the word lies at 0x08A40084.
    const uint32_t word = kCore + 20 + 56 * 2;
    // The marker is neither the context nor zero. It keeps a value left in memory from passing for
    // one that the module wrote.
    WriteGuestU32(0xDEADBEEF, word);
    std::string source = "main:\n" + Init() + Call("__sceSasUnsetATRAC3", {kCore, 2}) +
                         Call("__sceSasSetVoiceATRAC3", {kCore, 2, kContext}) + "    li $t0, " +
                         std::to_string(word) + "\n    lw $a0, 0($t0)\n    SYS(record)\n" +
                         Call("__sceSasSetVoiceATRAC3", {kCore, 2, kContext}) +
                         Call("__sceSasSetVoice", {kCore, 2, kSource, 32, 0}) +
                         Call("__sceSasSetVoicePCM", {kCore, 2, kSource, 32, 0}) +
                         Call("__sceSasConcatenateATRAC3", {kCore, 2, kSource, 100}) +
                         Call("__sceSasConcatenateATRAC3", {kCore, 2, 0x00000100, 100}) +
                         Call("__sceSasSetVoiceATRAC3", {kCore, 32, kContext}) +
                         Call("__sceSasUnsetATRAC3", {kCore, 2}) + "    li $t0, " + std::to_string(word) +
                         "\n    lw $a0, 0($t0)\n    SYS(record)\n" + Call("__sceSasUnsetATRAC3", {kCore, 2});
    RunMain(source + "    SYS(done)\n");
    // The voice refuses the unset before a context is bound, and with a context bound it refuses a
    // second one as well as VAG and PCM data. The word in the core area reads as the context while
    // bound and as zero after the unset.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0x80420041, 0, kContext, 0x80420040, 0x80420040,
                                                       0x80420040, 0, 0, 0x80420010, 0, 0, 0x80420041}));
    // The second concatenate had an address outside memory. It returned 0 like the first, yet only
    // one feed arrived, so the bad one was dropped before the ATRAC module.
    EXPECT_EQ(AtracStandIn::Feeds(), (std::vector<std::vector<uint32_t>>{{7, kSource, 100}}));
    EXPECT_EQ(__SasMixer()->voices[2].type, kSasVoiceOff);
    EXPECT_FALSE(__SasMixer()->voices[2].playing);
}

// A loaded state renders the grain the saved one would have rendered next.
TEST_P(SasCoreTest, SavedStateContinuesTheMix) {
    for (int i = 0; i < 4096; i++)
        WriteGuestU16(uint16_t(i * 13 - 20000), kSource + 2 * uint32_t(i));
    // The setup is meant to leave state in progress: the pitch 0x1234 is no whole multiple of
    // 0x1000, the attack is gradual, and an effect is running. Losing part of it in the saved
    // state would change the next grain.
    ASSERT_EQ(sceSasInit(kCore, 128, 32, 0, 44100), 0u);
    ASSERT_EQ(sceSasSetVoicePCM(kCore, 4, kSource, 4096, 100), 0u);
    ASSERT_EQ(sceSasSetPitch(kCore, 4, 0x1234), 0u);
    ASSERT_EQ(sceSasSetADSR(kCore, 4, 15, 0x01000000, 0x00100000, 0x1000, 0x1000), 0u);
    ASSERT_EQ(sceSasSetKeyOn(kCore, 4), 0u);
    ASSERT_EQ(sceSasRevType(kCore, 2), 0u);
    ASSERT_EQ(sceSasRevEVOL(kCore, 1000, 2000), 0u);
    for (int g = 0; g < 3; g++)
        __SasEnqueueMix(kOutput, 0, 0, 0);
    // There is no drain between the three grains and the save. On the SAS thread they may still be
    // queued at this point, so the saving itself has to account for them, or the comparison at the
    // end fails.
    const device_test::Bytes saved = device_test::SaveWith(&__SasSerializeState);
    __SasEnqueueMix(kOutput + 0x1000, 0, 0, 0);
    __SasDrain();
    const std::vector<int16_t> next = Output(kOutput + 0x1000, 256);

    __SasTeardown();
    __SasStartup();
    // A freshly started module has no grain, so the 128 read after loading can only come from the
    // saved state. The PCM data is not reset here: it stays in guest memory, where the loaded
    // voice reads on.
    ASSERT_EQ(__SasMixer()->Grain(), 0);
    device_test::LoadWith(&__SasSerializeState, saved);
    EXPECT_EQ(__SasMixer()->Grain(), 128);
    EXPECT_EQ(__SasMixer()->effectType, 2);
    EXPECT_EQ(__SasMixer()->effectLeftVolume, 1000);
    // This goes to a different address than the reference grain, so a mix that wrote nothing could
    // not match by finding the old samples.
    __SasEnqueueMix(kOutput + 0x2000, 0, 0, 0);
    __SasDrain();
    EXPECT_EQ(Output(kOutput + 0x2000, 256), next);
    // Two silent grains would be equal as well, so the reference has to contain sound for the
    // comparison to mean anything.
    EXPECT_NE(next, std::vector<int16_t>(256, 0));
    EXPECT_EQ(device_test::SaveWith(&__SasSerializeState).size(), saved.size());
}

// Runs each test twice and names the variants, so a failure shows at once whether it came from
// inline mixing or from the thread.
INSTANTIATE_TEST_SUITE_P(Mixing, SasCoreTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "OnSasThread" : "Inline"; });

}  // namespace
