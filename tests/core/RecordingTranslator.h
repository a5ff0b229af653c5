#pragma once

// A code translator that compiles nothing and records what the core asks of it, with a block
// cache that tests fill by hand.

#include <utility>
#include <vector>

#include "Core/MIPS/CodeTranslator.h"

namespace guest_test {

class FakeBlockCache : public JitBlockCache {
public:
    uint64_t CodeRegionEnd() const override { return codeRegionEnd; }
    uint64_t codeRegionEnd = 0;
};

class RecordingTranslator : public CodeTranslator {
public:
    explicit RecordingTranslator(bool *destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingTranslator() override {
        if (destroyed_)
            *destroyed_ = true;
    }

    JitBlockCache *GetBlockCache() override {
        blockCacheRequests++;
        return &cache;
    }
    void ClearCache() override { clears++; }
    void InvalidateCacheAt(uint32_t address, uint32_t size) override { invalidations.emplace_back(address, size); }

#define RECORDING_TRANSLATOR_OP(name) \
    void name(uint32_t op) override { compiled.push_back(op); }
    CODE_TRANSLATOR_COMPILE_OPS(RECORDING_TRANSLATOR_OP)
#undef RECORDING_TRANSLATOR_OP

    FakeBlockCache cache;
    int blockCacheRequests = 0;
    int clears = 0;
    std::vector<std::pair<uint32_t, uint32_t>> invalidations;
    std::vector<uint32_t> compiled;

private:
    bool *destroyed_;
};

}  // namespace guest_test
