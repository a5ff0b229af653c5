// The GE module's two entry points for the GPU engine's thread, called from four producer
// threads while the emulation thread runs guest code and drains them: every interrupt record
// and every sync wake arrives exactly once, and the interrupts of each producer in its order.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Core/HLE/sceGe.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"

namespace {

using kernel_test::KernelTest;

constexpr int kProducers = 4;
constexpr int kPerProducer = 300;
constexpr uint32_t kWakeIdBase = 100000;
constexpr uint32_t kListBase = 0x08B00000;

class ConcurrentGeTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        gpu_ = std::make_unique<gpu_test::RecordingGpu>();
        __GeStartup();
        WriteGuestU32(0x0F000000, kListBase);  // FINISH
        // A list for every interrupt id, without a callback: each record is ended at once.
        for (uint32_t id = 0; id < kProducers * kPerProducer; id++) {
            GeDisplayList &list = gpu_->lists[id];
            list = GeDisplayList{};
            list.id = static_cast<int32_t>(id);
            list.subIntrBase = -1;
            list.interruptsEnabled = true;
            list.state = GeListState::Queued;
        }
    }
    void TearDown() override {
        gpu_.reset();
        KernelTest::TearDown();
    }
    std::unique_ptr<gpu_test::RecordingGpu> gpu_;
};

TEST_F(ConcurrentGeTest, InterruptsAndSyncWakesFromFourThreadsArriveOnceAndInProducerOrder) {
    ASSERT_TRUE(Load(R"(
main:
    b main
    nop
)"));
    StartRoot("main");

    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([p, &finished] {
            for (int k = 0; k < kPerProducer; k++) {
                const int id = p * kPerProducer + k;
                __GeQueueInterrupt(id, kListBase + 4, CoreTiming::PublishedTicks());
                // Odd producers wake draw syncs (which replace a pending wake of the same id),
                // even ones list syncs.
                __GeScheduleSyncWake(p % 2, static_cast<int>(kWakeIdBase) + id, CoreTiming::PublishedTicks() + 100);
                if (k % 16 == 0)
                    std::this_thread::yield();
            }
            finished.fetch_add(1);
        });
    }

    const size_t total = 2 * kProducers * kPerProducer;
    size_t delivered = 0;
    size_t seen = 0;
    guest_test::RunGuestScheduled(2000000000, [&] {
        // Only the emulation thread touches the engine's call record.
        for (; seen < gpu_->calls.size(); seen++) {
            const std::string &op = gpu_->calls[seen].operation;
            if (op == "EndListInterrupt" || op == "FinishSyncWait")
                delivered++;
        }
        return finished.load() == kProducers && delivered >= total;
    });
    for (std::thread &t : producers)
        t.join();
    ASSERT_EQ(delivered, total);

    std::map<uint32_t, int> interrupts;
    std::map<uint32_t, int> wakes;
    std::vector<int> lastOfProducer(kProducers, -1);
    for (const gpu_test::GpuCall &c : gpu_->calls) {
        if (c.operation == "EndListInterrupt") {
            interrupts[c.address]++;
            const int producer = static_cast<int>(c.address) / kPerProducer;
            const int seq = static_cast<int>(c.address) % kPerProducer;
            EXPECT_EQ(seq, lastOfProducer[producer] + 1) << "producer " << producer;
            lastOfProducer[producer] = seq;
        } else if (c.operation == "FinishSyncWait") {
            const uint32_t id = c.size - kWakeIdBase;
            wakes[id]++;
            EXPECT_EQ(c.address, static_cast<uint32_t>((id / kPerProducer) % 2));
            EXPECT_EQ(c.extra, 0u);  // nobody waited
        }
    }
    EXPECT_EQ(interrupts.size(), static_cast<size_t>(kProducers * kPerProducer));
    EXPECT_EQ(wakes.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (const auto &[id, count] : interrupts)
        EXPECT_EQ(count, 1) << id;
    for (const auto &[id, count] : wakes)
        EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
    for (int p = 0; p < kProducers; p++)
        EXPECT_EQ(lastOfProducer[p], kPerProducer - 1);
}

}  // namespace
