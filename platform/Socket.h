#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

// Thin layer over the host's stream sockets. Handles are file descriptors; -1 is "none".
namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 TCP stream socket, not inherited by child processes; kInvalidSocket on failure.
SocketHandle OpenTcpSocket();

// Blocking connect; a signal that interrupts it does not abandon the attempt.
bool ConnectSocket(SocketHandle socket, const sockaddr *address, uint32_t addressLength);

// Both retry when a signal interrupts them. Sending never raises SIGPIPE: a peer that went
// away shows as a negative result. Results: bytes moved, 0 (receive: peer closed), or
// negative on error.
int64_t SendOnSocket(SocketHandle socket, const void *data, size_t length);
int64_t ReceiveOnSocket(SocketHandle socket, void *data, size_t length);

void CloseSocket(SocketHandle socket);

// An IPv4 UDP datagram socket, not inherited by child processes; kInvalidSocket on failure.
SocketHandle OpenUdpSocket();
bool BindSocket(SocketHandle socket, const sockaddr *address, uint32_t addressLength);
bool ListenOnSocket(SocketHandle socket, int backlog);
// The next connection (address and length filled when given); kInvalidSocket when none is
// waiting on a non-blocking socket or on error. Accepted sockets are not inherited either.
SocketHandle AcceptOnSocket(SocketHandle socket, sockaddr *address, uint32_t *addressLength);
bool GetSocketName(SocketHandle socket, sockaddr *address, uint32_t *addressLength);
bool SetSocketBlocking(SocketHandle socket, bool blocking);
// setsockopt/getsockopt as they are (level and option are the host's SOL_SOCKET, SO_REUSEADDR...).
bool SetSocketOption(SocketHandle socket, int level, int option, const void *value, uint32_t valueLength);
bool GetSocketOption(SocketHandle socket, int level, int option, void *value, uint32_t *valueLength);
// Ends both directions; the handle stays open until CloseSocket.
bool ShutdownSocket(SocketHandle socket);

// Per-call flags of the datagram and stream transfers.
enum SocketIoFlags : int {
    kSocketIoNone = 0,
    kSocketIoPeek = 1,      // leave the data queued
    kSocketIoDontWait = 2,  // fail with "would block" instead of waiting
};
// As SendOnSocket and ReceiveOnSocket, with flags and an address: a datagram to that address,
// and the sender's address (filled when given). Retry on signals; sending never raises SIGPIPE.
int64_t SendToSocket(SocketHandle socket, const void *data, size_t length, int flags, const sockaddr *address,
                     uint32_t addressLength);
int64_t ReceiveFromSocket(SocketHandle socket, void *data, size_t length, int flags, sockaddr *address,
                          uint32_t *addressLength);

// The host socket library's start and stop; nothing to do on POSIX, where it cannot fail.
bool StartSocketLibrary();
void StopSocketLibrary();

// The last failure of a call of this layer on the calling thread, numbered as Winsock numbers
// them (10035 would block, 10056 already connected, ...) so that guest-visible codes do not
// depend on the host; 0 before any failure.
int LastSocketError();
// The one table from a host errno value to that numbering; unknown values pass unchanged.
int SocketErrorFromErrno(int error);

// One socket of PollSockets: what is asked, and what was found.
struct SocketPollEntry {
    SocketHandle handle = kInvalidSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool exceptional = false;  // out-of-band data or a pending error, asked of every entry
};
// Waits at most timeoutMs (0: no wait) until any entry is ready, the way select does: a
// descriptor that is not open fails the whole poll. Returns the number of ready descriptors, or
// -1 on failure (LastSocketError says why). A negative timeout is refused, never waited forever,
// and so is an empty list.
int PollSockets(SocketPollEntry *entries, size_t count, int timeoutMs);

}  // namespace platform
