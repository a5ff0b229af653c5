// libFuzzer entry point for the PSMF module's walk of a header in guest memory: any bytes as a
// header that ends exactly at the end of the scratchpad, so that a stream table or an EP map that
// runs past valid memory is read past it only by a fault. The header is parsed through
// scePsmfSetPsmf, every stream is selected, the EP map is read by id and by time, and the parsed
// record goes through a save and load. Seeds: fuzz/make-psmf-streams-seeds.sh.
// fuzz-sources: Core/*.cpp Core/*/*.cpp GPU/*.cpp GPU/Common/*.cpp common/*.cpp framework/*/*.cpp
// fuzz-sources: platform/*.cpp platform/gl/*.cpp
// fuzz-libs: -lpng -lz -ldl -lpthread -lavformat -lavcodec -lswresample -lswscale -lavutil -lxxhash
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/scePsmf.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"

namespace {

constexpr uint32_t kScratchEnd = kGuestScratchpadBase + kGuestScratchpadSize;
// The guest record and the out block sit at the scratchpad's start, the header after them.
constexpr uint32_t kRecord = kGuestScratchpadBase;
constexpr uint32_t kOut = kGuestScratchpadBase + 0x20;
constexpr uint32_t kHeaderRoom = kGuestScratchpadSize - 0x40;

bool Setup() {
    return InitGuestMemory(kGuestMinRamSize);
}

std::vector<uint8_t> Save() {
    StateStream measure(StateStreamMode::Measure);
    __PsmfSerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    __PsmfSerializeState(save);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 4)
        return 0;
    int32_t time = 0;
    memcpy(&time, data, 4);
    data += 4;
    size -= 4;
    if (size > kHeaderRoom)
        size = kHeaderRoom;
    const uint32_t header = kScratchEnd - static_cast<uint32_t>(size);
    if (size == 0)
        return 0;
    memcpy(GuestMemoryBase + header, data, size);
    CurrentCpuState->r[29] = kScratchEnd;

    if (scePsmfSetPsmf(kRecord, header) != 0 || psmfHeaderTable.size() != 1)
        __builtin_trap();
    const PsmfHeaderInfo &info = *psmfHeaderTable.begin()->second;
    if (info.streams.size() > info.streamCount || info.epMap.size() * kPsmfEpEntrySize > size)
        __builtin_trap();
    if ((scePsmfCheckEPmap(kRecord) == 0) == info.epMap.empty())
        __builtin_trap();

    for (const auto &[number, stream] : info.streams) {
        scePsmfSpecifyStreamWithStreamType(kRecord, stream.type, stream.channel);
        if (scePsmfGetCurrentStreamNumber(kRecord) != static_cast<uint32_t>(number))
            __builtin_trap();
        scePsmfGetCurrentStreamType(kRecord, kOut, kOut + 4);
    }
    uint32_t counted = 0;
    for (int32_t type : {0, 1})
        counted += scePsmfGetNumberOfSpecificStreams(kRecord, type);
    if (counted != info.streams.size())
        __builtin_trap();

    const int32_t mapSize = static_cast<int32_t>(info.epMap.size());
    for (int32_t id : {-1, 0, mapSize - 1, mapSize}) {
        const bool inMap = id >= 0 && id < mapSize;
        if ((scePsmfGetEPWithId(kRecord, id, kOut) == 0) != inMap)
            __builtin_trap();
    }
    const uint32_t found = scePsmfGetEPidWithTimestamp(kRecord, static_cast<uint32_t>(time));
    if (found < 0x80000000u && found >= static_cast<uint32_t>(mapSize))
        __builtin_trap();
    scePsmfGetEPWithTimestamp(kRecord, static_cast<uint32_t>(time), kOut);
    scePsmfVerifyPsmf(header);
    scePsmfQueryStreamSize(header, kOut);
    scePsmfSpecifyStream(kRecord, time);

    const std::vector<uint8_t> saved = Save();
    __PsmfTeardown();
    std::vector<uint8_t> copy = saved;
    StateStream load(copy.data(), copy.size(), StateStreamMode::Load);
    __PsmfSerializeState(load);
    if (load.ErrorLevel() != 0 || Save() != saved)
        __builtin_trap();
    __PsmfTeardown();
    return 0;
}
