/*
 * Implements the helpers behind the network tests: a catcher for framework messages, a handle on
 * the Python peer process, and the payloads the tests expect from it. Messages reach the catcher
 * through a plain function hook and land in one process-wide list guarded by a mutex. The peer is
 * spawned with its standard output on a pipe, prints its port there, and writes a record of each
 * request into a temporary directory, from which the accessors read by token.
 */
#include "tests/net/NetTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

extern char **environ;

namespace nettest {

namespace {

std::mutex &CaughtMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string> &Caught() {
    static std::vector<std::string> lines;
    return lines;
}

// The hook is a bare function pointer with no object to hand over, so the lines go to a shared
// list. The lock lets several client threads report at once.
void Collect(const char *text) {
    std::lock_guard<std::mutex> lock(CaughtMutex());
    Caught().push_back(text);
}

}  // namespace

DiagnosticCatcher::DiagnosticCatcher() {
    // All catchers share the list, so creating one also drops the lines caught earlier.
    Clear();
    previous_ = platform::SetDebugOutputHook(&Collect);
}

DiagnosticCatcher::~DiagnosticCatcher() {
    platform::SetDebugOutputHook(previous_);
}

const std::vector<std::string> &DiagnosticCatcher::Lines() const {
    return Caught();
}

void DiagnosticCatcher::Clear() {
    std::lock_guard<std::mutex> lock(CaughtMutex());
    Caught().clear();
}

int DiagnosticCatcher::Count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(CaughtMutex());
    int count = 0;
    for (const std::string &line : Caught())
        count += line.find(text) != std::string::npos;
    return count;
}

std::string DiagnosticCatcher::Joined() const {
    std::lock_guard<std::mutex> lock(CaughtMutex());
    std::string all;
    for (const std::string &line : Caught())
        all += line;
    return all;
}

bool HttpPeer::Start() {
    if (!dir_.ok())
        return false;
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "http_peer.py").string();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Duplicating onto descriptor 1 clears close-on-exec for that copy, so the child keeps its
    // output while the pipe's own descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char *argv[] = {"python3", script.c_str(), dir_.path().c_str(), nullptr};
    int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see the end of the pipe when the
    // child dies.
    close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(out[0]);
        return false;
    }

    std::string line;
    for (;;) {
        pollfd entry{out[0], POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0)
            break;
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    close(out[0]);
    // An empty or non-numeric line gives 0, so a timeout and a crashed script both end in the
    // failure branch.
    port_ = atoi(line.c_str());
    if (port_ <= 0) {
        Stop();
        return false;
    }
    return true;
}

void HttpPeer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Waiting reaps the child, and resetting pid_ makes a second Stop, such as the
        // destructor's, do nothing.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string HttpPeer::Url(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string HttpPeer::NewToken() {
    static std::atomic<int> next{1};
    std::string token = "t";
    return token.append(std::to_string(next++));
}

std::string HttpPeer::RawRequest(const std::string &token) const {
    return test_support::ReadFile(dir_ / (token + ".raw"));
}

std::string HttpPeer::RequestBody(const std::string &token) const {
    return test_support::ReadFile(dir_ / (token + ".body"));
}

std::vector<std::string> HttpPeer::ParsedRequest(const std::string &token) const {
    std::istringstream in(test_support::ReadFile(dir_ / (token + ".parsed")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool HttpPeer::HasRecord(const std::string &token) const {
    return test_support::Exists(dir_ / (token + ".parsed"));
}

std::string PeerPayload() {
    std::string payload(5000, '\0');
    // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, each run of 256 bytes holds every byte
    // value once.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return payload;
}

std::string PeerText() {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "The quick brown fox jumps over the lazy dog.\n";
    return text;
}

}  // namespace nettest
