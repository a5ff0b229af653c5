/*
 * Wraps POSIX sockets so that callers get a plain result and, after a failure, a Winsock-numbered
 * error. Failing host calls go through Failed, which translates errno into a per-thread variable
 * that LastSocketError reads. Sends, receives and accepts start again after a signal, while an
 * interrupted connect is waited for instead. PollSockets builds the answers of select on top of
 * poll.
 */
#include "platform/Socket.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Success does not reset this value, so it tells something about a call only when that call has
// failed.
thread_local int lastSocketError = 0;

// Records the failure of the call that just failed and passes its result through.
template <typename T>
T Failed(T result) {
    // errno has to be read before another library call can change it, so Failed belongs directly
    // behind the failing call.
    lastSocketError = SocketErrorFromErrno(errno);
    return result;
}

}  // namespace

// Searches the table from the top. Different host errors can share a number (EPIPE and ECONNRESET
// both give 10054), so the mapping cannot be turned round. EAGAIN has no row because on Linux it
// is the same value as EWOULDBLOCK.
int SocketErrorFromErrno(int error) {
    struct Row {
        int host;
        int socketError;
    };
    // A non-blocking connect still under way is "would block" under Winsock, not "in progress".
    static constexpr Row kTable[] = {
        {EINTR, 10004},        {EBADF, 10038},        {EACCES, 10013},      {EFAULT, 10014},
        {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035},
        {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045},
        {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
        {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053}, {ECONNRESET, 10054},
        {EPIPE, 10054},        {ENOBUFS, 10055},      {EISCONN, 10056},     {ENOTCONN, 10057},
        {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},
    };
    for (const Row &row : kTable) {
        if (row.host == error)
            return row.socketError;
    }
    return error;
}

int LastSocketError() {
    return lastSocketError;
}

bool StartSocketLibrary() {
    return true;
}

void StopSocketLibrary() {}

SocketHandle OpenTcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? Failed(kInvalidSocket) : fd;
}

bool ConnectSocket(SocketHandle socket, const sockaddr *address, uint32_t addressLength) {
    if (::connect(socket, address, static_cast<socklen_t>(addressLength)) == 0)
        return true;
    // Calling connect again after EINTR would report EALREADY and not the outcome, so only other
    // errors end the attempt here.
    if (errno != EINTR)
        return Failed(false);
    // The attempt goes on in the background after an interruption; wait for its outcome.
    for (;;) {
        // The socket becomes writable when the attempt ends, whether it succeeded or failed, so
        // the outcome still has to be read from SO_ERROR.
        pollfd entry{socket, POLLOUT, 0};
        int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Failed(false);
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return Failed(false);
        // getsockopt itself succeeded, so the cause is in error and not in errno; Failed would
        // record the wrong value.
        if (error != 0)
            lastSocketError = SocketErrorFromErrno(error);
        return error == 0;
    }
}

int64_t SendOnSocket(SocketHandle socket, const void *data, size_t length) {
    for (;;) {
        // The kernel may take fewer bytes than length. The short count is returned as it is, and
        // sending the rest is up to the caller.
        ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 ? Failed(sent) : sent;
    }
}

int64_t ReceiveOnSocket(SocketHandle socket, void *data, size_t length) {
    for (;;) {
        ssize_t received = ::recv(socket, data, length, 0);
        if (received < 0 && errno == EINTR)
            continue;
        return received < 0 ? Failed(received) : received;
    }
}

void CloseSocket(SocketHandle socket) {
    // The result of a failed open can be passed in, since negative handles are skipped.
    if (socket >= 0)
        ::close(socket);
}

SocketHandle OpenUdpSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd < 0 ? Failed(kInvalidSocket) : fd;
}

bool BindSocket(SocketHandle socket, const sockaddr *address, uint32_t addressLength) {
    // Failed(false) runs only when bind fails; it records the error and supplies the false result.
    return ::bind(socket, address, static_cast<socklen_t>(addressLength)) == 0 || Failed(false);
}

bool ListenOnSocket(SocketHandle socket, int backlog) {
    return ::listen(socket, backlog) == 0 || Failed(false);
}

SocketHandle AcceptOnSocket(SocketHandle socket, sockaddr *address, uint32_t *addressLength) {
    for (;;) {
        // accept4 overwrites the length, so each try starts from the caller's capacity, and the
        // caller's value changes only on success.
        socklen_t length = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
        int fd = ::accept4(socket, address, addressLength ? &length : nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return Failed(kInvalidSocket);
        if (addressLength)
            *addressLength = static_cast<uint32_t>(length);
        return fd;
    }
}

bool GetSocketName(SocketHandle socket, sockaddr *address, uint32_t *addressLength) {
    // The length goes in as the capacity of address and comes out as the size of the name, which
    // is larger than the capacity if the name was cut to fit.
    socklen_t length = static_cast<socklen_t>(*addressLength);
    if (::getsockname(socket, address, &length) != 0)
        return Failed(false);
    *addressLength = static_cast<uint32_t>(length);
    return true;
}

bool SetSocketBlocking(SocketHandle socket, bool blocking) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return Failed(false);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(socket, F_SETFL, wanted) == 0 || Failed(false);
}

bool SetSocketOption(SocketHandle socket, int level, int option, const void *value, uint32_t valueLength) {
    return ::setsockopt(socket, level, option, value, static_cast<socklen_t>(valueLength)) == 0 || Failed(false);
}

bool GetSocketOption(SocketHandle socket, int level, int option, void *value, uint32_t *valueLength) {
    socklen_t length = static_cast<socklen_t>(*valueLength);
    if (::getsockopt(socket, level, option, value, &length) != 0)
        return Failed(false);
    *valueLength = static_cast<uint32_t>(length);
    return true;
}

bool ShutdownSocket(SocketHandle socket) {
    return ::shutdown(socket, SHUT_RDWR) == 0 || Failed(false);
}

namespace {

// Translates the layer's own flag bits to the host's. Other bits are dropped, so a host MSG_ value
// passed by mistake has no effect of its own.
int HostFlags(int flags) {
    return ((flags & kSocketIoPeek) ? MSG_PEEK : 0) | ((flags & kSocketIoDontWait) ? MSG_DONTWAIT : 0);
}

}  // namespace

int64_t SendToSocket(SocketHandle socket, const void *data, size_t length, int flags, const sockaddr *address,
                     uint32_t addressLength) {
    for (;;) {
        ssize_t sent = ::sendto(socket, data, length, HostFlags(flags) | MSG_NOSIGNAL, address,
                                static_cast<socklen_t>(addressLength));
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 ? Failed(sent) : sent;
    }
}

int64_t ReceiveFromSocket(SocketHandle socket, void *data, size_t length, int flags, sockaddr *address,
                          uint32_t *addressLength) {
    for (;;) {
        // As in AcceptOnSocket, the capacity is taken afresh for each try and written back only on
        // success.
        socklen_t size = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
        ssize_t received = ::recvfrom(socket, data, length, HostFlags(flags), address, addressLength ? &size : nullptr);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return Failed(received);
        if (addressLength)
            *addressLength = static_cast<uint32_t>(size);
        return received;
    }
}

// Works in three passes: merge the entries into poll slots, poll once, then turn the slot results
// into a count and into flags. Conditions are counted per slot, as select counts set members: one
// socket that is both readable and writable adds 2, and a second entry for the same handle adds
// nothing.
int PollSockets(SocketPollEntry *entries, size_t count, int timeoutMs) {
    // Winsock's select refuses empty sets too; an empty poll would only be a sleep.
    if (timeoutMs < 0 || count == 0) {
        lastSocketError = SocketErrorFromErrno(EINVAL);
        return -1;
    }
    // One poll slot per distinct descriptor, as a descriptor set holds each once.
    std::vector<pollfd> slots;
    std::vector<size_t> slotOf(count);
    for (size_t i = 0; i < count; i++) {
        SocketPollEntry &entry = entries[i];
        entry.readable = entry.writable = entry.exceptional = false;
        struct stat info;
        // Only sockets, as under Winsock: a guest must not watch the host's other files.
        if (entry.handle < 0 || ::fstat(entry.handle, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            lastSocketError = SocketErrorFromErrno(ENOTSOCK);
            return -1;
        }
        size_t slot = 0;
        while (slot < slots.size() && slots[slot].fd != entry.handle)
            slot++;
        // POLLPRI is requested for each slot, so out-of-band data ends the wait even if neither
        // reading nor writing was asked for. POLLERR needs no request, as poll reports it anyway.
        if (slot == slots.size())
            slots.push_back(pollfd{entry.handle, POLLPRI, 0});
        if (entry.wantRead)
            slots[slot].events |= POLLIN;
        if (entry.wantWrite)
            slots[slot].events |= POLLOUT;
        // Remembers which slot answers for this entry, since duplicates make slot and entry
        // indices drift apart.
        slotOf[i] = slot;
    }
    int ready;
    do {
        ready = ::poll(slots.data(), slots.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return Failed(-1);
    int found = 0;
    for (const pollfd &slot : slots) {
        // What select would report: end of stream and errors are readable, errors writable;
        // a pending error (a failed connect) is exceptional as under Winsock.
        if ((slot.events & POLLIN) && (slot.revents & (POLLIN | POLLHUP | POLLERR)))
            found++;
        if ((slot.events & POLLOUT) && (slot.revents & (POLLOUT | POLLERR)))
            found++;
        if (slot.revents & (POLLPRI | POLLERR))
            found++;
    }
    // Flags come from the shared slot, so entries with the same handle receive the same answers,
    // including what only one of them asked for.
    for (size_t i = 0; i < count; i++) {
        const pollfd &slot = slots[slotOf[i]];
        SocketPollEntry &entry = entries[i];
        entry.readable = (slot.events & POLLIN) && (slot.revents & (POLLIN | POLLHUP | POLLERR));
        entry.writable = (slot.events & POLLOUT) && (slot.revents & (POLLOUT | POLLERR));
        entry.exceptional = (slot.revents & (POLLPRI | POLLERR)) != 0;
    }
    return found;
}

}  // namespace platform
