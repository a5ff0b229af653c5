#pragma once

// Guest memory: the map of the 32-bit guest address space, the one validity rule and the
// access functions through which all guest memory is read and written.
//
// A valid guest address a lives at GuestMemoryBase + a: every mirror is a mapping of its own
// in a reserved 4 GiB host range, all mirrors of a region showing the same pages, with
// inaccessible space after every view. Values are little-endian like the guest; accesses need
// no alignment.

#include <cstdint>
#include <cstring>

// Start of the 4 GiB host range; null until InitGuestMemory.
extern uint8_t *GuestMemoryBase;
// Size of main RAM: at least 32 MiB and a multiple of 16 MiB.
extern uint32_t GuestRamSize;

// Host base of each region (its first view), null while guest memory is not set up.
extern uint8_t *GuestScratchpad;
extern uint8_t *GuestVram;
extern uint8_t *GuestRam;

constexpr uint32_t kGuestScratchpadBase = 0x00010000;
constexpr uint32_t kGuestScratchpadSize = 0x4000;
constexpr uint32_t kGuestVramBase = 0x04000000;
constexpr uint32_t kGuestVramSize = 0x200000;  // repeated four times in an 8 MiB window
constexpr uint32_t kGuestVramWindowSize = 0x800000;
constexpr uint32_t kGuestRamBase = 0x08000000;
constexpr uint32_t kGuestMinRamSize = 0x02000000;
constexpr uint32_t kGuestRamSizeGrain = 0x01000000;
// The largest size whose RAM views still end below the next mirror of the address space.
constexpr uint32_t kGuestMaxRamSize = 0x38000000;

enum MemoryViewFlags : uint32_t {
    MV_MIRROR_PREVIOUS = 0x001,  // same memory as the row before
    MV_MAIN_RAM = 0x100,
    MV_EXTRA_RAM1 = 0x200,
    MV_EXTRA_RAM2 = 0x400,
};

struct MemoryView {
    uint8_t **regionBase;  // receives the region's base; null in mirror rows
    uint8_t **viewBase;    // receives this view's own mapping
    uint32_t guestAddress;
    uint32_t size;
    uint32_t flags;
};

constexpr int kGuestMemoryViewCount = 19;
// The RAM rows' sizes follow GuestRamSize.
extern MemoryView GuestMemoryViews[kGuestMemoryViewCount];

// Maps the arena for a RAM size (checked against the invariants above) and sets
// GuestMemoryBase and GuestRamSize. Memory set up before is torn down first. False, with an
// Error log line, when the size is refused or the host cannot provide the mapping.
bool InitGuestMemory(uint32_t ramSize);
// Unmaps every view and gives back the host range.
void ShutdownGuestMemory();

// The validity rule: only addresses that some view maps pass. Four tests, each of which
// can only hold for one kind of region, so they combine without branches:
// 1. the first 32 MiB of RAM and its mirrors 0x48000000 and 0x88000000;
// 2. the 8 MiB VRAM window at 0x04000000 and 0x44000000 (not with bit 31);
// 3. the scratchpad at 0x00010000 and 0x40010000 (not with bit 31), its first 16 KiB only;
// 4. the rest of RAM, compared in 16 MiB steps.
// Bits 31 and 30 both set is never valid.
inline bool IsValidGuestAddress(uint32_t a) {
    const bool notBothMirrorBits = (a & 0xC0000000) != 0xC0000000;
    const bool ramStart = (a & 0x3E000000) == 0x08000000;
    const bool vram = ((a & 0x3F800000) == 0x04000000) & ((a & 0x80000000) == 0);
    const bool scratchpad = ((a & 0xBFFF0000) == 0x00010000) & ((a & 0xFFFF) < 0x4000);
    const bool ramRest = ((a & 0x3F000000) >= 0x08000000) & ((a & 0x3F000000) < kGuestRamBase + GuestRamSize);
    return (notBothMirrorBits & (ramStart | ramRest)) | vram | scratchpad;
}

// The RAM part of the rule alone.
inline bool IsGuestRamAddress(uint32_t a) {
    if ((a & 0xC0000000) == 0xC0000000)
        return false;
    if ((a & 0x3E000000) == 0x08000000)
        return true;
    return (a & 0x3F000000) >= 0x08000000 && (a & 0x3F000000) < kGuestRamBase + GuestRamSize;
}

inline bool IsGuestVramAddress(uint32_t a) {
    return (a & 0x3F800000) == 0x04000000;
}

// Bytes from a valid address to the end of the mapping that holds it; 0 for an invalid one.
// The four VRAM mirrors of a window follow each other in guest and host space, so the window
// counts as one mapping. The same tests, in the same order, as the validity rule.
inline uint32_t GuestBytesLeftInView(uint32_t a) {
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    if ((a & 0x3E000000) == 0x08000000 && (a & 0xC0000000) != 0xC0000000)
        return ramEnd - (a & 0x3FFFFFFF);
    if ((a & 0x3F800000) == 0x04000000 && (a & 0x80000000) == 0)
        return kGuestVramWindowSize - (a & (kGuestVramWindowSize - 1));
    if ((a & 0xBFFF0000) == 0x00010000)
        return (a & 0xFFFF) < kGuestScratchpadSize ? kGuestScratchpadSize - (a & 0xFFFF) : 0;
    if ((a & 0xC0000000) != 0xC0000000 && (a & 0x3F000000) >= 0x08000000 &&
        (a & 0x3F000000) < ramEnd)
        return ramEnd - (a & 0x3FFFFFFF);
    return 0;
}

// [a, a + size) lies inside one mapping (size 0: a is valid). Logs nothing.
inline bool IsValidGuestRange(uint32_t a, uint32_t size) {
    uint32_t left = GuestBytesLeftInView(a);
    return left != 0 && size <= left;
}

// A typed guest address; its first field is the address.
template <typename T>
struct GuestPtr {
    uint32_t ptr;
    bool IsValid() const { return IsValidGuestAddress(ptr); }
};

// The bad-access sequences: log, report the first of each kind, and unless IgnoreBadMemAccess
// is on, put the core into stepping and the host into debug mode. widthBits is 8, 16, 32 or 64.
void ReportBadGuestRead(uint32_t address, int widthBits);
void ReportBadGuestWrite(uint32_t address, int widthBits);
void ReportBadGuestPointer(uint32_t address);
void ReportBadGuestRange(uint32_t address, uint32_t size);

namespace guest_memory_detail {

template <typename T>
inline void Read(T &var, uint32_t address) {
    // A multi-byte access must not run into the next mapping at the end of a view.
    if (IsValidGuestRange(address, sizeof(T))) {
        memcpy(&var, GuestMemoryBase + address, sizeof(T));
    } else {
        var = 0;
        ReportBadGuestRead(address, static_cast<int>(sizeof(T) * 8));
    }
}

template <typename T>
inline void Write(uint32_t address, T value) {
    if (IsValidGuestRange(address, sizeof(T)))
        memcpy(GuestMemoryBase + address, &value, sizeof(T));
    else
        ReportBadGuestWrite(address, static_cast<int>(sizeof(T) * 8));
}

}  // namespace guest_memory_detail

// An access refused by the rule (or one that would leave its view) reads 0 / writes nothing.
inline void ReadFromHardware(uint8_t &var, uint32_t address) { guest_memory_detail::Read(var, address); }
inline void ReadFromHardware(uint16_t &var, uint32_t address) { guest_memory_detail::Read(var, address); }
inline void ReadFromHardware(uint32_t &var, uint32_t address) { guest_memory_detail::Read(var, address); }
inline void ReadFromHardware(uint64_t &var, uint32_t address) { guest_memory_detail::Read(var, address); }
inline void WriteToHardware(uint32_t address, uint8_t value) { guest_memory_detail::Write(address, value); }
inline void WriteToHardware(uint32_t address, uint16_t value) { guest_memory_detail::Write(address, value); }
inline void WriteToHardware(uint32_t address, uint32_t value) { guest_memory_detail::Write(address, value); }
inline void WriteToHardware(uint32_t address, uint64_t value) { guest_memory_detail::Write(address, value); }

inline uint8_t ReadGuestU8(uint32_t address) {
    uint8_t v;
    ReadFromHardware(v, address);
    return v;
}
inline uint16_t ReadGuestU16(uint32_t address) {
    uint16_t v;
    ReadFromHardware(v, address);
    return v;
}
inline uint32_t ReadGuestU32(uint32_t address) {
    uint32_t v;
    ReadFromHardware(v, address);
    return v;
}
inline uint64_t ReadGuestU64(uint32_t address) {
    uint64_t v;
    ReadFromHardware(v, address);
    return v;
}

// Value first.
inline void WriteGuestU8(uint8_t value, uint32_t address) { WriteToHardware(address, value); }
inline void WriteGuestU16(uint16_t value, uint32_t address) { WriteToHardware(address, value); }
inline void WriteGuestU32(uint32_t value, uint32_t address) { WriteToHardware(address, value); }
inline void WriteGuestU64(uint64_t value, uint32_t address) { WriteToHardware(address, value); }

// Host pointer of a valid address, or null after the bad-pointer sequence. The pointer says
// nothing about how many bytes follow: code that reads or writes a buffer through it uses
// GetPointerRange.
inline uint8_t *GetPointer(uint32_t address) {
    if (IsValidGuestAddress(address))
        return GuestMemoryBase + address;
    ReportBadGuestPointer(address);
    return nullptr;
}

// Host pointer of [address, address + size) when the whole range lies inside one mapping;
// otherwise null after the bad-pointer sequence.
inline uint8_t *GetPointerRange(uint32_t address, uint32_t size) {
    if (IsValidGuestRange(address, size))
        return GuestMemoryBase + address;
    if (IsValidGuestAddress(address))
        ReportBadGuestRange(address, size);
    else
        ReportBadGuestPointer(address);
    return nullptr;
}

// The range functions refuse a range that leaves its view as they refuse an invalid address.
// They report to the memory watches with the current pc.

// A host fill when the range translates. Otherwise one bad-pointer line for the whole range,
// and every byte of it that lies in memory is filled (the range wrapping at 4 GiB) while the
// rest is dropped. Reports a write of count bytes in both cases.
void FillGuestMemory(uint32_t address, uint8_t value, uint32_t count);
// Copies when both ranges translate (destination translated first), also between
// overlapping ranges and mirrors of the same memory. Reports a read of the source when it
// copied and a write of the destination always.
void CopyGuestToGuest(uint32_t destination, uint32_t source, uint32_t size);
// Copies when the destination translates; reports the write when it copied.
void CopyHostToGuestChecked(uint32_t destination, const void *source, uint32_t size);
// Copies when the source translates; reports the read when it copied.
void CopyFromGuest(void *destination, uint32_t source, uint32_t size);
// A guest-visible record written field for field as the host holds it; as
// CopyHostToGuestChecked.
void StoreRecordToGuest(uint32_t address, const void *record, uint32_t size);

// The instruction at the address: a code-translator block marker (0x68) is resolved to the
// op it covers and, when asked, a replacement op (0x6A) to the op it replaced.
uint32_t ReadGuestInstruction(uint32_t address, bool resolveReplacements);
// Block markers resolved, replacement ops kept.
uint32_t ReadGuestOpcodeNoReplace(uint32_t address);
