/*
 * Converts between the binary SFO image and a map of typed values kept in byte-wise key order.
 * Reading goes through ReadHeader and ReadKey, collects checked entries in a temporary list and
 * then hands them to the same setters callers use; writing sizes both tables in one pass over the
 * map and fills them in a second. FindValueOffset shares the two read helpers but works on the raw
 * image alone. Numbers in the image are little-endian and pass through the byte helpers, so
 * neither alignment nor host byte order matters.
 */
#include "Core/ELF/ParamSFO.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/Log.h"

ParamSFO LoadedParamSFO;

namespace {

constexpr uint32_t kMagic = 0x46535000;
constexpr uint32_t kVersion = 0x101;
// Five 32-bit words: magic, version, key table offset, data table offset and entry count. The
// index follows directly.
constexpr size_t kHeaderSize = 20;
// Index entry layout: key offset (16 bits) at 0, format (16 bits) at 2, used length at 4, slot
// size at 8, value offset at 12. Key and value offsets are relative to their own tables.
constexpr size_t kEntrySize = 16;
constexpr uint16_t kFormatBytes = 0x0004;
constexpr uint16_t kFormatText = 0x0204;
constexpr uint16_t kFormatInteger = 0x0404;

uint16_t Get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t *p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Header {
    uint32_t keyTable, dataTable, count;
};

// The header and an index that lies inside the image; false otherwise.
bool ReadHeader(const uint8_t *image, size_t size, Header &header) {
    if (image == nullptr || size < kHeaderSize || Get32(image) != kMagic)
        return false;
    // Another version is only logged; the image is still read with the same layout.
    if (Get32(image + 4) != kVersion)
        WARN_LOG(Loader, "Unexpected SFO header version: %08x", Get32(image + 4));
    header = {Get32(image + 8), Get32(image + 12), Get32(image + 16)};
    // The sum is 64-bit because the count comes from the image: 0x10000000 entries of 16 bytes
    // would wrap to 0 in 32 bits and pass.
    return kHeaderSize + static_cast<uint64_t>(header.count) * kEntrySize <= size;
}

// The key of an index entry, ending at a NUL inside the key table (which runs to the data table
// when that follows it, else to the image end); false when there is none.
bool ReadKey(const uint8_t *image, size_t size, const Header &header, const uint8_t *entry, std::string &key) {
    const uint64_t start = static_cast<uint64_t>(header.keyTable) + Get16(entry);
    const uint64_t end = header.dataTable > header.keyTable ? std::min<uint64_t>(header.dataTable, size) : size;
    // Also keeps the unsigned subtraction below from wrapping.
    if (start >= end)
        return false;
    const void *nul = memchr(image + start, 0, static_cast<size_t>(end - start));
    if (nul == nullptr)
        return false;
    key.assign(reinterpret_cast<const char *>(image + start), static_cast<const uint8_t *>(nul) - (image + start));
    return true;
}

// An index entry that passed its checks, held back until the whole image has passed.
struct Entry {
    std::string key;
    uint16_t format;
    uint32_t used, maxLength;
    uint64_t value;  // from the image start
};

}  // namespace

SFOValue::SFOValue(const SFOValue &other)
    : kind(other.kind), maxLength(other.maxLength), text(other.text), integer(other.integer),
      byteCount(other.byteCount) {
    // A deep copy, since each value deletes its own buffer. Without a source buffer, bytes keeps
    // its null default.
    if (other.bytes != nullptr) {
        bytes = new uint8_t[byteCount];
        memcpy(bytes, other.bytes, byteCount);
    }
}

SFOValue &SFOValue::operator=(const SFOValue &other) {
    if (this != &other) {
        // The copy is made before anything changes, so a failed allocation leaves this value
        // intact; the old buffer goes away with the swapped-out copy.
        SFOValue copy(other);
        std::swap(kind, copy.kind);
        std::swap(maxLength, copy.maxLength);
        std::swap(text, copy.text);
        std::swap(integer, copy.integer);
        std::swap(bytes, copy.bytes);
        std::swap(byteCount, copy.byteCount);
    }
    return *this;
}

SFOValue::~SFOValue() {
    delete[] bytes;
}

bool SFOKeyLess::operator()(const std::string &a, const std::string &b) const {
    const size_t common = std::min(a.size(), b.size());
    // Compares bytes as unsigned and lets length decide between equal prefixes: "TITLE" sorts
    // before "TITLE_ID" because the first 5 bytes match and 5 < 8.
    const int order = memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
}

std::string ParamSFO::GetString(const std::string &key) const {
    auto it = values_.find(key);
    return it != values_.end() && it->second.kind == SFOValue::kText ? it->second.text : std::string();
}

int32_t ParamSFO::GetInt(const std::string &key) const {
    auto it = values_.find(key);
    return it != values_.end() && it->second.kind == SFOValue::kInteger ? it->second.integer : 0;
}

// The pointer stays owned by the map entry and dies with the next SetBytes on that key.
const uint8_t *ParamSFO::GetBytes(const std::string &key, uint32_t *size) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.kind != SFOValue::kBytes)
        return nullptr;
    if (size != nullptr)
        *size = it->second.byteCount;
    return it->second.bytes;
}

void ParamSFO::SetString(const std::string &key, const std::string &text, int32_t maxLength) {
    // Creates the entry or reuses it. Fields of a former kind stay behind, which is harmless to
    // the getters because they test the kind first.
    SFOValue &value = values_[key];
    value.kind = SFOValue::kText;
    value.text = text;
    value.maxLength = maxLength;
}

void ParamSFO::SetInt(const std::string &key, int32_t integer, int32_t maxLength) {
    SFOValue &value = values_[key];
    value.kind = SFOValue::kInteger;
    value.integer = integer;
    value.maxLength = maxLength;
}

void ParamSFO::SetBytes(const std::string &key, const uint8_t *data, uint32_t count, int32_t maxLength) {
    SFOValue &value = values_[key];
    value.kind = SFOValue::kBytes;
    // The old buffer is freed before the copy, so data must not point into it. Nulling the pointer
    // keeps the destructor from freeing it twice if the allocation throws.
    delete[] value.bytes;
    value.bytes = nullptr;
    if (count > 0) {
        value.bytes = new uint8_t[count];
        memcpy(value.bytes, data, count);
    }
    value.byteCount = count;
    value.maxLength = maxLength;
}

bool ParamSFO::ReadFromBuffer(const uint8_t *image, size_t size) {
    Header header;
    if (!ReadHeader(image, size, header))
        return false;
    // Every entry is checked before any is taken, so a refused image changes nothing.
    std::vector<Entry> entries;
    // ReadHeader has already tied the count to the image size, so a forged count cannot demand a
    // huge reservation.
    entries.reserve(header.count);
    for (uint32_t i = 0; i < header.count; i++) {
        const uint8_t *index = image + kHeaderSize + kEntrySize * i;
        Entry e;
        e.format = Get16(index + 2);
        e.used = Get32(index + 4);
        e.maxLength = Get32(index + 8);
        e.value = static_cast<uint64_t>(header.dataTable) + Get32(index + 12);
        // Entries of other formats are passed over before their key or slot is looked at, so they
        // cannot cause a refusal.
        if (e.format != kFormatBytes && e.format != kFormatText && e.format != kFormatInteger)
            continue;
        // The whole slot lies in the image, which also bounds the image a writer makes of it.
        if (!ReadKey(image, size, header, index, e.key) || e.value + e.maxLength > size)
            return false;
        switch (e.format) {
        case kFormatBytes:
            // The used length is independent of the slot size and may exceed it, so it needs its
            // own bound; SetBytes copies that many bytes.
            if (e.value + e.used > size)
                return false;
            break;
        case kFormatText:
            // The first test keeps size - e.value from wrapping. The terminator may lie beyond the
            // slot, and the later conversion to a string relies on finding it.
            if (e.value >= size || memchr(image + e.value, 0, static_cast<size_t>(size - e.value)) == nullptr)
                return false;
            break;
        default:
            // Four bytes are read whatever the slot size says, even for a slot of 0.
            if (e.value + 4 > size)
                return false;
            break;
        }
        entries.push_back(std::move(e));
    }
    // Entries merge into the map: keys absent from the image stay, and the last of several equal
    // keys wins.
    for (const Entry &e : entries) {
        const uint8_t *value = image + e.value;
        const int32_t maxLength = static_cast<int32_t>(e.maxLength);
        if (e.format == kFormatBytes)
            SetBytes(e.key, value, e.used, maxLength);
        else if (e.format == kFormatText)
            SetString(e.key, reinterpret_cast<const char *>(value), maxLength);
        else
            SetInt(e.key, static_cast<int32_t>(Get32(value)), maxLength);
    }
    return true;
}

bool ParamSFO::WriteToBuffer(uint8_t **image, size_t *size) const {
    const size_t n = values_.size();
    size_t keyBytes = 0;
    size_t dataBytes = 0;
    for (const auto &[key, value] : values_) {
        keyBytes += key.size() + 1;
        // A negative slot size counts as 0 here and in the fill pass; both must agree or the
        // writes would leave the buffer.
        dataBytes += static_cast<size_t>(std::max(value.maxLength, 0));
    }
    // Rounds the key table up to a multiple of 4, so 13 bytes become 16 and 16 stay 16.
    keyBytes = (keyBytes + 3) & ~static_cast<size_t>(3);
    const size_t keyTable = kHeaderSize + kEntrySize * n;
    const size_t dataTable = keyTable + keyBytes;
    const size_t total = dataTable + dataBytes;
    // Zero-filled, which supplies the key padding, the unused tail of every slot and the
    // terminators of text values.
    uint8_t *out = new uint8_t[total]();
    Put32(out, kMagic);
    Put32(out + 4, kVersion);
    Put32(out + 8, static_cast<uint32_t>(keyTable));
    Put32(out + 12, static_cast<uint32_t>(dataTable));
    Put32(out + 16, static_cast<uint32_t>(n));

    size_t keyPos = keyTable;
    size_t dataPos = dataTable;
    uint8_t *index = out + kHeaderSize;
    for (const auto &[key, value] : values_) {
        const size_t slot = static_cast<size_t>(std::max(value.maxLength, 0));
        uint8_t *data = out + dataPos;
        Put16(index, static_cast<uint16_t>(keyPos - keyTable));
        Put32(index + 8, static_cast<uint32_t>(value.maxLength));
        Put32(index + 12, static_cast<uint16_t>(dataPos - dataTable));
        // Values larger than their slot are cut to it, so that nothing is written past it.
        if (value.kind == SFOValue::kInteger) {
            Put16(index + 2, kFormatInteger);
            Put32(index + 4, 4);
            // Goes through a temporary word because the slot may be shorter than 4 bytes.
            uint8_t word[4];
            Put32(word, static_cast<uint32_t>(value.integer));
            memcpy(data, word, std::min<size_t>(4, slot));
        } else if (value.kind == SFOValue::kBytes) {
            Put16(index + 2, kFormatBytes);
            Put32(index + 4, static_cast<uint32_t>(std::min<size_t>(value.byteCount, slot)));
            if (value.bytes != nullptr)
                memcpy(data, value.bytes, std::min<size_t>(value.byteCount, slot));
        } else {
            Put16(index + 2, kFormatText);
            // The used length counts the terminator: "GAME" in an 8-byte slot gives 5; in a 4-byte
            // slot it gives 4, with "GAM" and a zero stored.
            Put32(index + 4, static_cast<uint32_t>(std::min(value.text.size() + 1, std::max<size_t>(slot, 1))));
            // The slot's last byte stays the terminator when the text is cut.
            if (slot > 0)
                memcpy(data, value.text.data(), std::min(value.text.size(), slot - 1));
        }
        memcpy(out + keyPos, key.c_str(), key.size() + 1);
        keyPos += key.size() + 1;
        dataPos += slot;
        index += kEntrySize;
    }
    *image = out;
    *size = total;
    return true;
}

int32_t ParamSFO::FindValueOffset(const uint8_t *image, size_t size, const std::string &key) {
    Header header;
    if (!ReadHeader(image, size, header))
        return -1;
    for (uint32_t i = 0; i < header.count; i++) {
        const uint8_t *index = image + kHeaderSize + kEntrySize * i;
        std::string entryKey;
        // An unreadable key is skipped here, whereas ReadFromBuffer refuses the image. The first
        // match decides, and its format is not examined.
        if (!ReadKey(image, size, header, index, entryKey) || entryKey != key)
            continue;
        const uint64_t offset = static_cast<uint64_t>(header.dataTable) + Get32(index + 12);
        // The upper limit keeps a large offset from turning negative in the return type.
        return offset < size && offset <= INT32_MAX ? static_cast<int32_t>(offset) : -1;
    }
    return -1;
}
