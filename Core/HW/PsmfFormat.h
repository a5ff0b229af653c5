#pragma once

// The PSMF movie header: a 2048-byte header in front of an MPEG-2 program stream. The PSMF module,
// the PSMF player and the MPEG module each read it through these functions; each applies its own
// checks and messages on the fields read here.
//
// Numbers are big-endian except the magic and the version, which are four ASCII characters each
// and are kept as the little-endian word they form in memory. Times are 90 kHz clock units.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kPsmfMagic = 0x464D5350;  // "PSMF"
constexpr uint32_t kPsmfHeaderSize = 2048;
constexpr uint32_t kPsmfStreamTableOffset = 0x82;
constexpr uint32_t kPsmfStreamEntrySize = 16;
constexpr uint32_t kPsmfEpEntrySize = 10;

enum class PsmfStreamKind { Video, Audio, Other };

// Video when (id & 0xE0) == 0xE0, else audio when (id & 0xBD) == 0xBD; video is tested first.
PsmfStreamKind PsmfClassifyStreamId(uint8_t id);

// The host and guest form of one EP map entry: four little-endian words.
struct PsmfEpEntry {
    int32_t presentationTime;
    uint32_t position;  // 2048-byte units from the start of the stream data
    uint32_t index;
    uint32_t pictureOffset;
};
static_assert(sizeof(PsmfEpEntry) == 16);

struct PsmfStreamEntry {
    uint8_t id = 0;
    uint8_t privateId = 0;
    PsmfStreamKind kind = PsmfStreamKind::Other;
    int streamNumber = -1;  // counts video and audio entries in table order; -1 for Other
    int channel = -1;       // number within its kind; -1 for Other
    // Video entries.
    uint32_t epMapOffset = 0;  // from the start of the header; 0 = no EP map
    uint32_t epMapCount = 0;
    int width = 0;   // byte 12 × 16
    int height = 0;  // byte 13 × 16
    // Audio entries.
    int audioChannels = 0;
    int sampleRateCode = 0;
};

struct PsmfHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t streamOffset = 0;
    uint32_t streamSize = 0;
    uint32_t byteCount50 = 0;
    uint32_t byteCount6A = 0;
    uint32_t byteCount7C = 0;
    // Full 6-byte values; the PSMF module and the player keep only the low 32 bits.
    int64_t firstTimestamp = 0;
    int64_t lastTimestamp = 0;
    uint32_t streamCount = 0;  // the 16-bit count at 0x80, skipped entries included
    // Bytes 142 and 143 (first stream entry's width and height) × 16, as the MPEG module reads them.
    int firstEntryWidth = 0;
    int firstEntryHeight = 0;
    // Every stream entry within the bytes given, in table order, Other kinds included.
    std::vector<PsmfStreamEntry> entries;
    // The EP map of the last video entry (each video entry replaces the previous map).
    std::vector<PsmfEpEntry> epMap;
};

// Big-endian readers.
uint32_t PsmfReadBE32(const uint8_t *bytes);
uint16_t PsmfReadBE16(const uint8_t *bytes);
// (b0 << 36) | (b1 << 32) | (b2 << 24) | ... | b5: the first two shifts overlap in bits 36-39.
int64_t PsmfReadTime48(const uint8_t *bytes);

// Reads every field from the given bytes. Fields, stream entries and EP map entries that lie
// beyond size are left out (fields keep 0). Writes no log lines; see PsmfLogStreams.
void PsmfParseHeader(const uint8_t *bytes, size_t size, PsmfHeader *header);

// The Info lines that readers write for each accepted stream.
void PsmfLogStreams(const PsmfHeader &header);

// "0012" to "0015" give 0 to 3; any other word -1.
int PsmfVersionIndex(uint32_t versionWord);
// A non-zero multiple of 2048.
bool PsmfStreamOffsetValid(uint32_t offset);

enum class PsmfHeaderCheck { Ok, BadMagic, BadVersion, BadOffset };
// The MPEG module's checks, in its order: the magic, a version that is one of the four, a stream
// offset that is a non-zero multiple of 2048.
PsmfHeaderCheck PsmfCheckForMpeg(const PsmfHeader &header);
// scePsmfVerifyPsmf's checks: the magic, and a version word that is not negative as s32.
PsmfHeaderCheck PsmfCheckForVerify(const PsmfHeader &header);

// Index of the entry whose time equals t; otherwise of the entry with the greatest time below t
// that is not below 0 (a later entry wins a tie); -1 when none.
int PsmfFindEpIndexForTime(const std::vector<PsmfEpEntry> &map, int32_t t);
// Byte position in the stream data of time t counted from the presentation start: the position
// of the last entry of the leading run with (entry time - start) < t, × 2048; 0 when none.
uint64_t PsmfEpStreamPositionForTime(const std::vector<PsmfEpEntry> &map, int64_t presentationStart, int64_t t);
