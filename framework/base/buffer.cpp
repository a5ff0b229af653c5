/*
 * Keeps a byte queue in one vector and moves data between it and sockets, with a decoder for
 * chunked HTTP bodies on top. Appends and receives add at the back; removal at the front ends in
 * Skip, which TakeLine reaches through Take and TakeBytes. DecodeChunkedBody parses its own queue
 * with these same calls and appends the payload to another buffer. Nothing here locks, so threads
 * sharing a buffer must take turns.
 */
#include "framework/base/buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/Log.h"
#include "framework/base/timeutil.h"
#include "platform/Socket.h"

// Diagnostics of the buffer carry the framework's own name for it, whatever the build path.
#define BUF_ELOG(...) WriteDiagnostic('E', "base\\buffer.cpp", __LINE__, __VA_ARGS__)

namespace {

// Includes the terminating NUL, which leaves 2047 bytes for text.
constexpr size_t kPrintfBufferSize = 2048;
constexpr size_t kUpToBlockSize = 1024;

// Returns 0 to 15, or -1 for a byte that is no hex digit; 'b' gives 1 + 10 = 11.
int HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

Buffer::Buffer() = default;
Buffer::~Buffer() = default;

void Buffer::AppendBuffer(const Buffer &other) {
    // Copy through a size taken first, so that appending a buffer to itself doubles it.
    size_t count = other.data_.size();
    size_t old = data_.size();
    data_.resize(old + count);
    // The source pointer is fetched after the resize because other may be this buffer, whose
    // storage may just have moved. Appending 3 bytes to themselves copies bytes 0-2 to 3-5.
    if (count)
        memmove(data_.data() + old, other.data_.data(), count);
}

// The view must not point into this buffer: inserting a vector's own range into itself is
// undefined.
void Buffer::AppendString(std::string_view bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

bool Buffer::Printf(const char *format, ...) {
    char text[kPrintfBufferSize];
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (needed < 0) {
        BUF_ELOG("E: Buffer::Printf failed");
        return false;
    }
    // vsnprintf returns the length the whole text needs, without the NUL: 2047 fits, 2048 is cut.
    // The cut text is still queued, so false does not mean that nothing was appended.
    if (static_cast<size_t>(needed) >= kPrintfBufferSize) {
        BUF_ELOG("E: Buffer::Printf truncated output");
        AppendString(std::string_view(text, kPrintfBufferSize - 1));
        return false;
    }
    AppendString(std::string_view(text, static_cast<size_t>(needed)));
    return true;
}

void Buffer::Take(uint64_t count, std::string *text) {
    if (count > data_.size()) {
        BUF_ELOG("E: Truncating length in Buffer::Take()");
        // Clamping comes before the resize, so an oversized count cannot cause an equally large
        // allocation.
        count = data_.size();
    }
    text->resize(count);
    if (count != 0)
        TakeBytes(count, reinterpret_cast<uint8_t *>(text->data()));
}

void Buffer::TakeBytes(uint64_t count, uint8_t *dest) {
    // Clamped without a message, and Skip then receives a count that fits and stays quiet as well.
    count = std::min<uint64_t>(count, data_.size());
    if (count != 0)
        memcpy(dest, data_.data(), count);
    Skip(count);
}

void Buffer::Skip(uint64_t count) {
    if (count > data_.size()) {
        BUF_ELOG("E: Truncating length in Buffer::Skip()");
        count = data_.size();
    }
    // Emptying the queue moves nothing; a partial removal shifts all remaining bytes, so many
    // small takes from a long queue are costly.
    if (count == data_.size()) {
        data_.clear();
    } else if (count != 0) {
        data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(count));
    }
}

// An empty line returns 0, which differs from the -1 for no complete line. With "ab", CR, LF, "cd"
// queued, the match is at i = 2, the text becomes "ab" and "cd" stays.
int32_t Buffer::TakeLine(std::string *text) {
    if (data_.size() < 2)
        return -1;
    // A CR in the last byte is no line end yet: its LF may still be on the way.
    size_t last = data_.size() - 1;
    // The INT32_MAX bound keeps the returned length representable. A CR or LF on its own does not
    // end a line.
    for (size_t i = 0; i < last && i <= static_cast<size_t>(INT32_MAX); ++i) {
        if (data_[i] == '\r' && data_[i + 1] == '\n') {
            // Take must run first: it brings the CR LF to the front, where Skip removes it.
            Take(i, text);
            Skip(2);
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Progress is kept in sent and the queue is cleared only at the end, so a call after a failure
// starts again from the first byte.
bool Buffer::FlushSocket(int socket) {
    size_t sent = 0;
    while (sent < data_.size()) {
        int64_t result = platform::SendOnSocket(socket, data_.data() + sent, data_.size() - sent);
        if (result < 0) {
            BUF_ELOG("E: FlushSocket failed");
            return false;
        }
        // Zero bytes accepted counts as a wait, not an error; the short sleep keeps the loop from
        // spinning.
        if (result == 0) {
            SleepMilliseconds(1);
            continue;
        }
        sent += static_cast<size_t>(result);
    }
    data_.clear();
    return true;
}

int32_t Buffer::ReadSocketUpTo(int socket, uint64_t limit) {
    uint8_t block[kUpToBlockSize];
    uint64_t remaining = limit;
    int64_t total = 0;
    while (remaining > 0) {
        // Never asks for more than is still allowed, so later bytes stay on the socket. A limit of
        // 1500 asks for 1024 and, if those all arrive, then 476.
        size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof(block)));
        int64_t result = platform::ReceiveOnSocket(socket, block, want);
        // Blocks received before the error remain queued.
        if (result < 0)
            return static_cast<int32_t>(result);
        if (result == 0)
            break;
        data_.insert(data_.end(), block, block + result);
        remaining -= static_cast<uint64_t>(result);
        total += result;
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// The three ranges join without a jump: 16384 / 16 is 1024 and 1048575 / 16 is 65535. Unknown
// lengths given as 0 or a negative value get the smallest block.
size_t Buffer::ReadBlockSize(int32_t expectedLength) {
    if (expectedLength >= 1048576)
        return 65536;
    if (expectedLength < 16384)
        return 1024;
    return static_cast<size_t>(expectedLength / 16);
}

bool Buffer::ReadSocketToEnd(int socket, int32_t expectedLength) {
    return ReadToEnd(socket, expectedLength, nullptr);
}

bool Buffer::ReadSocketToEndWithProgress(int socket, int32_t expectedLength, float *progress) {
    return ReadToEnd(socket, expectedLength, progress);
}

bool Buffer::ReadToEnd(int socket, int32_t expectedLength, float *progress) {
    size_t blockSize = ReadBlockSize(expectedLength);
    uint64_t received = 0;
    for (;;) {
        size_t old = data_.size();
        // The queue grows first so that the receive writes straight into it, then shrinks to what
        // arrived: 100 bytes grow to 1124, and 300 received leave 400. The write address must be
        // computed after the resize.
        data_.resize(old + blockSize);
        int64_t result = platform::ReceiveOnSocket(socket, data_.data() + old, blockSize);
        if (result <= 0) {
            // Drops the unused growth on close and on error alike; earlier blocks stay queued.
            data_.resize(old);
            if (result == 0)
                return true;
            BUF_ELOG("E: Error reading from buffer: %i", static_cast<int>(result));
            return false;
        }
        data_.resize(old + static_cast<size_t>(result));
        received += static_cast<uint64_t>(result);
        // An expected length of 0 or less gives no fraction to report.
        if (progress && expectedLength > 0)
            *progress = static_cast<float>(received) / static_cast<float>(expectedLength);
    }
}

// Consumes the queue chunk by chunk, so a failure leaves it partly used. The output must be a
// different buffer, since this one is cleared at the last chunk.
bool Buffer::DecodeChunkedBody(Buffer *output, int32_t expectedLength, float *progress) {
    uint64_t total = 0;
    std::string line;
    std::string chunk;
    for (;;) {
        // An empty line is refused as well as a missing one, because a size line needs at least
        // one digit.
        if (TakeLine(&line) <= 0) {
            BUF_ELOG("E: Chunked body ends before its last chunk");
            return false;
        }
        // The size is hex as scanf's %x reads it (leading blanks, a plus sign and a 0x prefix
        // allowed); extensions after it are ignored.
        size_t pos = 0;
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos < line.size() && line[pos] == '+')
            ++pos;
        // The prefix is skipped only when a hex digit follows it; otherwise its 0 is read as the
        // size.
        if (pos + 2 < line.size() && line[pos] == '0' && (line[pos + 1] | 0x20) == 'x' &&
            HexDigitValue(static_cast<uint8_t>(line[pos + 2])) >= 0)
            pos += 2;
        size_t digitsStart = pos;
        uint64_t chunkSize = 0;
        bool tooLarge = false;
        // Stops at the first byte that is no hex digit: "1a;x" gives 1 * 16 + 10 = 26.
        for (; pos < line.size(); ++pos) {
            int digit = HexDigitValue(static_cast<uint8_t>(line[pos]));
            if (digit < 0)
                break;
            // Tested before the shift, which would push the top four bits out. Sixteen F digits
            // still fit; a seventeenth is refused.
            if (chunkSize > (UINT64_MAX >> 4)) {
                tooLarge = true;
                break;
            }
            chunkSize = (chunkSize << 4) | static_cast<uint64_t>(digit);
        }
        if (pos == digitsStart) {
            BUF_ELOG("E: Bad chunk size line");
            return false;
        }
        if (chunkSize == 0) {
            // The trailer is dropped.
            data_.clear();
            return true;
        }
        // The chunk and the CR LF after it must both be here.
        if (tooLarge || chunkSize > data_.size() || data_.size() - chunkSize < 2) {
            if (tooLarge)
                BUF_ELOG("E: Chunk size does not fit in 64 bits");
            else
                BUF_ELOG("E: Chunk of %llu bytes does not fit the data",
                         static_cast<unsigned long long>(chunkSize));
            return false;
        }
        // Both positions exist because at least two bytes follow the chunk. That test subtracts
        // from the size, as adding 2 to a huge chunkSize could wrap. The ending is checked before
        // Take, so a badly ended chunk never reaches the output.
        if (data_[chunkSize] != '\r' || data_[chunkSize + 1] != '\n') {
            BUF_ELOG("E: Chunk data not followed by CR LF");
            return false;
        }
        Take(chunkSize, &chunk);
        output->AppendString(chunk);
        Skip(2);
        // Counts payload only, without size lines and line ends.
        total += chunkSize;
        if (progress && expectedLength != 0)
            *progress = static_cast<float>(total) / static_cast<float>(expectedLength);
    }
}
