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

}  // namespace platform
