// The friend finder against the emulation thread: while it applies a stream of peers, groups and
// joins from the Python relay stand-in and sends keep-alives, this thread sends requests on the
// same socket and reads the lists, the state and the parameter block, as the guest functions do.
// Run under ThreadSanitizer in the concurrent tests program.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "AdhocRelayClientPeer.h"
#include "Core/Core.h"
#include "Core/HLE/proAdhoc.h"
#include "common/Config.h"

namespace {

using namespace relay_peer;

// Feeds the friend finder a long packet stream over a loopback connection while the test thread
// uses the same socket and shared lists. The test connects, takes the login packet off the peer,
// starts the friend finder, sends the stream, and then loops until the stream's last peer appears
// in the list or 30 s pass. Peer data is read under peerLock and events are cleared under
// adhocEventLock, one after the other. Afterwards the requests the peer received are checked, the
// thread is joined and the globals are put back.
constexpr uint8_t kAdhocId[16] = {0, 0, 0, 0, 'U', 'L', 'U', 'S', '1', '0', '5', '1', '1', 0, 0, 0};

TEST(ConcurrentAdhocRelayClientTest, TheFriendFinderAndTheEmulationThreadShareTheConnectionAndTheLists) {
    const CoreRunState savedState = CurrentCoreState.load();
    CurrentCoreState = CoreRunState::Running;
    const std::string savedServer = g_Config.sproAdhocServer, savedMac = g_Config.sMacAddress;
    const AdhocHostOptions savedOptions = adhocHostOptions;
    g_Config.sproAdhocServer = "127.0.0.75";
    g_Config.sMacAddress = "02:00:00:00:00:4a";
    adhocHostOptions.instanceAddress = Loopback(74);

    Peer peer;
    adhocHostOptions.relayPort = peer.Listen(75);
    ASSERT_NE(adhocHostOptions.relayPort, 0);
    ASSERT_EQ(ConnectRelayServer(kAdhocId), 0);
    ASSERT_EQ(peer.Accept(), "127.0.0.74");
    ASSERT_EQ(peer.Packet().size(), sizeof(RelayLoginPacketC2S));

    Bytes stream;
    for (int round = 0; round < 40; round++) {
        // Only eight numbers are used, so after round 7 the stream names the same peers and groups
        // again.
        const uint8_t n = uint8_t(round % 8);
        stream += PeerConnect(Numbered("peer", n), Mac(n), Loopback(uint8_t(100 + n)));
        stream += ScanResult(Numbered("G", n), Mac(n)) + Bssid(Mac(n));
        // Drops the neighbour that the next round announces again: round 3 disconnects address
        // 104, and round 4 connects it.
        if (round % 3 == 0)
            stream += PeerDisconnect(Loopback(uint8_t(100 + (n + 1) % 8))) + kScanComplete;
    }
    // Its number lies outside 0 to 7 and it comes last, so finding it in the list shows that the
    // stream has been worked through.
    stream += PeerConnect("final", Mac(200), Loopback(200));

    friendFinderRunning = true;
    friendFinderThread.Start(FriendFinder);
    ASSERT_TRUE(peer.Send(stream));

    // Requests that the peer must see whole, between the friend finder's keep-alives.
    int sent = 0;
    bool done = false;
    long observed = 0;
    uint8_t lastBssid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; !done && std::chrono::steady_clock::now() < deadline; i++) {
        RelayConnectPacketC2S request{};
        request.opcode = OPCODE_CONNECT;
        request.group.data[0] = uint8_t('A' + i % 26);
        if (i < 50 && RelaySend(&request, sizeof(request)) == int(sizeof(request)))
            sent++;
        NoteEmulatedTime();
        uint8_t mac[6];
        uint32_t ip = 0;
        ResolveIpToMac(Loopback(103), mac);
        ResolveMacToIp(Mac(5).data, &ip);
        {
            // Held across both the find and the write, because found points into the shared list.
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            if (RelayPeer *found = FindPeerByMac(Mac(2).data))
                found->lastSeen = 7;
            // Kept, so that the reads are not optimised away.
            observed += CountPeers() + CountGroups() + CountNickname("peer1");
            const AdhocctlParameter copy = adhocctlParameter;
            lastBssid = copy.bssid.data[5];
            done = FindPeerByMac(Mac(200).data) != nullptr;
        }
        (void)adhocctlState.load();
        {
            std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
            adhocctlEvents.clear();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(sent, 50);
    EXPECT_GT(observed, 0);
    // The stream's BSSIDs come from Mac(0) to Mac(7), so a last byte of 8 or more would be a value
    // never sent.
    EXPECT_LT(lastBssid, 8);
    for (int i = 0; i < 50; i++) {
        const Bytes packet = peer.Packet();
        ASSERT_EQ(packet.size(), sizeof(RelayConnectPacketC2S)) << i;
        // Byte 0 is the opcode and byte 1 the group's first letter, which wraps after Z: request
        // 26 carries A again.
        EXPECT_EQ(uint8_t(packet[1]), uint8_t('A' + i % 26));
    }

    friendFinderRunning = false;
    // Joined before the socket is closed and the lists are cleared, so the thread is gone by then.
    friendFinderThread.Join();
    CloseRelaySocket();
    {
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        relayPeers.clear();
        relayGroups.clear();
        relayScanGroups.clear();
        adhocctlParameter = {};
    }
    {
        std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
        adhocctlEvents.clear();
    }
    adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
    adhocHostOptions = savedOptions;
    g_Config.sproAdhocServer = savedServer;
    g_Config.sMacAddress = savedMac;
    CurrentCoreState = savedState;
}

}  // namespace
