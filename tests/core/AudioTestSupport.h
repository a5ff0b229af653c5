#pragma once

// The fixture of the audio tests: the thread manager, sceAudio, sceAudioRouting and sceVaudio
// started with their tables registered, the sound settings at their defaults and put back
// afterwards, and guest lines that call a row and record its result.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/sceAudio.h"
#include "Core/HLE/sceVaudio.h"
#include "Core/HW/StereoResampler.h"
#include "Core/System.h"
#include "KernelTestSupport.h"
#include "common/Config.h"

namespace audio_test {

class AudioTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        saved_ = {g_Config.iAudioLatency, g_Config.iGlobalVolume, g_Config.bAudioResampler, g_Config.bEnable,
                  CurrentEmulationParameters()->unthrottle};
        g_Config.iAudioLatency = Latency();
        g_Config.iGlobalVolume = 10;
        g_Config.bAudioResampler = true;
        g_Config.bEnable = true;
        CurrentEmulationParameters()->unthrottle = false;
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_sceAudio();
        RegisterHleTable_sceAudioRouting();
        RegisterHleTable_sceVaudio();
        __AudioStartup();
        __VaudioStartup();
    }
    // The AudioLatency setting the module starts with.
    virtual int Latency() const { return 1; }
    void TearDown() override {
        __AudioTeardown();
        g_Config.iAudioLatency = saved_.latency;
        g_Config.iGlobalVolume = saved_.volume;
        g_Config.bAudioResampler = saved_.resampler;
        g_Config.bEnable = saved_.enable;
        CurrentEmulationParameters()->unthrottle = saved_.unthrottle;
        KernelTest::TearDown();
    }

    // Takes everything the mix left in the host ring but one frame of silence, which stays
    // behind for the interpolation and comes first in the next pull.
    static void DrainHost() {
        const bool resampler = g_Config.bAudioResampler;
        g_Config.bAudioResampler = false;
        std::vector<int16_t> scratch(2 * 4096);
        while (hostAudioResampler.Render(scratch.data(), 4096, 0, hostAudioResampler.InputSampleRate()) == 4096) {
        }
        g_Config.bAudioResampler = resampler;
        // Resampling can take the ring's last frame too.
        if (hostAudioResampler.QueuedValues() == 0) {
            const int32_t silence[2] = {0, 0};
            hostAudioResampler.QueueBlock(silence, 1);
        }
    }

    struct Saved {
        int latency;
        int volume;
        bool resampler;
        bool enable;
        bool unthrottle;
    } saved_{};
};

// Guest lines that call the row with the arguments (a register "$.." or a number) in a0 up and
// record its V0.
inline std::string CallAndRecord(const std::string &function, const std::vector<std::string> &args = {}) {
    std::string lines;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string reg = "$a" + std::to_string(i);
        lines += (args[i][0] == '$' ? "    move " : "    li ") + reg + ", " + args[i] + "\n";
    }
    return lines + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// A row of a call table: the call, its arguments and the result it must give.
struct ExpectedCall {
    std::string function;
    std::vector<std::string> args;
    uint32_t result;
};

// The guest lines of the calls in order and their expected results.
inline std::string CallLines(const std::vector<ExpectedCall> &calls, std::vector<uint32_t> &expected) {
    std::string lines;
    for (const ExpectedCall &call : calls) {
        lines += CallAndRecord(call.function, call.args);
        expected.push_back(call.result);
    }
    return lines;
}

}  // namespace audio_test
