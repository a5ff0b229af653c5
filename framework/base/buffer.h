#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Byte queue for socket traffic: appended at the back, consumed from the front. Consuming
// moves the rest down; there is no read cursor. The bytes are arbitrary (no NUL is kept).
class Buffer {
public:
    Buffer();
    ~Buffer();

    void AppendBuffer(const Buffer &other);
    void AppendString(std::string_view bytes);
    // Appends at most 2047 formatted bytes; false when the text was cut or formatting failed.
    bool Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // The first count bytes (at most the size) replace the text and leave the queue.
    void Take(uint64_t count, std::string *text);
    // Copies and removes min(count, size) bytes; the destination must hold count bytes.
    void TakeBytes(uint64_t count, uint8_t *dest);
    void Skip(uint64_t count);
    // Takes one line ending in CR LF, without it; returns its length, or -1 (queue and text
    // untouched) when no complete line is queued.
    int32_t TakeLine(std::string *text);

    // Sends everything; on failure the queue keeps all its bytes.
    bool FlushSocket(int socket);
    // Receives until limit bytes arrived or the peer closed; negative on a receive error.
    int32_t ReadSocketUpTo(int socket, uint64_t limit);
    // Receives until the peer closes; the expected length only sizes the reads.
    bool ReadSocketToEnd(int socket, int32_t expectedLength);
    // As ReadSocketToEnd, storing received / expected into the progress after each block.
    bool ReadSocketToEndWithProgress(int socket, int32_t expectedLength, float *progress);
    // Decodes the chunked body held in this buffer into output. False when the body is
    // malformed or ends before its last (0) chunk; output keeps what was decoded before.
    bool DecodeChunkedBody(Buffer *output, int32_t expectedLength, float *progress);

    // Size of one receive of ReadSocketToEnd for an expected length.
    static size_t ReadBlockSize(int32_t expectedLength);

    size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    const uint8_t *data() const { return data_.data(); }
    std::string ToString() const { return std::string(data_.begin(), data_.end()); }

private:
    bool ReadToEnd(int socket, int32_t expectedLength, float *progress);

    std::vector<uint8_t> data_;
};
