// The host socket layer over real loopback sockets: datagrams with their addresses, per-call
// flags, listening and accepting without blocking, options, shutdown, sends to a peer that went
// away, and the last failure kept per thread in one numbering.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/Socket.h"

namespace {

using namespace platform;

// The address and port are stored in network byte order, as the socket calls expect. The default
// port 0 asks the host to choose a free one at bind, so tests need no fixed port.
sockaddr_in Loopback(const char *ip, uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

sockaddr *Raw(sockaddr_in &address) {
    return reinterpret_cast<sockaddr *>(&address);
}

// Binds to the address with a port the host picks and returns the bound address.
sockaddr_in BindAny(SocketHandle socket, const char *ip) {
    sockaddr_in address = Loopback(ip);
    EXPECT_TRUE(BindSocket(socket, Raw(address), sizeof(address))) << LastSocketError();
    // The length goes in as the capacity and comes back as the size written. The name query
    // replaces port 0 in the address with the port actually bound, which callers then send or
    // connect to.
    uint32_t length = sizeof(address);
    EXPECT_TRUE(GetSocketName(socket, Raw(address), &length));
    EXPECT_EQ(length, sizeof(address));
    EXPECT_NE(address.sin_port, 0);
    return address;
}

TEST(NetSocketTest, DatagramsCarryTheSenderAddressAndHonourPeekAndDontWait) {
    const SocketHandle a = OpenUdpSocket();
    const SocketHandle b = OpenUdpSocket();
    ASSERT_NE(a, kInvalidSocket);
    ASSERT_NE(b, kInvalidSocket);
    sockaddr_in addressA = BindAny(a, "127.0.0.62");
    sockaddr_in addressB = BindAny(b, "127.0.0.63");

    char buffer[16];
    // Nothing has been sent yet, so without the don't-wait flag this call would block the test.
    // Both null arguments mean the sender is not asked for.
    EXPECT_LT(ReceiveFromSocket(b, buffer, sizeof(buffer), kSocketIoDontWait, nullptr, nullptr), 0);
    EXPECT_EQ(LastSocketError(), 10035);

    ASSERT_EQ(SendToSocket(a, "hello", 5, kSocketIoNone, Raw(addressB), sizeof(addressB)), 5);
    sockaddr_in from{};
    uint32_t fromLength = sizeof(from);
    ASSERT_EQ(ReceiveFromSocket(b, buffer, sizeof(buffer), kSocketIoPeek, Raw(from), &fromLength), 5);
    // Wiping the peeked bytes makes the later "hello" check prove that the second receive filled
    // the buffer itself.
    memset(buffer, 0, sizeof(buffer));
    fromLength = sizeof(from);
    ASSERT_EQ(ReceiveFromSocket(b, buffer, sizeof(buffer), kSocketIoNone, Raw(from), &fromLength), 5)
        << "a peek leaves the datagram queued";
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(fromLength, sizeof(from));
    EXPECT_EQ(from.sin_addr.s_addr, addressA.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, addressA.sin_port);
    // The plain receive took the only datagram, so the queue is empty again and this call has to
    // fail.
    EXPECT_LT(ReceiveFromSocket(b, buffer, sizeof(buffer), kSocketIoDontWait, nullptr, nullptr), 0);

    // The same port twice fails unless the first socket is gone; the failure is "address in use".
    const SocketHandle c = OpenUdpSocket();
    // The socket b must still be open here, because its hold on the port is what makes this bind
    // fail.
    EXPECT_FALSE(BindSocket(c, Raw(addressB), sizeof(addressB)));
    EXPECT_EQ(LastSocketError(), 10048);
    for (SocketHandle s : {a, b, c})
        CloseSocket(s);
}

TEST(NetSocketTest, ListenAcceptOptionsAndShutdown) {
    const SocketHandle listener = OpenTcpSocket();
    int on = 1;
    // Address reuse affects the bind, so it is set before BindAny.
    ASSERT_TRUE(SetSocketOption(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
    int value = 0;
    uint32_t valueLength = sizeof(value);
    ASSERT_TRUE(GetSocketOption(listener, SOL_SOCKET, SO_REUSEADDR, &value, &valueLength));
    EXPECT_NE(value, 0);
    sockaddr_in address = BindAny(listener, "127.0.0.64");
    ASSERT_TRUE(ListenOnSocket(listener, 4));

    // With no client waiting, a blocking accept would hang here. Blocking mode is restored
    // afterwards so that the accept further down can wait for its connection.
    ASSERT_TRUE(SetSocketBlocking(listener, false));
    EXPECT_EQ(AcceptOnSocket(listener, nullptr, nullptr), kInvalidSocket);
    EXPECT_EQ(LastSocketError(), 10035);
    ASSERT_TRUE(SetSocketBlocking(listener, true));

    const SocketHandle client = OpenTcpSocket();
    // The connection completes into the listener's backlog before anything accepts it, so one
    // thread can play both sides.
    ASSERT_TRUE(ConnectSocket(client, Raw(address), sizeof(address)));
    sockaddr_in peer{};
    uint32_t peerLength = sizeof(peer);
    const SocketHandle server = AcceptOnSocket(listener, Raw(peer), &peerLength);
    ASSERT_NE(server, kInvalidSocket);
    sockaddr_in clientName{};
    uint32_t clientLength = sizeof(clientName);
    ASSERT_TRUE(GetSocketName(client, Raw(clientName), &clientLength));
    // The client was never bound explicitly; connecting gave it a port, and accept must report
    // that same one.
    EXPECT_EQ(peer.sin_port, clientName.sin_port);

    ASSERT_EQ(SendOnSocket(client, "xyz", 3), 3);
    char buffer[8];
    ASSERT_EQ(ReceiveOnSocket(server, buffer, sizeof(buffer)), 3);
    ASSERT_TRUE(ShutdownSocket(client));
    EXPECT_EQ(ReceiveOnSocket(server, buffer, sizeof(buffer)), 0) << "the peer sees the end of the stream";

    // Sending to a peer that closed never raises SIGPIPE: a later send fails with a reset.
    CloseSocket(client);
    int64_t sent = 0;
    // The first send can still succeed, since the reset comes back only in answer to it. The loop
    // stops at the first failure, so the error read next belongs to that send, and the cap of 100
    // keeps it finite.
    for (int i = 0; i < 100 && sent >= 0; i++)
        sent = SendOnSocket(server, "data", 4);
    EXPECT_LT(sent, 0);
    EXPECT_EQ(LastSocketError(), 10054);
    CloseSocket(server);
    CloseSocket(listener);
}

TEST(NetSocketTest, TheLastFailureIsKeptPerThread) {
    const SocketHandle udp = OpenUdpSocket();
    char byte;
    ASSERT_LT(ReceiveFromSocket(udp, &byte, 1, kSocketIoDontWait, nullptr, nullptr), 0);
    ASSERT_EQ(LastSocketError(), 10035);
    // Neither expected result is -1, so a value the thread never wrote would show.
    int fresh = -1;
    int other = -1;
    // The join comes before the checks, so both results are written by the time they are read. The
    // final check then shows that this thread's 10035 outlived the other thread's 10057.
    std::thread([&] {
        fresh = LastSocketError();
        ShutdownSocket(udp);  // not connected
        other = LastSocketError();
    }).join();
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(other, 10057);
    EXPECT_EQ(LastSocketError(), 10035);
    CloseSocket(udp);
}

}  // namespace
