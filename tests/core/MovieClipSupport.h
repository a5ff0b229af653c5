#pragma once

// Movie fixtures for the media tests: H.264 clips made with ffmpeg at test time, muxed as MPEG-2
// program streams behind a PSMF header, and ffmpeg's own decode of the same clip to compare with.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace movie_test {

inline bool HaveFfmpeg() {
    return test_support::ShellStatus("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// The PSMF writer the PSMF tests use.
inline std::string MakePsmfScript() {
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/core/")) + "/core/oracles/make_psmf.py";
}

// The payload of every private-stream-1 packet of the program stream becomes one run of
// ATRAC3plus-framed bytes on channel 0, so the engine's demuxer hands out audio frames (the
// decoder refuses their contents, the clock still runs). The frames are code2 x 8 + 16 bytes;
// with onAc3Frames each must start where an AC-3 frame of the stream did, so that ffprobe's list
// of the AC-3 frames is the list of ours. False when the walk over the packs goes wrong or a
// frame does not start on an AC-3 one.
inline bool FrameTheAudio(std::string &ps, uint8_t code2 = 0x5C, bool onAc3Frames = false) {
    const size_t frameSize = size_t(code2) * 8 + 16;  // code1 0x28: ((0x28 & 3) << 8) is 0
    const uint8_t header[8] = {0x0F, 0xD0, 0x28, code2, 0, 0, 0, 0};
    size_t at = 0, audioBytes = 0;
    auto u8 = [&](size_t i) { return uint8_t(ps[i]); };
    while (at + 6 <= ps.size()) {
        if (u8(at) != 0 || u8(at + 1) != 0 || u8(at + 2) != 1)
            return false;
        const uint8_t code = u8(at + 3);
        if (code == 0xB9)
            return true;
        if (code == 0xBA) {
            at += 14 + (u8(at + 13) & 7);
            continue;
        }
        const size_t length = size_t(u8(at + 4)) << 8 | u8(at + 5);
        if (code == 0xBD) {
            const size_t payload = at + 9 + u8(at + 8);
            ps[payload] = 0;  // channel 0
            for (size_t i = payload + 4; i < at + 6 + length; i++, audioBytes++) {
                const size_t k = audioBytes % frameSize;
                if (onAc3Frames && k < 2 && u8(i) != (k == 0 ? 0x0B : 0x77))
                    return false;
                ps[i] = char(k < 8 ? header[k] : uint8_t(k * 7));
            }
        }
        at += 6 + length;
    }
    return at == ps.size();
}

struct RefFrame {
    int64_t key;  // best-effort timestamp + packet duration, as the engine's video clock counts
    std::string pixels;
};

struct AudioFrame {
    int64_t pts;
    bool startsPes;  // ffprobe knows its file position: the first frame that starts in a PES packet
};

struct Clip {
    int width = 0;
    int height = 0;
    std::string vob;   // the program stream
    std::string psmf;  // header + program stream
    int64_t firstTs = 0;
    // ffmpeg's decode of the clip, per guest pixel mode 0-3, frame by frame.
    std::vector<RefFrame> frames[4];
    // With audio: ffprobe's AC-3 frames, in order; the program stream carries each of them as an
    // ATRAC3plus frame of the same size in the same place.
    std::vector<AudioFrame> audio;
};

inline std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        if (nl > at)
            lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Makes the clip in dir: `frames` frames of ffmpeg's test pattern at 29.97 fps, a key frame every
// 15 as movies have them; with audio, a tone as long as the video in AC-3 frames of 1792 bytes,
// carried on as ATRAC3plus frames (FrameTheAudio).
inline bool MakeClip(const test_support::TempDir &dir, const std::string &name, int width, int height,
                     int frameCount, Clip *clip, bool withAudio = false) {
    using test_support::RunShell;
    using test_support::ShellQuote;
    const std::string vob = dir / (name + ".vob");
    int rc = -1;
    const std::string seconds = std::to_string(frameCount * 1001 / 30000.0);
    const std::string audioInput =
        withAudio ? " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds : "";
    const std::string audioOutput = withAudio ? " -c:a ac3 -b:a 448k" : "";
    RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                 std::to_string(height) + ":rate=30000/1001" + audioInput + " -frames:v " +
                 std::to_string(frameCount) + " -c:v libx264 -preset veryfast -g 15 -pix_fmt yuv420p" + audioOutput +
                 " -f vob " + ShellQuote(vob),
             &rc);
    if (rc != 0)
        return false;
    clip->width = width;
    clip->height = height;
    clip->vob = test_support::ReadFile(vob);
    if (withAudio) {
        const std::string probe = RunShell(
            "ffprobe -v error -select_streams a -show_entries packet=pts,pos -of csv=p=0 " + ShellQuote(vob), &rc);
        if (rc != 0)
            return false;
        for (const std::string &line : SplitLines(probe)) {
            long long pts = 0;
            char pos[32] = {};
            if (sscanf(line.c_str(), "%lld,%31s", &pts, pos) != 2)
                return false;
            clip->audio.push_back({pts, std::string(pos) != "N/A"});
        }
        if (clip->audio.empty() || !FrameTheAudio(clip->vob, 0xDE, true))
            return false;
        test_support::WriteFile(dir / (name + ".framed.vob"), clip->vob);
    }

    const std::string probe =
        RunShell("ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp,pkt_duration -of csv=p=0 " +
                     ShellQuote(vob),
                 &rc);
    if (rc != 0)
        return false;
    std::vector<int64_t> keys;
    int64_t first = INT64_MAX;
    for (const std::string &line : SplitLines(probe)) {
        // A frame without a timestamp follows the one before, as the engine's clock does.
        long long ts = 0, dur = 0;
        if (sscanf(line.c_str(), "%lld,%lld", &ts, &dur) == 2) {
            keys.push_back(ts + dur);
            first = std::min<int64_t>(first, ts);
        } else if (sscanf(line.c_str(), "N/A,%lld", &dur) == 1 && !keys.empty()) {
            keys.push_back(keys.back() + dur);
        } else {
            return false;
        }
    }
    if (keys.empty())
        return false;
    clip->firstTs = first;
    const std::string psmf = dir / (name + ".psmf");
    const std::string carried = withAudio ? dir / (name + ".framed.vob") : vob;
    RunShell("/usr/bin/python3 " + ShellQuote(MakePsmfScript()) + " " + ShellQuote(psmf) + " --stream " +
                 ShellQuote(carried) + " --first " + std::to_string(first) + " --last " +
                 std::to_string(keys.back()) + " --entry id=0xE0,w=" + std::to_string(width) +
                 ",h=" + std::to_string(height) + (withAudio ? " --entry id=0xBD,ch=2,rate=2" : ""),
             &rc);
    if (rc != 0)
        return false;
    clip->psmf = test_support::ReadFile(psmf);

    static const char *kFormats[4] = {"bgr565le", "bgr555le", "bgr444le", "rgba"};
    static const int kBytes[4] = {2, 2, 2, 4};
    for (int mode = 0; mode < 4; ++mode) {
        const std::string raw = dir / (name + "." + kFormats[mode]);
        RunShell("ffmpeg -v error -y -i " + ShellQuote(vob) + " -map 0:v -vf setpts=N -filter_threads 1 -sws_flags bilinear -vsync passthrough -f rawvideo -pix_fmt " +
                     kFormats[mode] + " " + ShellQuote(raw),
                 &rc);
        if (rc != 0)
            return false;
        const std::string all = test_support::ReadFile(raw);
        const size_t frameBytes = size_t(width) * height * kBytes[mode];
        if (all.size() != frameBytes * keys.size())
            return false;
        for (size_t i = 0; i < keys.size(); ++i)
            clip->frames[mode].push_back({keys[i] - clip->firstTs, all.substr(i * frameBytes, frameBytes)});
    }
    return true;
}

// PSNR over the colour channels, each widened to 8 bits; the alpha bits are left out.
inline double Psnr(const uint8_t *a, const uint8_t *b, int pixels, int mode) {
    double sum = 0;
    auto add = [&](int x, int y, int bits) {
        const double scale = 255.0 / ((1 << bits) - 1);
        const double d = (x - y) * scale;
        sum += d * d;
    };
    for (int i = 0; i < pixels; ++i) {
        if (mode == 3) {
            for (int c = 0; c < 3; ++c)
                add(a[i * 4 + c], b[i * 4 + c], 8);
            continue;
        }
        const int pa = a[i * 2] | (a[i * 2 + 1] << 8);
        const int pb = b[i * 2] | (b[i * 2 + 1] << 8);
        if (mode == 0) {
            add(pa & 31, pb & 31, 5);
            add((pa >> 5) & 63, (pb >> 5) & 63, 6);
            add(pa >> 11, pb >> 11, 5);
        } else if (mode == 1) {
            for (int c = 0; c < 3; ++c)
                add((pa >> (5 * c)) & 31, (pb >> (5 * c)) & 31, 5);
        } else {
            for (int c = 0; c < 3; ++c)
                add((pa >> (4 * c)) & 15, (pb >> (4 * c)) & 15, 4);
        }
    }
    const double mse = sum / (double(pixels) * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace movie_test
