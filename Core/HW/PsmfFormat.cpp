/*
 * Decodes the movie header's byte layout into PsmfHeader and answers questions about the result.
 * PsmfParseHeader does the reading, bounds each field on its own, and uses LoadEpMap for the seek
 * table of a video entry. The checks, the logging and the two time lookups then work on the parsed
 * values and touch no raw bytes. Parsing judges nothing, so a caller has to run one of the checks
 * to learn whether the header is acceptable.
 */
#include "Core/HW/PsmfFormat.h"

#include "common/Log.h"

PsmfStreamKind PsmfClassifyStreamId(uint8_t id) {
    // The order matters for ids that satisfy both masks: 0xFD contains all bits of 0xE0 and of
    // 0xBD and counts as video.
    if ((id & 0xE0) == 0xE0)
        return PsmfStreamKind::Video;
    if ((id & 0xBD) == 0xBD)
        return PsmfStreamKind::Audio;
    return PsmfStreamKind::Other;
}

uint32_t PsmfReadBE32(const uint8_t *b) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

uint16_t PsmfReadBE16(const uint8_t *b) {
    return (uint16_t)((b[0] << 8) | b[1]);
}

// Bytes 00 00 00 01 5F 90 give 65536 + 24464 = 90000. Because of the overlap, different inputs can
// give one value: 01 and 00 in front yield the same bit 36 as 00 and 10.
int64_t PsmfReadTime48(const uint8_t *b) {
    return ((int64_t)b[0] << 36) | ((int64_t)b[1] << 32) | ((int64_t)b[2] << 24) | ((int64_t)b[3] << 16) |
           ((int64_t)b[4] << 8) | b[5];
}

namespace {

uint32_t ReadLE32(const uint8_t *b) {
    return b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// Loads entries until the count or the end of the bytes given, whichever comes first.
void LoadEpMap(const uint8_t *bytes, size_t size, uint32_t offset, uint32_t count, std::vector<PsmfEpEntry> *map) {
    map->clear();
    // The 64-bit index keeps offset + i * 10 from wrapping, so a huge count ends at the size test.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t at = offset + i * kPsmfEpEntrySize;
        if (at + kPsmfEpEntrySize > size)
            break;
        const uint8_t *e = bytes + at;
        // The bytes are stored in another order than the struct: index and picture offset come
        // first, then the time at 2 and the position at 6.
        map->push_back({(int32_t)PsmfReadBE32(e + 2), PsmfReadBE32(e + 6), e[0], e[1]});
    }
}

}  // namespace

void PsmfParseHeader(const uint8_t *bytes, size_t size, PsmfHeader *header) {
    *header = PsmfHeader();
    // Each field is tested separately, so a short buffer still yields the fields it does contain.
    auto has = [size](size_t offset, size_t count) { return offset + count <= size; };
    if (has(0, 4))
        header->magic = ReadLE32(bytes);
    if (has(4, 4))
        header->version = ReadLE32(bytes + 4);
    if (has(8, 4))
        header->streamOffset = PsmfReadBE32(bytes + 8);
    if (has(12, 4))
        header->streamSize = PsmfReadBE32(bytes + 12);
    if (has(0x50, 4))
        header->byteCount50 = PsmfReadBE32(bytes + 0x50);
    if (has(0x54, 6))
        header->firstTimestamp = PsmfReadTime48(bytes + 0x54);
    if (has(0x5A, 6))
        header->lastTimestamp = PsmfReadTime48(bytes + 0x5A);
    if (has(0x6A, 4))
        header->byteCount6A = PsmfReadBE32(bytes + 0x6A);
    if (has(0x7C, 4))
        header->byteCount7C = PsmfReadBE32(bytes + 0x7C);
    if (has(0x80, 2))
        header->streamCount = PsmfReadBE16(bytes + 0x80);
    // 142 is 0x82 + 12, the width byte of table entry 0. It is read whatever that entry's kind is;
    // 0x1E and 0x11 give 480 × 272.
    if (has(142, 2)) {
        header->firstEntryWidth = bytes[142] * 16;
        header->firstEntryHeight = bytes[143] * 16;
    }

    // streamNumber runs across both kinds while the other two count within one. Video, audio,
    // other, audio get stream numbers 0, 1, -1, 2 and channels 0, 0, -1, 1.
    int streamNumber = 0, videoNumber = 0, audioNumber = 0;
    for (uint32_t i = 0; i < header->streamCount; i++) {
        // Entry 2 starts at 0x82 + 32 = 0xA2. Offsets only grow, so the first entry that does not
        // fit ends the loop.
        size_t at = kPsmfStreamTableOffset + (size_t)i * kPsmfStreamEntrySize;
        if (!has(at, kPsmfStreamEntrySize))
            break;
        const uint8_t *e = bytes + at;
        PsmfStreamEntry entry;
        entry.id = e[0];
        entry.privateId = e[1];
        entry.kind = PsmfClassifyStreamId(entry.id);
        if (entry.kind == PsmfStreamKind::Video) {
            entry.streamNumber = streamNumber++;
            entry.channel = videoNumber++;
            entry.epMapOffset = PsmfReadBE32(e + 4);
            entry.epMapCount = PsmfReadBE32(e + 8);
            entry.width = e[12] * 16;
            entry.height = e[13] * 16;
            // LoadEpMap clears the map first, so a later video entry with a count of 0 leaves it
            // empty.
            LoadEpMap(bytes, size, entry.epMapOffset, entry.epMapCount, &header->epMap);
        } else if (entry.kind == PsmfStreamKind::Audio) {
            entry.streamNumber = streamNumber++;
            entry.channel = audioNumber++;
            entry.audioChannels = e[14];
            entry.sampleRateCode = e[15];
        }
        header->entries.push_back(entry);
    }
}

// Kept apart from parsing so that a caller can check the header before anything is logged. Entries
// of kind Other produce no line.
void PsmfLogStreams(const PsmfHeader &header) {
    for (const PsmfStreamEntry &e : header.entries) {
        if (e.kind == PsmfStreamKind::Video) {
            INFO_LOG(Me, "PSMF MPEG data found: id=%02x, privid=%02x, epmoff=%08x, epmnum=%08x, width=%i, height=%i",
                     e.id, e.privateId, e.epMapOffset, e.epMapCount, e.width, e.height);
        } else if (e.kind == PsmfStreamKind::Audio) {
            INFO_LOG(Me, "PSMF private audio found: id=%02x, privid=%02x, channels=%i, freq=%i", e.id, e.privateId,
                     e.audioChannels, e.sampleRateCode);
        }
    }
}

int PsmfVersionIndex(uint32_t versionWord) {
    switch (versionWord) {
    // The characters 30 30 31 32 read as a little-endian word put the last digit in the top byte.
    case 0x32313030: return 0;  // "0012"
    case 0x33313030: return 1;  // "0013"
    case 0x34313030: return 2;  // "0014"
    case 0x35313030: return 3;  // "0015"
    default: return -1;
    }
}

bool PsmfStreamOffsetValid(uint32_t offset) {
    // Zero needs its own test because 0 % 2048 is also 0.
    return offset != 0 && offset % kPsmfHeaderSize == 0;
}

// A buffer too short for the magic leaves it 0 and so reports BadMagic. The first failed test
// decides the result.
PsmfHeaderCheck PsmfCheckForMpeg(const PsmfHeader &header) {
    if (header.magic != kPsmfMagic)
        return PsmfHeaderCheck::BadMagic;
    if (PsmfVersionIndex(header.version) < 0)
        return PsmfHeaderCheck::BadVersion;
    if (!PsmfStreamOffsetValid(header.streamOffset))
        return PsmfHeaderCheck::BadOffset;
    return PsmfHeaderCheck::Ok;
}

PsmfHeaderCheck PsmfCheckForVerify(const PsmfHeader &header) {
    if (header.magic != kPsmfMagic)
        return PsmfHeaderCheck::BadMagic;
    // Looser than the other check: a version of 0 or an unlisted digit passes, and only a top byte
    // of 0x80 or more fails.
    if ((int32_t)header.version < 0)
        return PsmfHeaderCheck::BadVersion;
    return PsmfHeaderCheck::Ok;
}

// Scans the whole map, so the entries need not be sorted. Times 0, 3003, 6006 with t = 5000 give
// index 1; a negative t can only match exactly.
int PsmfFindEpIndexForTime(const std::vector<PsmfEpEntry> &map, int32_t t) {
    int best = -1;
    int32_t bestTime = 0;
    for (size_t i = 0; i < map.size(); i++) {
        int32_t time = map[i].presentationTime;
        if (time == t)
            return (int)i;
        // best < 0 lets the first candidate in whatever its time; >= is what makes a later
        // duplicate win.
        if (time < t && time >= 0 && (best < 0 || time >= bestTime)) {
            best = (int)i;
            bestTime = time;
        }
    }
    return best;
}

// Relies on ascending times, since it stops at the first entry that is not earlier than t. With
// start 90000 and entries at 90000 (position 0) and 135000 (position 40), t = 45000 gives 0 and t
// = 45001 gives 40 × 2048 = 81920.
uint64_t PsmfEpStreamPositionForTime(const std::vector<PsmfEpEntry> &map, int64_t presentationStart, int64_t t) {
    uint64_t position = 0;
    for (const PsmfEpEntry &e : map) {
        if ((int64_t)e.presentationTime - presentationStart >= t)
            break;
        position = e.position;
    }
    return position * kPsmfHeaderSize;
}
