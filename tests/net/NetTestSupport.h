#pragma once

// Helpers of the network tests: a catcher for framework diagnostics, the scripted HTTP peer
// (tests/net/http_peer.py, run by python3 on 127.0.0.1) and the payloads it serves.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "tests/support/TestSupport.h"

namespace nettest {

// Collects the framework diagnostics written while it lives.
class DiagnosticCatcher {
public:
    DiagnosticCatcher();
    ~DiagnosticCatcher();
    DiagnosticCatcher(const DiagnosticCatcher &) = delete;
    DiagnosticCatcher &operator=(const DiagnosticCatcher &) = delete;

    const std::vector<std::string> &Lines() const;
    void Clear();
    // Number of lines that contain the text.
    int Count(const std::string &text) const;
    bool Has(const std::string &text) const { return Count(text) > 0; }
    // All lines in one text, for failure messages.
    std::string Joined() const;

private:
    platform::DebugOutputHook previous_;
};

// The peer process: started by Start, killed by Stop or the destructor.
class HttpPeer {
public:
    HttpPeer() = default;
    ~HttpPeer() { Stop(); }
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    // Spawns the peer and waits (up to 10 s) for its port; false when it did not come up.
    bool Start();
    void Stop();

    int port() const { return port_; }
    std::string Url(const std::string &target) const;

    // A token that is new in this process, for "?n=" in a target.
    static std::string NewToken();
    // What the peer recorded for a token: every byte it read, the body, and its own parse as
    // lines "method X", "target X", "version X", "header Name: value"..., "extra N".
    std::string RawRequest(const std::string &token) const;
    std::string RequestBody(const std::string &token) const;
    std::vector<std::string> ParsedRequest(const std::string &token) const;
    bool HasRecord(const std::string &token) const;

private:
    test_support::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The bodies the peer serves (see http_peer.py).
std::string PeerPayload();
std::string PeerText();

}  // namespace nettest
