#pragma once

// The ad-hoc state that the ad-hoc modules share between the emulation thread and their host
// threads: the library flags, the two callback queues and their lock, the control handlers, the
// socket tables, the peer lock with the matching contexts it guards, and the host thread holders.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Socket.h"

// Library flags. The friend finder reads its flag while it runs; the relay server's flag is
// adhocServerRunning.
extern bool netAdhocInited;
extern bool netAdhocctlInited;
extern bool netAdhocMatchingInited;
extern std::atomic<bool> friendFinderRunning;

// The relay client's connection to the relay server; kInvalidSocket when none.
extern platform::SocketHandle metasocket;

// A host thread handle that may be replaced or joined; one never joined is let go at exit, so
// that the program does not abort on a thread still running.
class HostThreadHolder {
public:
    HostThreadHolder() = default;
    HostThreadHolder(const HostThreadHolder &) = delete;
    HostThreadHolder &operator=(const HostThreadHolder &) = delete;
    ~HostThreadHolder() { Close(); }

    // Replaces the handle; one stored before is closed without waiting.
    template <typename F>
    void Start(F &&body) {
        Close();
        thread_ = std::thread(std::forward<F>(body));
    }
    bool IsSet() const { return thread_.joinable(); }
    // Waits for the thread without limit and clears the handle.
    void Join() {
        if (thread_.joinable())
            thread_.join();
    }
    void Close() {
        if (thread_.joinable())
            thread_.detach();
    }

private:
    std::thread thread_;
};
extern HostThreadHolder friendFinderThread;
extern HostThreadHolder relayServerThread;

// Ad-hoc control handlers by id, ascending; only the emulation thread touches them.
struct AdhocctlHandler {
    uint32_t entryPoint;
    uint32_t argument;
};
inline constexpr size_t kMaxAdhocctlHandlers = 32;
extern std::map<int32_t, AdhocctlHandler> adhocctlHandlers;

// The callback queues, drained oldest first by the guest thread of the library. Host threads
// post into them; recursive because a producer may post while it already holds the lock.
struct AdhocctlEventRecord {
    int32_t event;
    int32_t error;
};
extern std::recursive_mutex adhocEventLock;
extern std::vector<AdhocctlEventRecord> adhocctlEvents;
// Each entry points at a matching context's six-word argument record: context id, event code,
// guest address of the peer block, option length, guest address of the option, handler address.
extern std::vector<uint32_t *> matchingEvents;

void PostAdhocctlEvent(int32_t event, int32_t error);
void PostMatchingCallback(uint32_t *argumentRecord);

// Sockets: the guest's socket id is the slot number plus 1.
inline constexpr int kMaxAdhocSockets = 255;
struct PdpSocketRecord {
    platform::SocketHandle socket = platform::kInvalidSocket;
    uint8_t localMac[6] = {};
    uint16_t localPort = 0;
    int32_t bufferSize = 0;
};
struct PtpSocketRecord {
    platform::SocketHandle socket = platform::kInvalidSocket;
    uint8_t localMac[6] = {};
    uint8_t peerMac[6] = {};
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
    int32_t reserved = 0;
    int32_t bufferSize = 0;
    int32_t state = 0;
};
extern PdpSocketRecord *pdpSockets[kMaxAdhocSockets];
extern PtpSocketRecord *ptpSockets[kMaxAdhocSockets];
// Closes the host socket of every occupied slot, PDP first, frees the records, empties the slots.
void CloseAdhocSockets();

// Guards the peer list, the matching contexts and their member lists.
extern std::recursive_mutex peerLock;

// What of a matching context the callback delivery needs.
struct MatchingContext {
    int32_t id = 0;
    // Serialises the context's event queue; the in-callback flag is read and cleared under it.
    std::recursive_mutex eventLock;
    bool inCallback = false;
    uint32_t handlerArgs[6] = {};
    MatchingContext *next = nullptr;
};
// Newest first, guarded by the peer lock.
extern MatchingContext *contexts;
// The caller holds the peer lock. Null when no context has the id.
MatchingContext *FindMatchingContext(int32_t id);
// Unlinks and frees every context under the peer lock, and drops their queued callbacks.
void DeleteAllMatchingContexts();
