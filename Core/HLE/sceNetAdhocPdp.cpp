/*
 * Gives the guest PDP datagram sockets on top of host UDP sockets and holds the adhoc_socket
 * helpers that the PTP calls also use. Guest create, send and receive calls first turn guest
 * addresses into host pointers or null, then run the code that host callers share. Send and
 * receive pack one non-blocking try into a closure and let TryOrWaitFor decide whether it runs
 * once or repeats until a deadline. Open sockets live in pdpSockets under pdpTableLock, and an id
 * is the slot index plus one. The lock is released between tries, so each looks its record up
 * again.
 */
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/HLE/sceNetAdhocSocket.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

// Guards pdpSockets and the records it points to. It is recursive so that a thread already holding
// it can still call PdpSend, which locks it again.
std::recursive_mutex pdpTableLock;

namespace adhoc_socket {

// Raises a buffer that is smaller than the guest asked for and never shrinks one. With a reported
// 16384, half is 8192: a request for 10000 is set, one for 4096 changes nothing.
void GrowBuffer(platform::SocketHandle socket, int option, int32_t size) {
    int current = 16384;
    uint32_t length = sizeof(current);
    if (!platform::GetSocketOption(socket, SOL_SOCKET, option, &current, &length))
        current = 16384;
    // The host reports twice what was set; half of it is what the guest would see.
    if (current / 2 < size)
        platform::SetSocketOption(socket, SOL_SOCKET, option, &size, sizeof(size));
}

void GrowBuffers(platform::SocketHandle socket, int32_t size) {
    GrowBuffer(socket, SO_SNDBUF, size);
    GrowBuffer(socket, SO_RCVBUF, size);
}

void SetReuseAddress(platform::SocketHandle socket) {
    const int one = 1;
    platform::SetSocketOption(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

// The ip is already in network byte order, as s_addr holds it, and is copied unchanged; hostPort
// is in host order and must be converted.
sockaddr_in MakeAddress(uint32_t ip, uint16_t hostPort) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = htons(hostPort);
    return address;
}

bool BindToPort(platform::SocketHandle socket, uint16_t hostPort) {
    const sockaddr_in address = MakeAddress(AdhocBindAddress(), hostPort);
    return platform::BindSocket(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
}

// Returns 0 when the name cannot be read; PtpOpen relies on that to keep the port the guest asked
// for.
uint16_t LocalHostPort(platform::SocketHandle socket) {
    sockaddr_in address = {};
    uint32_t length = sizeof(address);
    if (!platform::GetSocketName(socket, reinterpret_cast<sockaddr *>(&address), &length))
        return 0;
    return ntohs(address.sin_port);
}

// The sum is cut to 16 bits: with a portOffset of 10000, guest port 60000 gives 70000, which wraps
// to host port 4464.
uint16_t HostPort(uint32_t guestPort) {
    // Guest port 0 asks the host for a free one.
    if ((guestPort & 0xFFFF) == 0)
        return 0;
    return uint16_t(guestPort + portOffset);
}

// Undoes HostPort with the same wrap: at an offset of 10000, host port 4464 gives -5536, which is
// 60000 in 16 bits.
uint16_t GuestPort(uint16_t hostPort) {
    return uint16_t(hostPort - portOffset);
}

// Repeats the attempt until it returns true, which makes its result final, or until time runs out
// and timeoutResult is returned instead. Guest calls wait through AdhocRetryUntil; host callers
// block their own thread in the loop below.
uint32_t WaitFor(const char *reason, uint64_t timeoutUs, uint32_t timeoutResult, bool guestCall,
                 AdhocAttempt attempt) {
    if (guestCall)
        return AdhocRetryUntil(reason, timeoutUs, timeoutResult, 1000, std::move(attempt));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    uint32_t result = 0;
    // The attempt comes before the clock check, so even a timeout of 0 gets one try.
    while (!attempt(result)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return timeoutResult;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
}

// A non-blocking call runs the attempt once and drops its return value. The attempt must then set
// result itself and not ask for a retry, or the untouched 0 would read as success.
uint32_t TryOrWaitFor(bool nonBlocking, const char *reason, uint64_t timeoutUs, uint32_t timeoutResult,
                      bool guestCall, AdhocAttempt attempt) {
    if (!nonBlocking)
        return WaitFor(reason, timeoutUs, timeoutResult, guestCall, std::move(attempt));
    uint32_t result = 0;
    attempt(result);
    return result;
}

}  // namespace adhoc_socket

using namespace adhoc_socket;

namespace {

constexpr uint32_t kStatEntryBytes = 20;

uint32_t CallerPc() {
    return CurrentCpuState->pc;
}

// The record of a socket id; the caller holds the table lock.
PdpSocketRecord *FindPdp(int id) {
    // The range test must come before the index, since ids arrive unchecked from the guest. Id 1
    // is slot 0, so 0 and negative ids are refused.
    if (id < 1 || id > kMaxAdhocSockets)
        return nullptr;
    return pdpSockets[id - 1];
}

// The text lives in the caller's buffer and is valid only as long as that is. Six digit pairs and
// five colons make 17 characters, and the ending zero makes 18.
const char *MacText(const uint8_t *mac, char (&text)[18]) {
    if (!mac)
        return "(null)";
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The first two checks of most PDP calls; 0 when both pass.
uint32_t CommonCheck() {
    if (!g_Config.bEnableWlan)
        return 0xFFFFFFFF;
    if (!netAdhocInited)
        return kErrorNotInitialized;
    return 0;
}

const uint8_t *IpBytes(const uint32_t &ip) {
    return reinterpret_cast<const uint8_t *>(&ip);
}

// The order of the checks decides which error is returned when several arguments are bad: port and
// length come before the id, the two pointers after it. The data pointer is kept across retries,
// so it must stay valid until the call returns.
int PdpSend(int id, const uint8_t *mac, uint32_t port, const void *data, int32_t length, int32_t timeout, int32_t flag,
            bool guestCall) {
    if (const uint32_t error = CommonCheck())
        return int(error);
    if ((port & 0xFFFF) == 0)
        return int(kErrorInvalidPort);
    if (length < 0)
        return int(kErrorInvalidDataLength);
    uint16_t localHostPort = 0;
    {
        // This early lookup rejects a bad id and takes the port for the log lines. The record
        // pointer is not kept, because the record can be deleted once the lock is released.
        std::lock_guard<std::recursive_mutex> table(pdpTableLock);
        PdpSocketRecord *record = FindPdp(id);
        if (!record)
            return int(kErrorInvalidSocketId);
        localHostPort = uint16_t(record->localPort + portOffset);
    }
    if (!data)
        return int(kErrorInvalidArgument);
    if (!mac)
        return int(kErrorInvalidAddress);
    const uint16_t hostPort = uint16_t(port + portOffset);

    if (IsBroadcastMac(mac)) {
        // The peer lock is never taken under the table lock: callers may send while they hold it.
        std::vector<uint32_t> targets;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            for (const RelayPeer &peer : relayPeers)
                if (peer.lastSeen != 0)
                    targets.push_back(peer.ip);
        }
        std::lock_guard<std::recursive_mutex> table(pdpTableLock);
        PdpSocketRecord *record = FindPdp(id);
        if (!record)
            return int(kErrorInvalidSocketId);
        // Each target gets its own datagram and failures are only logged, so a broadcast returns 0
        // even when there are no targets or some sends fail.
        for (const uint32_t &target : targets) {
            const sockaddr_in to = MakeAddress(target, hostPort);
            // Never waits: one slow peer must not hold up the others.
            const int64_t sent = platform::SendToSocket(record->socket, data, size_t(length), platform::kSocketIoDontWait,
                                                        reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            const uint8_t *ip = IpBytes(target);
            if (sent < 0)
                DEBUG_LOG(Net, "Socket Error (%i) on sceNetAdhocPdpSend[%i:%u->%u](BC) [size=%i]",
                          platform::LastSocketError(), id, localHostPort, hostPort, length);
            else
                DEBUG_LOG(Net, "sceNetAdhocPdpSend[%i:%u](BC): Sent %u bytes to %u.%u.%u.%u:%u\n", id, localHostPort,
                          uint32_t(sent), ip[0], ip[1], ip[2], ip[3], hostPort);
        }
        return 0;
    }

    uint32_t ip = 0;
    if (!ResolveMacToIp(mac, &ip))
        return int(kErrorInvalidAddress);
    const sockaddr_in to = MakeAddress(ip, hostPort);
    auto attempt = [id, to, data, length, flag, localHostPort, hostPort](uint32_t &result) {
        std::lock_guard<std::recursive_mutex> table(pdpTableLock);
        // Looked up on every try, because sceNetAdhocPdpDelete may have removed the socket while
        // this call waited.
        PdpSocketRecord *record = FindPdp(id);
        if (!record) {
            result = kErrorInvalidSocketId;
            return true;
        }
        const int64_t sent = platform::SendToSocket(record->socket, data, size_t(length), platform::kSocketIoDontWait,
                                                    reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        // Read straight after the send, before a log call or another socket call can replace it.
        const int error = sent < 0 ? platform::LastSocketError() : 0;
        if (sent < 0 && error == kWsaWouldBlock && flag == 0)
            return false;
        if (sent < 0)
            DEBUG_LOG(Net, "Socket Error (%i) on sceNetAdhocPdpSend[%i:%u->%u] (size=%i)", error, id, localHostPort,
                      hostPort, length);
        // Catches both a failure, where sent is negative, and a short send. An empty datagram
        // passes, since sent and length are both 0. With flag 0, hard errors are reported as
        // kErrorTimeout too.
        if (sent != length) {
            result = flag ? kErrorWouldBlock : kErrorTimeout;
            return true;
        }
        const uint8_t *bytes = IpBytes(to.sin_addr.s_addr);
        DEBUG_LOG(Net, "sceNetAdhocPdpSend[%i:%u]: Sent %u bytes to %u.%u.%u.%u:%u\n", id, localHostPort,
                  uint32_t(sent), bytes[0], bytes[1], bytes[2], bytes[3], hostPort);
        result = 0;
        return true;
    };
    return int(TryOrWaitFor(flag != 0, "pdp send", uint32_t(timeout), kErrorTimeout, guestCall, attempt));
}

// On entry length holds the buffer size, on success the size of the datagram. The values of mac,
// port and length are written only after the sender has been matched to a known peer.
int PdpRecv(int id, uint8_t *mac, uint16_t *port, void *buffer, int32_t *length, uint32_t timeout, int32_t flag,
            bool guestCall) {
    if (const uint32_t error = CommonCheck())
        return int(error);
    {
        std::lock_guard<std::recursive_mutex> table(pdpTableLock);
        if (!FindPdp(id))
            return int(kErrorInvalidSocketId);
    }
    int32_t asked = 0;
    if (length)
        memcpy(&asked, length, 4);
    if (!mac || !port || !buffer || !length || asked <= 0)
        return int(kErrorInvalidArgument);
    const uint32_t failure = flag ? kErrorWouldBlock : kErrorTimeout;
    // A larger request is cut to kMaxDatagram, the same limit GuestPdpRecv uses when it checks the
    // buffer's range.
    const size_t room = size_t(std::min(asked, kMaxDatagram));
    auto attempt = [id, mac, port, buffer, length, room, flag, failure](uint32_t &result) {
        sockaddr_in from = {};
        int64_t received = 0;
        uint16_t localHostPort = 0;
        {
            std::lock_guard<std::recursive_mutex> table(pdpTableLock);
            PdpSocketRecord *record = FindPdp(id);
            if (!record) {
                result = kErrorInvalidSocketId;
                return true;
            }
            uint32_t fromLength = sizeof(from);
            received = platform::ReceiveFromSocket(record->socket, buffer, room, platform::kSocketIoDontWait,
                                                   reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Only a negative value is a failure: 0 is an empty datagram and goes on as a success
            // with length 0.
            if (received < 0) {
                if (platform::LastSocketError() == kWsaWouldBlock && flag == 0)
                    return false;
                result = failure;
                return true;
            }
            localHostPort = uint16_t(record->localPort + portOffset);
        }
        const uint16_t senderPort = ntohs(from.sin_port);
        const uint8_t *ip = IpBytes(from.sin_addr.s_addr);
        DEBUG_LOG(Net, "sceNetAdhocPdpRecv[%i:%u]: Received %u bytes from %u.%u.%u.%u:%u\n", id, localHostPort,
                  uint32_t(received), ip[0], ip[1], ip[2], ip[3], senderPort);
        uint8_t sender[6] = {};
        if (!ResolveIpToMac(from.sin_addr.s_addr, sender)) {
            WARN_LOG(Net,
                     "sceNetAdhocPdpRecv[%i:%u]: Received %i bytes from Unknown Peer %u.%u.%u.%u:%u "
                     "[%02X:%02X:%02X:%02X:%02X:%02X]",
                     id, localHostPort, int(received), ip[0], ip[1], ip[2], ip[3], senderPort, 0, 0, 0, 0, 0, 0);
            result = failure;
            return true;
        }
        memcpy(mac, sender, 6);
        // The guest's port and length need not be aligned.
        const uint16_t guestPort = GuestPort(senderPort);
        const int32_t size = int32_t(received);
        memcpy(port, &guestPort, 2);
        memcpy(length, &size, 4);
        result = 0;
        return true;
    };
    return int(TryOrWaitFor(flag != 0, "pdp recv", timeout, kErrorTimeout, guestCall, attempt));
}

// The guest rows: every guest range is checked whole, then the host-pointer calls run.
int GuestPdpCreate(uint32_t macAddr, uint32_t port, int32_t bufferSize, uint32_t flag) {
    const uint8_t *mac = IsValidGuestRange(macAddr, 6) ? GetPointer(macAddr) : nullptr;
    char text[18];
    INFO_LOG(Net, "sceNetAdhocPdpCreate(%s, %u, %u, %u) at %08x", MacText(mac, text), port, uint32_t(bufferSize), flag,
             CallerPc());
    return sceNetAdhocPdpCreate(mac, port, bufferSize, flag);
}

int GuestPdpSend(int id, uint32_t macAddr, uint32_t port, uint32_t dataAddr, int32_t length, int32_t timeout,
                 int32_t flag) {
    const uint8_t *mac = IsValidGuestRange(macAddr, 6) ? GetPointer(macAddr) : nullptr;
    // A negative length must be stopped before the cast, which would turn -1 into 4294967295.
    // PdpSend reports the bad length before it looks at the null pointer.
    const void *data = length >= 0 && IsValidGuestRange(dataAddr, uint32_t(length)) ? GetPointer(dataAddr) : nullptr;
    char text[18];
    DEBUG_LOG(Net, "sceNetAdhocPdpSend(%i, %s, %i, %p, %i, %i, %i)", id, MacText(mac, text), int(port), data, length,
              timeout, flag);
    return PdpSend(id, mac, port, data, length, timeout, flag, true);
}

int GuestPdpRecv(int id, uint32_t macAddr, uint32_t portAddr, uint32_t bufferAddr, uint32_t lengthAddr,
                 uint32_t timeout, int32_t flag) {
    uint8_t *mac = IsValidGuestRange(macAddr, 6) ? GetPointer(macAddr) : nullptr;
    auto *port = IsValidGuestRange(portAddr, 2) ? reinterpret_cast<uint16_t *>(GetPointer(portAddr)) : nullptr;
    auto *length = IsValidGuestRange(lengthAddr, 4) ? reinterpret_cast<int32_t *>(GetPointer(lengthAddr)) : nullptr;
    const int32_t asked = length ? int32_t(ReadGuestU32(lengthAddr)) : 0;
    void *buffer = nullptr;
    // At most kMaxDatagram bytes are checked, since PdpRecv writes no more than that. A guest that
    // passes an oversized length is not refused for memory that would stay untouched.
    if (asked > 0 && IsValidGuestRange(bufferAddr, uint32_t(std::min(asked, kMaxDatagram))))
        buffer = GetPointer(bufferAddr);
    DEBUG_LOG(Net, "sceNetAdhocPdpRecv(%i, %p, %p, %p, %p, %i, %i) at %08x", id, mac, port, buffer, length, int(timeout),
              flag, CallerPc());
    return PdpRecv(id, mac, port, buffer, length, timeout, flag, true);
}

int GuestPdpDelete(int id, int32_t flag) {
    INFO_LOG(Net, "sceNetAdhocPdpDelete(%d, %d) at %08x", id, flag, CallerPc());
    return sceNetAdhocPdpDelete(id, flag);
}

int GuestGetPdpStat(uint32_t sizeAddr, uint32_t bufferAddr) {
    // Held for the whole list, so that no record is freed while WriteStatList reads it.
    std::lock_guard<std::recursive_mutex> table(pdpTableLock);
    return WriteStatList(pdpSockets, kStatEntryBytes, sizeAddr, bufferAddr,
                         [](uint32_t entry, const PdpSocketRecord &record) {
                             // The callback fills bytes 8 to 19 of the 20-byte entry: the MAC
                             // address at 8, the port at 14 and the buffer size at 16. It leaves
                             // the first 8 bytes alone.
                             memcpy(GetPointer(entry + 8), record.localMac, 6);
                             memcpy(GetPointer(entry + 14), &record.localPort, 2);
                             WriteGuestU32(uint32_t(record.bufferSize), entry + 16);
                         });
}

}  // namespace

// Opens and binds the socket first and takes the table lock only to find a slot. Every failure
// after the open has to close the socket, because no record owns it yet.
int sceNetAdhocPdpCreate(const uint8_t *mac, uint32_t port, int32_t bufferSize, uint32_t flag) {
    (void)flag;
    if (const uint32_t error = CommonCheck())
        return int(error);
    if (!mac || bufferSize < 1 || !IsOwnMac(mac))
        return int(kErrorInvalidArgument);
    const platform::SocketHandle socket = platform::OpenUdpSocket();
    if (socket == platform::kInvalidSocket)
        return int(kErrorNetwork);
    GrowBuffers(socket, bufferSize);
    // No address reuse: on a datagram socket it would let a second socket bind a held port,
    // or be handed one for port 0, and take the first one's datagrams.
    const uint16_t hostPort = HostPort(port);
    if (!BindToPort(socket, hostPort)) {
        ERROR_LOG(Net, "Socket error (%i) when binding port %u", platform::LastSocketError(), hostPort);
        platform::CloseSocket(socket);
        return int(kErrorPortInUse);
    }
    std::lock_guard<std::recursive_mutex> table(pdpTableLock);
    for (int slot = 0; slot < kMaxAdhocSockets; slot++) {
        if (pdpSockets[slot])
            continue;
        auto *record = new PdpSocketRecord();
        record->socket = socket;
        memcpy(record->localMac, mac, 6);
        // The port is read back from the socket instead of taken from the argument, so a guest
        // that passed port 0 can learn which one the host chose.
        record->localPort = GuestPort(LocalHostPort(socket));
        record->bufferSize = bufferSize;
        pdpSockets[slot] = record;
        return slot + 1;
    }
    platform::CloseSocket(socket);
    return int(kErrorNetwork);
}

int sceNetAdhocPdpSend(int id, const uint8_t *mac, uint32_t port, const void *data, int32_t length, int32_t timeout,
                       int32_t flag) {
    return PdpSend(id, mac, port, data, length, timeout, flag, false);
}

int sceNetAdhocPdpRecv(int id, uint8_t *mac, uint16_t *port, void *buffer, int32_t *length, uint32_t timeout,
                       int32_t flag) {
    return PdpRecv(id, mac, port, buffer, length, timeout, flag, false);
}

// A send or receive waiting on this id is not woken here. Its next try finds the slot empty and
// ends with kErrorInvalidSocketId.
int sceNetAdhocPdpDelete(int id, int32_t flag) {
    (void)flag;
    if (!netAdhocInited)
        return int(kErrorNotInitialized);
    if (id <= 0 || id >= 256)
        return int(kErrorInvalidArgument);
    std::lock_guard<std::recursive_mutex> table(pdpTableLock);
    // A reference to the table entry, so that setting it to null below frees the id for the next
    // create.
    PdpSocketRecord *&slot = pdpSockets[id - 1];
    if (!slot)
        return int(kErrorInvalidSocketId);
    platform::CloseSocket(slot->socket);
    delete slot;
    slot = nullptr;
    return 0;
}

// These entry points reach PdpSend and PdpRecv with guestCall true, so their waits go through
// AdhocRetryUntil and not through the sleeping loop in WaitFor.
void HleNetAdhocPdpCreate() {
    WrapHle<&GuestPdpCreate>();
}
void HleNetAdhocPdpSend() {
    WrapHle<&GuestPdpSend>();
}
void HleNetAdhocPdpRecv() {
    WrapHle<&GuestPdpRecv>();
}
void HleNetAdhocPdpDelete() {
    WrapHle<&GuestPdpDelete>();
}
void HleNetAdhocGetPdpStat() {
    WrapHle<&GuestGetPdpStat>();
}
