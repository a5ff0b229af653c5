#pragma once

// PARAM.SFO: the small key/value file that describes a game, a save or installed game data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct SFOValue {
    enum Kind : int32_t { kInteger = 0, kText = 1, kBytes = 2 };

    SFOValue() = default;
    SFOValue(const SFOValue &other);
    SFOValue &operator=(const SFOValue &other);
    ~SFOValue();

    int32_t kind = kInteger;
    int32_t maxLength = 0;  // the slot's size in the data table
    std::string text;
    int32_t integer = 0;
    uint8_t *bytes = nullptr;  // owned; null when empty
    uint32_t byteCount = 0;
};

// Keys in byte-wise order, which is the order the writer lays them out in.
struct SFOKeyLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

class ParamSFO {
public:
    // Neutral answers ("", 0, null) for absent keys and keys of another kind.
    std::string GetString(const std::string &key) const;
    int32_t GetInt(const std::string &key) const;
    // The value's own buffer; the size out is written only when the key holds bytes.
    const uint8_t *GetBytes(const std::string &key, uint32_t *size) const;

    void SetString(const std::string &key, const std::string &text, int32_t maxLength);
    void SetInt(const std::string &key, int32_t value, int32_t maxLength);
    void SetBytes(const std::string &key, const uint8_t *data, uint32_t count, int32_t maxLength);

    // Adds the image's entries. An image that is short, of another magic, or whose index,
    // keys, value slots or values leave it is refused whole and nothing changes.
    bool ReadFromBuffer(const uint8_t *image, size_t size);
    // A new image of the whole map (new[]'d, the caller deletes it). A value larger than its slot
    // is cut to the slot.
    bool WriteToBuffer(uint8_t **image, size_t *size) const;
    // Offset of the key's value slot from the image start, or -1 (also when the index or the
    // slot leaves the image).
    static int32_t FindValueOffset(const uint8_t *image, size_t size, const std::string &key);

    const std::map<std::string, SFOValue, SFOKeyLess> &Values() const { return values_; }

private:
    std::map<std::string, SFOValue, SFOKeyLess> values_;
};

// The running game's values.
extern ParamSFO LoadedParamSFO;
