#pragma once

// A texture cache for the GPU objects' frame tests: the shared policy over host textures that
// are only numbers, with the deletions it asks for recorded.

#include <cstdint>
#include <vector>

#include "GPU/Common/TextureCachePolicy.h"

namespace gpu_test {

class NumberedTextureCache : public TextureCachePolicy {
public:
    // An entry last used at frame, as a build would leave it.
    CachedTexture &Add(uint32_t address, int32_t frame, uintptr_t texture) {
        CachedTexture &entry = cache[uint64_t(address) << 32 | 0x404];
        entry.address = address;
        entry.dim = 0x404;
        entry.bufferWidth = 16;
        entry.format = 3;
        entry.sizeInMemory = 512;
        entry.lastFrame = frame;
        entry.hostTexture = texture;
        return entry;
    }
    std::vector<uintptr_t> deleted;

protected:
    void UnbindInvalidTexture() override {}
    void SelectRenderTargetTexture(CachedTexture *, EmulatedFramebuffer *) override {}
    void AttachRenderTarget(CachedTexture *, uint32_t, EmulatedFramebuffer *, uint32_t) override {}
    void DeleteHostTexture(uintptr_t texture) override { deleted.push_back(texture); }
    void BuildTexture(CachedTexture *, const TextureBuildPlan &) override {}
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

}  // namespace gpu_test
