#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;
class Buffer;

// Resolves a host and connects a blocking IPv4 TCP socket to it.
class NetConnection {
public:
    NetConnection();
    virtual ~NetConnection();
    NetConnection(const NetConnection &) = delete;
    NetConnection &operator=(const NetConnection &) = delete;

    // Refused while a socket is open. A failed resolution leaves port 0, so that Connect fails.
    bool LookUpHost(const char *host, int32_t port);
    // Walks the IPv4 entries of the resolved list up to passes times; the first accepted
    // connection wins. A socket still open from before is closed first.
    bool Connect(int32_t passes);
    void Disconnect();

    const std::string &host() const { return host_; }
    int32_t port() const { return port_; }
    int socket() const { return sock_; }
    const addrinfo *resolved() const { return resolved_; }

protected:
    std::string host_;
    int32_t port_ = -1;
    addrinfo *resolved_ = nullptr;
    int sock_ = -1;
};

// HTTP/1.1 over one NetConnection; every request asks the server to close afterwards, and
// every response body is read until it does.
class HttpClient : public NetConnection {
public:
    HttpClient();
    ~HttpClient() override;

    // Sends the head (which must fit in 2047 bytes) and the body; 0, or -1 when nothing or
    // not everything could be sent. Extra header lines end in CR LF each.
    int WriteRequest(const char *method, const char *resource, std::string_view body,
                     const char *otherHeaders, float *progress);
    // Posts the body and reads the reply into output; the HTTP status (redirects are not
    // followed) or negative. A 1xx, 204 or 304 reply has no body, whatever its head says.
    int Post(const char *resource, std::string_view body, const std::string &mimeType,
             Buffer *output, float *progress);
    // Reads the head (at most 4096 bytes) and collects its header lines; the bytes after the
    // head stay in readbuf. The status code, or -1.
    int ParseResponseHead(Buffer *readbuf, std::vector<std::string> &responseHeaders,
                          float *progress);
    // Reads the rest of the body until the server closes, keeps no more than a length header
    // names, then removes the chunked and gzip codings the headers name. 0, or -1: what output
    // then holds is not the body.
    int ReadResponseBody(Buffer *readbuf, const std::vector<std::string> &responseHeaders,
                         Buffer *output, float *progress);

    const char *userAgent() const { return userAgent_; }
    const char *httpVersion() const { return httpVersion_; }

private:
    const char *userAgent_;
    const char *httpVersion_;
};

// A download in flight; only its cancel flag is shared here.
struct Download {
    void Cancel() { cancelled.store(true); }
    bool IsCancelled() const { return cancelled.load(); }
    std::atomic<bool> cancelled{false};
};

// Every download of the process; its end cancels the ones still listed.
class DownloadList {
public:
    DownloadList() = default;
    ~DownloadList();
    DownloadList(const DownloadList &) = delete;
    DownloadList &operator=(const DownloadList &) = delete;

    void Add(std::shared_ptr<Download> download);
    size_t Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Download>> downloads_;
};

// Nothing adds to it yet; it is destroyed with the other globals at exit.
extern DownloadList g_DownloadList;
