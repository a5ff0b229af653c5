/*
 * Moves a component's fields between memory and a state buffer, using the same calls to save,
 * load, measure and verify. BeginSectionRange handles the title and version, the caller then
 * transfers its fields, and the section's destructor handles the closing marker. Transfers share
 * one cursor, so a load must make its calls in the order of the save. A failure switches the mode
 * to Measure, and later calls then leave the buffer and the caller's data alone.
 */
#include "common/ChunkFile.h"

#include <algorithm>
#include <cstring>

#include "common/Log.h"
#include "common/MsgHandler.h"
#include "common/Utf8.h"

namespace {

constexpr int32_t kSectionMarker = 0x42;
constexpr uint32_t kTimeMarker = 0x13376D74;
constexpr size_t kTitleSize = 16;

// Report locations are part of the log format that people grep for; keep them stable.
constexpr const char *kReportFile = "ChunkFile.cpp";
constexpr int kVersionLine = 44;
constexpr int kMatchLine = 67;
constexpr int kTransferLine = 82;
constexpr int kStringLine = 97;
constexpr int kWideStringLine = 110;

// Each differing byte gets its own message. The error level is not raised, so a mismatch alone
// does not fail the stream.
void VerifyBytes(const uint8_t *live, const uint8_t *stored, size_t size, int line) {
    for (size_t i = 0; i < size; ++i) {
        if (live[i] != stored[i]) {
            ReportFailedAssertMsg(LogCategoryId::Common, kReportFile, line,
                                  "Savestate verification failure: %d (0x%X) (at %p) != %d (0x%X) (at %p).",
                                  live[i], live[i], static_cast<const void *>(&live[i]), stored[i],
                                  stored[i], static_cast<const void *>(&stored[i]));
        }
    }
}

size_t WideLength(const char16_t *units, size_t limit) {
    size_t n = 0;
    while (n < limit && units[n] != 0)
        ++n;
    return n;
}

}  // namespace

StateSection::~StateSection() {
    // A moved-from section has version 0, so the marker is handled once however often the section
    // is moved. Failed and absent sections have no marker. The title pointer is used here and must
    // outlive the section.
    if (version_ > 0)
        stream_->CheckMarker(title_, kSectionMarker);
}

// A null buffer counts as length 0, so copying or comparing even one byte fails in Reserve before
// the pointer is used. The caller's cursor must outlive the stream.
StateStream::StateStream(uint8_t *buffer, size_t length, size_t &cursor, StateStreamMode mode)
    : buffer_(buffer), length_(buffer ? length : 0), cursor_(&cursor), mode_(mode) {}

StateStream::StateStream(uint8_t *buffer, size_t length, StateStreamMode mode)
    : buffer_(buffer), length_(buffer ? length : 0), cursor_(&ownCursor_), mode_(mode) {}

StateStream::StateStream(StateStreamMode mode)
    : buffer_(nullptr), length_(0), cursor_(&ownCursor_), mode_(mode) {}

bool StateStream::Available(size_t size) const {
    // The cursor can pass the end after a failure, and the first test then keeps the subtraction
    // from wrapping. With length 100 and cursor 90, size 10 fits and 11 does not; with cursor 120
    // not even 0 fits.
    return *cursor_ <= length_ && size <= length_ - *cursor_;
}

bool StateStream::Reserve(size_t size) {
    if (Available(size))
        return true;
    RaiseError(2);
    return false;
}

bool StateStream::LoadCountFits(uint32_t count, size_t itemSize) {
    return Reserve(size_t(count) * itemSize);
}

void StateStream::RaiseError(int32_t level) {
    errorLevel_ = std::max(errorLevel_, level);
    if (errorLevel_ > 1)
        mode_ = StateStreamMode::Measure;
}

void StateStream::Transfer(void *block, size_t size) {
    switch (mode_) {
    case StateStreamMode::Load:
        // A size of 0 skips memcpy, since either pointer may then be null, as in a stream without
        // a buffer.
        if (Reserve(size) && size > 0)
            memcpy(block, At(), size);
        break;
    case StateStreamMode::Save:
        if (Reserve(size) && size > 0)
            memcpy(At(), block, size);
        break;
    case StateStreamMode::Verify:
        if (Reserve(size))
            VerifyBytes(static_cast<const uint8_t *>(block), At(), size, kTransferLine);
        break;
    case StateStreamMode::Measure:
        break;
    }
    // Runs after a failure too, so the cursor goes on counting what the fields would take.
    Advance(size);
}

// Only Load can return false; the unmoved cursor lets the caller try another layout at the same
// position.
bool StateStream::Match(void *block, size_t size) {
    switch (mode_) {
    case StateStreamMode::Load:
        // Bytes that are not there do not match; whoever needs them fails on the read.
        if (!Available(size) || (size > 0 && memcmp(block, At(), size) != 0))
            return false;
        break;
    case StateStreamMode::Save:
        if (Reserve(size) && size > 0)
            memcpy(At(), block, size);
        break;
    case StateStreamMode::Verify:
        if (Reserve(size))
            VerifyBytes(static_cast<const uint8_t *>(block), At(), size, kMatchLine);
        break;
    case StateStreamMode::Measure:
        break;
    }
    Advance(size);
    return true;
}

void StateStream::CheckMarker(const char *title, int32_t value) {
    int32_t word = value;
    Transfer(&word, sizeof(word));
    // A read past the end has already failed the stream and turned it into Measure.
    if (mode_ == StateStreamMode::Load && word != value) {
        ShowAlert(false, AlertStyle::Warning,
                  "Error: After \"%s\", found %d (0x%X) instead of save marker %d (0x%X). Aborting savestate load...",
                  title, word, word, value, value);
        RaiseError(2);
    }
}

uint32_t StateStream::TransferString(std::string &text) {
    // The terminator is counted: "abc" gives 4 and takes 8 bytes with the count word.
    uint32_t count = static_cast<uint32_t>(text.size() + 1);
    Transfer(&count, sizeof(count));
    switch (mode_) {
    case StateStreamMode::Load:
        // The order matters: the count must be non-zero and fit before its last byte may be read.
        // The NUL found there also bounds the assign below.
        if (count == 0 || !Available(count) || At()[count - 1] != 0) {
            RaiseError(2);
            break;
        }
        text.assign(reinterpret_cast<const char *>(At()));
        break;
    case StateStreamMode::Save:
        if (Reserve(count))
            memcpy(At(), text.c_str(), count);
        break;
    case StateStreamMode::Verify:
        if (Reserve(count)) {
            const char *stored = reinterpret_cast<const char *>(At());
            // Verify leaves count at the live text's size, and the stored bytes may hold no NUL
            // within it.
            std::string storedText(stored, strnlen(stored, count));
            if (strcmp(text.c_str(), storedText.c_str()) != 0) {
                ReportFailedAssertMsg(LogCategoryId::Common, kReportFile, kStringLine,
                                      "Savestate verification failure: \"%s\" != \"%s\" (at %p).",
                                      text.c_str(), storedText.c_str(), static_cast<const void *>(At()));
            }
        }
        break;
    case StateStreamMode::Measure:
        break;
    }
    Advance(count);
    return count;
}

void StateStream::TransferWideString(std::u16string &text) {
    uint32_t count = static_cast<uint32_t>(2 * text.size() + 2);
    Transfer(&count, sizeof(count));
    switch (mode_) {
    case StateStreamMode::Load: {
        if (count < 2 || count % 2 != 0 || !Available(count) || At()[count - 1] != 0 || At()[count - 2] != 0) {
            RaiseError(2);
            break;
        }
        // The units need not be aligned in the buffer.
        std::u16string stored(count / 2 - 1, u'\0');
        // The terminator is left out: "ab" has a count of 6, which makes two units and copies 4
        // bytes.
        memcpy(stored.data(), At(), count - 2);
        stored.resize(WideLength(stored.data(), stored.size()));
        text = std::move(stored);
        break;
    }
    case StateStreamMode::Save:
        if (Reserve(count))
            memcpy(At(), text.c_str(), count);
        break;
    case StateStreamMode::Verify:
        if (Reserve(count)) {
            std::u16string stored(count / 2, u'\0');
            memcpy(stored.data(), At(), count);
            stored.resize(WideLength(stored.data(), stored.size()));
            size_t liveLength = WideLength(text.c_str(), text.size());
            if (CompareWideText(text.c_str(), liveLength, stored.c_str(), stored.size()) != 0) {
                // wchar_t is 32 bits here, so the texts are printed as UTF-8.
                ReportFailedAssertMsg(LogCategoryId::Common, kReportFile, kWideStringLine,
                                      "Savestate verification failure: \"%s\" != \"%s\" (at %p).",
                                      WideToUtf8(text.c_str()).c_str(), WideToUtf8(stored.c_str()).c_str(),
                                      static_cast<const void *>(At()));
            }
        }
        break;
    case StateStreamMode::Measure:
        break;
    }
    Advance(count);
}

void StateStream::TransferTime(StateRecordTime &record) {
    // Older states carry the record without the marker.
    uint32_t marker = kTimeMarker;
    // The result is ignored: if Load finds no marker, the cursor stays and the 36-byte record is
    // read from there. With the marker the whole takes 40 bytes.
    Match(&marker, sizeof(marker));
    Transfer(&record, sizeof(record));
}

StateSection StateStream::BeginSectionRange(const char *title, int32_t minVersion, int32_t version) {
    // Shorter titles are padded with zeros and longer ones cut, so titles that share their first
    // 16 characters look the same.
    char stamp[kTitleSize] = {};
    memcpy(stamp, title, strnlen(title, kTitleSize));

    int32_t found = 0;
    if (Match(stamp, sizeof(stamp))) {
        // Only Load can change this; in the other modes the version found is the version asked
        // for.
        int32_t stored = version;
        Transfer(&stored, sizeof(stored));
        found = stored;
    } else if (version == 1) {
        // The oldest layout had no title: the word 1, then a marker.
        uint32_t one = 1;
        // The failed title test left the cursor in place, so this reads the same bytes. If it
        // fails as well, found stays 0, which passes the check below only when minVersion is 0 or
        // less.
        if (Match(&one, sizeof(one))) {
            CheckMarker(title, kSectionMarker);
            found = 1;
        }
    }

    if (errorLevel_ >= 2 || found < minVersion || found > version) {
        WriteLog(LogSeverity::Warning, LogCategoryId::Common, kReportFile, kVersionLine,
                 "Savestate failure: wrong version %d found for %s", found, title);
        RaiseError(2);
        return StateSection(*this, -1, title);
    }
    return StateSection(*this, found, title);
}

int CompareWideText(const char16_t *text, size_t length, const char16_t *other, size_t otherLength) {
    size_t common = std::min(length, otherLength);
    for (size_t i = 0; i < common; ++i) {
        if (text[i] != other[i])
            return text[i] < other[i] ? -1 : 1;
    }
    if (length == otherLength)
        return 0;
    return length < otherLength ? -1 : 1;
}
