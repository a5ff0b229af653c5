// The kernel's memory partitions and the module "SysMemUserForUser", driven by guest code that
// the binutils assembler builds and the interpreter runs: each call is a real syscall word.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/Util/BlockAllocator.h"
#include "GuestAssembler.h"
#include "GuestRunLoop.h"
#include "HLETestSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::ReportRecorder;
using test_support::LogCapture;

// Code and data sit between the partitions, where no allocation reaches.
constexpr uint32_t kCode = 0x08400000;
// The low 16 bits are zero on purpose: the guest programs load the address with a single lui of
// kData >> 16, here 0x841, and reach the words by offset. Moving it to an address with low bits
// set would make them read and write elsewhere.
constexpr uint32_t kData = 0x08410000;  // five argument words, then V0
// Also loaded by one lui, so its low half has to stay zero too.
constexpr uint32_t kName = 0x08420000;
// Within reach of kName's base register: the long guest program addresses it as 0x100($s1).
constexpr uint32_t kParams = 0x08420100;
constexpr uint32_t kRamEnd = 0x0A000000;

// The user partition runs from 0x08800000 to kRamEnd, 0x1800000 bytes, and start-up takes 0x4000
// of them: 0x1800000 - 0x4000 = 0x17FC000.
constexpr uint32_t kFreeAfterStartup = 0x17FC000;
// Right behind the system block: 0x08800000 + 0x4000. Allocations from below land here as long as
// nothing else is taken.
constexpr uint32_t kFirstLowBlock = 0x08804000;
// The uid the first object gets once the pool has been cleared. Log lines print it in decimal too,
// as 272.
constexpr SceUID kFirstUid = 0x110;

// Rows of the table, which are the function numbers of the syscall words.
enum Row : uint32_t {
    kMaxFreeMemSize = 0,
    kTotalFreeMemSize = 1,
    kDevkitVersion = 2,
    kAllocPartitionMemory = 3,
    kFreePartitionMemory = 4,
    kGetBlockHeadAddr = 5,
    kQueryMemoryInfo = 19,
    kStubAcbd = 20,
    kStub945e = 21,
    kGetMemoryBlockPtr = 25,
    kFreeMemoryBlock = 26,
    kAllocMemoryBlock = 27,
    kStubD8de = 28,
};

// Placed in the result word before each call and returned when the program fails to run. No
// expectation equals it, so a V0 that was never stored cannot pass for a stub's or a free's 0.
constexpr uint32_t kNoResult = 0xDEADDEAD;

// An object of another class, as a thread would be.
struct OtherObject : KernelObjectBase {
    // Any type other than MemoryPart's will do; the mismatch is what the lookups have to notice.
    static constexpr int kUidType = kUidTypeThread;
    // Differs from the 0x800200CB the freeing calls give, so the test also shows that their answer
    // does not come from the object found.
    static constexpr uint32_t kMissingError = 0x80020198;
    int UidType() const override { return kUidType; }
};

// The loop runs one step past the text to write the terminator: "block" takes six bytes. The guest
// reads names up to a NUL, so without it the remains of a longer earlier text would be read as
// well.
void PutText(uint32_t address, const std::string &text) {
    for (size_t i = 0; i <= text.size(); i++)
        WriteGuestU8(i < text.size() ? static_cast<uint8_t>(text[i]) : 0, address + static_cast<uint32_t>(i));
}

// Calls go through Call, which puts the arguments in guest memory, and Run, which copies the
// assembled words to kCode and interprets them. Tests check the answer in V0 and then look at the
// allocators, the object pool and the log directly.
class KernelMemoryTest : public hle_test::HLETest {
protected:
    // The modules have to be registered before the index is looked up, as the index becomes part
    // of each syscall word. The partitions must be started before any test allocates from them.
    void SetUp() override {
        hle_test::HLETest::SetUp();
        RegisterAllModules();
        module_ = FindModuleIndex("SysMemUserForUser");
        // An index of -1 would set all the module bits of the syscall code, and the calls would
        // reach no row of this module.
        ASSERT_GE(module_, 0);
        __KernelMemoryStartup();
        PutText(kName, "block");
    }
    void TearDown() override {
        // Objects go before the partitions, because a MemoryPart is tied to the allocator its
        // block came from and that block should still be there when the object goes.
        kernelObjects.Clear();
        __KernelMemoryTeardown();
        hle_test::HLETest::TearDown();
    }

    // The state right after a start-up, objects gone.
    static void Restart() {
        // Same order as in TearDown. Afterwards the next object gets kFirstUid again and the free
        // size is kFreeAfterStartup, which the loops over cases count on.
        kernelObjects.Clear();
        __KernelMemoryTeardown();
        __KernelMemoryStartup();
    }

    // The assembler's code field of a row's syscall.
    uint32_t Code(uint32_t row) const { return static_cast<uint32_t>(module_) << 12 | row; }

    // Runs the source (at kCode) to its end; false when it did not assemble or run through.
    bool Run(const std::string &source) {
        // The reference stays valid while the cache grows, since a std::map never moves its
        // elements.
        const std::vector<uint32_t> &words = Assembled(source);
        if (words.empty()) {
            ADD_FAILURE() << "mipsel-linux-gnu-as (binutils-mipsel-linux-gnu) failed";
            // ADD_FAILURE records the failure but lets the test go on, so the return value has to
            // stop the caller from running whatever words still lie at kCode.
            return false;
        }
        for (size_t i = 0; i < words.size(); i++)
            WriteGuestU32(words[i], kCode + static_cast<uint32_t>(4 * i));
        // The programs have no final jump: they end by running off their last instruction. Words
        // of a longer earlier program may lie from this address on, so execution has to stop
        // exactly here.
        const uint32_t end = kCode + static_cast<uint32_t>(4 * words.size());
        CurrentCpuState->pc = kCode;
        guest_test::RunGuestOps(10000, end);
        // Catches a program that stopped early, for example by using up its 10000 operations; its
        // result words would then be incomplete.
        EXPECT_EQ(CurrentCpuState->pc, end);
        return CurrentCpuState->pc == end;
    }

    // One call of a row from guest code: the arguments loaded into a0..t0, V0 stored back.
    uint32_t Call(uint32_t row, std::initializer_list<uint32_t> args = {}) {
        // The arguments travel through memory instead of being written into the source, so the
        // text depends on the row alone and each row is assembled just once. Words that are not
        // passed keep the values of the call before. Five is the limit: a sixth would fall on the
        // result word at offset 20.
        uint32_t offset = 0;
        for (uint32_t arg : args) {
            WriteGuestU32(arg, kData + offset);
            offset += 4;
        }
        WriteGuestU32(kNoResult, kData + 20);
        char source[512];
        // All five registers are loaded whatever the number of arguments. The fifth argument goes
        // in $t0, directly after $a3.
        snprintf(source, sizeof(source),
                 "lui $s0, 0x%x\n"
                 "lw $a0, 0($s0)\nlw $a1, 4($s0)\nlw $a2, 8($s0)\nlw $a3, 12($s0)\nlw $t0, 16($s0)\n"
                 "syscall 0x%x\n"
                 "sw $v0, 20($s0)\n",
                 kData >> 16, Code(row));
        if (!Run(source))
            return kNoResult;
        return ReadGuestU32(kData + 20);
    }

    // Looks at the object behind a uid without a syscall. The error code is dropped, so a null
    // result is the only sign that the lookup failed.
    static MemoryPart *Block(SceUID uid) {
        uint32_t error = 0;
        return kernelObjects.Get<MemoryPart>(uid, error);
    }

    // Negative until SetUp finds the module's index.
    int module_ = -1;

private:
    static const std::vector<uint32_t> &Assembled(const std::string &source) {
        // Shared by all tests of the process, because running the assembler is slow next to
        // running the code. The source alone can be the key as the load address is always kCode.
        // An empty result of a failed assembly is kept too and not tried again.
        static std::map<std::string, std::vector<uint32_t>> cache;
        auto it = cache.find(source);
        if (it == cache.end())
            it = cache.emplace(source, guest_test::AssembleGuestCode(source, kCode)).first;
        return it->second;
    }
};

// Compares whole texts, so a report with anything before or after the expected words does not
// count.
bool HasReport(const ReportRecorder &reports, const std::string &text) {
    for (const std::string &report : reports.texts())
        if (report == text)
            return true;
    return false;
}

// The total and the largest free size are equal only if the free space is one piece, which shows
// that the system block sits at the very bottom and splits nothing.
TEST_F(KernelMemoryTest, StartupLeavesTheUserPartitionFreeAfterItsSystemBlock) {
    EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);
    EXPECT_EQ(Call(kMaxFreeMemSize), kFreeAfterStartup);

    const BlockAllocator::Block *bottom = UserPartitionAllocator.GetBottom();
    ASSERT_NE(bottom, nullptr);
    EXPECT_EQ(bottom->start, 0x08800000u);
    EXPECT_EQ(bottom->size, 0x4000u);
    EXPECT_TRUE(bottom->taken);
    EXPECT_STREQ(bottom->tag, "usersystemlib");
    EXPECT_EQ(UserPartitionAllocator.GetRangeStart() + UserPartitionAllocator.GetRangeSize(), kRamEnd);
    EXPECT_EQ(KernelPartitionAllocator.GetRangeStart(), 0x08000000u);
    EXPECT_EQ(KernelPartitionAllocator.GetRangeSize(), 0x400000u);
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), 0x400000u);

    // One byte takes one grain, at the first free address.
    const uint32_t uid = Call(kAllocPartitionMemory, {2, kName, 0, 1, 0});
    // Has to be an ASSERT, since the object under this uid is dereferenced below.
    ASSERT_EQ(uid, static_cast<uint32_t>(kFirstUid));
    EXPECT_EQ(Call(kGetBlockHeadAddr, {uid}), kFirstLowBlock);
    char summary[256];
    Block(kFirstUid)->SummaryText(summary, sizeof(summary));
    // The end address is exclusive: 0x08804000 + 0x100, the single byte having been rounded up to
    // a grain of 0x100.
    EXPECT_STREQ(summary, "MemPart: 08804000 - 08804100\tsize: 00000100");
    EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup - 0x100);
}

// With 64 MiB, RAM ends at 0x0C000000 and the partition has 0x3800000 bytes, less the 0x4000 of
// the system block: 0x37FC000. The partitions are torn down before the memory changes and started
// after it, because start-up takes the size from it. The name is written again since the text from
// SetUp cannot be counted on afterwards.
TEST_F(KernelMemoryTest, TheUserPartitionFollowsTheRamSize) {
    __KernelMemoryTeardown();
    ASSERT_TRUE(InitGuestMemory(guest_test::k64MiB));
    __KernelMemoryStartup();
    PutText(kName, "block");
    EXPECT_EQ(Call(kTotalFreeMemSize), 0x37FC000u);
    const uint32_t uid = Call(kAllocPartitionMemory, {2, kName, 1, 0x100, 0});
    EXPECT_EQ(Call(kGetBlockHeadAddr, {uid}), 0x0BFFFF00u);
}

TEST_F(KernelMemoryTest, AllocPartitionMemoryPlacesEachTypeOrRefusesInItsOrder) {
    // Marks the rows that succeed; the call itself then returns a uid, not 0.
    constexpr uint32_t kOk = 0;
    struct Case {
        const char *what;
        uint32_t partition, name, type, size, address;
        uint32_t result;  // kOk: the first uid
        uint32_t head;
        uint32_t blockSize;
        const char *report;  // null: none
    };
    // The checks run in the order name, size, partition, type, alignment, and the rows called
    // "before" break several rules at once to pin it: partition 9 with type 7 answers for the
    // partition. Sizes round up to 0x100, so 0x180 takes 0x200. With an alignment of 0x10000, type
    // 3 moves the first free address 0x08804000 up to 0x08810000, and type 4 moves the last
    // fitting one, 0x09FFFF00, down to 0x09FF0000.
    const Case cases[] = {
        {"type 0, one byte", 2, kName, 0, 1, 0, kOk, kFirstLowBlock, 0x100, nullptr},
        {"partition 6, type 1", 6, kName, 1, 0x1000, 0, kOk, kRamEnd - 0x1000, 0x1000, nullptr},
        {"partition 5 is the user partition", 5, kName, 0, 0x180, 0, kOk, kFirstLowBlock, 0x200, nullptr},
        {"type 2 rounds the address down", 2, kName, 2, 0x100, 0x08900010, kOk, 0x08900000, 0x100, nullptr},
        {"type 3, the first free address is aligned", 2, kName, 3, 0x100, 0x1000, kOk, kFirstLowBlock, 0x100, nullptr},
        {"type 3 aligns from below", 2, kName, 3, 0x100, 0x10000, kOk, 0x08810000, 0x100, nullptr},
        {"type 4 aligns from above", 2, kName, 4, 0x100, 0x10000, kOk, 0x09FF0000, 0x100, nullptr},
        {"alignment not a power of two", 2, kName, 3, 0x100, 0x3000, 0x800200E4, 0, 0,
         "800200e4=sceKernelAllocPartitionMemory(): invalid alignment 3000"},
        {"alignment 0", 2, kName, 4, 0x100, 0, 0x800200E4, 0, 0,
         "800200e4=sceKernelAllocPartitionMemory(): invalid alignment 0"},
        {"name that does not translate", 2, 0, 0, 0x100, 0, 0x80020001, 0, 0,
         "80020001=sceKernelAllocPartitionMemory(): invalid name"},
        {"name before size", 0, 0, 0, 0, 0, 0x80020001, 0, 0,
         "80020001=sceKernelAllocPartitionMemory(): invalid name"},
        {"size 0", 2, kName, 0, 0, 0, 0x800200D9, 0, 0, "800200d9=sceKernelAllocPartitionMemory(): invalid size 0"},
        {"size before partition", 0, kName, 9, 0, 0, 0x800200D9, 0, 0,
         "800200d9=sceKernelAllocPartitionMemory(): invalid size 0"},
        {"partition 0", 0, kName, 0, 0x100, 0, 0x800200D2, 0, 0,
         "800200d2=sceKernelAllocPartitionMemory(): invalid partition 0"},
        {"partition 7", 7, kName, 0, 0x100, 0, 0x800200D2, 0, 0,
         "800200d2=sceKernelAllocPartitionMemory(): invalid partition 7"},
        {"partition 10", 10, kName, 0, 0x100, 0, 0x800200D2, 0, 0,
         "800200d2=sceKernelAllocPartitionMemory(): invalid partition a"},
        {"partition -1", 0xFFFFFFFF, kName, 0, 0x100, 0, 0x800200D2, 0, 0,
         "800200d2=sceKernelAllocPartitionMemory(): invalid partition ffffffff"},
        {"partition 1", 1, kName, 0, 0x100, 0, 0x800200D6, 0, 0,
         "800200d6=sceKernelAllocPartitionMemory(): invalid partition 1"},
        {"partition 3", 3, kName, 0, 0x100, 0, 0x800200D6, 0, 0,
         "800200d6=sceKernelAllocPartitionMemory(): invalid partition 3"},
        {"partition 4", 4, kName, 0, 0x100, 0, 0x800200D6, 0, 0,
         "800200d6=sceKernelAllocPartitionMemory(): invalid partition 4"},
        {"partition 8", 8, kName, 0, 0x100, 0, 0x800200D6, 0, 0,
         "800200d6=sceKernelAllocPartitionMemory(): invalid partition 8"},
        {"partition 9 before type", 9, kName, 7, 0x100, 0, 0x800200D6, 0, 0,
         "800200d6=sceKernelAllocPartitionMemory(): invalid partition 9"},
        {"type 5", 2, kName, 5, 0x100, 0, 0x800200D8, 0, 0, "800200d8=sceKernelAllocPartitionMemory(): invalid type 5"},
        {"type -1", 2, kName, 0xFFFFFFFF, 0x100, 0x3000, 0x800200D8, 0, 0,
         "800200d8=sceKernelAllocPartitionMemory(): invalid type ffffffff"},
        // Refusals of the allocator itself are not reported.
        {"more than is free", 2, kName, 0, kFreeAfterStartup + 1, 0, 0x800200D9, 0, 0, nullptr},
        {"type 2 on the system block", 2, kName, 2, 0x100, 0x08800000, 0x800200D9, 0, 0, nullptr},
        {"type 2 between the partitions", 2, kName, 2, 0x100, 0x08400000, 0x800200D9, 0, 0, nullptr},
        {"type 2 past the end of RAM", 2, kName, 2, 0x200, kRamEnd - 0x100, 0x800200D9, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before the recorder and the log capture are made, so the lines of the restart
        // itself are not in them.
        Restart();
        ReportRecorder reports;
        LogCapture log(test_support::Alerts::Silenced);
        const uint32_t result = Call(kAllocPartitionMemory, {c.partition, c.name, c.type, c.size, c.address});
        if (c.result == kOk) {
            ASSERT_EQ(result, static_cast<uint32_t>(kFirstUid));
            EXPECT_EQ(Call(kGetBlockHeadAddr, {result}), c.head);
            MemoryPart *block = Block(kFirstUid);
            ASSERT_NE(block, nullptr);
            // The user partition's allocator is asked for the cases of partitions 5 and 6 as well,
            // which proves that all three numbers share it.
            EXPECT_EQ(UserPartitionAllocator.BlockSizeAt(block->address), c.blockSize);
            EXPECT_STREQ(block->ObjectName(), "block");
            EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup - c.blockSize);
            EXPECT_TRUE(reports.texts().empty());
        } else {
            EXPECT_EQ(result, c.result);
            // A refusal leaves neither an object nor a block behind.
            EXPECT_EQ(kernelObjects.CountLive(), 0);
            EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);
            if (c.report) {
                EXPECT_TRUE(HasReport(reports, c.report));
                EXPECT_TRUE(log.HasLineEndingWith(std::string("W[KERNEL]: ") + c.report + "\n"));
            } else {
                // A refusal by the allocator gives the same code as size 0, 0x800200D9, so only
                // the log tells the two apart.
                EXPECT_TRUE(log.Contains("): allocation failed"));
                for (const std::string &text : reports.texts())
                    EXPECT_EQ(text.find("sceKernelAllocPartitionMemory"), std::string::npos) << text;
            }
        }
    }
}

// Here only types 0 and 1 are accepted, and the parameter block is a pointer to a word that must
// hold 4. A pointer with no complete word behind it counts as no parameter block and the
// allocation goes ahead.
TEST_F(KernelMemoryTest, AllocMemoryBlockChecksItsParameterBlockAsAWholeWord) {
    constexpr uint32_t kOk = 0;
    struct Case {
        const char *what;
        uint32_t name, type, size, params;
        uint32_t paramSize;  // written at kParams
        uint32_t result;
        uint32_t head;
        const char *report;
    };
    // The parameter size is checked before the type and the type before the name, which is why the
    // row with type 3 and no name logs "(null)" and answers for the type. The row without room
    // asks for 0x1800000 bytes, the whole partition, and fails because of the 0x4000 already
    // taken.
    const Case cases[] = {
        {"no parameter block", kName, 0, 0x100, 0, 0, kOk, kFirstLowBlock, nullptr},
        {"parameter block of size 4", kName, 1, 0x100, kParams, 4, kOk, kRamEnd - 0x100, nullptr},
        {"parameter block of size 8", kName, 0, 0x100, kParams, 8, 0x800200D2, 0,
         "AllocMemoryBlock(block): unsupported params size 8"},
        {"parameter size before type", kName, 2, 0x100, kParams, 0, 0x800200D2, 0,
         "AllocMemoryBlock(block): unsupported params size 0"},
        // Two bytes are left in the view: no word to read, so no parameter block.
        {"parameter word leaving RAM", kName, 0, 0x100, kRamEnd - 2, 0, kOk, kFirstLowBlock, nullptr},
        {"parameter address that does not translate", kName, 0, 0x100, 0x00000004, 0, kOk, kFirstLowBlock, nullptr},
        {"type 2", kName, 2, 0x100, 0, 0, 0x800200D8, 0, "AllocMemoryBlock(block): unsupported type 2"},
        {"size 0", kName, 0, 0, 0, 0, 0x800200D9, 0, "AllocMemoryBlock(block): invalid size 0"},
        {"no name", 0, 0, 0x100, 0, 0, 0x80020001, 0, "AllocMemoryBlock(): NULL name"},
        {"type before name", 0, 3, 0x100, 0, 0, 0x800200D8, 0, "AllocMemoryBlock((null)): unsupported type 3"},
        {"no room", kName, 1, 0x1800000, 0, 0, 0x800200D9, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        // Written for each case, even those that pass another address, so that no case sees the
        // size left by the one before.
        WriteGuestU32(c.paramSize, kParams);
        ReportRecorder reports;
        LogCapture log(test_support::Alerts::Silenced);
        const uint32_t result = Call(kAllocMemoryBlock, {c.name, c.type, c.size, c.params});
        if (c.result == kOk) {
            ASSERT_EQ(result, static_cast<uint32_t>(kFirstUid));
            EXPECT_EQ(Call(kGetBlockHeadAddr, {result}), c.head);
            EXPECT_TRUE(reports.texts().empty());
            EXPECT_TRUE(log.Contains("=AllocMemoryBlock(SysMemUserForUser_FE707FDF)(block, "));
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(kernelObjects.CountLive(), 0);
            EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);
            if (c.report) {
                EXPECT_TRUE(HasReport(reports, c.report));
                EXPECT_TRUE(log.Contains(c.report));
            } else {
                // The text can be fixed because a single row, the one without room, fails without
                // a report.
                EXPECT_TRUE(log.Contains("AllocMemoryBlock(block, 1, 01800000, 00000000): allocation failed"));
            }
        }
    }
}

TEST_F(KernelMemoryTest, BlocksOfBothCallsAreOneKindForTheQueriesAndTheFrees) {
    // s0: results; s2, s3: the two uids. Argument registers do not survive a syscall.
    char source[4096];
    // One program does the whole sequence so that the uids stay in $s2 and $s3 from call to call.
    // The twelve syscall codes after the two lui values must be in the order of the syscalls in
    // the text. Word 44 is preset to 0xaaaaaaaa, so that a write by the failing query at the end
    // would show.
    snprintf(source, sizeof(source),
             "lui $s0, 0x%x\n"
             "lui $s1, 0x%x\n"
             "li $t0, 4\nsw $t0, 0x100($s1)\n"
             "li $t0, 0xaaaaaaaa\nsw $t0, 44($s0)\n"
             // partition block, then a memory block with its parameter block
             "li $a0, 2\nmove $a1, $s1\nli $a2, 0\nli $a3, 0x1000\nli $t0, 0\nsyscall 0x%x\nsw $v0, 0($s0)\n"
             "move $s2, $v0\n"
             "move $a0, $s1\nli $a1, 1\nli $a2, 0x2000\naddiu $a3, $s1, 0x100\nsyscall 0x%x\nsw $v0, 4($s0)\n"
             "move $s3, $v0\n"
             "move $a0, $s3\nsyscall 0x%x\nsw $v0, 8($s0)\n"
             "move $a0, $s2\naddiu $a1, $s0, 40\nsyscall 0x%x\nsw $v0, 12($s0)\n"
             "syscall 0x%x\nsw $v0, 16($s0)\n"
             // each freed through the other kind's call, then once more
             "move $a0, $s3\nsyscall 0x%x\nsw $v0, 20($s0)\n"
             "move $a0, $s2\nsyscall 0x%x\nsw $v0, 24($s0)\n"
             "move $a0, $s2\nsyscall 0x%x\nsw $v0, 28($s0)\n"
             "move $a0, $s3\nsyscall 0x%x\nsw $v0, 32($s0)\n"
             // a freed uid is no block any more
             "move $a0, $s2\naddiu $a1, $s0, 44\nsyscall 0x%x\nsw $v0, 36($s0)\n"
             "move $a0, $s3\nsyscall 0x%x\nsw $v0, 48($s0)\n"
             "syscall 0x%x\nsw $v0, 52($s0)\n",
             kData >> 16, kName >> 16, Code(kAllocPartitionMemory), Code(kAllocMemoryBlock), Code(kGetBlockHeadAddr),
             Code(kGetMemoryBlockPtr), Code(kTotalFreeMemSize), Code(kFreePartitionMemory), Code(kFreeMemoryBlock),
             Code(kFreeMemoryBlock), Code(kFreePartitionMemory), Code(kGetMemoryBlockPtr), Code(kGetBlockHeadAddr),
             Code(kTotalFreeMemSize));
    LogCapture log;
    ASSERT_TRUE(Run(source));
    // The index is the store offset divided by 4: the word at 48($s0) is result(12). Words 10 and
    // 11 are not V0 values but the places the two pointer queries are told to write to.
    auto result = [](int i) { return ReadGuestU32(kData + 4 * i); };
    EXPECT_EQ(result(0), 0x110u);
    EXPECT_EQ(result(1), 0x111u);
    EXPECT_EQ(result(2), kRamEnd - 0x2000);                   // head of the memory block
    EXPECT_EQ(result(3), 0u);                                 // GetMemoryBlockPtr
    EXPECT_EQ(result(10), kFirstLowBlock);                    // ...wrote the partition block's head
    // The two live blocks take 0x1000 + 0x2000.
    EXPECT_EQ(result(4), kFreeAfterStartup - 0x3000);
    EXPECT_EQ(result(5), 0u);
    EXPECT_EQ(result(6), 0u);
    // The second free of a uid is refused whichever of the two calls makes it.
    EXPECT_EQ(result(7), 0x800200CBu);
    EXPECT_EQ(result(8), 0x800200CBu);
    // GetMemoryBlockPtr returns 0 for success and failure alike, so a caller can tell them apart
    // only by the word written, and this test by the log.
    EXPECT_EQ(result(9), 0u);                                 // GetMemoryBlockPtr of a freed uid...
    EXPECT_EQ(result(11), 0xAAAAAAAAu);                       // ...writes nothing
    EXPECT_EQ(result(12), 0u);
    EXPECT_EQ(result(13), kFreeAfterStartup);
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: GetMemoryBlockPtr(00000110, 08410028) = 08804000\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[KERNEL]: GetMemoryBlockPtr(00000110, 0841002c) failed\n"));
    // This message prints the uid in decimal: 273 is 0x111, the memory block's.
    EXPECT_TRUE(log.HasLineEndingWith("E[KERNEL]: sceKernelGetBlockHeadAddr failed(273)\n"));
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: FreeMemoryBlock(00000110)\n"));
    EXPECT_EQ(kernelObjects.CountLive(), 0);
}

// A uid that exists but names another kind of object must be refused just like an unknown one.
// Otherwise freeing a block by a wrong number could remove a thread.
TEST_F(KernelMemoryTest, FreeingAnObjectOfAnotherClassDeletesNothing) {
    OtherObject *other = new OtherObject;
    const SceUID uid = kernelObjects.Create(other);
    ASSERT_EQ(uid, kFirstUid);
    LogCapture log;
    EXPECT_EQ(Call(kFreePartitionMemory, {static_cast<uint32_t>(uid)}), 0x800200CBu);
    EXPECT_EQ(Call(kFreeMemoryBlock, {static_cast<uint32_t>(uid)}), 0x800200CBu);
    EXPECT_EQ(Call(kGetBlockHeadAddr, {static_cast<uint32_t>(uid)}), 0u);
    // The same pointer is still in the pool, so neither free took the object out.
    EXPECT_EQ(kernelObjects.GetAny(uid), other);
    // One line for each of the three calls above; 272 is 0x110.
    EXPECT_EQ(log.Count("W[KERNEL]: Kernel: Wrong object type for 272 (00000110)"), 3);
    // A uid no object has.
    EXPECT_EQ(Call(kFreePartitionMemory, {0x500}), 0x800200CBu);
    EXPECT_TRUE(log.Contains("W[KERNEL]: Kernel: Bad object handle 1280 (00000500)"));
}

// The name has 32 bytes in the object, 31 characters and the terminator. The copy must end at the
// first NUL, at 31 characters or at the end of the view, whichever comes first.
TEST_F(KernelMemoryTest, NamesKeepAtMost31CharactersAndStopAtTheEndOfRam) {
    const std::string longName = "a_name_that_is_longer_than_thirty_one_characters";
    PutText(kName, longName);
    const uint32_t first = Call(kAllocPartitionMemory, {2, kName, 0, 0x100, 0});
    ASSERT_NE(Block(static_cast<SceUID>(first)), nullptr);
    EXPECT_EQ(std::string(Block(static_cast<SceUID>(first))->ObjectName()), longName.substr(0, 31));
    // The bottom block is the system block, so the one after it is the new allocation. Its tag is
    // cut at the same length as the object's name.
    EXPECT_STREQ(UserPartitionAllocator.GetBottom()->next->tag, longName.substr(0, 31).c_str());

    // The last four bytes of RAM, with no terminator after them: nothing past the view is read.
    const uint32_t lastWord = kRamEnd - 4;
    // Fills 0x09FFFFFC to 0x09FFFFFF with "wxyz", leaving no room for a terminator.
    for (uint32_t i = 0; i < 4; i++)
        WriteGuestU8(static_cast<uint8_t>('w' + i), lastWord + i);
    const uint32_t second = Call(kAllocMemoryBlock, {lastWord, 0, 0x100, 0});
    ASSERT_NE(Block(static_cast<SceUID>(second)), nullptr);
    EXPECT_STREQ(Block(static_cast<SceUID>(second))->ObjectName(), "wxyz");
}

TEST_F(KernelMemoryTest, RowsWithoutFunctionAreAnsweredByTheDispatcherAndStubsReturnZero) {
    ReportRecorder reports;
    LogCapture log;
    struct Case {
        Row row;
        uint32_t result;
    };
    // A stub has a function that returns 0, while kQueryMemoryInfo has a row without one; the
    // dispatcher then supplies the error code and the report.
    const Case cases[] = {
        {kStubAcbd, 0}, {kStub945e, 0}, {kStubD8de, 0}, {kQueryMemoryInfo, 0x8002013A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(Call(c.row, {1, 2, 3, 4, 5}), c.result);
    }
    EXPECT_TRUE(log.HasLineEndingWith("E[HLE]: Unimplemented HLE function sceKernelQueryMemoryInfo\n"));
    EXPECT_TRUE(HasReport(reports, "Unimplemented HLE function sceKernelQueryMemoryInfo"));
    // The loader binds imports by NID: the rows sit at their numbers.
    EXPECT_EQ(EncodeSyscallOp("SysMemUserForUser", 0xFE707FDF), Code(kAllocMemoryBlock) << 6 | 0xC);
    // In a MIPS syscall word the code field starts at bit 6 and the low six bits are the function
    // 0xC. Row 28 thus gives 28 << 6 | 0xC = 0x70C below the module's bits.
    EXPECT_EQ(EncodeSyscallOp("SysMemUserForUser", 0xD8DE5C1E), Code(kStubD8de) << 6 | 0xC);
}

TEST_F(KernelMemoryTest, StartupWiresThePoolsAndClearsTheVersionsAndTeardownEmptiesThePartitions) {
    ASSERT_GE(CoreTiming::EventTypeCount(), 2);
    // Makes sure that both indices are in range before the event types are read through them; the
    // next check ties vplWaitTimer to the one just below.
    ASSERT_LT(fplWaitTimer, CoreTiming::EventTypeCount());
    EXPECT_EQ(fplWaitTimer, vplWaitTimer + 1);
    EXPECT_STREQ(CoreTiming::GetEventType(vplWaitTimer)->name, "VplTimeout");
    EXPECT_EQ(CoreTiming::GetEventType(vplWaitTimer)->callback, &__KernelVplTimeout);
    EXPECT_STREQ(CoreTiming::GetEventType(fplWaitTimer)->name, "FplTimeout");
    EXPECT_EQ(CoreTiming::GetEventType(fplWaitTimer)->callback, &__KernelFplTimeout);

    // From here the test makes the state dirty: a live block, nonzero versions, two TLS slots in
    // use and a thread's pool entry. Without this, the checks for cleared values could pass
    // although nothing was cleared.
    Call(kAllocPartitionMemory, {2, kName, 0, 0x100, 0});
    KernelSdkFlags = 0x3000;
    KernelCompiledSdkVersion = 0x06060010;
    KernelCompilerVersion = 0x00030306;
    TlsPoolIndexUsed[3] = true;
    TlsPoolIndexUsed[15] = true;
    TlsPoolsByThread.emplace(0x120, 0x130);

    kernelObjects.Clear();
    __KernelMemoryTeardown();
    EXPECT_EQ(UserPartitionAllocator.GetBottom(), nullptr);
    EXPECT_EQ(KernelPartitionAllocator.GetBottom(), nullptr);
    {
        LogCapture quiet;
        // With the partitions empty, both a search for space and a fixed address must end in the
        // ordinary refusal.
        EXPECT_EQ(Call(kAllocPartitionMemory, {2, kName, 0, 0x100, 0}), 0x800200D9u);
        EXPECT_EQ(Call(kAllocPartitionMemory, {2, kName, 2, 0x100, 0x08900000}), 0x800200D9u);
    }
    EXPECT_TRUE(TlsPoolsByThread.empty());

    LogCapture log;
    __KernelMemoryStartup();
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: Kernel and user memory pools initialized\n"));
    EXPECT_EQ(KernelSdkFlags, 0u);
    EXPECT_EQ(KernelCompiledSdkVersion, 0u);
    EXPECT_EQ(KernelCompilerVersion, 0u);
    for (bool used : TlsPoolIndexUsed)
        EXPECT_FALSE(used);
    EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);
    // The two refused calls left no object behind, so the numbering starts at the first uid again.
    EXPECT_EQ(Call(kAllocPartitionMemory, {2, kName, 0, 0x100, 0}), static_cast<uint32_t>(kFirstUid));
    EXPECT_EQ(Call(kGetBlockHeadAddr, {static_cast<uint32_t>(kFirstUid)}), kFirstLowBlock);
}

// Saves a partition together with a block, starts afresh and loads both, to show that the loaded
// object and the loaded partition fit together again.
TEST_F(KernelMemoryTest, ABlockSavedWithItsPartitionIsRestoredIntoAFreshObject) {
    PutText(kName, "saved block");
    const uint32_t uid = Call(kAllocPartitionMemory, {2, kName, 1, 0x300, 0});
    MemoryPart *original = Block(static_cast<SceUID>(uid));
    ASSERT_NE(original, nullptr);
    ASSERT_EQ(original->address, kRamEnd - 0x300);

    // One function serves measuring, saving, loading and verifying, since the stream holds no more
    // than the order of the fields: partition first, then block. Changing the order for one mode
    // only would make it read the wrong bytes.
    auto transfer = [](StateStream &p, MemoryPart &block) {
        UserPartitionAllocator.SerializeState(p);
        block.SerializeState(p);
    };
    // A first pass only counts, so that the buffer for the saving pass has exactly the right size.
    StateStream measure(StateStreamMode::Measure);
    transfer(measure, *original);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    transfer(save, *original);
    ASSERT_EQ(save.ErrorLevel(), 0);
    ASSERT_EQ(save.Position(), bytes.size());
    // The section's fields: the address, then all 32 name bytes.
    uint8_t fields[36] = {};
    const uint32_t address = kRamEnd - 0x300;
    memcpy(fields, &address, 4);
    memcpy(fields + 4, "saved block", 11);
    // Searches for the 36 bytes anywhere in the stream, so the test does not depend on what the
    // partition writes before them. The rest of the 32 name bytes must be zero.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), fields, fields + sizeof(fields)), bytes.end());

    // A new start: the partition forgets the block.
    Restart();
    // Proves that the restart dropped the block, so the taken space seen later can only come from
    // the load. The original object went with the cleared pool; only the bytes and the local
    // address are used from here on.
    ASSERT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);

    // Made outside the pool and without a block; its address and name come from the stream alone.
    MemoryPart *restored = new MemoryPart(UserPartitionAllocator);
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    transfer(load, *restored);
    ASSERT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(restored->address, address);
    EXPECT_STREQ(restored->ObjectName(), "saved block");

    {
        LogCapture log(test_support::Alerts::Silenced);
        // Compares the live state with the saved bytes instead of changing it. The log is searched
        // as well, for any mismatch reported there.
        StateStream verify(bytes.data(), bytes.size(), StateStreamMode::Verify);
        transfer(verify, *restored);
        EXPECT_EQ(verify.ErrorLevel(), 0);
        EXPECT_EQ(verify.Position(), bytes.size());
        EXPECT_FALSE(log.Contains("verification failure"));
    }

    // The restored object owns the block: freeing it gives the space back.
    const SceUID restoredUid = kernelObjects.Create(restored);
    ASSERT_NE(restoredUid, 0);
    // The space was marked as taken by loading the partition; adding the object to the pool takes
    // nothing more.
    EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup - 0x300);
    EXPECT_EQ(Call(kGetBlockHeadAddr, {static_cast<uint32_t>(restoredUid)}), address);
    EXPECT_EQ(Call(kFreePartitionMemory, {static_cast<uint32_t>(restoredUid)}), 0u);
    EXPECT_EQ(Call(kTotalFreeMemSize), kFreeAfterStartup);
}

}  // namespace
