#include "platform/Socket.h"

#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

SocketHandle OpenTcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? kInvalidSocket : fd;
}

bool ConnectSocket(SocketHandle socket, const sockaddr *address, uint32_t addressLength) {
    if (::connect(socket, address, static_cast<socklen_t>(addressLength)) == 0)
        return true;
    if (errno != EINTR)
        return false;
    // The attempt goes on in the background after an interruption; wait for its outcome.
    for (;;) {
        pollfd entry{socket, POLLOUT, 0};
        int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        return error == 0;
    }
}

int64_t SendOnSocket(SocketHandle socket, const void *data, size_t length) {
    for (;;) {
        ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent;
    }
}

int64_t ReceiveOnSocket(SocketHandle socket, void *data, size_t length) {
    for (;;) {
        ssize_t received = ::recv(socket, data, length, 0);
        if (received < 0 && errno == EINTR)
            continue;
        return received;
    }
}

void CloseSocket(SocketHandle socket) {
    if (socket >= 0)
        ::close(socket);
}

}  // namespace platform
