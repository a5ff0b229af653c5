/*
 * Runs stereo 16-bit frames through a feedback delay network held in one shared workspace.
 * SetPreset picks a row of the table and the stretch of workspace it may use, and Process then
 * moves a position through that stretch one sample per frame, reading and writing at fixed offsets
 * from it. The stored samples and the position carry over between Process calls, so echoes
 * continue across blocks until the next valid preset clears them. Without a valid preset, Process
 * applies just the volumes.
 */
#include "Core/HW/SasReverb.h"

#include <algorithm>

const SasReverbPreset kSasReverbPresets[kSasReverbPresetCount + 1] = {
    {"Room", 9920, 125, 91, 28032, 21688, -16688, 0, 0, -17792, 22528, 21248, 1238, 819, 1008, 551, 884, 495, 820,
     437, 0, 0, 0, 0, 0, 0, 0, 0, 436, 310, 184, 92},
    {"Studio Small", 8000, 51, 37, 28912, 20392, -17184, 17424, -16144, -25600, 21120, 20160, 996, 795, 932, 687,
     882, 614, 796, 605, 604, 398, 559, 309, 466, 183, 399, 181, 180, 128, 76, 38},
    {"Studio Medium", 18496, 177, 127, 28912, 20392, -17184, 17680, -16656, -19264, 21120, 20160, 2308, 1899, 2084,
     1631, 1954, 1558, 1900, 1517, 1516, 1070, 1295, 773, 1122, 695, 1071, 613, 612, 434, 256, 128},
    {"Studio Large", 28640, 227, 169, 28512, 20392, -17184, 17680, -16656, -22912, 22144, 21184, 3579, 2904, 3337,
     2620, 3033, 2419, 2905, 2266, 2265, 1513, 2028, 1200, 1775, 978, 1514, 797, 796, 568, 340, 170},
    {"Hall", 44512, 421, 313, 24576, 20480, 19456, -18432, -17408, -16384, 24576, 23552, 5562, 4539, 5314, 4285,
     4540, 3521, 4544, 3523, 3520, 2497, 3012, 1985, 2560, 1741, 2498, 1473, 1472, 1050, 628, 314},
    {"Space Echo", 63168, 829, 561, 32256, 20480, -19456, -20480, 19456, -20480, 24576, 21504, 7894, 6705, 7444,
     6203, 7106, 5810, 6706, 5615, 5614, 4181, 4916, 3885, 4598, 3165, 4182, 2785, 2784, 1954, 1124, 562},
    {"Echo (almost infinite)", 98368, 1, 1, 32767, 32767, 0, 0, 0, -16256, 0, 0, 8191, 4095, 4101, 5, 0, 0, 4101, 5,
     0, 0, 0, 0, 0, 0, 0, 0, 4100, 4098, 4, 2},
    {"Delay (one - shot echo)", 98368, 1, 1, 32767, 32767, 0, 0, 0, 0, 0, 0, 8191, 4095, 4101, 5, 0, 0, 4101, 5, 0,
     0, 0, 0, 0, 0, 0, 0, 4100, 4098, 4, 2},
    {"Half Echo", 15360, 23, 19, 28912, 20392, -17184, 17680, -16656, -31488, 24448, 21696, 881, 687, 741, 479, 688,
     471, 856, 618, 470, 286, 301, 177, 287, 89, 416, 227, 88, 64, 40, 20},
    {},
};

namespace {

inline int16_t Clamp16(int32_t v) {
    return int16_t(std::clamp(v, -32768, 32767));
}

// Products of two 16-bit values fit 32 bits; their sum wraps as the 32-bit hardware sum does.
inline int32_t Sum32(int64_t v) {
    // Keeps the low 32 bits: three products of 2^30 add up to 3221225472, which comes back as
    // -1073741824.
    return int32_t(uint32_t(uint64_t(v)));
}

}  // namespace

SasEchoStage::SasEchoStage() : workspace_(kWorkspaceSamples, 0) {}

void SasEchoStage::SetPreset(int32_t preset) {
    preset_ = preset;
    if (preset >= 0 && preset < kSasReverbPresetCount) {
        // The area ends at the workspace's end, so its start is derived from the size: "Room"
        // begins at 131072 - 9920 = 121152. Clearing keeps the old preset's samples from being
        // heard through the new offsets.
        position_ = kWorkspaceSamples - kSasReverbPresets[preset].size;
        std::fill(workspace_.begin(), workspace_.end(), 0);
    } else {
        position_ = 0;
    }
}

void SasEchoStage::Process(const int16_t *input, int frames, int16_t *records, uint16_t volLeft, uint16_t volRight) {
    const int32_t vl = volLeft, vr = volRight;
    if (preset_ < 0 || preset_ >= kSasReverbPresetCount) {
        for (int i = 0; i < frames; ++i) {
            // A volume of 32768 is unity and 65535 almost doubles, hence the clamp. Even -32768 *
            // 65535 still fits 32 bits.
            const int16_t l = Clamp16((input[2 * i] * vl) >> 15);
            const int16_t r = Clamp16((input[2 * i + 1] * vr) >> 15);
            int16_t *rec = records + 4 * i;
            rec[0] = l;
            rec[1] = r;
            rec[2] = l;
            rec[3] = r;
        }
        return;
    }

    const SasReverbPreset &p = kSasReverbPresets[preset_];
    const int32_t size = p.size;
    const int32_t areaStart = kWorkspaceSamples - size;
    int16_t *ws = workspace_.data();
    int32_t pos = position_;
    // Offsets are smaller than the area, so one correction each way is enough.
    auto at = [&](int32_t offset) -> int16_t & {
        // With the 98368-sample area, which starts at 32704, offset -1 from the first position
        // gives 32703 and wraps to 131071, the last sample.
        int32_t i = pos + offset;
        if (i >= kWorkspaceSamples)
            i -= size;
        if (i < areaStart)
            i += size;
        return ws[i];
    };
    auto g = [](int32_t sample, int32_t gain) { return (sample * gain) >> 15; };

    for (int f = 0; f < frames; ++f) {
        const int32_t lin = input[2 * f] >> 1;
        const int32_t rin = input[2 * f + 1] >> 1;

        auto iir = [&](int32_t in, int32_t dst, int32_t src) {
            // The position advances by one per frame, so the cell at dst - 1 is the one this
            // filter wrote at dst a frame earlier.
            const int32_t prev = at(dst - 1);
            at(dst) = Clamp16(in + g(at(src), p.vWALL) - g(prev, p.vIIR) + prev);
        };
        iir(lin, p.mLSAME, p.dLSAME);
        iir(rin, p.mRSAME, p.dRSAME);
        // This pair crosses the sides: each input is combined with the delayed sample of the
        // opposite channel.
        iir(lin, p.mLDIFF, p.dRDIFF);
        iir(rin, p.mRDIFF, p.dLDIFF);

        const int32_t lc = Sum32(int64_t(at(p.mLCOMB1)) * p.vCOMB1 + int64_t(at(p.mLCOMB2)) * p.vCOMB2 +
                                 int64_t(at(p.mLCOMB3)) * p.vCOMB3 + int64_t(at(p.mLCOMB4)) * p.vCOMB4) >>
                           15;
        const int32_t rc = Sum32(int64_t(at(p.mRCOMB1)) * p.vCOMB1 + int64_t(at(p.mRCOMB2)) * p.vCOMB2 +
                                 int64_t(at(p.mRCOMB3)) * p.vCOMB3 + int64_t(at(p.mRCOMB4)) * p.vCOMB4) >>
                           15;

        auto apf = [&](int32_t in, int32_t m, int32_t d, int32_t gain) {
            // The cell at m - d was written d frames ago. The new value must be stored first,
            // because the return line reads it back after clamping.
            at(m) = Clamp16(in - g(at(m - d), gain));
            return at(m - d) + g(at(m), gain);
        };
        const int32_t la = apf(lc, p.mLAPF1, p.dAPF1, p.vAPF1);
        const int32_t ra = apf(rc, p.mRAPF1, p.dAPF1, p.vAPF1);
        const int32_t lout = apf(la, p.mLAPF2, p.dAPF2, p.vAPF2);
        const int32_t rout = apf(ra, p.mRAPF2, p.dAPF2, p.vAPF2);

        int16_t *rec = records + 4 * f;
        // The filter result is not clamped and can exceed 16 bits, so its product with a volume of
        // up to 65535 needs 64 bits.
        rec[0] = Clamp16(int32_t((int64_t(vl) * lout) >> 15));
        rec[1] = Clamp16(int32_t((int64_t(vr) * rout) >> 15));
        rec[2] = 0;
        rec[3] = 0;

        if (++pos == kWorkspaceSamples)
            pos = areaStart;
    }
    position_ = pos;
}
