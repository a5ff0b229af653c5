#pragma once

// Compressed audio clips made at test time with the Debian ffmpeg (libmp3lame and its native
// AAC encoder), the PCM that ffmpeg itself decodes from them, and what ffprobe says of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Core/HW/SimpleAudioDec.h"
#include "tests/support/TestSupport.h"

namespace audio_test {

using test_support::RunShell;
using test_support::ShellQuote;
using test_support::ShellStatus;

inline bool HaveFfmpeg() {
    return ShellStatus("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

struct ClipSpec {
    const char *name;
    uint32_t type;  // PSP_CODEC_MP3 or PSP_CODEC_AAC
    int rate;
    int channels;
    double seconds;
};

// A chirp on the left and a tone with noise on the right, so that swapped or merged channels and
// dropped or repeated frames all show. MP3 files carry neither an ID3 tag nor a Xing frame, AAC
// files are ADTS: the bytes are frames from the first to the last. The rate control is the
// encoder's bit-rate options ("-q:a 2" makes a VBR MP3).
inline std::string MakeClip(const test_support::TempDir &dir, const ClipSpec &clip,
                            const std::string &rateControl = "-b:a 128k") {
    const std::string path = dir / (std::string(clip.name) + (clip.type == PSP_CODEC_MP3 ? ".mp3" : ".aac"));
    const std::string left = "0.4*sin(2*PI*(200+900*t)*t)";
    const std::string right = "0.3*sin(2*PI*660*t)+0.05*(random(0)-0.5)";
    const std::string expr = clip.channels == 2 ? left + "|" + right : left + "+0.1*(random(0)-0.5)";
    const std::string codec = clip.type == PSP_CODEC_MP3
                                  ? "-c:a libmp3lame " + rateControl + " -write_xing 0 -id3v2_version 0 -f mp3"
                                  : "-c:a aac " + rateControl + " -f adts";
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " +
                                ShellQuote("aevalsrc=" + expr + ":s=" + std::to_string(clip.rate) +
                                           ":d=" + std::to_string(clip.seconds)) +
                                " " + codec + " " + ShellQuote(path) + " 2>&1";
    int status = -1;
    const std::string output = RunShell(command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return path;
}

// ffmpeg's own decoding of the file's audio as interleaved s16 stereo at the rate. One resampler
// converts rate, channels and format, with the settings our decoder's swresample context has
// (its defaults, spelt out), so that the conversions agree to the sample, the last ones included.
inline std::string FfmpegPcm(const std::string &path, int rate = 44100) {
    const std::string convert = "aresample=" + std::to_string(rate) +
                                ":resampler=swr:filter_type=kaiser:kaiser_beta=9:filter_size=32:phase_shift=10"
                                ":linear_interp=1:exact_rational=1:cutoff=0.97:dither_method=none"
                                ",aformat=sample_fmts=s16:channel_layouts=stereo";
    int status = -1;
    const std::string pcm = RunShell("ffmpeg -hide_banner -loglevel error -i " + ShellQuote(path) + " -map 0:a -af " +
                                         convert + " -f s16le -",
                                     &status);
    EXPECT_EQ(status, 0);
    return pcm;
}

struct Probe {
    int rate = 0;
    int channels = 0;
};

inline Probe FfprobeStream(const std::string &path) {
    const std::string text = RunShell("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                      "-of default=noprint_wrappers=1 " +
                                      ShellQuote(path));
    Probe probe;
    const size_t rate = text.find("sample_rate=");
    const size_t channels = text.find("channels=");
    if (rate != std::string::npos)
        probe.rate = std::stoi(text.substr(rate + 12));
    if (channels != std::string::npos)
        probe.channels = std::stoi(text.substr(channels + 9));
    return probe;
}

struct Decoded {
    std::string pcm;
    int frames = 0;
    bool failed = false;
};

// Decodes a whole stream frame by frame, each call handed everything not yet consumed, as the
// stream context does.
inline Decoded DecodeStream(SimpleAudioDec &decoder, const std::string &stream) {
    Decoded result;
    std::string out(4 * 8192, '\0');
    size_t pos = 0;
    while (pos < stream.size()) {
        int bytes = 0;
        if (!decoder.DecodeFrame(reinterpret_cast<const uint8_t *>(stream.data()) + pos,
                                 static_cast<int>(stream.size() - pos), reinterpret_cast<uint8_t *>(out.data()),
                                 &bytes)) {
            result.failed = true;
            break;
        }
        if (decoder.GetSourcePos() <= 0)
            break;
        pos += static_cast<size_t>(decoder.GetSourcePos());
        result.pcm.append(out.data(), static_cast<size_t>(bytes));
        result.frames++;
    }
    return result;
}

}  // namespace audio_test
