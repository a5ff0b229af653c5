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

#include "Core/HLE/proAdhocProtocol.h"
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

// Guards the peer list, both group lists, the matching contexts and their member lists.
extern std::recursive_mutex peerLock;

// Where this instance's ad-hoc sockets live. By default the own address is the host name's and
// every socket binds to any address. Debian maps the host name to 127.0.1.1 in every process, so
// a test gives each instance its own loopback address, and the relay server a free port.
struct AdhocHostOptions {
    uint32_t instanceAddress = 0;  // network order; 0: the host name's address, bind to any
    uint16_t relayPort = kRelayServerPort;
};
extern AdhocHostOptions adhocHostOptions;
// The address ad-hoc sockets bind to, network order: 0 (any) unless a test gave one.
uint32_t AdhocBindAddress();

// The own identity. The MAC address is the MacAddress setting, parsed each time (00:00:00:00:00:00
// and an Error line when it does not parse).
void GetOwnMac(uint8_t mac[6]);
// 0, or -1 when the host name does not resolve (the output is then untouched). Network order.
int GetOwnIp(uint32_t *address);
bool IsOwnMac(const uint8_t mac[6]);
bool IsBroadcastMac(const uint8_t mac[6]);
// True for null; otherwise every character before the first NUL, at most 8, is a digit or a letter.
bool IsValidGroupName(const uint8_t *name);

// Ad-hoc control state, shared by the emulation thread and the friend finder.
enum : int32_t {
    ADHOCCTL_STATE_DISCONNECTED = 0,
    ADHOCCTL_STATE_CONNECTED = 1,
    ADHOCCTL_STATE_SCANNING = 2,
};
extern std::atomic<int32_t> adhocctlState;
enum : int32_t {
    ADHOCCTL_EVENT_CONNECT = 1,
    ADHOCCTL_EVENT_DISCONNECT = 2,
    ADHOCCTL_EVENT_SCAN = 3,
};

#pragma pack(push, 1)
// The block sceNetAdhocctlGetParameter copies to the guest as it is.
struct AdhocctlParameter {
    int32_t channel;
    RelayGroupName groupName;
    RelayMacAddress bssid;
    uint8_t padding[2];
    RelayNickname nickname;
};
#pragma pack(pop)
static_assert(sizeof(AdhocctlParameter) == 148);
// Written by the emulation thread and (the BSSID) by the friend finder.
extern AdhocctlParameter adhocctlParameter;

// Another console in the instance's group.
struct RelayPeer {
    RelayNickname nickname;
    RelayMacAddress mac;
    uint32_t ip;  // network order
    // Microseconds of emulated time; 0 marks an inactive peer, which broadcasts skip.
    uint64_t lastSeen;
};
struct RelayGroup {
    RelayGroupName name;
    RelayMacAddress host;
};
// Newest first, under the peer lock. A MAC address occurs once among the peers.
extern std::vector<RelayPeer> relayPeers;
// The published scan result and the one a scan in progress builds.
extern std::vector<RelayGroup> relayGroups;
extern std::vector<RelayGroup> relayScanGroups;

// The emulated clock as the emulation thread last saw it (ElapsedMicrosScaled), for host
// threads that must not read the scheduler: the friend finder stamps new peers with it.
void NoteEmulatedTime();
uint64_t LastEmulatedMicros();

// Peer-list updates of the friend finder; both take the peer lock.
void AddOrUpdatePeer(const RelayConnectPacketS2C &packet);
void RemovePeerByIp(uint32_t ip);
// The caller holds the peer lock; the pointer lives until the list changes.
RelayPeer *FindPeerByMac(const uint8_t mac[6]);
int CountPeers();
int CountGroups();
// 1 when the parameter block's nickname equals the text, plus each peer with that nickname.
int CountNickname(const char *nickname);
// The own MAC for the own address, else the first peer's with that address; false when none.
bool ResolveIpToMac(uint32_t ip, uint8_t mac[6]);
// The own address (0 when the host name does not resolve) for the own MAC, else the peer's.
bool ResolveMacToIp(const uint8_t mac[6], uint32_t *ip);

// Opens the relay connection and logs in; 0, or non-zero (-1). The id block's bytes 4 to 12
// are the game's product code; null sends none.
int32_t ConnectRelayServer(const uint8_t *adhocId);
// The host thread that reads the relay connection while friendFinderRunning is set. A lost
// connection or a packet it cannot read closes the socket, posts a disconnect and ends it.
void FriendFinder();
// Sends all bytes on the relay socket under the one send lock (both the emulation thread and
// the friend finder send): the length, or the socket error negated (Winsock's numbering; not a
// socket, 10038, when there is none).
int RelaySend(const void *data, size_t length);
// Closes the relay socket under the send lock; it is kInvalidSocket afterwards.
void CloseRelaySocket();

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
