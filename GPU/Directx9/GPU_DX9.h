#pragma once

// The Direct3D 9 backend's GPU object: its GE command table and the command handlers it names.

#include <cstdint>

#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/GeHandlerLists.h"
#include "platform/gpu/GeEngineStandIn.h"

class GPU_DX9 : public GeEngineStandIn {
public:
    GPU_DX9();

    GE_BACKEND_HANDLERS(GE_DECLARE_HANDLER)
    GE_BACKEND_LIGHT_HANDLERS(GE_DECLARE_HANDLER)
    void CmdViewport(uint32_t op, uint32_t diff);

    // The draw engine draws what it has queued.
    void FlushDrawEngine() override;
    // ORs into the shader manager's pending set.
    void DirtyUniforms(UniformDirtyBits bits) override;

protected:
    void InterpretWord(uint32_t op) override;

private:
    // Until the shader manager is attached, the bits collect here.
    UniformDirtyBits pendingDirty_ = 0;
};

using DX9CommandEntry = GeCommandEntry<GPU_DX9, NoDirtyMask>;

// Every command byte once; not in numeric order. Index by command through DX9CommandFor.
extern const DX9CommandEntry dx9CommandTable[256];
const DX9CommandEntry &DX9CommandFor(uint8_t cmd);
