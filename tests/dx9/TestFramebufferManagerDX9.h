/*
 * Lets the tests construct a Direct3D 9 framebuffer manager by itself: each override swallows its
 * arguments, so no guest memory, target or device is touched through it, while whatever is not
 * overridden, such as the temporary targets, runs the base class's code.
 */
#pragma once

// The D3D9 framebuffer manager with the operations the tests do not exercise doing nothing.

#include "GPU/Directx9/FramebufferManagerDX9.h"

class TestFramebufferManagerDX9 : public FramebufferManagerDX9 {
protected:
    void UploadMemoryRange(uint32_t, uint32_t, bool) override {}
    void ReadbackRegion(EmulatedFramebuffer *, bool, int, int, int, int) override {}
    void DrawPixelsToTarget(EmulatedFramebuffer *, int, int, const uint8_t *, uint32_t, int, int, int) override {}
    void DrawPixelsToOutput(const uint8_t *, uint32_t, int, bool) override {}
    void PrepareForTransfer() override {}
    void ResizeTarget(EmulatedFramebuffer *, int, int, bool) override {}
    void OnTargetCreated(EmulatedFramebuffer *) override {}
    void OnTargetSwitched(EmulatedFramebuffer *, EmulatedFramebuffer *, bool) override {}
    void OnTargetReselected(EmulatedFramebuffer *, bool) override {}
};
