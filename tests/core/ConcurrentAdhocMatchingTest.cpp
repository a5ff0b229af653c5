// The matching threads under a console that floods them with packets while the emulation thread
// selects, cancels, sends data, lists members, changes the hello option, drains the events and
// stops and starts the context: what the threads share is reached only under its locks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdhocMatchingTestSupport.h"

namespace {

using matching_test::Event;
using matching_test::Mac;

class ConcurrentAdhocMatchingTest : public matching_test::MatchingFixture {};

TEST_F(ConcurrentAdhocMatchingTest, GuestCallsAndDrainsInterleaveWithTheThreads) {
    matching_test::testClock = 1000000;
    matchingHostOptions.clockMicros = &matching_test::TestClock;
    portOffset = 0;
    const uint16_t port = matching_test::FreePort();
    ASSERT_NE(port, 0);
    matching_test::Peer peer(0x91, port);
    ASSERT_TRUE(peer.ready());

    for (int mode : {MATCHING_MODE_PARENT, MATCHING_MODE_CHILD, MATCHING_MODE_P2P}) {
        SCOPED_TRACE(mode);
        const int id = sceNetAdhocMatchingCreate(mode, 4, port, 2048, 1000, 2000, 3, 0, 0x08804000);
        ASSERT_GT(id, 0);
        const uint32_t mac = kDataBase, data = kDataBase + 0x10, size = kDataBase + 0x40, buf = kDataBase + 0x100;
        const Mac peerMac = peer.mac();
        std::memcpy(GuestMemoryBase + mac, peerMac.data(), 6);
        ASSERT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 4, data), 0);

        std::vector<Event> seen;
        for (int round = 0; round < 40; round++) {
            ASSERT_EQ(peer.Command("flood 5"), "ok");
            for (int i = 0; i < 20; i++) {
                sceNetAdhocMatchingSelectTarget(id, mac, 4, data);
                sceNetAdhocMatchingSendData(id, mac, 8, data);
                WriteGuestU32(1000, size);
                sceNetAdhocMatchingGetMembers(id, size, buf);
                sceNetAdhocMatchingSetHelloOpt(id, 1 + i % 8, data);
                if (i % 5 == 4)
                    sceNetAdhocMatchingCancelTarget(id, mac);
                for (const Event &e : DrainEvents())
                    seen.push_back(e);
                matching_test::testClock += 300000;
            }
            if (round % 10 == 9) {
                EXPECT_EQ(sceNetAdhocMatchingStop(id), 0);
                EXPECT_EQ(sceNetAdhocMatchingStart(id, 0, 0, 0, 0, 0, 0), 0);
            }
        }
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(sceNetAdhocMatchingDelete(id), 0);
        DrainEvents();
        EXPECT_EQ(PendingMatchingDeliveries(), 0);
    }
}

}  // namespace
