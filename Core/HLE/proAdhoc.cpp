#include "Core/HLE/proAdhoc.h"

#include <cstring>

#include "Core/CoreTiming.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/net/resolve.h"

bool netAdhocInited = false;
bool netAdhocctlInited = false;
bool netAdhocMatchingInited = false;
std::atomic<bool> friendFinderRunning{false};

platform::SocketHandle metasocket = platform::kInvalidSocket;

// Constructed in this order and destroyed in reverse at exit.
std::recursive_mutex adhocEventLock;
std::vector<AdhocctlEventRecord> adhocctlEvents;
std::vector<uint32_t *> matchingEvents;
std::map<int32_t, AdhocctlHandler> adhocctlHandlers;
HostThreadHolder friendFinderThread;
HostThreadHolder relayServerThread;
std::recursive_mutex peerLock;

AdhocHostOptions adhocHostOptions;
std::atomic<int32_t> adhocctlState{ADHOCCTL_STATE_DISCONNECTED};
AdhocctlParameter adhocctlParameter = {};
std::vector<RelayPeer> relayPeers;
std::vector<RelayGroup> relayGroups;
std::vector<RelayGroup> relayScanGroups;

PdpSocketRecord *pdpSockets[kMaxAdhocSockets] = {};
PtpSocketRecord *ptpSockets[kMaxAdhocSockets] = {};
MatchingContext *contexts = nullptr;

void PostAdhocctlEvent(int32_t event, int32_t error) {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    adhocctlEvents.push_back({event, error});
}

void PostMatchingCallback(uint32_t *argumentRecord) {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    matchingEvents.push_back(argumentRecord);
}

void CloseAdhocSockets() {
    for (PdpSocketRecord *&slot : pdpSockets) {
        if (!slot)
            continue;
        platform::CloseSocket(slot->socket);
        delete slot;
        slot = nullptr;
    }
    for (PtpSocketRecord *&slot : ptpSockets) {
        if (!slot)
            continue;
        platform::CloseSocket(slot->socket);
        delete slot;
        slot = nullptr;
    }
}

uint32_t AdhocBindAddress() {
    return adhocHostOptions.instanceAddress;
}

void GetOwnMac(uint8_t mac[6]) {
    if (!ParseMacAddress(g_Config.sMacAddress, mac)) {
        ERROR_LOG(Net, "Error parsing mac address %s", g_Config.sMacAddress.c_str());
        memset(mac, 0, 6);
    }
}

int GetOwnIp(uint32_t *address) {
    if (adhocHostOptions.instanceAddress != 0) {
        *address = adhocHostOptions.instanceAddress;
        return 0;
    }
    uint32_t found = 0;
    if (!LookupHostNameAddress(&found))
        return -1;
    *address = found;
    return 0;
}

bool IsOwnMac(const uint8_t mac[6]) {
    uint8_t own[6];
    GetOwnMac(own);
    return memcmp(own, mac, 6) == 0;
}

bool IsBroadcastMac(const uint8_t mac[6]) {
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return memcmp(mac, broadcast, 6) == 0;
}

bool IsValidGroupName(const uint8_t *name) {
    if (!name)
        return true;
    for (int i = 0; i < 8 && name[i] != 0; i++) {
        const uint8_t c = name[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum)
            return false;
    }
    return true;
}

void AddOrUpdatePeer(const RelayConnectPacketS2C &packet) {
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    const uint64_t now = CoreTiming::ElapsedMicrosScaled();
    RelayPeer *peer = FindPeerByMac(packet.mac.data);
    if (!peer) {
        relayPeers.insert(relayPeers.begin(), RelayPeer{});
        peer = &relayPeers.front();
    }
    peer->nickname = packet.name;
    peer->mac = packet.mac;
    peer->ip = packet.ip;
    peer->lastSeen = now;
}

void RemovePeerByIp(uint32_t ip) {
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    for (auto it = relayPeers.begin(); it != relayPeers.end(); ++it) {
        if (it->ip == ip) {
            relayPeers.erase(it);
            return;
        }
    }
}

RelayPeer *FindPeerByMac(const uint8_t mac[6]) {
    for (RelayPeer &peer : relayPeers)
        if (memcmp(peer.mac.data, mac, 6) == 0)
            return &peer;
    return nullptr;
}

int CountPeers() {
    return int(relayPeers.size());
}

int CountGroups() {
    return int(relayGroups.size());
}

int CountNickname(const char *nickname) {
    // Received fields may lack a terminator: compare within them.
    auto same = [nickname](const RelayNickname &field) {
        return strncmp(reinterpret_cast<const char *>(field.data), nickname, sizeof(field.data)) == 0;
    };
    int count = same(adhocctlParameter.nickname) ? 1 : 0;
    for (const RelayPeer &peer : relayPeers)
        if (same(peer.nickname))
            count++;
    return count;
}

bool ResolveIpToMac(uint32_t ip, uint8_t mac[6]) {
    uint32_t own = 0;
    if (GetOwnIp(&own) == 0 && own == ip) {
        GetOwnMac(mac);
        return true;
    }
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    for (const RelayPeer &peer : relayPeers) {
        if (peer.ip == ip) {
            memcpy(mac, peer.mac.data, 6);
            return true;
        }
    }
    return false;
}

bool ResolveMacToIp(const uint8_t mac[6], uint32_t *ip) {
    if (IsOwnMac(mac)) {
        uint32_t own = 0;
        GetOwnIp(&own);
        *ip = own;
        return true;
    }
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    if (const RelayPeer *peer = FindPeerByMac(mac)) {
        *ip = peer->ip;
        return true;
    }
    return false;
}

// The relay connection and its reader come with ad-hoc control.
int32_t ConnectRelayServer(const uint8_t *adhocId) {
    (void)adhocId;
    return -1;
}

void FriendFinder() {}
