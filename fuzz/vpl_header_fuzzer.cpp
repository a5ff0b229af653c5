// libFuzzer entry point for the variable-size pool's header walk: a pool in guest memory whose
// words the input damages between allocations and frees, as guest code can. Only the pool's own
// pages are mapped, so any access outside the pool faults; every walk must end.
// fuzz-sources: Core/HLE/VplHeader.cpp
// fuzz-libs: -lpthread
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/HLE/VplHeader.h"
#include "Core/MemMap.h"

// The few guest-memory symbols the header code uses, over a reservation of the whole 32-bit space.
uint8_t *GuestMemoryBase = nullptr;
uint32_t GuestRamSize = 0x02000000;
void ReportBadGuestRead(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestWrite(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestPointer(uint32_t) { __builtin_trap(); }
void ReportBadGuestRange(uint32_t, uint32_t) { __builtin_trap(); }

namespace {

constexpr uint32_t kPoolStart = 0x08800000;
constexpr uint32_t kMaxPool = 0x4000;

bool Reserve() {
    void *space = mmap(nullptr, 1ull << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED)
        return false;
    GuestMemoryBase = static_cast<uint8_t *>(space);
    return mprotect(GuestMemoryBase + kPoolStart, kMaxPool, PROT_READ | PROT_WRITE) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = Reserve();
    if (!ready || size < 2)
        return 0;
    // Pool sizes 64 ... 0x4000, multiples of 8; a pool smaller than its mapping leaves the rest
    // mapped, so the walk is also checked against the pool's own end below.
    const uint32_t poolSize = 64 + (((uint32_t(data[0]) << 8 | data[1]) * 8u) % (kMaxPool - 64 + 8));
    memset(GuestMemoryBase + kPoolStart, 0xA5, kMaxPool);
    VplHeader header(kPoolStart, poolSize);
    header.Init();
    std::vector<uint32_t> taken;
    size_t at = 2;
    auto byte = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint32_t op = byte();
        const uint32_t a = byte(), b = byte();
        switch (op % 4) {
        case 0: {
            const uint32_t address = header.Allocate((a << 8 | b) % poolSize + 1);
            if (address != 0xFFFFFFFF) {
                if (address < kPoolStart + 32 || address > kPoolStart + poolSize - 8 || (address & 7) != 0)
                    __builtin_trap();
                taken.push_back(address);
            }
            break;
        }
        case 1:
            if (!taken.empty()) {
                const size_t index = (a << 8 | b) % taken.size();
                header.Free(taken[index]);
                taken.erase(taken.begin() + static_cast<long>(index));
            }
            break;
        case 2: {
            // Guest code writes a word of the pool: an offset and a value nearby or anywhere.
            const uint32_t offset = ((a << 8 | b) * 4u) % poolSize;
            const uint32_t c = byte(), d = byte();
            const uint32_t value = (c & 1) ? kPoolStart + ((c << 8 | d) & ~3u) % (poolSize + 64) : (c << 8 | d) << 16;
            memcpy(GuestMemoryBase + kPoolStart + offset, &value, 4);
            break;
        }
        default:
            header.Free(kPoolStart + ((a << 8 | b) * 8u) % (poolSize + 64));
            break;
        }
        (void)header.FreeBytes();
    }
    return 0;
}
