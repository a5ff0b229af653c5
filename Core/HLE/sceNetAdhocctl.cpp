/*
 * Implements the guest calls that join, scan for, leave and query ad hoc groups through a relay
 * server. A request goes out with RelaySend, and WaitForRelay then holds the guest thread until
 * adhocctlState shows the answer, the friend finder stops or the time is up. The queries copy
 * relayGroups, relayPeers and adhocctlParameter into guest records, holding peerLock because these
 * tables are shared. Until sceNetAdhocctlInit has set netAdhocctlInited, the working group and
 * query calls are refused with an error. Guest addresses are checked before anything is written
 * through them.
 */
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "Core/HLE/proAdhocWait.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorInvalidGroupName = 0x80410711;
constexpr uint32_t kErrorNoSuchPeer = 0x80410716;
constexpr uint32_t kErrorInvalidArgument = 0x80410B04;
constexpr uint32_t kErrorAlreadyInitialized = 0x80410B07;
constexpr uint32_t kErrorNotInitialized = 0x80410B08;
constexpr uint32_t kErrorDisconnected = 0x80410B09;
constexpr uint32_t kErrorBusy = 0x80410B10;
constexpr uint32_t kErrorTooManyHandlers = 0x80410B12;

// How long a join or a scan waits for the relay server, in emulated time, and how often it looks.
constexpr uint64_t kRelayAnswerTimeoutUs = 5000000;
constexpr int kRelayAnswerRetryUs = 1000;

#pragma pack(push, 1)
// Copied byte for byte into guest memory, so the field order and the packing are part of the
// interface. With packing, ip sits at offset 138 (4 + 128 + 6) and lastSeen at 144; normal
// alignment would move both and break the size of 152.
struct AdhocctlPeerInfo {
    uint32_t next;
    RelayNickname nickname;
    RelayMacAddress mac;
    uint32_t ip;
    uint8_t padding[2];
    uint64_t lastSeen;
};
// The group name lies at offset 8, and sceNetAdhocctlJoin depends on that when it passes the
// address of this field on as a plain group name.
struct AdhocctlScanInfo {
    uint32_t next;
    int32_t channel;
    RelayGroupName group;
    RelayMacAddress bssid;
    uint8_t padding[2];
    int32_t mode;
};
#pragma pack(pop)
static_assert(sizeof(AdhocctlPeerInfo) == 152);
static_assert(sizeof(AdhocctlScanInfo) == 28);

// Nothing fills it: the guest reads zeros.
const uint8_t kAdhocId[16] = {};

// Null, without the bad-pointer report, when the range is not all guest memory: the callers
// answer that with their own error.
uint8_t *GuestBytes(uint32_t address, uint32_t size) {
    return IsValidGuestRange(address, size) ? GuestMemoryBase + address : nullptr;
}

uint32_t CallerPc() {
    return CurrentCpuState->pc;
}

// The group name at a guest address as a log text; the 8 bytes carry no terminator.
struct GroupText {
    char text[9] = {};
};
// A null name gives an empty text, so the log lines can run before the address is checked. The
// result is returned by value and shares no static buffer.
GroupText GroupNameText(const uint8_t *name) {
    GroupText out;
    if (name)
        memcpy(out.text, name, 8);
    return out;
}
GroupText GuestGroupText(uint32_t address) {
    return GroupNameText(GuestBytes(address, 8));
}

// Seventeen characters for six hex pairs with their colons, plus the NUL. The initial text stays
// when FormatMac gets a null address.
struct MacText {
    char text[18] = "(null)";
};
MacText FormatMac(const uint8_t *mac) {
    MacText out;
    if (mac)
        snprintf(out.text, sizeof(out.text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
    return out;
}

// The own nickname as the records carry it: at most 127 characters and a NUL.
RelayNickname OwnNickname() {
    RelayNickname nickname{};
    const std::string &text = g_Config.sNickName;
    memcpy(nickname.data, text.data(), std::min<size_t>(text.size(), sizeof(nickname.data) - 1));
    return nickname;
}

// The time stamp for lastSeen in peer records, in emulated rather than host microseconds.
uint64_t NowMicros() {
    NoteEmulatedTime();
    return CoreTiming::ElapsedMicrosScaled();
}

// The list rule of the control's lists: entries linked by their first word into a buffer
// cleared over the given size, the size then what was written; without a usable buffer only
// the size the whole list needs. The caller validated the size word.
template <typename Entry>
void WriteGuestList(uint32_t sizeAddr, uint32_t bufAddr, const std::vector<Entry> &entries) {
    // The size word is read as signed, so a negative size counts as no room instead of as almost 4
    // GB.
    const int32_t given = int32_t(ReadGuestU32(sizeAddr));
    const uint32_t room = given > 0 ? uint32_t(given) : 0;
    // The whole given range must be guest memory, not just the part the entries would fill,
    // because the clearing below covers all of it. In this case the call only reports a size:
    // three peer records give 3 * 152 = 456.
    if (bufAddr == 0 || !IsValidGuestRange(bufAddr, room)) {
        WriteGuestU32(uint32_t(entries.size() * sizeof(Entry)), sizeAddr);
        return;
    }
    memset(GuestMemoryBase + bufAddr, 0, room);
    // Only whole entries are written. With room for 320 bytes and three peer records of 152, two
    // are written, the last 16 bytes stay cleared and the size word becomes 304.
    const size_t count = std::min<size_t>(entries.size(), room / sizeof(Entry));
    for (size_t i = 0; i < count; i++) {
        Entry entry = entries[i];
        // The links are guest addresses, not host pointers. With two entries at bufAddr, the first
        // points to bufAddr + 152 and the second holds 0, which ends the list even when more
        // entries existed than fitted.
        entry.next = i + 1 < count ? bufAddr + uint32_t((i + 1) * sizeof(Entry)) : 0;
        memcpy(GuestMemoryBase + bufAddr + i * sizeof(Entry), &entry, sizeof(Entry));
    }
    WriteGuestU32(uint32_t(count * sizeof(Entry)), sizeAddr);
}

// Reporting a peer also refreshes its time stamp in the shared table, so the caller must hold
// peerLock and should pass only peers that the guest will really receive. A stamp of 0 is kept as
// 0 and is passed on that way. The last nickname byte is forced to NUL, so the guest gets a
// terminated string whatever the table holds.
AdhocctlPeerInfo PeerInfoOf(RelayPeer &peer, uint64_t now) {
    if (peer.lastSeen != 0)
        peer.lastSeen = now;
    AdhocctlPeerInfo info{};
    info.nickname = peer.nickname;
    info.nickname.data[sizeof(info.nickname.data) - 1] = 0;
    info.mac = peer.mac;
    info.ip = peer.ip;
    info.lastSeen = peer.lastSeen;
    return info;
}

// Builds the local player's record from the given nickname and the own MAC and IP, without a
// lookup in relayPeers. The link word stays 0 until WriteGuestList sets it.
AdhocctlPeerInfo OwnPeerInfo(const RelayNickname &nickname, uint64_t now) {
    AdhocctlPeerInfo info{};
    info.nickname = nickname;
    info.nickname.data[sizeof(info.nickname.data) - 1] = 0;
    GetOwnMac(info.mac.data);
    // The packed field may be misaligned: no pointer to it.
    uint32_t ip = 0;
    GetOwnIp(&ip);
    info.ip = ip;
    info.lastSeen = now;
    return info;
}

// Waits on the calling guest thread until done() holds or the relay server's time is up; 0.
template <typename Done>
int WaitForRelay(const char *reason, Done done) {
    // A met condition, a stopped friend finder and a timeout all give 0, so the result does not
    // tell whether the relay answered; adhocctlState does. The condition runs repeatedly, so it
    // should only read state.
    return int(AdhocRetryUntil(reason, kRelayAnswerTimeoutUs, 0, kRelayAnswerRetryUs, [done](uint32_t &result) {
        result = 0;
        return done() || !friendFinderRunning;
    }));
}

}  // namespace

// Succeeds even with WLAN switched off or the relay out of reach: the control then counts as
// initialised without a friend finder, and later joins and scans do not wait. A second call is
// refused before it could connect again or start a second thread.
uint32_t sceNetAdhocctlInit(int stackSize, int priority, uint32_t adhocIdAddr) {
    INFO_LOG(Net, "sceNetAdhocctlInit(%i, %i, %08x) at %08x", stackSize, priority, adhocIdAddr, CallerPc());
    if (netAdhocctlInited)
        return kErrorAlreadyInitialized;
    NoteEmulatedTime();
    if (g_Config.bEnableWlan) {
        if (ConnectRelayServer(GuestBytes(adhocIdAddr, 16)) != 0) {
            WARN_LOG(Net, "sceNetAdhocctlInit: Failed to init the network but faking success");
        } else if (!friendFinderRunning) {
            // Set before the thread starts, so that a join or scan made right afterwards does not
            // see the finder as stopped and skip its wait.
            friendFinderRunning = true;
            friendFinderThread.Start(FriendFinder);
        }
    }
    netAdhocctlInited = true;
    return 0;
}

int sceNetAdhocctlTerm() {
    NetAdhocctl_Term();
    return 0;
}

uint32_t sceNetAdhocctlAddHandler(uint32_t entry, uint32_t argument) {
    int32_t id = 0;
    // Takes the lowest free id: with 0 and 2 in use, the new handler gets 1. Ids released by
    // sceNetAdhocctlDelHandler are therefore used again.
    while (adhocctlHandlers.count(id))
        id++;
    // An entry point that is already registered keeps its id and its first argument. This is
    // checked before the limit, so repeating a registration gives 0 even when the table is full.
    for (const auto &[known, handler] : adhocctlHandlers) {
        if (handler.entryPoint == entry) {
            ERROR_LOG(Net, "UNTESTED sceNetAdhocctlAddHandler(%x, %x): Same handler already exists", entry, argument);
            return 0;
        }
    }
    if (!IsValidGuestAddress(entry)) {
        ERROR_LOG(Net, "UNTESTED sceNetAdhocctlAddHandler(%x, %x): Invalid handler", entry, argument);
        return kErrorInvalidArgument;
    }
    if (adhocctlHandlers.size() >= kMaxAdhocctlHandlers) {
        ERROR_LOG(Net, "UNTESTED sceNetAdhocctlAddHandler(%x, %x): Too many handlers", entry, argument);
        return kErrorTooManyHandlers;
    }
    adhocctlHandlers[id] = {entry, argument};
    WARN_LOG(Net, "UNTESTED sceNetAdhocctlAddHandler(%x, %x): added handler %d", entry, argument, id);
    return uint32_t(id);
}

// Answers 0 for an unknown id too; only the log shows the difference.
uint32_t sceNetAdhocctlDelHandler(uint32_t id) {
    if (adhocctlHandlers.erase(int32_t(id)) != 0)
        WARN_LOG(Net, "UNTESTED sceNetAdhocctlDelHandler(%d): deleted handler %d", id, id);
    else
        ERROR_LOG(Net, "UNTESTED sceNetAdhocctlDelHandler(%d): asked to delete invalid handler %d", id, id);
    return 0;
}

int sceNetAdhocctlCreate(uint32_t groupNamePtr) {
    // A name that cannot be read whole is no name the server could take.
    const uint8_t *name = groupNamePtr != 0 ? GuestBytes(groupNamePtr, 8) : nullptr;
    INFO_LOG(Net, "sceNetAdhocctlCreate(%s) at %08x", GroupNameText(name).text, CallerPc());
    if (!g_Config.bEnableWlan)
        return -1;
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    // An address that is not null but unreadable is told apart from a null one here, since name is
    // null in both cases. For a null address, IsValidGroupName alone decides, and if it accepts,
    // the packet carries a zeroed group name.
    if ((groupNamePtr != 0 && !name) || !IsValidGroupName(name))
        return int(kErrorInvalidGroupName);
    // Read once, so that both comparisons judge the same value even if another thread changes the
    // state in between. A scan still in progress does not block a join.
    const int32_t state = adhocctlState;
    if (state != ADHOCCTL_STATE_DISCONNECTED && state != ADHOCCTL_STATE_SCANNING)
        return int(kErrorBusy);

    RelayConnectPacketC2S packet{};
    packet.opcode = OPCODE_CONNECT;
    if (name)
        memcpy(packet.group.data, name, 8);
    {
        // The name is stored before the request is sent, so it is in place by the time an answer
        // can arrive. The lock is released before the send and the wait; holding it during the
        // wait would keep other threads from the shared tables for up to five seconds.
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        adhocctlParameter.groupName = packet.group;
    }
    const int sent = RelaySend(&packet, sizeof(packet));
    if (sent < 0) {
        // No answer can come: the state stays and the guest gets the reason.
        ERROR_LOG(Net, "Socket error (%i) when sending", -sent);
        // RelaySend reports a failure as the negated socket error, so the guest receives that
        // error as a positive number, not one of the codes above.
        return -sent;
    }
    // Without a friend finder there is no point in waiting, and if the answer has already come the
    // guest thread need not be suspended at all.
    if (!friendFinderRunning || adhocctlState == ADHOCCTL_STATE_CONNECTED)
        return 0;
    NoteEmulatedTime();
    return WaitForRelay("adhocctl join", [] { return adhocctlState == ADHOCCTL_STATE_CONNECTED; });
}

// The range check comes first, so an unreadable name gives the group name error even before
// initialisation or with WLAN off. All else is left to sceNetAdhocctlCreate.
int sceNetAdhocctlConnect(uint32_t groupNameAddr) {
    if (!IsValidGuestRange(groupNameAddr, 8))
        return int(kErrorInvalidGroupName);
    INFO_LOG(Net, "sceNetAdhocctlConnect(groupName=%s) at %08x", GuestGroupText(groupNameAddr).text, CallerPc());
    return sceNetAdhocctlCreate(groupNameAddr);
}

int sceNetAdhocctlJoin(uint32_t scanInfoAddr) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocctlJoin(%08x) at %08x", scanInfoAddr, CallerPc());
    if (!g_Config.bEnableWlan)
        return -1;
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(scanInfoAddr, sizeof(AdhocctlScanInfo)))
        return int(kErrorInvalidArgument);
    // Only the group name of the scan record is used: the address passed on is scanInfoAddr + 8.
    // Channel, bssid and mode play no part in the join.
    return sceNetAdhocctlCreate(scanInfoAddr + offsetof(AdhocctlScanInfo, group));
}

// The local side leaves at once and does not wait for the relay. A failed send is only logged, as
// the state has already changed by then. The disconnect event is posted even when there was no
// group to leave, so a guest that waits for its handler is still notified; before initialisation
// there is no event.
uint32_t sceNetAdhocctlDisconnect() {
    GroupText group;
    {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        group = GroupNameText(adhocctlParameter.groupName.data);
    }
    INFO_LOG(Net, "sceNetAdhocctlDisconnect() at %08x [group=%s]", CallerPc(), group.text);
    if (!netAdhocctlInited)
        return 0;
    if (adhocctlState != ADHOCCTL_STATE_DISCONNECTED) {
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            adhocctlParameter.groupName = {};
        }
        adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
        const uint8_t opcode = OPCODE_DISCONNECT;
        const int sent = RelaySend(&opcode, 1);
        if (sent < 0)
            ERROR_LOG(Net, "Socket error (%i) when sending", -sent);
    }
    PostAdhocctlEvent(ADHOCCTL_EVENT_DISCONNECT, 0);
    return 0;
}

int sceNetAdhocctlScan() {
    INFO_LOG(Net, "sceNetAdhocctlScan() at %08x", CallerPc());
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (adhocctlState != ADHOCCTL_STATE_DISCONNECTED)
        return int(kErrorBusy);
    // The state changes before the request goes out. Set afterwards, it could overwrite the change
    // made by a quick answer, and the wait below would then run to its timeout.
    adhocctlState = ADHOCCTL_STATE_SCANNING;
    const uint8_t opcode = OPCODE_SCAN;
    const int sent = RelaySend(&opcode, 1);
    if (sent < 0) {
        ERROR_LOG(Net, "Socket error (%i) when sending", -sent);
        // Undone because no answer can end this scan; otherwise the next attempt would be refused
        // as busy.
        adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
        return int(kErrorDisconnected);
    }
    if (!friendFinderRunning)
        return 0;
    NoteEmulatedTime();
    // Any state other than scanning ends the wait. The groups found are then fetched with
    // sceNetAdhocctlGetScanInfo.
    return WaitForRelay("adhocctl scan", [] { return adhocctlState != ADHOCCTL_STATE_SCANNING; });
}

int sceNetAdhocctlGetState(uint32_t stateAddr) {
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(stateAddr, 4))
        return int(kErrorInvalidArgument);
    WriteGuestU32(uint32_t(adhocctlState.load()), stateAddr);
    return 0;
}

int sceNetAdhocctlGetParameter(uint32_t paramAddr) {
    DEBUG_LOG(Net, "sceNetAdhocctlGetParameter(%08x)", paramAddr);
    if (!g_Config.bEnableWlan)
        return int(kErrorDisconnected);
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(paramAddr, sizeof(AdhocctlParameter)))
        return int(kErrorInvalidArgument);
    {
        // Copied under the lock so that the guest never gets a group name that is half old and
        // half new.
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        memcpy(GuestMemoryBase + paramAddr, &adhocctlParameter, sizeof(adhocctlParameter));
    }
    // The memcpy above writes straight to host memory, so the watches are told about the written
    // range explicitly, after the lock is released.
    CheckMemoryWatches(paramAddr, true, sizeof(AdhocctlParameter), CallerPc());
    return 0;
}

int sceNetAdhocctlGetScanInfo(uint32_t sizeAddr, uint32_t bufAddr) {
    INFO_LOG(Net, "sceNetAdhocctlGetScanInfo([%08x]=%i, %08x)", sizeAddr,
             IsValidGuestRange(sizeAddr, 4) ? int32_t(ReadGuestU32(sizeAddr)) : 0, bufAddr);
    // With WLAN off the call succeeds but leaves the size word as it was.
    if (!g_Config.bEnableWlan)
        return 0;
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(sizeAddr, 4))
        return int(kErrorInvalidArgument);
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    std::vector<AdhocctlScanInfo> entries;
    for (const RelayGroup &group : relayGroups) {
        AdhocctlScanInfo info{};
        // Every group is reported on channel 1 with mode 0, whatever the relay knows; the host's
        // MAC serves as the bssid.
        info.channel = 1;
        info.group = group.name;
        info.bssid = group.host;
        entries.push_back(info);
    }
    WriteGuestList(sizeAddr, bufAddr, entries);
    return 0;
}

int sceNetAdhocctlGetPeerList(uint32_t sizeAddr, uint32_t bufAddr) {
    DEBUG_LOG(Net, "sceNetAdhocctlGetPeerList([%08x]=%i, %08x) at %08x", sizeAddr,
              IsValidGuestRange(sizeAddr, 4) ? int32_t(ReadGuestU32(sizeAddr)) : 0, bufAddr, CallerPc());
    if (!g_Config.bEnableWlan)
        return -1;
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(sizeAddr, 4))
        return int(kErrorInvalidArgument);
    const uint64_t now = NowMicros();
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    const int32_t given = int32_t(ReadGuestU32(sizeAddr));
    // Works out in advance how many records WriteGuestList will write, because PeerInfoOf changes
    // the peers it reports. With three peers and 320 bytes, two are filled and refreshed; the
    // third becomes a blank entry that only adds to the total. If the two calculations drift
    // apart, the guest could receive blank records.
    const bool writes = bufAddr != 0 && given > 0 && IsValidGuestRange(bufAddr, uint32_t(given));
    const size_t room = writes ? size_t(given) / sizeof(AdhocctlPeerInfo) : 0;
    std::vector<AdhocctlPeerInfo> entries;
    for (RelayPeer &peer : relayPeers) {
        if (entries.size() < room)
            entries.push_back(PeerInfoOf(peer, now));
        else
            entries.push_back(AdhocctlPeerInfo{});  // counted only, not touched
    }
    WriteGuestList(sizeAddr, bufAddr, entries);
    return 0;
}

int sceNetAdhocctlGetPeerInfo(uint32_t macAddr, int size, uint32_t infoAddr) {
    if (!g_Config.bEnableWlan)
        return -1;
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    const uint8_t *mac = GuestBytes(macAddr, 6);
    // The guest must announce at least 152 bytes, the full record, although the first four are
    // left unwritten.
    if (size < int(sizeof(AdhocctlPeerInfo)) || !mac || !IsValidGuestRange(infoAddr, sizeof(AdhocctlPeerInfo)))
        return int(kErrorInvalidArgument);
    const uint64_t now = NowMicros();
    AdhocctlPeerInfo info{};
    if (IsOwnMac(mac)) {
        info = OwnPeerInfo(OwnNickname(), now);
    } else {
        // FindPeerByMac returns a pointer to a shared peer, so the lock must last until PeerInfoOf
        // has copied the record. The guest write below needs only the local copy.
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        RelayPeer *peer = FindPeerByMac(mac);
        if (!peer)
            return int(kErrorInvalidArgument);
        info = PeerInfoOf(*peer, now);
    }
    // The link word is the caller's.
    memcpy(GuestMemoryBase + infoAddr + 4, reinterpret_cast<const uint8_t *>(&info) + 4, sizeof(info) - 4);
    return 0;
}

int sceNetAdhocctlGetNameByAddr(uint32_t macAddr, uint32_t nameAddr) {
    const uint8_t *mac = GuestBytes(macAddr, 6);
    DEBUG_LOG(Net, "UNTESTED sceNetAdhocctlGetNameByAddr(%s, %08x)", FormatMac(mac).text, nameAddr);
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!mac || !IsValidGuestRange(nameAddr, sizeof(RelayNickname)))
        return int(kErrorInvalidArgument);
    // Taken before the own-address case as well, because the own nickname is read from the shared
    // adhocctlParameter here, not from the configuration.
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    if (IsOwnMac(mac)) {
        memcpy(GuestMemoryBase + nameAddr, adhocctlParameter.nickname.data, sizeof(RelayNickname));
        return 0;
    }
    const RelayPeer *peer = FindPeerByMac(mac);
    if (!peer)
        return int(kErrorNoSuchPeer);
    memcpy(GuestMemoryBase + nameAddr, peer->nickname.data, sizeof(RelayNickname));
    return 0;
}

int sceNetAdhocctlGetAddrByName(uint32_t nicknameAddr, uint32_t sizeAddr, uint32_t bufAddr) {
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestAddress(nicknameAddr) || !IsValidGuestRange(sizeAddr, 4))
        return int(kErrorInvalidArgument);
    // Read within the mapping and the field's size, terminated here.
    char nickname[sizeof(RelayNickname)] = {};
    // Limits the read to 127 characters and to the bytes left in the mapping, so a name near the
    // end of guest memory cannot run past it. The zeroed array supplies the terminator.
    const uint32_t readable = std::min<uint32_t>(GuestBytesLeftInView(nicknameAddr), sizeof(nickname) - 1);
    strncpy(nickname, reinterpret_cast<const char *>(GuestMemoryBase + nicknameAddr), readable);
    const uint64_t now = NowMicros();

    std::lock_guard<std::recursive_mutex> guard(peerLock);
    const int32_t given = int32_t(ReadGuestU32(sizeAddr));
    const bool writes = bufAddr != 0 && given >= int32_t(sizeof(AdhocctlPeerInfo)) &&
                        IsValidGuestRange(bufAddr, uint32_t(given));
    // A buffer too small for a single record is treated like none: the call reports the bytes
    // needed, 152 for each match that CountNickname finds.
    if (!writes) {
        WriteGuestU32(uint32_t(CountNickname(nickname)) * sizeof(AdhocctlPeerInfo), sizeAddr);
        return 0;
    }
    auto same = [&nickname](const RelayNickname &field) {
        // Bounded by the field size, so a stored nickname without a NUL is not read beyond its
        // end.
        return strncmp(reinterpret_cast<const char *>(field.data), nickname, sizeof(field.data)) == 0;
    };
    std::vector<AdhocctlPeerInfo> entries;
    // The own record comes first, and it always fits because at least one record's room was
    // checked above. Nicknames need not be unique, so every matching peer follows until the room
    // is used up. With no match the guest gets a size of 0 and a cleared buffer.
    if (same(adhocctlParameter.nickname))
        entries.push_back(OwnPeerInfo(adhocctlParameter.nickname, now));
    const size_t room = size_t(given) / sizeof(AdhocctlPeerInfo);
    for (RelayPeer &peer : relayPeers)
        if (entries.size() < room && same(peer.nickname))
            entries.push_back(PeerInfoOf(peer, now));
    WriteGuestList(sizeAddr, bufAddr, entries);
    return 0;
}

int sceNetAdhocctlGetAdhocId(uint32_t idAddr) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlGetAdhocId(%08x)", idAddr);
    if (!netAdhocctlInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(idAddr, sizeof(kAdhocId)))
        return int(kErrorInvalidArgument);
    memcpy(GuestMemoryBase + idAddr, kAdhocId, sizeof(kAdhocId));
    return 0;
}

// Game mode cannot be entered: the call logs its arguments and fails without touching the MAC
// list.
int sceNetAdhocctlCreateEnterGameMode(uint32_t groupNameAddr, int unknown, int playerNum, uint32_t macsAddr,
                                      int timeout, int unknown2) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlCreateEnterGameMode(%s, %i, %i, %08x, %i, %i) at %08x",
              GuestGroupText(groupNameAddr).text, unknown, playerNum, macsAddr, timeout, unknown2, CallerPc());
    return -1;
}

int sceNetAdhocctlJoinEnterGameMode(uint32_t groupNameAddr, uint32_t macAddr, int timeout, int unknown) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlJoinEnterGameMode(%s, %s, %i, %i) at %08x",
              GuestGroupText(groupNameAddr).text, FormatMac(GuestBytes(macAddr, 6)).text, timeout, unknown,
              CallerPc());
    return -1;
}

int sceNetAdhocctlCreateEnterGameModeMin(uint32_t groupNameAddr, int unknown, int playerNumMin, int playerNumMax,
                                         uint32_t macsAddr, uint32_t timeout, int unknown2) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlCreateEnterGameModeMin(%s, %i, %i, %i, %08x, %d, %i) at %08x",
              GuestGroupText(groupNameAddr).text, unknown, playerNumMin, playerNumMax, macsAddr, timeout, unknown2,
              CallerPc());
    // Passes on the upper player limit as the player count and drops the lower one; the result is
    // the same -1.
    return sceNetAdhocctlCreateEnterGameMode(groupNameAddr, unknown, playerNumMax, macsAddr, int(timeout), unknown2);
}

int sceNetAdhocctlExitGameMode() {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlExitGameMode()");
    return 0;
}

// Fails without writing to infoAddr, so the guest's buffer keeps its contents.
int sceNetAdhocctlGetGameModeInfo(uint32_t infoAddr) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocctlGetGameModeInfo(%08x)", infoAddr);
    return -1;
}
