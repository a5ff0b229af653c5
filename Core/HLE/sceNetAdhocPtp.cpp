/*
 * Runs the guest's PTP stream sockets on host TCP sockets, and polls stream and datagram sockets
 * together. PtpOpen makes a bound record in the closed state, which PtpConnect makes established;
 * PtpListen makes a listening record, from which PtpAccept creates established ones. Send and
 * receive share PtpTransfer, which sets the state back to closed when the connection ends, and
 * PtpClose removes the record. An id is the slot index in ptpSockets plus one. Calls that wait
 * keep the id and look the record up on each try, because the guest can close it meanwhile.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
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

using namespace adhoc_socket;

namespace {

// The state decides which calls are allowed: connect needs closed, accept needs listening and
// transfers need established. GetPtpStat writes these numbers to guest memory, so they must not be
// renumbered.
enum : int32_t {
    kStateClosed = 0,
    kStateListening = 1,
    kStateEstablished = 4,
};

// Ends with the last field GetPtpStat writes, the 4-byte state at offset 32.
constexpr uint32_t kStatEntryBytes = 36;
// Three 32-bit fields: the socket id at 0, the requested events at 4 and the returned events at 8.
constexpr uint32_t kPollEntryBytes = 12;
// PollOnce looks at no more entries than this, while PollSocket still checks the ids of all of
// them.
constexpr int kMaxPolled = 64;
// A stream transfer moves at most this much per call; the guest asks again for the rest.
constexpr int32_t kMaxStreamChunk = 1 << 20;

// Bits of the requested and returned fields of a poll entry. When something is ready, PollOnce
// drops the bits that were not requested, except kPollExceptional, which it adds after that mask.
enum : uint32_t {
    kPollWritable = 1,
    kPollReadable = 2,
    kPollClosed = 4,
    kPollListening = 8,
    kPollExceptional = 0x400,
};

uint32_t CallerPc() {
    return CurrentCpuState->pc;
}

// The pointer is good only until the socket is closed, so code that waits must keep the id and
// call this again.
PtpSocketRecord *FindPtp(int id) {
    if (id < 1 || id > kMaxAdhocSockets)
        return nullptr;
    return ptpSockets[id - 1];
}

// Used for log lines that run before the arguments are checked, so a bad address has to be caught
// here or the logging itself would read invalid guest memory.
void FormatMac(uint32_t address, char (&text)[18]) {
    if (!IsValidGuestRange(address, 6)) {
        snprintf(text, sizeof(text), "(null)");
        return;
    }
    const uint8_t *mac = GetPointer(address);
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The record when the call may go on; otherwise null with the error (0 when EnableWlan is off).
PtpSocketRecord *CheckedSocket(int id, uint32_t &error) {
    // Callers return this error as it is, so a null record with error 0 makes their calls look
    // successful while WLAN is off.
    error = 0;
    if (!g_Config.bEnableWlan)
        return nullptr;
    if (!netAdhocInited) {
        error = kErrorNotInitialized;
        return nullptr;
    }
    PtpSocketRecord *record = FindPtp(id);
    if (!record)
        error = kErrorInvalidSocketId;
    return record;
}

// Compares guest port numbers, not host ones. Accepted connections count too: they carry the
// listener's port, which therefore stays taken until they are closed as well.
bool PortTaken(uint16_t localPort) {
    for (const PtpSocketRecord *record : ptpSockets)
        if (record && record->localPort == localPort)
            return true;
    return false;
}

int FreeSlot() {
    for (int slot = 0; slot < kMaxAdhocSockets; slot++)
        if (!ptpSockets[slot])
            return slot;
    return -1;
}

const uint8_t *IpBytes(const uint32_t &ip) {
    return reinterpret_cast<const uint8_t *>(&ip);
}

// Only binds the socket; no connection is started until PtpConnect, so the record begins as
// closed. The retry interval and count are checked but not stored.
int PtpOpen(uint32_t localMacAddr, int localPort, uint32_t peerMacAddr, int peerPort, int bufferSize,
            int retryInterval, int retryCount, int flag) {
    char localText[18], peerText[18];
    FormatMac(localMacAddr, localText);
    FormatMac(peerMacAddr, peerText);
    INFO_LOG(Net, "sceNetAdhocPtpOpen(%s,%d,%s,%d,%d,%d,%d,%d)", localText, localPort, peerText, peerPort, bufferSize,
             retryInterval, retryCount, flag);
    if (!g_Config.bEnableWlan || !netAdhocInited)
        return 0;
    const uint8_t *localMac = IsValidGuestRange(localMacAddr, 6) ? GetPointer(localMacAddr) : nullptr;
    const uint8_t *peerMac = IsValidGuestRange(peerMacAddr, 6) ? GetPointer(peerMacAddr) : nullptr;
    // The source must be this machine's own address and the peer a single one, since a stream
    // cannot go to the broadcast address.
    if (!localMac || !IsOwnMac(localMac) || !peerMac || IsBroadcastMac(peerMac))
        return int(kErrorInvalidAddress);
    if (PortTaken(uint16_t(localPort)))
        return int(kErrorInvalidPort);
    if (bufferSize <= 0 || retryInterval <= 0 || retryCount <= 0)
        return int(kErrorInvalidArgument);
    const platform::SocketHandle socket = platform::OpenTcpSocket();
    if (socket == platform::kInvalidSocket)
        return int(kErrorInvalidArgument);
    GrowBuffers(socket, bufferSize);
    SetReuseAddress(socket);
    // Searched before the bind so that a full table and a failed bind leave through the same path,
    // which closes the socket.
    const int slot = FreeSlot();
    if (!BindToPort(socket, HostPort(uint32_t(localPort))) || slot < 0) {
        platform::CloseSocket(socket);
        return int(kErrorInvalidArgument);
    }
    auto *record = new PtpSocketRecord();
    record->socket = socket;
    memcpy(record->localMac, localMac, 6);
    memcpy(record->peerMac, peerMac, 6);
    record->localPort = uint16_t(localPort);
    // With port 0 the host picks one, and the record must hold the real choice: host port 40000 at
    // an offset of 10000 is stored as 30000. If the name cannot be read, the requested port stays.
    if (const uint16_t bound = LocalHostPort(socket))
        record->localPort = GuestPort(bound);
    record->peerPort = uint16_t(peerPort);
    record->bufferSize = bufferSize;
    record->state = kStateClosed;
    ptpSockets[slot] = record;
    return slot + 1;
}

// Tells failures apart more finely than PtpOpen: a missing initialization, a port in use, no
// socket and a failed bind or listen each return their own code.
int PtpListen(uint32_t localMacAddr, int localPort, int bufferSize, int retryInterval, int retryCount, int backlog,
              int flag) {
    char text[18];
    FormatMac(localMacAddr, text);
    INFO_LOG(Net, "sceNetAdhocPtpListen(%s,%d,%d,%d,%d,%d,%d)", text, localPort, bufferSize, retryInterval, retryCount,
             backlog, flag);
    if (!g_Config.bEnableWlan)
        return 0;
    if (!netAdhocInited)
        return int(kErrorNotInitialized);
    const uint8_t *localMac = IsValidGuestRange(localMacAddr, 6) ? GetPointer(localMacAddr) : nullptr;
    if (!localMac || !IsOwnMac(localMac))
        return int(kErrorInvalidAddress);
    if (PortTaken(uint16_t(localPort)))
        return int(kErrorPortInUse);
    if (bufferSize <= 0 || retryInterval <= 0 || retryCount <= 0 || backlog <= 0)
        return int(kErrorInvalidArgument);
    const platform::SocketHandle socket = platform::OpenTcpSocket();
    if (socket == platform::kInvalidSocket)
        return int(kErrorSocketIdNotAvailable);
    GrowBuffers(socket, bufferSize);
    SetReuseAddress(socket);
    if (!BindToPort(socket, HostPort(uint32_t(localPort))) || !platform::ListenOnSocket(socket, backlog)) {
        // Logged before the close, which could replace the last socket error.
        ERROR_LOG(Net, "sceNetAdhocPtpListen[%i]: Socket Error (%i)", localPort, platform::LastSocketError());
        platform::CloseSocket(socket);
        return int(kErrorPortNotAvailable);
    }
    const int slot = FreeSlot();
    if (slot < 0) {
        platform::CloseSocket(socket);
        return int(kErrorPortNotAvailable);
    }
    auto *record = new PtpSocketRecord();
    record->socket = socket;
    memcpy(record->localMac, localMac, 6);
    record->localPort = uint16_t(localPort);
    record->bufferSize = bufferSize;
    record->state = kStateListening;
    ptpSockets[slot] = record;
    return slot + 1;
}

// One accept on the listener: true with the new id or an error; false when none is waiting.
bool AcceptOnce(int id, uint32_t peerMacAddr, uint32_t peerPortAddr, int flag, uint32_t &result) {
    // The listener may have been closed since the last try, and its slot may even hold another
    // socket by now, so both the record and its state are tested again.
    PtpSocketRecord *listener = FindPtp(id);
    if (!listener || listener->state != kStateListening) {
        result = kErrorInvalidSocketId;
        return true;
    }
    sockaddr_in remote = {};
    uint32_t remoteLength = sizeof(remote);
    // The listener is non-blocking just around the accept; otherwise the call could hang until a
    // peer connects and the timeout would have no effect.
    platform::SetSocketBlocking(listener->socket, false);
    const platform::SocketHandle accepted =
        platform::AcceptOnSocket(listener->socket, reinterpret_cast<sockaddr *>(&remote), &remoteLength);
    // Saved before the socket is switched back to blocking, since that call may overwrite the last
    // error.
    const int error = accepted == platform::kInvalidSocket ? platform::LastSocketError() : 0;
    platform::SetSocketBlocking(listener->socket, true);
    if (accepted == platform::kInvalidSocket) {
        // Only an empty queue is worth another try, and only when the guest agreed to wait. Other
        // errors end the call at once.
        if (flag == 0 && error == kWsaWouldBlock)
            return false;
        DEBUG_LOG(Net, "sceNetAdhocPtpAccept[%i]: Socket Error (%i)", id, error);
        result = flag ? kErrorWouldBlock : kErrorTimeout;
        return true;
    }
    SetReuseAddress(accepted);
    sockaddr_in local = {};
    uint32_t localLength = sizeof(local);
    uint8_t peerMac[6] = {};
    const bool named = platform::GetSocketName(accepted, reinterpret_cast<sockaddr *>(&local), &localLength);
    const int slot = FreeSlot();
    // A connection can be kept only if its local port is known, its address belongs to a known
    // peer and a slot is free. Otherwise it is closed here, because no record would own it.
    if (!named || !ResolveIpToMac(remote.sin_addr.s_addr, peerMac) || slot < 0) {
        platform::CloseSocket(accepted);
        ERROR_LOG(Net, "sceNetAdhocPtpAccept[%i]: Failed (Socket Closed)", id);
        result = flag ? kErrorWouldBlock : kErrorTimeout;
        return true;
    }
    // The accept call carries no buffer size, so the new socket takes over the listener's.
    GrowBuffer(accepted, SO_RCVBUF, listener->bufferSize);
    auto *record = new PtpSocketRecord();
    record->socket = accepted;
    GetOwnMac(record->localMac);
    memcpy(record->peerMac, peerMac, 6);
    // Both ports are stored as the guest counts them: at an offset of 10000, a remote host port of
    // 15000 becomes 5000.
    record->localPort = GuestPort(ntohs(local.sin_port));
    record->peerPort = GuestPort(ntohs(remote.sin_port));
    record->bufferSize = listener->bufferSize;
    record->state = kStateEstablished;
    ptpSockets[slot] = record;
    // The MAC address was checked before the wait; the port is optional.
    if (IsValidGuestRange(peerMacAddr, 6))
        memcpy(GetPointer(peerMacAddr), peerMac, 6);
    if (IsValidGuestRange(peerPortAddr, 2))
        WriteGuestU16(record->peerPort, peerPortAddr);
    const uint8_t *ip = IpBytes(remote.sin_addr.s_addr);
    INFO_LOG(Net, "sceNetAdhocPtpAccept[%i->%i:%u]: Established (%u.%u.%u.%u:%u)", id, slot + 1, record->localPort,
             ip[0], ip[1], ip[2], ip[3], record->peerPort);
    result = uint32_t(slot + 1);
    return true;
}

int PtpAccept(int id, uint32_t peerMacAddr, uint32_t peerPortAddr, int timeout, int flag) {
    const uint32_t shownPort = IsValidGuestRange(peerPortAddr, 2) ? ReadGuestU16(peerPortAddr) : 0;
    DEBUG_LOG(Net, "sceNetAdhocPtpAccept(%d,%08x,[%08x]=%u,%d,%u) at %08x", id, peerMacAddr, peerPortAddr, shownPort,
              timeout, uint32_t(flag), CallerPc());
    uint32_t error = 0;
    PtpSocketRecord *record = CheckedSocket(id, error);
    if (!record)
        return int(error);
    // A wrong state found here is kErrorNotListened; if the listener goes away during the wait,
    // AcceptOnce reports kErrorInvalidSocketId instead.
    if (record->state != kStateListening)
        return int(kErrorNotListened);
    if (!IsValidGuestRange(peerMacAddr, 6))
        return int(kErrorInvalidArgument);
    // Captures guest addresses, not host pointers; AcceptOnce checks their ranges again before it
    // writes.
    auto attempt = [id, peerMacAddr, peerPortAddr, flag](uint32_t &result) {
        return AcceptOnce(id, peerMacAddr, peerPortAddr, flag, result);
    };
    return int(TryOrWaitFor(flag != 0, "ptp accept", uint32_t(timeout), kErrorTimeout, true, attempt));
}

// Whether the connection in progress reached the target: true when done (result set).
bool ConnectDone(int id, const sockaddr_in &target, uint32_t &result) {
    PtpSocketRecord *record = FindPtp(id);
    if (!record) {
        result = kErrorInvalidSocketId;
        return true;
    }
    sockaddr_in peer = {};
    uint32_t peerLength = sizeof(peer);
    // A peer name exists only once the connection is established, so this call tests for
    // completion without blocking.
    if (getpeername(record->socket, reinterpret_cast<sockaddr *>(&peer), reinterpret_cast<socklen_t *>(&peerLength)) ==
        0) {
        // Both sides are in network byte order and can be compared without conversion.
        if (peer.sin_addr.s_addr != target.sin_addr.s_addr || peer.sin_port != target.sin_port) {
            result = kErrorTimeout;
            return true;
        }
        record->state = kStateEstablished;
        const uint8_t *ip = IpBytes(peer.sin_addr.s_addr);
        INFO_LOG(Net, "sceNetAdhocPtpConnect[%i:%u]: Established (%u.%u.%u.%u:%u)", id, record->localPort, ip[0],
                 ip[1], ip[2], ip[3], ntohs(peer.sin_port));
        result = 0;
        return true;
    }
    // A refused connection never gets a peer name: waiting longer would not change that.
    int pending = 0;
    uint32_t length = sizeof(pending);
    // Reading SO_ERROR also clears it on the host socket. The record's state stays closed, so
    // PtpConnect still accepts the id afterwards.
    if (platform::GetSocketOption(record->socket, SOL_SOCKET, SO_ERROR, &pending, &length) && pending != 0) {
        result = kErrorTimeout;
        return true;
    }
    return false;
}

// A non-blocking connect spans several calls: the first starts it and returns kErrorWouldBlock,
// further calls return the same while it is under way, and once it has succeeded the next one
// marks the record established and returns 0.
int PtpConnect(int id, int timeout, int flag) {
    INFO_LOG(Net, "sceNetAdhocPtpConnect(%i, %i, %08x) at %08x", id, timeout, uint32_t(flag), CallerPc());
    uint32_t error = 0;
    PtpSocketRecord *record = CheckedSocket(id, error);
    if (!record)
        return int(error);
    if (record->state != kStateClosed)
        return int(kErrorNotOpened);
    uint32_t ip = 0;
    if (!ResolveMacToIp(record->peerMac, &ip))
        return int(kErrorConnectionRefused);
    const sockaddr_in target = MakeAddress(ip, uint16_t(record->peerPort + portOffset));
    // Lets connect return at once. The host carries on with the handshake even after the socket is
    // set back to blocking below.
    platform::SetSocketBlocking(record->socket, false);
    const int connected = connect(record->socket, reinterpret_cast<const sockaddr *>(&target), sizeof(target));
    // Taken from errno right after connect, before the log or the mode change can alter it.
    const int socketError = connected == 0 ? 0 : platform::SocketErrorFromErrno(errno);
    if (connected != 0)
        ERROR_LOG(Net, "sceNetAdhocPtpConnect[%i]: Socket Error (%i)", id, socketError);
    platform::SetSocketBlocking(record->socket, true);
    if (connected == 0 || socketError == kWsaIsConnected) {
        record->state = kStateEstablished;
        INFO_LOG(Net, "sceNetAdhocPtpConnect[%i:%u]: Already Connected", id, record->localPort);
        return 0;
    }
    // A second call while the first is still under way is "in progress" too.
    if (socketError == kWsaWouldBlock || socketError == kWsaInProgress || socketError == kWsaInvalid ||
        socketError == kWsaAlready) {
        if (flag)
            return int(kErrorWouldBlock);
        return int(WaitFor("ptp connect", uint32_t(timeout), kErrorTimeout, true,
                           [id, target](uint32_t &result) { return ConnectDone(id, target, result); }));
    }
    return int(kErrorConnectionRefused);
}

// Send or receive of a stream; both share their waits and their failures.
int PtpTransfer(bool sending, int id, uint32_t dataAddr, uint32_t lengthAddr, int timeout, int flag) {
    uint32_t error = 0;
    PtpSocketRecord *record = CheckedSocket(id, error);
    if (!record)
        return int(error);
    if (record->state != kStateEstablished)
        return int(sending ? kErrorNotConnected : kErrorInvalidSocketId);
    if (!IsValidGuestRange(lengthAddr, 4))
        return int(kErrorInvalidArgument);
    const int32_t asked = int32_t(ReadGuestU32(lengthAddr));
    if (asked <= 0)
        return int(kErrorInvalidArgument);
    // A request for 3000000 bytes is cut to 1048576. If the host takes all of that, the guest sees
    // 1048576 and has 1951424 left to send.
    const int32_t length = std::min(asked, kMaxStreamChunk);
    if (!IsValidGuestRange(dataAddr, uint32_t(length)))
        return int(kErrorInvalidArgument);
    auto attempt = [sending, id, dataAddr, lengthAddr, length, flag](uint32_t &result) {
        // The socket may have been closed, or marked closed by another transfer, during the wait.
        // The error codes match those of the first check.
        PtpSocketRecord *record = FindPtp(id);
        if (!record || record->state != kStateEstablished) {
            result = sending ? kErrorNotConnected : kErrorInvalidSocketId;
            return true;
        }
        uint8_t *data = GetPointer(dataAddr);
        const int64_t moved =
            sending ? platform::SendToSocket(record->socket, data, size_t(length), platform::kSocketIoDontWait, nullptr, 0)
                    : platform::ReceiveFromSocket(record->socket, data, size_t(length), platform::kSocketIoDontWait,
                                                  nullptr, nullptr);
        if (moved > 0) {
            WriteGuestU32(uint32_t(moved), lengthAddr);
            const uint8_t *mac = record->peerMac;
            if (sending)
                INFO_LOG(Net, "sceNetAdhocPtpSend[%i:%u]: Sent %u bytes to %02X:%02X:%02X:%02X:%02X:%02X:%u", id,
                         record->localPort, uint32_t(moved), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                         record->peerPort);
            else
                INFO_LOG(Net, "sceNetAdhocPtpRecv[%i:%u]: Received %u bytes from %02X:%02X:%02X:%02X:%02X:%02X:%u", id,
                         record->localPort, uint32_t(moved), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                         record->peerPort);
            result = 0;
            return true;
        }
        // Since length is at least 1, a receive of 0 bytes means that the peer has ended the
        // stream. It must not be retried and falls through to the disconnect below.
        if (moved < 0 && platform::LastSocketError() == kWsaWouldBlock) {
            if (flag == 0)
                return false;
            result = kErrorWouldBlock;
            return true;
        }
        // The peer closed or the connection broke: the guest's view of it ends here.
        record->state = kStateClosed;
        // The record and its host socket stay in the table until PtpClose; later transfers stop at
        // the state check.
        result = kErrorDisconnected;
        return true;
    };
    return int(TryOrWaitFor(flag != 0, sending ? "ptp send" : "ptp recv", uint32_t(timeout), kErrorTimeout, true,
                            attempt));
}

int PtpSend(int id, uint32_t dataAddr, uint32_t lengthAddr, int timeout, int flag) {
    DEBUG_LOG(Net, "sceNetAdhocPtpSend(%d,%08x,%08x,%d,%d) at %08x", id, dataAddr, lengthAddr, timeout, flag,
              CallerPc());
    return PtpTransfer(true, id, dataAddr, lengthAddr, timeout, flag);
}

int PtpRecv(int id, uint32_t dataAddr, uint32_t lengthAddr, int timeout, int flag) {
    DEBUG_LOG(Net, "sceNetAdhocPtpRecv(%d,%08x,%08x,%d,%d)", id, dataAddr, lengthAddr, timeout, flag);
    return PtpTransfer(false, id, dataAddr, lengthAddr, timeout, flag);
}

// Sends go straight to the host socket and nothing is queued here, so a flush only checks the id
// and returns 0 or the error.
int PtpFlush(int id, int timeout, int flag) {
    DEBUG_LOG(Net, "sceNetAdhocPtpFlush(%d,%d,%d) at %08x", id, timeout, flag, CallerPc());
    uint32_t error = 0;
    CheckedSocket(id, error);
    return int(error);
}

int PtpClose(int id, int flag) {
    INFO_LOG(Net, "sceNetAdhocPtpClose(%d,%d) at %08x", id, flag, CallerPc());
    uint32_t error = 0;
    if (!CheckedSocket(id, error))
        return int(error);
    // CheckedSocket has already shown that the id is in range and the slot is filled. The
    // reference lets the null below free the id for reuse.
    PtpSocketRecord *&slot = ptpSockets[id - 1];
    // Accepted connections have sockets and records of their own, so closing a listener leaves
    // them open.
    platform::CloseSocket(slot->socket);
    delete slot;
    slot = nullptr;
    return 0;
}

int GetPtpStat(uint32_t sizeAddr, uint32_t bufferAddr) {
    return WriteStatList(ptpSockets, kStatEntryBytes, sizeAddr, bufferAddr,
                         [](uint32_t entry, const PtpSocketRecord &record) {
                             // Fills bytes 8 to 35 of the 36-byte entry: two MAC addresses at 8
                             // and 14, two ports at 20 and 22, then three 4-byte values. The first
                             // 8 bytes are not touched.
                             memcpy(GetPointer(entry + 8), record.localMac, 6);
                             memcpy(GetPointer(entry + 14), record.peerMac, 6);
                             WriteGuestU16(record.localPort, entry + 20);
                             WriteGuestU16(record.peerPort, entry + 22);
                             WriteGuestU32(uint32_t(record.reserved), entry + 24);
                             WriteGuestU32(uint32_t(record.bufferSize), entry + 28);
                             WriteGuestU32(uint32_t(record.state), entry + 32);
                         });
}

// One look at the sockets of the first entries; the guest's entries hold the returned events.
// True when done, with the result.
bool PollOnce(uint32_t arrayAddr, int polled, int flag, uint32_t &result) {
    std::vector<platform::SocketPollEntry> sockets(static_cast<size_t>(polled));
    // Held from the lookup to the end of the poll, so that no PDP socket is closed while its
    // handle is in use.
    std::lock_guard<std::recursive_mutex> table(pdpTableLock);
    for (int i = 0; i < polled; i++) {
        const uint32_t entry = arrayAddr + uint32_t(i) * kPollEntryBytes;
        const int id = int(ReadGuestU32(entry));
        const uint32_t requested = ReadGuestU32(entry + 4);
        uint32_t returned = 0;
        platform::SocketHandle handle = platform::kInvalidSocket;
        // The two tables number their sockets separately, so one id can exist in both. The PTP
        // socket is then the one polled.
        if (const PtpSocketRecord *ptp = FindPtp(id)) {
            handle = ptp->socket;
            if (ptp->state == kStateListening)
                returned = kPollListening;
            else if (ptp->state == kStateClosed)
                returned = kPollClosed;
        } else if (id >= 1 && id <= kMaxAdhocSockets && pdpSockets[id - 1]) {
            handle = pdpSockets[id - 1]->socket;
        }
        // Wipes the events of an earlier look and parks the state bits in the guest's entry, where
        // the second pass reads them back.
        WriteGuestU32(returned, entry + 8);
        sockets[size_t(i)].handle = handle;
        sockets[size_t(i)].wantRead = (requested & kPollReadable) != 0;
        sockets[size_t(i)].wantWrite = (requested & kPollWritable) != 0;
    }
    // The timeout of 0 makes this return at once. Waiting happens between looks, when the table
    // lock is free for other calls.
    const int ready = platform::PollSockets(sockets.data(), sockets.size(), 0);
    if (ready < 0) {
        result = flag ? kErrorWouldBlock : kErrorTimeout;
        return true;
    }
    // No events is not an error: a non-blocking call ends here with 0, a waiting one asks for
    // another look.
    if (ready == 0) {
        result = 0;
        return flag != 0;
    }
    uint32_t count = 0;
    for (int i = 0; i < polled; i++) {
        const uint32_t entry = arrayAddr + uint32_t(i) * kPollEntryBytes;
        const platform::SocketPollEntry &socket = sockets[size_t(i)];
        uint32_t returned = ReadGuestU32(entry + 8);
        if (socket.readable)
            returned |= kPollReadable;
        if (socket.writable)
            returned |= kPollWritable;
        // A listening socket that is readable holds 8 | 2 = 10 at this point; if the guest
        // requested 3, the mask leaves 2. The exceptional bit is added afterwards and so needs no
        // request.
        returned &= ReadGuestU32(entry + 4);
        if (socket.exceptional)
            returned |= kPollExceptional;
        WriteGuestU32(returned, entry + 8);
        // Counts entries, not events: an entry that is both readable and writable adds one.
        count += returned != 0 ? 1 : 0;
    }
    result = flag ? 0 : count;
    return true;
}

int PollSocket(uint32_t arrayAddr, int count, int timeout, int flag) {
    DEBUG_LOG(Net, "UNTESTED sceNetAdhocPollSocket(%08x, %i, %i, %i) at %08x", arrayAddr, count, timeout, flag,
              CallerPc());
    if (!netAdhocInited)
        return int(kErrorNotInitialized);
    // The product is taken in 64 bits because 32 would wrap: 357913942 entries need 4294967304
    // bytes, which would become 8 and pass the range check. The test for count < 1 keeps a
    // negative count out of the cast.
    if (count < 1 || uint64_t(count) * kPollEntryBytes > 0xFFFFFFFFu ||
        !IsValidGuestRange(arrayAddr, uint32_t(count) * kPollEntryBytes))
        return int(kErrorInvalidArgument);
    {
        std::lock_guard<std::recursive_mutex> table(pdpTableLock);
        // All ids are checked before the first look, so one bad id fails the call without changing
        // any entry.
        for (int i = 0; i < count; i++) {
            const int id = int(ReadGuestU32(arrayAddr + uint32_t(i) * kPollEntryBytes));
            if (id < 1 || id > kMaxAdhocSockets || (!ptpSockets[id - 1] && !pdpSockets[id - 1]))
                return int(kErrorInvalidSocketId);
        }
    }
    const int polled = std::min(count, kMaxPolled);
    auto attempt = [arrayAddr, polled, flag](uint32_t &result) { return PollOnce(arrayAddr, polled, flag, result); };
    // With flag set PollOnce returns true on every path, so a single look always gives the final
    // result.
    if (flag) {
        uint32_t result = 0;
        attempt(result);
        return int(result);
    }
    // A timeout of 0 or less becomes the shortest wait, 1. The retry step is capped by the wait
    // itself: 250 gives steps of 250, while 5000 gives steps of 1000. Running out of time returns
    // 0, meaning no events.
    const uint32_t waitUs = timeout > 0 ? uint32_t(timeout) : 1;
    return int(AdhocRetryUntil("adhoc poll", waitUs, 0, int(std::min<uint32_t>(waitUs, 1000)), attempt));
}

}  // namespace

// The functions behind these entry points receive guest addresses as plain numbers, so they must
// check a range before turning it into a host pointer.
void HleNetAdhocPtpOpen() {
    WrapHle<&PtpOpen>();
}
void HleNetAdhocPtpListen() {
    WrapHle<&PtpListen>();
}
void HleNetAdhocPtpAccept() {
    WrapHle<&PtpAccept>();
}
void HleNetAdhocPtpConnect() {
    WrapHle<&PtpConnect>();
}
void HleNetAdhocPtpSend() {
    WrapHle<&PtpSend>();
}
void HleNetAdhocPtpRecv() {
    WrapHle<&PtpRecv>();
}
void HleNetAdhocPtpFlush() {
    WrapHle<&PtpFlush>();
}
void HleNetAdhocPtpClose() {
    WrapHle<&PtpClose>();
}
void HleNetAdhocGetPtpStat() {
    WrapHle<&GetPtpStat>();
}
void HleNetAdhocPollSocket() {
    WrapHle<&PollSocket>();
}
