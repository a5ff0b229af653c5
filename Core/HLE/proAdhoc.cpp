/*
 * Holds the state that the ad-hoc libraries share and runs the client side of the relay
 * connection. ConnectRelayServer opens the socket and logs in; FriendFinder then sends
 * keep-alives, gathers the byte stream into packets and passes them to HandleServerPacket. That
 * updates peers, groups and control state and posts events for the guest. peerLock guards the
 * lists, adhocEventLock the callback queues, and relaySendLock both the sends and the changes of
 * metasocket.
 */
#include "Core/HLE/proAdhoc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/NoticeQueue.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/base/timeutil.h"
#include "framework/net/resolve.h"
#include "framework/util/i18n.h"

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

// Only the pointer is queued, so the record must stay in place until the entry is drained or
// erased from matchingEvents.
void PostMatchingCallback(uint32_t *argumentRecord) {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    matchingEvents.push_back(argumentRecord);
}

void CloseAdhocSockets() {
    // The loop variable refers to the table's own pointer, so setting it to null empties the slot
    // and a second call finds nothing to free.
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
    // The index is tested before the byte, so a name that fills all 8 bytes needs no terminator.
    // An empty name passes.
    for (int i = 0; i < 8 && name[i] != 0; i++) {
        const uint8_t c = name[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum)
            return false;
    }
    return true;
}

namespace {
// Atomic, because the emulation thread stores it while host threads load it: they may see a
// slightly old time, but not half of a 64-bit value.
std::atomic<uint64_t> emulatedMicros{0};
}

void NoteEmulatedTime() {
    emulatedMicros = CoreTiming::ElapsedMicrosScaled();
}

uint64_t LastEmulatedMicros() {
    return emulatedMicros;
}

void AddOrUpdatePeer(const RelayConnectPacketS2C &packet) {
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    // Never 0, which would mark the new peer inactive.
    const uint64_t now = std::max<uint64_t>(1, LastEmulatedMicros());
    // A peer already listed is updated where it stands; only a new MAC address goes to the front.
    // Inserting moves the elements, so the pointer is taken afterwards.
    RelayPeer *peer = FindPeerByMac(packet.mac.data);
    if (!peer) {
        relayPeers.insert(relayPeers.begin(), RelayPeer{});
        peer = &relayPeers.front();
    }
    peer->nickname = packet.name;
    // Readers print and compare it as text.
    peer->nickname.data[sizeof(peer->nickname.data) - 1] = 0;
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
    // The own name counts as well. Asked for the own nickname, the result is 1 when no peer shares
    // it and 2 when one does.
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
    // Held until the address is copied, since FindPeerByMac returns a pointer into the list.
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    if (const RelayPeer *peer = FindPeerByMac(mac)) {
        *ip = peer->ip;
        return true;
    }
    return false;
}

namespace {

// Both threads send on the relay socket; the friend finder also closes it when the server goes.
std::mutex relaySendLock;

constexpr uint32_t kNoticeColour = 0xFFFFFF;
constexpr int kSocketErrorWouldBlock = 10035;
constexpr int kSocketErrorNotSocket = 10038;
// How long a full send buffer may hold a sender before the send counts as failed.
constexpr int kSendStallMs = 100;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Bytes a packet from the server takes, by its opcode; 0 for an opcode the server never sends.
size_t ServerPacketSize(uint8_t opcode) {
    switch (opcode) {
    case OPCODE_CONNECT_BSSID:
        return sizeof(RelayConnectBssidPacketS2C);
    case OPCODE_CHAT:
        return sizeof(RelayChatPacketS2C);
    case OPCODE_CONNECT:
        return sizeof(RelayConnectPacketS2C);
    case OPCODE_DISCONNECT:
        return sizeof(RelayDisconnectPacketS2C);
    case OPCODE_SCAN:
        return sizeof(RelayScanPacketS2C);
    case OPCODE_SCAN_COMPLETE:
        return 1;
    default:
        return 0;
    }
}

// Runs on each pass while a packet is still incomplete, so a packet that arrives in pieces can be
// logged more than once.
void LogOpcodeSeen(uint8_t opcode) {
    switch (opcode) {
    case OPCODE_CONNECT_BSSID:
        INFO_LOG(Net, "FriendFinder: Incoming OPCODE_CONNECT_BSSID");
        break;
    case OPCODE_CHAT:
        INFO_LOG(Net, "FriendFinder: Incoming OPCODE_CHAT");
        break;
    case OPCODE_CONNECT:
        DEBUG_LOG(Net, "FriendFinder: OPCODE_CONNECT");
        break;
    case OPCODE_DISCONNECT:
        DEBUG_LOG(Net, "FriendFinder: OPCODE_DISCONNECT");
        break;
    case OPCODE_SCAN:
        DEBUG_LOG(Net, "FriendFinder: OPCODE_SCAN");
        break;
    case OPCODE_SCAN_COMPLETE:
        DEBUG_LOG(Net, "FriendFinder: OPCODE_SCAN_COMPLETE");
        break;
    default:
        break;
    }
}

// Handles the whole packet at the front of the buffer.
void HandleServerPacket(const uint8_t *packet) {
    // The caller has made sure that ServerPacketSize bytes are present. The cases with a body copy
    // it into a local struct, because the buffer promises no alignment.
    switch (packet[0]) {
    case OPCODE_CONNECT_BSSID: {
        RelayConnectBssidPacketS2C bssid;
        memcpy(&bssid, packet, sizeof(bssid));
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            adhocctlParameter.bssid = bssid.mac;
        }
        // The state changes before the event is posted, so a handler run for the event finds the
        // new state. The peer lock is already released, so the pause below holds up no other
        // thread.
        adhocctlState = ADHOCCTL_STATE_CONNECTED;
        PostAdhocctlEvent(ADHOCCTL_EVENT_CONNECT, 0);
        SleepMs(20);
        break;
    }
    case OPCODE_CHAT: {
        RelayChatPacketS2C chat;
        memcpy(&chat, packet, sizeof(chat));
        // One byte longer than the field and zeroed, so a message that fills the field still ends
        // in a terminator.
        char message[sizeof(chat.message) + 1] = {};
        memcpy(message, chat.message, sizeof(chat.message));
        DEBUG_LOG(Net, "Received chat message %s", message);
        break;
    }
    case OPCODE_CONNECT: {
        RelayConnectPacketS2C peer;
        memcpy(&peer, packet, sizeof(peer));
        INFO_LOG(Net, "Incoming Peer Data...");
        AddOrUpdatePeer(peer);
        break;
    }
    case OPCODE_DISCONNECT: {
        RelayDisconnectPacketS2C gone;
        memcpy(&gone, packet, sizeof(gone));
        INFO_LOG(Net, "FriendFinder: Incoming Peer Data Delete Request...");
        RemovePeerByIp(gone.ip);
        break;
    }
    case OPCODE_SCAN: {
        RelayScanPacketS2C group;
        memcpy(&group, packet, sizeof(group));
        INFO_LOG(Net, "Incoming Group Information...");
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        // A group is known by its host's MAC address: a second report from the same host renames
        // the entry instead of adding one.
        auto same = std::find_if(relayScanGroups.begin(), relayScanGroups.end(), [&](const RelayGroup &known) {
            return memcmp(known.host.data, group.mac.data, 6) == 0;
        });
        if (same != relayScanGroups.end())
            same->name = group.group;
        else
            relayScanGroups.insert(relayScanGroups.begin(), RelayGroup{group.group, group.mac});
        break;
    }
    case OPCODE_SCAN_COMPLETE: {
        INFO_LOG(Net, "FriendFinder: Incoming Scan complete response...");
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            // Publishes the finished scan in one step, so a reader that holds the lock sees the
            // old list or the whole new one. The clear below gives the moved-from vector a known
            // state for the next scan.
            relayGroups = std::move(relayScanGroups);
            relayScanGroups.clear();
        }
        adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
        PostAdhocctlEvent(ADHOCCTL_EVENT_SCAN, 0);
        SleepMs(20);
        break;
    }
    default:
        break;
    }
}

// The connection cannot go on: the guest learns it as a leave, as if it had asked for one.
void DropRelayConnection(const char *why) {
    ERROR_LOG(Net, "FriendFinder: %s, closing the relay connection", why);
    // The socket goes first, so when the guest hears of the disconnect, RelaySend already fails
    // with the not-a-socket error.
    CloseRelaySocket();
    adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
    PostAdhocctlEvent(ADHOCCTL_EVENT_DISCONNECT, 0);
}

void PostNotice(const std::string &text, float seconds) {
    g_NoticeQueue.Post(text, seconds, kNoticeColour, -1, true, nullptr);
}

}  // namespace

// Holds the lock for the whole packet, so the bytes of two senders cannot mix. The stream may take
// a packet in parts, so the loop goes on from the first unsent byte: with 60 of 100 bytes taken,
// the next call offers the last 40.
int RelaySend(const void *data, size_t length) {
    std::lock_guard<std::mutex> guard(relaySendLock);
    if (metasocket == platform::kInvalidSocket)
        return -kSocketErrorNotSocket;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    while (sent < length) {
        const int64_t n = platform::SendOnSocket(metasocket, bytes + sent, length - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // A result of 0 sets no error, so it is handled like a full buffer.
        const int error = n < 0 ? platform::LastSocketError() : kSocketErrorWouldBlock;
        if (error != kSocketErrorWouldBlock)
            return -error;
        // A full send buffer: a short bounded wait, not an unbounded one.
        platform::SocketPollEntry entry;
        entry.handle = metasocket;
        entry.wantWrite = true;
        // The limit applies to each wait and starts anew once bytes move, so a slow send may take
        // longer than kSendStallMs in total.
        if (platform::PollSockets(&entry, 1, kSendStallMs) <= 0 || !entry.writable)
            return -kSocketErrorWouldBlock;
    }
    return int(length);
}

// Closing and resetting under one lock means that RelaySend sees either an open socket or
// kInvalidSocket, not a handle that was just closed.
void CloseRelaySocket() {
    std::lock_guard<std::mutex> guard(relaySendLock);
    platform::CloseSocket(metasocket);
    metasocket = platform::kInvalidSocket;
}

int32_t ConnectRelayServer(const uint8_t *adhocId) {
    CloseRelaySocket();
    // Stays in a local until the connection stands; metasocket is set only after that, so
    // RelaySend cannot use a socket that is not connected yet.
    const platform::SocketHandle socket = platform::OpenTcpSocket();
    if (socket == platform::kInvalidSocket) {
        ERROR_LOG(Net, "Invalid socket");
        return -1;
    }
    // Keep-alives and requests are single small packets; none may wait for the server to
    // acknowledge the one before, which it may delay.
    const int on = 1;
    platform::SetSocketOption(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    const std::string &host = g_Config.sproAdhocServer;
    addrinfo *list = nullptr;
    std::string resolveError;
    if (!ResolveHost(host, "", &list, &resolveError)) {
        ERROR_LOG(Net, "DNS Error (%s)\n", host.c_str());
        PostNotice("DNS Error connecting to " + host, 8.0f);
        platform::CloseSocket(socket);
        return -1;
    }
    // Already in network order, as sin_addr is. With several IPv4 results the last one is used;
    // with none the value stays all ones.
    uint32_t address = 0xFFFFFFFF;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr)
            address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
    }
    FreeResolvedList(list);

    {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        // Starts a new session from zero. The BSSID is the own MAC address until the server's
        // OPCODE_CONNECT_BSSID packet replaces it.
        adhocctlParameter = {};
        const std::string &nick = g_Config.sNickName;
        memcpy(adhocctlParameter.nickname.data, nick.data(), std::min<size_t>(nick.size(), 127));
        adhocctlParameter.channel = 1;
        GetOwnMac(adhocctlParameter.bssid.data);
    }

    if (AdhocBindAddress() != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = AdhocBindAddress();
        // A failed bind is only logged; the connect below goes ahead from whatever address the
        // system picks.
        if (!platform::BindSocket(socket, reinterpret_cast<const sockaddr *>(&local), sizeof(local)))
            WARN_LOG(Net, "Relay socket: binding to the instance address failed (%i)", platform::LastSocketError());
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = address;
    server.sin_port = htons(adhocHostOptions.relayPort);
    if (!platform::ConnectSocket(socket, reinterpret_cast<const sockaddr *>(&server), sizeof(server))) {
        // The address is in network order, so its bytes in memory are the dotted form from left to
        // right.
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&address);
        char text[512];
        snprintf(text, sizeof(text), "Socket error (%i) when connecting to %s/%u.%u.%u.%u:%u",
                 platform::LastSocketError(), host.c_str(), a[0], a[1], a[2], a[3], adhocHostOptions.relayPort);
        ERROR_LOG(Net, "%s", text);
        PostNotice(text, 8.0f);
        platform::CloseSocket(socket);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(relaySendLock);
        metasocket = socket;
    }

    RelayLoginPacketC2S login{};
    login.opcode = OPCODE_LOGIN_REQUEST;
    GetOwnMac(login.mac.data);
    login.name = adhocctlParameter.nickname;
    if (adhocId)
        memcpy(login.game.data, adhocId + 4, sizeof(login.game.data));
    const int sent = RelaySend(&login, sizeof(login));
    // The login went out on a blocking socket. From here on receives must return at once, because
    // FriendFinder also sends keep-alives and watches its stop flag in the same loop.
    platform::SetSocketBlocking(socket, false);
    if (sent <= 0)
        return -1;

    PostNotice(g_TranslationStore.GetCategory("Networking").Translate("Network Initialized"), 1.0f);
    return 0;
}

void FriendFinder() {
    INFO_LOG(Net, "FriendFinder: Begin of Friend Finder Thread");
    uint8_t buffer[kRelayReceiveBufferSize];
    // Bytes waiting at the front of the buffer. TCP keeps no packet borders, so a read may bring
    // part of a packet or several.
    size_t held = 0;
    uint64_t lastKeepAlive = 0;
    bool first = true;
    while (friendFinderRunning) {
        const uint64_t now = uint64_t(PreciseTimeSeconds() * 1000000.0);
        // Due at once on the first pass, then every 2,000,000 microseconds. The send's result is
        // not used: a lost connection shows in the receive below.
        if (first || now - lastKeepAlive >= 2000000) {
            first = false;
            const uint8_t keepAlive = OPCODE_KEEPALIVE;
            RelaySend(&keepAlive, 1);
            lastKeepAlive = now;
        }

        const int64_t received = platform::ReceiveOnSocket(metasocket, buffer + held, sizeof(buffer) - held);
        if (received > 0) {
            INFO_LOG(Net, "Received %d Bytes of Data from Adhoc Server", int(received));
            held += size_t(received);
        } else if (received == 0 && held < sizeof(buffer)) {
            // Reached only with space left in the buffer: with none, the receive asks for 0 bytes
            // and returns 0 although the connection stands.
            DropRelayConnection("the relay server closed the connection");
            break;
        } else if (received < 0 && platform::LastSocketError() != kSocketErrorWouldBlock) {
            // Would-block was ruled out above: it only means that no data has come yet.
            DropRelayConnection("receiving from the relay server failed");
            break;
        }

        if (held > 0) {
            const uint8_t opcode = buffer[0];
            const size_t size = ServerPacketSize(opcode);
            // Without a known size there is no telling where the next packet starts, so the stream
            // cannot be read any further.
            if (size == 0) {
                char why[64];
                snprintf(why, sizeof(why), "unknown packet %u from the relay server", opcode);
                DropRelayConnection(why);
                break;
            }
            LogOpcodeSeen(opcode);
            // One packet per pass; the rest moves to the front for the next one. With 5 bytes held
            // and a 1-byte OPCODE_SCAN_COMPLETE in front, 4 stay.
            if (held >= size) {
                HandleServerPacket(buffer);
                held -= size;
                memmove(buffer, buffer + size, held);
            }
        }

        SleepMs(1);
        // While the emulator steps, nothing is sent or received. The break leaves only this inner
        // loop; the outer condition then ends the thread.
        while (CoreControl::IsStepping()) {
            if (!friendFinderRunning)
                break;
            SleepMs(1);
        }
    }
    // Reached after a lost connection as well, so the flag tells others that the thread has ended.
    // A stop from outside posts no disconnect event; DropRelayConnection does.
    friendFinderRunning = false;
    adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
    INFO_LOG(Net, "FriendFinder: End of Friend Finder Thread");
}
