// The kernel object table: uid hand-out with its hint, typed lookups with their errors and
// warnings, deletion and a full table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::ReportRecorder;
using test_support::LogCapture;

// Two classes as the synchronisation objects are; each deletion is counted.
template <int Type, uint32_t Error>
struct CountedObject : KernelObjectBase {
    static constexpr int kUidType = Type;
    static constexpr uint32_t kMissingError = Error;
    // The counter belongs to the caller and must outlive the object, since the destructor writes
    // through the pointer. Null turns counting off, which suits an object that a test keeps on its
    // own stack.
    explicit CountedObject(int *deleted = nullptr) : deleted_(deleted) {}
    ~CountedObject() override {
        if (deleted_)
            ++*deleted_;
    }
    const char *KindName() const override { return "Counted"; }
    const char *ObjectName() const override { return "counted"; }
    int UidType() const override { return kUidType; }
    int *deleted_;
};
using Semaphore = CountedObject<kUidTypeSemaphore, 0x80020199>;
using EventFlag = CountedObject<kUidTypeEventFlag, 0x8002019A>;

// How many slots a Create call without a range can fill. The tests see those uids run from 0x110
// to 0x10FF, which makes 4080 slots.
constexpr int kCreatorSlots = KernelObjectTable::kMaxObjects - KernelObjectTable::kFirstCreatorSlot;

class KernelObjectTableTest : public ::testing::Test {
protected:
    // Its own table, so that the kernel's global one is left alone.
    std::unique_ptr<KernelObjectTable> table = std::make_unique<KernelObjectTable>();
    int deleted = 0;

    // A successful Create hands the object to the table, so tests keep the uid and watch the
    // deleted counter instead of a pointer.
    SceUID Add() { return table->Create(new Semaphore(&deleted)); }
};

TEST_F(KernelObjectTableTest, UidsStartAt0x110AndKeepGrowingPastFreedSlots) {
    EXPECT_EQ(Add(), 0x110);
    EXPECT_EQ(Add(), 0x111);
    EXPECT_EQ(table->Destroy<Semaphore>(0x110), 0u);
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(table->IsValid(0x110));
    // The hint, not the lowest free slot, decides while it runs.
    EXPECT_EQ(Add(), 0x112);
    EXPECT_EQ(table->CountLive(), 2);

    // Starts at a non-zero value, so the 0 checked below proves that a successful Get clears it.
    uint32_t error = 1;
    Semaphore *object = table->Get<Semaphore>(0x112, error);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(object->GetUID(), 0x112);
}

TEST_F(KernelObjectTableTest, OnceTheHintHasRunOutTheLowestFreeSlotIsTakenUntilNoneIsLeft) {
    for (int i = 0; i < kCreatorSlots; i++)
        ASSERT_EQ(Add(), 0x110 + i);
    EXPECT_TRUE(table->IsValid(0x10FF));
    // Freed in the order 0x200, then 0x115, yet 0x115 is handed out first: the position of a slot
    // counts, not the order of the frees.
    ASSERT_EQ(table->Destroy<Semaphore>(0x200), 0u);
    ASSERT_EQ(table->Destroy<Semaphore>(0x115), 0u);
    EXPECT_EQ(Add(), 0x115);
    EXPECT_EQ(Add(), 0x200);

    ReportRecorder reports;
    LogCapture log;
    Semaphore *refused = new Semaphore(&deleted);
    EXPECT_EQ(table->Create(refused), 0);
    EXPECT_EQ(refused->GetUID(), 0);
    EXPECT_TRUE(log.HasLineEndingWith("E[KERNEL]: Unable to allocate kernel object, too many objects slots in use.\n"));
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"Unable to allocate kernel object, too many objects slots in use."});

    // The refused object still belongs to the caller: the table never deletes it.
    const int before = deleted;
    // The two Destroy calls have already counted two deletions, so only the growth from here on is
    // compared. Clear also winds the hint back, which is why the next uid is 0x110 again.
    table->Clear();
    EXPECT_EQ(deleted - before, kCreatorSlots);
    delete refused;
    EXPECT_EQ(table->CountLive(), 0);
    EXPECT_EQ(Add(), 0x110);
}

TEST_F(KernelObjectTableTest, ALookupOfTheWrongClassFailsWithThatClassesErrorAndLeavesTheObject) {
    const SceUID uid = Add();
    LogCapture log;
    uint32_t error = 0;
    EXPECT_EQ(table->Get<EventFlag>(uid, error), nullptr);
    EXPECT_EQ(error, 0x8002019Au);
    EXPECT_TRUE(log.HasLineEndingWith("W[KERNEL]: Kernel: Wrong object type for 272 (00000110)\n"));

    // Destroy makes the same typed lookup as Get before it deletes anything. A mismatch therefore
    // costs an error and a second warning, and the object stays usable under its real class.
    EXPECT_EQ(table->Destroy<EventFlag>(uid), 0x8002019Au);
    EXPECT_EQ(deleted, 0);
    EXPECT_TRUE(table->IsValid(uid));
    EXPECT_NE(table->Get<Semaphore>(uid, error), nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(log.Count("Wrong object type"), 2);
}

TEST_F(KernelObjectTableTest, BadHandlesWarnExceptTheTwoSilentOnes) {
    // Occupies 0x110, so that 0x111 in the cases is an empty slot right after a used one.
    Add();
    struct Case {
        SceUID uid;
        const char *warning;  // null: silent
    };
    // 0xFF and 0x1100 lie one step outside the uid range 0x100 to 0x10FF, while 0x10FF and 0x111
    // lie inside it but are empty. The silent pair is zero and an error code passed on as if it
    // were a handle.
    const Case cases[] = {
        {0x1100, "W[KERNEL]: Kernel: Bad object handle 4352 (00001100)\n"},
        {0xFF, "W[KERNEL]: Kernel: Bad object handle 255 (000000ff)\n"},
        {0x10FF, "W[KERNEL]: Kernel: Bad object handle 4351 (000010ff)\n"},
        {0x111, "W[KERNEL]: Kernel: Bad object handle 273 (00000111)\n"},
        {-1, "W[KERNEL]: Kernel: Bad object handle -1 (ffffffff)\n"},
        {0, nullptr},
        {static_cast<SceUID>(0x80020001), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        LogCapture log;
        uint32_t error = 0;
        EXPECT_EQ(table->Get<Semaphore>(c.uid, error), nullptr);
        EXPECT_EQ(error, 0x80020199u);
        EXPECT_EQ(table->Destroy<Semaphore>(c.uid), 0x80020199u);
        EXPECT_FALSE(table->IsValid(c.uid));
        EXPECT_EQ(table->GetAny(c.uid), nullptr);
        if (c.warning) {
            EXPECT_TRUE(log.HasLineEndingWith(c.warning));
            // Get and Destroy warn once each, while IsValid and GetAny add no line.
            EXPECT_EQ(log.Lines().size(), 2u) << "one warning per lookup";
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
    EXPECT_EQ(deleted, 0);
}

// Ranges are slot numbers with an exclusive end, and slot 0 is uid 0x100. So 2000 to 2001 holds
// one slot, uid 0x8D0, and a second request for it is refused.
TEST_F(KernelObjectTableTest, ARangeOutsideTheHintScansFromItsBottomAndLeavesTheHint) {
    EXPECT_EQ(table->Create(new Semaphore(&deleted), 0, 16), 0x100);
    EXPECT_EQ(table->Create(new Semaphore(&deleted), 0, 16), 0x101);
    EXPECT_EQ(table->Create(new Semaphore(&deleted), 2000, 2001), 0x100 + 2000);
    LogCapture log;
    // This one can live on the stack because a refused object is not adopted. Had Create accepted
    // it, the table would later delete memory that did not come from new.
    Semaphore refused;
    EXPECT_EQ(table->Create(&refused, 2000, 2001), 0) << "range full";
    // The creators' hint was not moved by any of them.
    EXPECT_EQ(Add(), 0x110);
    // A bottom below the table starts at its first slot.
    EXPECT_EQ(table->Create(new Semaphore(&deleted), -5, 16), 0x102);
}

TEST_F(KernelObjectTableTest, ClearDeletesEveryObjectAndStartsTheUidsAgain) {
    Add();
    table->Create(new EventFlag(&deleted));
    Add();
    // Leaves a hole at 0x112, so LogAll must list only 0x110 (272) and 0x111 (273).
    ASSERT_EQ(table->Destroy<Semaphore>(0x112), 0u);
    LogCapture log;
    table->LogAll();
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: KO 272: Counted \"counted\": -\n"));
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: KO 273: Counted \"counted\": -\n"));
    EXPECT_EQ(log.Lines().size(), 2u);

    table->Clear();
    // One deletion came from Destroy and two from Clear.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(table->CountLive(), 0);
    EXPECT_FALSE(table->IsValid(0x110));
    EXPECT_EQ(Add(), 0x110);
}

}  // namespace
