#pragma once

// The save-state stream: one routine per component serves Load, Save, Measure and Verify.
// Words are little-endian as they lie in memory; fields follow each other without padding.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

enum class StateStreamMode : int32_t {
    Load = 1,
    Save = 2,
    Measure = 3,
    Verify = 4,
};

// The C library's broken-down time with exactly its nine int fields (glibc's struct tm has
// more), so that the saved record is 36 bytes on every host.
struct StateRecordTime {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;
    int32_t tm_year;
    int32_t tm_wday;
    int32_t tm_yday;
    int32_t tm_isdst;
};
static_assert(sizeof(StateRecordTime) == 36);

class StateStream;

// An open section. Keep it as a scoped object: its end writes (Save) or checks (Load) the
// closing marker on every way out of the state routine.
class StateSection {
public:
    StateSection(StateStream &stream, int32_t version, const char *title)
        : stream_(&stream), version_(version), title_(title) {}
    StateSection(StateSection &&other) noexcept
        : stream_(other.stream_), version_(other.version_), title_(other.title_) {
        other.version_ = 0;
    }
    StateSection(const StateSection &) = delete;
    StateSection &operator=(const StateSection &) = delete;
    StateSection &operator=(StateSection &&) = delete;
    ~StateSection();

    // -1 the section failed, 0 it is absent, otherwise the version found (Load) or written.
    int32_t Version() const { return version_; }
    // True when the caller should transfer the section's fields.
    explicit operator bool() const { return version_ > 0; }

private:
    StateStream *stream_;
    int32_t version_;
    const char *title_;
};

class StateStream {
public:
    // The stream reads and writes buffer[0, length) at *cursor and advances *cursor; the caller
    // may read or move it between routines. A transfer that would pass the end copies nothing,
    // raises the error level to 2 (which turns the mode into Measure) and still advances.
    StateStream(uint8_t *buffer, size_t length, size_t &cursor, StateStreamMode mode);
    // The same with a position of its own that starts at 0 (see Position).
    StateStream(uint8_t *buffer, size_t length, StateStreamMode mode);
    // No buffer at all: meant for Measure, which only counts.
    explicit StateStream(StateStreamMode mode);

    StateStream(const StateStream &) = delete;
    StateStream &operator=(const StateStream &) = delete;

    StateStreamMode Mode() const { return mode_; }
    int32_t ErrorLevel() const { return errorLevel_; }
    size_t Position() const { return *cursor_; }

    void Transfer(void *block, size_t size);
    // Load compares instead of copying: false (and no advance) when the bytes differ or are
    // not all there. The other modes behave as Transfer and return true.
    bool Match(void *block, size_t size);
    void CheckMarker(const char *title, int32_t value);
    // Returns the count: the bytes after the count word. A Load needs a count of at least 1
    // that fits and a NUL as the last counted byte; else the text stays as it was and the
    // stream fails. The loaded text ends at its first NUL.
    uint32_t TransferString(std::string &text);
    // The same in UTF-16 units; a Load needs an even count of at least 2 ending in a zero unit.
    void TransferWideString(std::u16string &text);
    void TransferTime(StateRecordTime &record);

    // A version outside [minVersion, version], or any section opened while the error level is
    // 2 or more, fails (section version -1) and raises the level to 2.
    StateSection BeginSectionRange(const char *title, int32_t minVersion, int32_t version);
    StateSection BeginSection(const char *title, int32_t version) {
        return BeginSectionRange(title, version, version);
    }

    // The level only rises; from 2 on the stream is failed and only counts.
    void RaiseError(int32_t level);

    // u32 count, then the ids. Load resizes the vector to the count; a count that does not fit
    // the rest of the buffer fails the stream and leaves the vector as it was.
    template <typename Id>
    void TransferIdVector(std::vector<Id> &ids);
    // u32 count, then per entry the u32 key and the u64 deadline in ascending key order. Load
    // empties the map first and inserts each pair; a count that does not fit fails the stream
    // and leaves the map as it was.
    template <typename Key, typename Deadline>
    void TransferDeadlineMap(std::map<Key, Deadline> &deadlines);

private:
    // True when size bytes lie between the position and the end.
    bool Available(size_t size) const;
    // Available, or else the stream fails (level 2, Measure) and false.
    bool Reserve(size_t size);
    uint8_t *At() const { return buffer_ + *cursor_; }
    void Advance(size_t size) { *cursor_ += size; }
    // A Load count of items of itemSize bytes that does not fit the rest fails the stream.
    bool LoadCountFits(uint32_t count, size_t itemSize);

    uint8_t *buffer_;
    size_t length_;
    size_t ownCursor_ = 0;
    size_t *cursor_;
    StateStreamMode mode_;
    int32_t errorLevel_ = 0;
};

// -1, 0 or 1 by the first differing unit (unsigned); a prefix is smaller than the longer text.
int CompareWideText(const char16_t *text, size_t length, const char16_t *other, size_t otherLength);

template <typename Id>
void StateStream::TransferIdVector(std::vector<Id> &ids) {
    static_assert(sizeof(Id) == 4 && std::is_trivially_copyable_v<Id>, "ids are 32-bit words");
    uint32_t count = static_cast<uint32_t>(ids.size());
    Transfer(&count, sizeof(count));
    // A count that does not fit fails the stream, which then only counts.
    if (mode_ == StateStreamMode::Load && LoadCountFits(count, sizeof(Id)))
        ids.resize(count);
    if (mode_ == StateStreamMode::Measure)
        Advance(size_t(count) * sizeof(Id));
    else if (count > 0)
        Transfer(ids.data(), size_t(count) * sizeof(Id));
}

template <typename Key, typename Deadline>
void StateStream::TransferDeadlineMap(std::map<Key, Deadline> &deadlines) {
    static_assert(sizeof(Key) == 4 && std::is_trivially_copyable_v<Key>, "keys are 32-bit words");
    static_assert(sizeof(Deadline) == 8 && std::is_trivially_copyable_v<Deadline>,
                  "deadlines are 64-bit words");
    uint32_t count = static_cast<uint32_t>(deadlines.size());
    Transfer(&count, sizeof(count));
    if (mode_ == StateStreamMode::Load && LoadCountFits(count, sizeof(Key) + sizeof(Deadline))) {
        deadlines.clear();
        for (uint32_t i = 0; i < count; ++i) {
            Key key{};
            Deadline deadline{};
            Transfer(&key, sizeof(key));
            Transfer(&deadline, sizeof(deadline));
            deadlines.emplace(key, deadline);
        }
        return;
    }
    if (mode_ == StateStreamMode::Measure) {
        Advance(size_t(count) * (sizeof(Key) + sizeof(Deadline)));
        return;
    }
    for (auto &entry : deadlines) {
        Key key = entry.first;
        Transfer(&key, sizeof(key));
        Transfer(&entry.second, sizeof(entry.second));
    }
}
