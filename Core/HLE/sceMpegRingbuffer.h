#pragma once

// The MPEG module's ring buffer of 2048-byte packets in guest memory and the action that runs
// when the guest's fill function returns. Emulation thread only.

#include <cstdint>

#include "Core/HLE/sceKernelThread.h"

constexpr uint32_t kMpegErrorInvalidAddress = 0x8002006A;
constexpr uint32_t kMpegErrorNoContext = 0x80618009;
constexpr int32_t kMpegPacketSize = 2048;
// What the module counts per packet: the data and its bookkeeping.
constexpr uint32_t kMpegRingbufferPacketMemory = 2152;

// Hands the packets the guest's fill function placed in the ring buffer to the context's media
// engine and advances the record; the guest's put then returns the packets added.
class PostPutAction : public MipsCallAction {
public:
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;

    uint32_t ringAddr = 0;
};

// Back to the state at process start.
void __MpegRingbufferReset();
