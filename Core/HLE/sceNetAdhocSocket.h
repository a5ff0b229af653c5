#pragma once

// What the PDP and PTP sockets share: guest error codes, the host socket set-up routines, the
// address of a peer at a guest port, and the bounded wait of a call that would block.

#include <cstdint>

#include <netinet/in.h>

#include "Core/HLE/proAdhocWait.h"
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
