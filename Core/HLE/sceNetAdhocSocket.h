#pragma once

// What the PDP and PTP sockets share: guest error codes, the host socket set-up routines, the
// address of a peer at a guest port, and the bounded wait of a call that would block.

#include <algorithm>
#include <cstdint>

#include <netinet/in.h>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocWait.h"
#include "Core/MemMap.h"
#include "platform/Socket.h"

namespace adhoc_socket {

inline constexpr uint32_t kErrorInvalidSocketId = 0x80410701;
inline constexpr uint32_t kErrorInvalidAddress = 0x80410702;
inline constexpr uint32_t kErrorInvalidPort = 0x80410703;
inline constexpr uint32_t kErrorInvalidDataLength = 0x80410705;
inline constexpr uint32_t kErrorWouldBlock = 0x80410709;
inline constexpr uint32_t kErrorPortInUse = 0x8041070A;
inline constexpr uint32_t kErrorNotConnected = 0x8041070B;
inline constexpr uint32_t kErrorDisconnected = 0x8041070C;
inline constexpr uint32_t kErrorNotOpened = 0x8040070D;
inline constexpr uint32_t kErrorNotListened = 0x8040070E;
inline constexpr uint32_t kErrorSocketIdNotAvailable = 0x8041070F;
inline constexpr uint32_t kErrorPortNotAvailable = 0x80410710;
inline constexpr uint32_t kErrorInvalidArgument = 0x80410711;
inline constexpr uint32_t kErrorNotInitialized = 0x80410712;
inline constexpr uint32_t kErrorTimeout = 0x80410715;
inline constexpr uint32_t kErrorConnectionRefused = 0x80410718;
inline constexpr uint32_t kErrorNetwork = 0x80410001;

// Winsock's numbers, as LastSocketError gives them.
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaAlready = 10037;
inline constexpr int kWsaInvalid = 10022;
inline constexpr int kWsaIsConnected = 10056;

// The largest datagram a UDP socket carries; longer guest lengths are cut to it.
inline constexpr int32_t kMaxDatagram = 65535;

// Each of the send and receive buffers: set to the size when half the current one is below it.
void GrowBuffer(platform::SocketHandle socket, int option, int32_t size);
void GrowBuffers(platform::SocketHandle socket, int32_t size);
void SetReuseAddress(platform::SocketHandle socket);
// Binds to the instance's address at the host port; false on failure.
bool BindToPort(platform::SocketHandle socket, uint16_t hostPort);
// The bound host port in host order, 0 when unknown.
uint16_t LocalHostPort(platform::SocketHandle socket);
sockaddr_in MakeAddress(uint32_t ip, uint16_t hostPort);
uint16_t HostPort(uint32_t guestPort);
uint16_t GuestPort(uint16_t hostPort);

// A call that would block. On the emulation thread inside a guest call it becomes a guest wait
// (see AdhocRetryUntil); on a host thread the attempt is repeated every millisecond on the host
// for at most timeoutUs (0 there: one try, never an unbounded host wait).
uint32_t WaitFor(const char *reason, uint64_t timeoutUs, uint32_t timeoutResult, bool guestCall,
                 AdhocAttempt attempt);
// A call with the non-blocking flag tries once; without it, it waits as WaitFor does.
uint32_t TryOrWaitFor(bool nonBlocking, const char *reason, uint64_t timeoutUs, uint32_t timeoutResult,
                      bool guestCall, AdhocAttempt attempt);

// A stat list of one socket table: entries of entryBytes, each linked to the next by its first
// word (0 in the last), as many as the size word has room for, then the bytes written go back to
// the size word; without a buffer, the bytes all would take. fill(entry, record) writes the rest
// of an entry after the first two words (the next entry and the socket id).
template <typename Record, typename Fill>
int WriteStatList(Record *const (&sockets)[kMaxAdhocSockets], uint32_t entryBytes, uint32_t sizeAddr,
                  uint32_t bufferAddr, Fill fill) {
    if (!netAdhocInited)
        return int(kErrorNotInitialized);
    if (!IsValidGuestRange(sizeAddr, 4))
        return int(kErrorInvalidArgument);
    uint32_t count = 0;
    for (const Record *record : sockets)
        count += record ? 1 : 0;
    if (bufferAddr == 0 || !IsValidGuestAddress(bufferAddr)) {
        WriteGuestU32(count * entryBytes, sizeAddr);
        return 0;
    }
    const int32_t room = int32_t(ReadGuestU32(sizeAddr));
    const uint32_t entries = std::min(count, room > 0 ? uint32_t(room) / entryBytes : 0u);
    if (!IsValidGuestRange(bufferAddr, entries * entryBytes))
        return int(kErrorInvalidArgument);
    uint32_t filled = 0;
    for (int slot = 0; slot < kMaxAdhocSockets && filled < entries; slot++) {
        const Record *record = sockets[slot];
        if (!record)
            continue;
        const uint32_t entry = bufferAddr + filled * entryBytes;
        filled++;
        WriteGuestU32(filled < entries ? entry + entryBytes : 0, entry);
        WriteGuestU32(uint32_t(slot + 1), entry + 4);
        fill(entry, *record);
    }
    WriteGuestU32(filled * entryBytes, sizeAddr);
    return 0;
}

}  // namespace adhoc_socket

// The PDP, PTP and poll rows of the "sceNetAdhoc" table.
void HleNetAdhocPdpCreate();
void HleNetAdhocPdpSend();
void HleNetAdhocPdpRecv();
void HleNetAdhocPdpDelete();
void HleNetAdhocGetPdpStat();
void HleNetAdhocPtpOpen();
void HleNetAdhocPtpListen();
void HleNetAdhocPtpAccept();
void HleNetAdhocPtpConnect();
void HleNetAdhocPtpSend();
void HleNetAdhocPtpRecv();
void HleNetAdhocPtpFlush();
void HleNetAdhocPtpClose();
void HleNetAdhocGetPtpStat();
void HleNetAdhocPollSocket();
