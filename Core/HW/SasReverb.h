#pragma once

// The SAS reverb: the console's SPU reverb network run over a 0x20000-sample workspace at half
// the output rate.

#include <cstdint>
#include <vector>

struct SasReverbPreset {
    const char *name;
    int32_t size;  // workspace samples used, the last `size` of the workspace
    // Offsets in samples (d.., m..) and signed 1.15 gains (v..), in the SPU register order.
    int16_t dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2;
    int16_t mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF;
    int16_t mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2;
};

constexpr int kSasReverbPresetCount = 9;
// Nine presets and an all-zero tenth record.
extern const SasReverbPreset kSasReverbPresets[kSasReverbPresetCount + 1];

class SasEchoStage {
public:
    static constexpr int32_t kWorkspaceSamples = 0x20000;

    SasEchoStage();

    // -1 (none) or 0-8. A preset clears the workspace and starts at its area; -1 sets position 0.
    void SetPreset(int32_t preset);
    int32_t Preset() const { return preset_; }
    int32_t Position() const { return position_; }
    const int16_t *Workspace() const { return workspace_.data(); }

    // One record of four values per input frame (interleaved left, right): (L, R, 0, 0) with a
    // preset, (L, R, L, R) without one.
    void Process(const int16_t *input, int frames, int16_t *records, uint16_t volLeft, uint16_t volRight);

private:
    std::vector<int16_t> workspace_;
    int32_t preset_ = -1;
    int32_t position_ = 0;
};
