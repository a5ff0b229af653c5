/*
 * Sends HTTP POST requests over a blocking sequence of resolve, connect, write and read, and keeps
 * a locked list of downloads. A host must be looked up before connecting, and connected before a
 * request is written, since each step uses the address list or socket the one before it left in
 * the object. The response head and body are read through one shared buffer, because reading the
 * head can already bring in the start of the body. Failures come back as false or a negative
 * number, while an HTTP error status is returned like any other status.
 */
#include "framework/net/http_client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <netdb.h>
#include <sys/socket.h>

#include "common/Log.h"
#include "framework/base/buffer.h"
#include "framework/base/timeutil.h"
#include "framework/data/compression.h"
#include "framework/net/resolve.h"
#include "platform/Socket.h"

#define HTTP_ELOG(...) WriteDiagnostic('E', "net\\http_client.cpp", __LINE__, __VA_ARGS__)

// Destroyed at program exit, when its destructor cancels the downloads still listed.
DownloadList g_DownloadList;

namespace {

constexpr uint64_t kResponseHeadLimit = 4096;

bool StartsWithNoCase(const std::string &line, const char *prefix) {
    return strncasecmp(line.c_str(), prefix, strlen(prefix)) == 0;
}

// The first non-space character after the first space of the line, or null.
const char *ValueAfterSpace(const std::string &line) {
    // For a status line "HTTP/1.1 200 OK" the result points at "200 OK". It points into the line's
    // own storage, so it is valid only while the line is unchanged.
    const char *space = strchr(line.c_str(), ' ');
    if (!space)
        return nullptr;
    while (*space == ' ')
        ++space;
    return *space ? space : nullptr;
}

// None means no digits were found, Bad means a number that cannot be used; the caller's value is
// written only for Ok.
enum class Number { None, Ok, Bad };

// A decimal number as atoi reads it, but out of range or negative is Bad, not undefined.
Number ParseDecimal(const char *text, int32_t *value) {
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise make a good number
    // look bad. Text after the digits is ignored: "200 OK" gives 200, while "-5" and "3000000000"
    // are Bad.
    errno = 0;
    char *end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (end == text)
        return Number::None;
    if (errno == ERANGE || parsed < 0 || parsed > INT32_MAX)
        return Number::Bad;
    *value = static_cast<int32_t>(parsed);
    return Number::Ok;
}

// What the response headers say about how the body is delimited and encoded. haveLength tells a
// named length of 0 from no length at all.
struct BodyFraming {
    bool gzip = false;
    bool chunked = false;
    bool haveLength = false;
    int32_t contentLength = 0;  // 0 also when no length is named
};

// False, with a diagnostic, for a length that frames no body.
bool ReadBodyFraming(const std::vector<std::string> &responseHeaders, BodyFraming *framing) {
    for (const std::string &line : responseHeaders) {
        if (StartsWithNoCase(line, "Content-Length:")) {
            const char *value = ValueAfterSpace(line);
            if (value) {
                Number parsed = ParseDecimal(value, &framing->contentLength);
                if (parsed == Number::Bad) {
                    HTTP_ELOG("E: Bad Content-Length: %s", value);
                    return false;
                }
                // A value without digits counts as no length, also when an earlier line had set
                // one.
                if (parsed == Number::None)
                    framing->contentLength = 0;
                framing->haveLength = parsed == Number::Ok;
                framing->chunked = false;
            }
        } else if (StartsWithNoCase(line, "Content-Encoding:")) {
            if (line.find("gzip") != std::string::npos)
                framing->gzip = true;
        } else if (StartsWithNoCase(line, "Transfer-Encoding:")) {
            if (line.find("chunked") != std::string::npos)
                framing->chunked = true;
        }
    }
    return true;
}

}  // namespace

NetConnection::NetConnection() = default;

NetConnection::~NetConnection() {
    Disconnect();
    FreeResolvedList(resolved_);
    resolved_ = nullptr;
}

// Allowed only while no socket is open. On success the address list stays with the object for
// Connect to walk, until the next look-up or the destructor frees it.
bool NetConnection::LookUpHost(const char *host, int32_t port) {
    if (sock_ != -1) {
        HTTP_ELOG("E: Resolve: Already have a socket");
        return false;
    }
    if (!host || port < 1 || port > 65535) {
        HTTP_ELOG("E: Resolve: Invalid host or port (%d)", port);
        return false;
    }

    host_ = host;
    port_ = port;
    // A second look-up replaces the list of the first.
    FreeResolvedList(resolved_);
    resolved_ = nullptr;

    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    std::string error;
    if (!ResolveHost(host_, service, &resolved_, &error)) {
        HTTP_ELOG("E: Failed to resolve host %s: %s", host, error.c_str());
        // A zero port makes Connect refuse at its first test, so a failed look-up cannot lead to a
        // connection attempt.
        port_ = 0;
        return false;
    }
    return true;
}

// Tries every IPv4 address once per pass, on the same socket, and stops at the first that accepts.
// With passes at 0 or below nothing is tried and the result is false.
bool NetConnection::Connect(int32_t passes) {
    if (port_ <= 0) {
        HTTP_ELOG("E: Bad port");
        return false;
    }
    // Closes a socket left from an earlier connection, which would leak when sock_ is overwritten.
    Disconnect();
    sock_ = platform::OpenTcpSocket();
    if (sock_ == platform::kInvalidSocket) {
        HTTP_ELOG("E: Bad socket");
        return false;
    }

    for (int32_t pass = 0; pass < passes; ++pass) {
        for (const addrinfo *entry = resolved_; entry; entry = entry->ai_next) {
            // The socket is IPv4; other families cannot be reached with it.
            if (entry->ai_family != AF_INET)
                continue;
            if (platform::ConnectSocket(sock_, entry->ai_addr, entry->ai_addrlen))
                return true;
        }
        SleepMilliseconds(1);
    }

    // Sets sock_ back to -1, so that LookUpHost is allowed again.
    Disconnect();
    return false;
}

// May be called repeatedly: the -1 mark keeps a socket from being closed twice.
void NetConnection::Disconnect() {
    if (sock_ != -1) {
        platform::CloseSocket(sock_);
        sock_ = -1;
    }
}

HttpClient::HttpClient() : userAgent_("KORVELTON 1.0"), httpVersion_("1.1") {}

HttpClient::~HttpClient() = default;

// otherHeaders must end each of its lines with CRLF, since the format adds only the blank line
// that closes the head. "Connection: close" asks the server to hang up after its response, which
// is how the end of a body without a length is recognised.
int HttpClient::WriteRequest(const char *method, const char *resource, std::string_view body,
                             const char *otherHeaders, float *progress) {
    if (progress)
        *progress = 0.01f;

    Buffer buffer;
    // A cut head would send a request other than the one asked for.
    if (!buffer.Printf("%s %s HTTP/%s\r\nHost: %s\r\nUser-Agent: %s\r\nConnection: close\r\n%s\r\n",
                       method, resource, httpVersion_, host_.c_str(), userAgent_,
                       otherHeaders ? otherHeaders : ""))
        return -1;
    // Added outside the format because %s would stop at the first zero byte of a binary body.
    buffer.AppendString(body);
    return buffer.FlushSocket(sock_) ? 0 : -1;
}

// Needs a connected socket. Returns the HTTP status once the response is complete, so a 404 with a
// body yields 404 and fills output; a negative result means that no usable response came.
int HttpClient::Post(const char *resource, std::string_view body, const std::string &mimeType,
                     Buffer *output, float *progress) {
    char otherHeaders[2048];
    if (mimeType.empty()) {
        snprintf(otherHeaders, sizeof(otherHeaders), "Content-Length: %lld\r\n",
                 static_cast<long long>(body.size()));
    } else {
        snprintf(otherHeaders, sizeof(otherHeaders), "Content-Length: %lld\r\nContent-Type: %s\r\n",
                 static_cast<long long>(body.size()), mimeType.c_str());
    }

    int result = WriteRequest("POST", resource, body, otherHeaders, progress);
    if (result < 0)
        return result;

    // Passed on to ReadResponseBody as the head parser leaves it, with any body bytes that arrived
    // along with the head.
    Buffer readbuf;
    std::vector<std::string> responseHeaders;
    int code = ParseResponseHead(&readbuf, responseHeaders, progress);
    if (code < 0)
        return code;

    // These statuses carry no body, whatever length their head names; a length that frames
    // nothing is still refused.
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
        BodyFraming framing;
        if (!ReadBodyFraming(responseHeaders, &framing))
            return -1;
        if (progress)
            *progress = 1.0f;
        return code;
    }

    result = ReadResponseBody(&readbuf, responseHeaders, output, progress);
    if (result < 0)
        return result;
    return code;
}

int HttpClient::ParseResponseHead(Buffer *readbuf, std::vector<std::string> &responseHeaders,
                                  float *progress) {
    (void)progress;
    if (readbuf->ReadSocketUpTo(sock_, kResponseHeadLimit) < 0) {
        HTTP_ELOG("E: Failed to read HTTP headers :(");
        return -1;
    }

    std::string line;
    if (readbuf->TakeLine(&line) <= 0)
        return -1;
    const char *codeText = ValueAfterSpace(line);
    if (!codeText)
        return -1;
    int32_t code = 0;
    if (ParseDecimal(codeText, &code) != Number::Ok)
        return -1;

    // Header lines are collected up to the blank line that ends the head. What stays in readbuf
    // after it is the start of the body.
    for (;;) {
        if (readbuf->TakeLine(&line) < 0) {
            // Whatever follows a head that never ended is no body.
            HTTP_ELOG("E: HTTP response head incomplete within %d bytes",
                      static_cast<int>(kResponseHeadLimit));
            return -1;
        }
        if (line.empty())
            break;
        responseHeaders.push_back(line);
    }

    if (responseHeaders.empty())
        return -1;
    return code;
}

int HttpClient::ReadResponseBody(Buffer *readbuf, const std::vector<std::string> &responseHeaders,
                                 Buffer *output, float *progress) {
    BodyFraming framing;
    if (!ReadBodyFraming(responseHeaders, &framing))
        return -1;

    bool read;
    // Zero covers both a named length of 0 and no length at all. The two are told apart further
    // down by haveLength.
    if (framing.contentLength == 0) {
        if (progress)
            *progress = 0.1f;
        read = readbuf->ReadSocketToEnd(sock_, 0);
    } else if (!progress) {
        read = readbuf->ReadSocketToEnd(sock_, framing.contentLength);
    } else {
        read = readbuf->ReadSocketToEndWithProgress(sock_, framing.contentLength, progress);
    }
    if (!read)
        return -1;

    if (framing.chunked) {
        if (!readbuf->DecodeChunkedBody(output, framing.contentLength, progress))
            return -1;
    } else {
        // Without a length everything received up to the end of the connection is the body.
        if (!framing.haveLength) {
            output->AppendBuffer(*readbuf);
        } else if (readbuf->size() < static_cast<size_t>(framing.contentLength)) {
            HTTP_ELOG("E: Body ends after %zu of its %d bytes", readbuf->size(),
                      static_cast<int>(framing.contentLength));
            return -1;
        } else {
            // Bytes past the length belong to no response of ours.
            std::string body;
            // With 120 bytes buffered and a length of 100, the first 100 are handed on.
            readbuf->Take(static_cast<uint64_t>(framing.contentLength), &body);
            output->AppendString(body);
        }
    }

    // Comes after the chunks are joined, because chunk framing wraps the compressed stream.
    // Everything in output is taken out and inflated as one stream, so output must have been empty
    // on entry.
    if (framing.gzip) {
        std::string compressed;
        output->Take(output->size(), &compressed);
        std::string inflated;
        if (!InflateString(compressed, &inflated)) {
            HTTP_ELOG("E: Error decompressing using zlib");
            if (progress)
                *progress = 0.0f;
            return -1;
        }
        output->AppendString(inflated);
    }

    if (progress)
        *progress = 1.0f;
    return 0;
}

// Cancels without waiting for anything to finish. A download that others still share outlives the
// list. Cancel runs with the mutex held, so it must not call back into this list: std::mutex is
// not recursive.
DownloadList::~DownloadList() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Download> &download : downloads_)
        download->Cancel();
}

// The pointer arrives by value and is moved in, so the list becomes a co-owner of the download.
void DownloadList::Add(std::shared_ptr<Download> download) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloads_.push_back(std::move(download));
}

// A snapshot: another thread may add to the list as soon as the lock is released.
size_t DownloadList::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_.size();
}
