#pragma once

// The temporary render targets of a backend's framebuffer manager, one per size and colour
// depth, kept while they are used and destroyed after a few flips without use.

#include <cstdint>
#include <map>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUInterface.h"

template <typename Target, void (*Destroy)(Target *)>
class TempTargetCache {
public:
    struct Entry {
        Target *fbo;
        uint32_t lastFrameUsed;  // gpuStats.flipCount
    };

    // Targets unused for more flips than this are destroyed by Decimate.
    static constexpr uint32_t kMaxAge = 3;

    TempTargetCache() = default;
    ~TempTargetCache() {
        for (auto &entry : entries_)
            Destroy(entry.second.fbo);
    }
    TempTargetCache(const TempTargetCache &) = delete;
    TempTargetCache &operator=(const TempTargetCache &) = delete;

    static uint64_t Key(uint16_t width, uint16_t height, FboColorDepth colorDepth) {
        return (uint64_t(uint32_t(colorDepth)) << 32) | (uint32_t(width) << 16) | height;
    }

    // The target kept under key, marked used at this flip; null when there is none.
    Target *Find(uint64_t key) {
        auto it = entries_.find(key);
        if (it == entries_.end())
            return nullptr;
        it->second.lastFrameUsed = gpuStats.flipCount;
        return it->second.fbo;
    }
    void Insert(uint64_t key, Target *target) { entries_[key] = Entry{target, gpuStats.flipCount}; }

    void Decimate() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (gpuStats.flipCount - it->second.lastFrameUsed > kMaxAge) {
                Destroy(it->second.fbo);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const std::map<uint64_t, Entry> &Entries() const { return entries_; }

private:
    std::map<uint64_t, Entry> entries_;
};
