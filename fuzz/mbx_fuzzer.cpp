// libFuzzer entry point for the message-box ring walk: guest memory of 256 bytes taken from the
// input, the box's first message and count, then a sequence of takes and adds. Every access must
// lie in a range the walk checked first, and no walk may run for ever (libFuzzer's timeout).
// The ring code is header-only; CityHash is named as a leaf source so that no other library is built.
// fuzz-sources: common/CityHash.cpp
// fuzz-libs: -lpthread
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/HLE/MbxRing.h"

namespace {

constexpr uint32_t kBase = 0x1000;
constexpr uint32_t kSize = 256;

struct FakeMemory {
    uint8_t bytes[kSize] = {};
    bool Valid(uint32_t address, uint32_t size) const {
        return address >= kBase && size <= kSize && address - kBase <= kSize - size;
    }
    uint32_t Read32(uint32_t address) const {
        if (!Valid(address, 4))
            __builtin_trap();
        uint32_t value;
        std::memcpy(&value, bytes + (address - kBase), 4);
        return value;
    }
    uint8_t Read8(uint32_t address) const {
        if (!Valid(address, 1))
            __builtin_trap();
        return bytes[address - kBase];
    }
    void Write32(uint32_t address, uint32_t value) {
        if (!Valid(address, 4))
            __builtin_trap();
        std::memcpy(bytes + (address - kBase), &value, 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kSize + 2)
        return 0;
    FakeMemory memory;
    std::memcpy(memory.bytes, data, kSize);
    data += kSize;
    size -= kSize;
    MbxRing ring;
    ring.first = kBase + data[0];
    ring.count = static_cast<int8_t>(data[1]);
    data += 2;
    size -= 2;
    for (; size >= 2; data += 2, size -= 2) {
        const MbxRing before = ring;
        if (data[0] & 1) {
            uint32_t taken = 0;
            const uint32_t result = MbxRingTake(ring, memory, taken);
            if (result == 0 && (taken != before.first || ring.count != before.count - 1))
                __builtin_trap();
            if (result != 0 && (ring.first != before.first || ring.count != before.count))
                __builtin_trap();
        } else {
            // Addresses a little outside memory too.
            const uint32_t message = kBase - 8 + data[1];
            const uint32_t result = MbxRingAdd(ring, memory, message, (data[0] & 2) != 0);
            if (result == 0 && ring.count != std::max<int32_t>(before.count, 0) + 1)
                __builtin_trap();
            if (result != 0 && (ring.first != before.first || ring.count != before.count))
                __builtin_trap();
        }
    }
    return 0;
}
