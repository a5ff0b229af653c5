// Guest heaps: created inside the user partition, blocks served from the top of the region after
// the header, blocks freed and tested by their exact start, heaps deleted with their region
// given back; the refusals; the heap map through a save and load.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "DeviceTestSupport.h"

namespace {

using device_test::DeviceTest;

// One system call with its arguments ("$reg" moved, a label loaded, anything else an
// immediate), its result recorded and, when asked, kept in a register.
std::string Step(const std::string &function, const std::vector<std::string> &args, const char *keepIn = nullptr) {
    // Turns the arguments into assembler text by position, the first in $a0, the second in $a1 and
    // so on. Executed once, the text adds exactly one entry to Results(), which is why the numbers
    // beside the steps in the tests are indexes into r.
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string reg = "$a" + std::to_string(i);
        const std::string &arg = args[i];
        // The first character alone decides the form, so an argument must not be empty: "$s0" is
        // moved, "name" is loaded as an address, "0x1001" is an immediate. Registers are filled in
        // order, so a source such as $a0 would already be overwritten when a later argument names
        // it; the tests pass only $s registers.
        if (arg[0] == '$')
            text += "    move " + reg + ", " + arg + "\n";
        else if (isalpha(static_cast<unsigned char>(arg[0])))
            text += "    la " + reg + ", " + arg + "\n";
        else
            text += "    li " + reg + ", " + arg + "\n";
    }
    text += "    CALL(" + function + ")\n";
    // The copy comes before the record call, because $v0 is the result register and a further
    // system call may replace it. The tests keep values in $s registers, which calls preserve by
    // the MIPS convention.
    if (keepIn)
        text += std::string("    move ") + keepIn + ", $v0\n";
    text += "    move $a0, $v0\n    SYS(record)\n";
    return text;
}

// This one asks the system memory library, not the heap library, so the difference between two
// readings shows what a heap took from the partition or gave back.
const char *const kFree = "SysMemUserForUser.sceKernelTotalFreeMemSize";
const char *const kCreate = "sceHeap.sceHeapCreateHeap";
const char *const kAlloc = "sceHeap.sceHeapAllocHeapMemory";
const char *const kAllocWith = "sceHeap.sceHeapAllocHeapMemoryWithOption";
const char *const kFreeBlock = "sceHeap.sceHeapFreeHeapMemory";
const char *const kFreeSize = "sceHeap.sceHeapGetTotalFreeSize";
const char *const kIsAllocated = "sceHeap.sceHeapIsAllocatedHeapMemory";
const char *const kDelete = "sceHeap.sceHeapDeleteHeap";

// The first word of an option is its size in bytes and the second the alignment, so a complete one
// has size 8. smallOption claims too few bytes to hold its alignment, largeOption more than the
// two words, and the last two are complete but carry the alignments 3 and 0. The .align after the
// string is needed because "heap" and its terminator take 5 bytes.
const char *const kData = R"(
    .align 2
name: .asciz "heap"
    .align 2
createOption: .word 16
smallOption: .word 4, 64
largeOption: .word 12, 64
oddOption: .word 8, 3
zeroOption: .word 8, 0
)";

class HeapTest : public DeviceTest {};

// One heap is followed from creation to deletion, with the partition's free size read before,
// during and after, and the heap's own free size around each change.
TEST_F(HeapTest, AHeapLivesInTheUserPartitionAndServesBlocksFromTheTopOfItsRange) {
    std::string source = "main:\n";
    source += Step(kFree, {});                                      // 0
    source += Step(kCreate, {"name", "0x1001", "0", "0"}, "$s0");   // 1
    source += Step(kFree, {});                                      // 2
    source += Step(kFreeSize, {"$s0"});                             // 3
    source += Step(kAlloc, {"$s0", "100"}, "$s1");                  // 4
    source += Step(kFreeSize, {"$s0"});                             // 5
    source += Step(kIsAllocated, {"$s0", "$s1"});                   // 6
    // $s2 points 4 bytes into the block: inside it, but not at its start, so neither the test nor
    // the free may accept it.
    source += "    addiu $s2, $s1, 4\n";
    source += Step(kIsAllocated, {"$s0", "$s2"});                   // 7
    source += Step(kFreeBlock, {"$s0", "$s2"});                     // 8
    // Address 0 is accepted as nothing to free when the heap is valid; with an invalid heap the
    // same address gives the invalid heap error, as RefusedHeapsTakeNothingFromThePartition shows.
    source += Step(kFreeBlock, {"$s0", "0"});                       // 9
    source += Step(kFreeBlock, {"$s0", "$s1"});                     // 10
    // The block is already free here, so the second attempt must be refused without changing the
    // free size read in step 13.
    source += Step(kFreeBlock, {"$s0", "$s1"});                     // 11
    source += Step(kIsAllocated, {"$s0", "$s1"});                   // 12
    source += Step(kFreeSize, {"$s0"});                             // 13
    source += Step(kDelete, {"$s0"});                               // 14
    source += Step(kFree, {});                                      // 15
    // $s0 still holds the old address, but the heap is no longer known, so deleting it and
    // allocating from it must both fail.
    source += Step(kDelete, {"$s0"});                               // 16
    source += Step(kAlloc, {"$s0", "16"});                          // 17
    source += "    SYS(done)\n";
    source += kData;
    RunMain(source);

    const std::vector<uint32_t> r = Results();
    // An assertion rather than an expectation, since the indexing below would run past the end if
    // the program stopped early.
    ASSERT_EQ(r.size(), 18u);
    // The value returned by the creation is both the heap's handle and the start of its region, so
    // block addresses can be computed from it.
    const uint32_t heap = r[1];
    // 0x1001 bytes become 0x1004, then the partition's grain.
    const uint32_t size = 0x1100;
    ASSERT_NE(heap, 0u);
    EXPECT_EQ(heap % 0x100, 0u);
    EXPECT_EQ(r[0] - r[2], size);
    // An empty heap already subtracts the overhead of one block: 0x1100 less 0x80 for the header
    // and 8 for the overhead is 0x1078.
    EXPECT_EQ(r[3], size - kHeapHeaderSize - kHeapBlockOverhead);
    // 100 bytes and the overhead, from the top of the region.
    EXPECT_EQ(r[4], heap + size - 108);
    // The free size falls by the block with its overhead, 100 + 8, not by the requested size
    // alone.
    EXPECT_EQ(r[5], r[3] - 108);
    EXPECT_EQ(r[6], 1u);
    EXPECT_EQ(r[7], 0u);
    EXPECT_EQ(r[8], kHeapErrorBadAddress);
    EXPECT_EQ(r[9], 0u);
    EXPECT_EQ(r[10], 0u);
    EXPECT_EQ(r[11], kHeapErrorBadAddress);
    EXPECT_EQ(r[12], 0u);
    // Freeing returns the overhead too, and the refused frees in steps 8 and 11 have changed
    // nothing.
    EXPECT_EQ(r[13], r[3]);
    EXPECT_EQ(r[14], 0u);
    EXPECT_EQ(r[15], r[0]) << "the deleted heap kept its region";
    EXPECT_EQ(r[16], kHeapErrorInvalidHeap);
    EXPECT_EQ(r[17], kHeapErrorInvalidHeap);
}

TEST_F(HeapTest, ABlockCanBeAlignedByItsOptionAndItsSizeIsRoundedToTheAlignment) {
    std::string source = "main:\n";
    source += Step(kCreate, {"name", "0x1000", "0", "0"}, "$s0");  // 0
    source += Step(kFreeSize, {"$s0"});                            // 1
    // The overhead is added before rounding: 100 + 8 = 108, which becomes 128 in steps of 64.
    // Rounding the 100 first would also give 128, but then the overhead would come on top.
    source += Step(kAllocWith, {"$s0", "100", "largeOption"});     // 2
    source += Step(kFreeSize, {"$s0"});                            // 3
    // A null option is allowed. The block takes 8 + 8 = 16 bytes directly below the previous one.
    source += Step(kAllocWith, {"$s0", "8", "0"});                 // 4
    source += Step(kFreeSize, {"$s0"});                            // 5
    source += Step(kAllocWith, {"$s0", "8", "smallOption"});       // 6
    source += Step(kAllocWith, {"$s0", "8", "oddOption"});         // 7
    source += Step(kAllocWith, {"$s0", "8", "zeroOption"});        // 8
    // Read after the two refused requests and the one with alignment 0, so a loss of exactly 16
    // bytes shows that the refusals took nothing.
    source += Step(kFreeSize, {"$s0"});                            // 9
    source += "    addiu $s1, $s0, 4\n";
    source += Step(kAllocWith, {"$s1", "8", "0"});                 // 10
    source += "    SYS(done)\n";
    source += kData;
    // Must exist before the program runs to collect the reports made during it.
    hle_test::ReportRecorder reports;
    RunMain(source);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 11u);
    const uint32_t heap = r[0];
    ASSERT_NE(heap, 0u);
    // 108 bytes in 64-byte steps, at the top.
    EXPECT_EQ(r[2], heap + 0x1000 - 128);
    EXPECT_EQ(r[2] % 64, 0u);
    EXPECT_EQ(r[3], r[1] - 128);
    // A size above 8 is only remarked on; the alignment in the second word is still used, as the
    // address in r[2] shows.
    EXPECT_TRUE(log_->Contains("sceHeapAllocHeapMemoryWithOption(): unexpected param size 12"));
    // Without an option: alignment 4.
    EXPECT_EQ(r[4], r[2] - 16);
    EXPECT_EQ(r[5], r[3] - 16);
    // An option shorter than its two words, and an alignment that is not a power of two.
    EXPECT_EQ(r[6], 0u);
    EXPECT_TRUE(log_->Contains("invalid param size"));
    EXPECT_EQ(r[7], 0u);
    // An alignment of 0 is raised to the grain.
    EXPECT_EQ(r[8], r[4] - 16);
    EXPECT_EQ(r[9], r[5] - 16);
    // For a bad heap this call answers 0, whereas the allocation without an option answers the
    // invalid heap error.
    EXPECT_EQ(r[10], 0u);
    EXPECT_TRUE(log_->Contains("invalid heap"));
    // Of the conditions above, only the oversized option is reported; the refusals appear in the
    // log alone.
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"sceHeapAllocHeapMemoryWithOption(): unexpected param size 12"});
}

TEST_F(HeapTest, RefusedHeapsTakeNothingFromThePartition) {
    std::string source = "main:\n";
    source += Step(kFree, {});                                        // 0
    source += Step(kCreate, {"0", "0x1000", "0", "0"});               // 1 no name
    source += Step(kCreate, {"name", "0", "0", "0"});                 // 2 no size
    // Rounding this size up to a multiple of 4 wraps to 0 in 32 bits, so without a check it would
    // look like a tiny request.
    source += Step(kCreate, {"name", "0xFFFFFFFF", "0", "0"});        // 3 wraps when rounded
    source += Step(kCreate, {"name", "0x2000000", "0", "0"});         // 4 larger than the partition
    // Read before the first successful creation, so it must equal step 0 exactly.
    source += Step(kFree, {});                                        // 5
    source += Step(kCreate, {"name", "128", "0", "createOption"}, "$s0");  // 6 header only
    source += Step(kFreeSize, {"$s0"});                               // 7
    source += Step(kAlloc, {"$s0", "0x200"});                         // 8 does not fit
    source += Step(kIsAllocated, {"$s0", "0"});                       // 9 not an address
    // An address inside a heap's region is not a heap; only the exact start is.
    source += "    addiu $s1, $s0, 4\n";
    source += Step(kIsAllocated, {"$s1", "$s0"});                     // 10 not a heap
    source += Step(kFreeBlock, {"$s1", "0"});                         // 11
    source += Step(kFreeSize, {"$s1"});                               // 12
    source += Step(kDelete, {"$s1"});                                 // 13
    // The attribute 0x4000 places the heap at the top of the partition. It is created before the
    // heap of step 15, so its higher address comes from the attribute and not from the order of
    // creation.
    source += Step(kCreate, {"name", "0x800", "0x4000", "0"}, "$s2");  // 14 from the top
    source += Step(kCreate, {"name", "0x800", "0", "0"});             // 15
    source += "    SYS(done)\n";
    source += kData;
    hle_test::ReportRecorder reports;
    RunMain(source);

    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 16u);
    for (int i : {1, 2, 3, 4})
        EXPECT_EQ(r[i], 0u) << i;
    EXPECT_EQ(r[5], r[0]);
    EXPECT_TRUE(log_->Contains("sceHeapCreateHeap(): name is NULL"));
    EXPECT_TRUE(log_->Contains("sceHeapCreateHeap(): Failed to allocate 33554432 bytes memory"));
    // 128 bytes: the partition's grain leaves 0x80 bytes after the header.
    ASSERT_NE(r[6], 0u);
    EXPECT_TRUE(log_->Contains("sceHeapCreateHeap(): unsupported options parameter, size = 16"));
    // The 256-byte region less 128 for the header and 8 for the overhead leaves 120 bytes, so the
    // request for 0x200 in step 8 cannot fit.
    EXPECT_EQ(r[7], 0x100 - kHeapHeaderSize - kHeapBlockOverhead);
    // Lack of room answers -1, which differs from the code for an invalid heap.
    EXPECT_EQ(r[8], 0xFFFFFFFFu);
    EXPECT_EQ(r[9], kHeapErrorBadAddress);
    // The allocation test answers a plain 0 for something that is not a heap, while free, free
    // size and delete answer the error code.
    EXPECT_EQ(r[10], 0u);
    EXPECT_EQ(r[11], kHeapErrorInvalidHeap);
    EXPECT_EQ(r[12], kHeapErrorInvalidHeap);
    EXPECT_EQ(r[13], kHeapErrorInvalidHeap);
    EXPECT_GT(r[14], r[15]);
    // The handle is the exact start of a block in the partition's allocator, with no offset
    // between the two.
    EXPECT_EQ(UserPartitionAllocator.BlockStartAt(r[14]), r[14]);
    EXPECT_EQ(reports.texts(),
              (std::vector<std::string>{"sceHeapCreateHeap(): name is NULL",
                                        "sceHeapCreateHeap(): unsupported options parameter, size = 16"}));
}

// A size below the header still takes the partition's grain, and the heap is what the header
// leaves of it.
TEST_F(HeapTest, ASmallHeapIsTheRestOfItsRegionAfterTheHeader) {
    // The sizes are 1, 96 and 127 bytes, all below the 128-byte header. They are strings because
    // they go into the assembler text unchanged.
    const char *const sizes[] = {"1", "0x60", "127"};
    std::string source = "main:\n";
    // Each round deletes its heap, so the next one starts from the same partition. The six results
    // of a round lie together in the record.
    for (const char *size : sizes) {
        source += Step(kFree, {});                                  // 0
        source += Step(kCreate, {"name", size, "0", "0"}, "$s0");   // 1
        source += Step(kFree, {});                                  // 2
        source += Step(kFreeSize, {"$s0"});                         // 3
        source += Step(kAlloc, {"$s0", "100"});                     // 4
        source += Step(kDelete, {"$s0"});                           // 5
    }
    source += "    SYS(done)\n";
    source += kData;
    RunMain(source);
    const std::vector<uint32_t> all = Results();
    ASSERT_EQ(all.size(), 6 * std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); i++) {
        SCOPED_TRACE(sizes[i]);
        const uint32_t *r = &all[6 * i];
        ASSERT_NE(r[1], 0u);
        EXPECT_EQ(r[0] - r[2], 0x100u);
        EXPECT_EQ(r[3], 0x100 - kHeapHeaderSize - kHeapBlockOverhead);
        // The block starts at offset 256 - 108 = 148, above the header's end at 128, so even a
        // heap requested with 1 byte can serve 100.
        EXPECT_EQ(r[4], r[1] + 0x100 - 108);
        EXPECT_EQ(r[5], 0u);
    }
}

TEST_F(HeapTest, TheHeapMapSurvivesASaveAndLoad) {
    const uint32_t nameAddress = kDataBase;
    // Five bytes, so the terminator is copied too. The functions are called directly from the host
    // here, and the name still lies in guest memory.
    memcpy(GuestMemoryBase + nameAddress, "heap", 5);
    const char *name = reinterpret_cast<const char *>(GuestMemoryBase + nameAddress);
    const uint32_t first = static_cast<uint32_t>(sceHeapCreateHeap(name, 0x1000, 0, 0));
    const uint32_t second = static_cast<uint32_t>(sceHeapCreateHeap(name, 0x2000, 0x4000, 0));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const uint32_t a = sceHeapAllocHeapMemory(first, 40);
    const uint32_t b = sceHeapAllocHeapMemory(first, 200);
    const uint32_t c = sceHeapAllocHeapMemory(second, 0x100);
    // Blocks are served from the top, so freeing a leaves a gap above b. The saved map therefore
    // holds a free part on each side of a used block.
    ASSERT_EQ(sceHeapFreeHeapMemory(first, a), 0);
    const int firstFree = sceHeapGetTotalFreeSize(first);
    const int secondFree = sceHeapGetTotalFreeSize(second);

    const device_test::Bytes saved = device_test::SaveWith(&__HeapSerializeState);
    // Startup forgets the heaps, so the answers after the load can come only from the saved bytes.
    // The partition's allocator is not reset, and the regions remain taken in it.
    __HeapStartup();
    EXPECT_EQ(sceHeapGetTotalFreeSize(first), static_cast<int>(kHeapErrorInvalidHeap));
    device_test::LoadWith(&__HeapSerializeState, saved);
    // Saving again must give the same bytes, which also covers state that the queries below do not
    // ask about.
    EXPECT_EQ(device_test::SaveWith(&__HeapSerializeState), saved);

    EXPECT_EQ(sceHeapGetTotalFreeSize(first), firstFree);
    EXPECT_EQ(sceHeapGetTotalFreeSize(second), secondFree);
    EXPECT_EQ(sceHeapIsAllocatedHeapMemory(first, a), 0);
    EXPECT_EQ(sceHeapIsAllocatedHeapMemory(first, b), 1);
    EXPECT_EQ(sceHeapIsAllocatedHeapMemory(second, c), 1);
    // The loaded heap still owns its region: deleting it gives the region back.
    const uint32_t before = UserPartitionAllocator.GetTotalFreeBytes();
    EXPECT_EQ(sceHeapDeleteHeap(second), 0);
    // 0x2000 is already a multiple of the partition's 0x100 grain, so the region given back has
    // exactly the requested size.
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), before + 0x2000);

    // A stream that ends inside a heap's record loads no half heap.
    device_test::Bytes cut(saved.begin(), saved.end() - 8);
    StateStream load(cut.data(), cut.size(), StateStreamMode::Load);
    __HeapSerializeState(load);
    // The shortened stream must be noticed by the loader itself and leave an error of at least
    // level 2 on the stream.
    EXPECT_GE(load.ErrorLevel(), 2);
}

}  // namespace
