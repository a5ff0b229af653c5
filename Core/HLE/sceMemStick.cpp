/*
 * Holds the memory card's two status words and its size, which startup sets and the save state
 * carries. Free space is not stored but asked from the file system on each call.
 */
#include "Core/HLE/sceMemStick.h"

#include <algorithm>

#include "Core/FileSystems/MetaFileSystem.h"
#include "common/ChunkFile.h"

namespace {

uint32_t memStickStatus = 0;
uint32_t memStickFatStatus = 0;
uint64_t memStickSize = 0;

}  // namespace

void __MemStickStartup() {
    memStickStatus = 1;
    memStickFatStatus = 1;
    memStickSize = kMemStickCardSize;
}

uint32_t __MemStickStatus() {
    return memStickStatus;
}

uint32_t __MemStickFatStatus() {
    return memStickFatStatus;
}

void __MemStickSetFatStatus(uint32_t status) {
    memStickFatStatus = status;
}

uint32_t __MemStickSectorBytes() {
    return kMemStickSectorBytes;
}

uint64_t __MemStickFreeBytes() {
    // With 100 GiB free on the host the guest still sees 9 GiB. Before startup the size is 0, and
    // so is the result.
    return std::min(pspFileSystem.FreeBytes("ms0:/"), memStickSize);
}

void __MemStickSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("MemStick", 1);
    if (!section)
        return;
    p.Transfer(&memStickStatus, sizeof(memStickStatus));
    p.Transfer(&memStickFatStatus, sizeof(memStickFatStatus));
    p.Transfer(&memStickSize, sizeof(memStickSize));
}
