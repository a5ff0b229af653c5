// The module object: release of its code and data, the partition its block goes back to, its
// texts, its save-state section, the gp lookup, the teardown and the entry-call action.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/Util/BlockAllocator.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Alerts;
using test_support::LogCapture;

// Zeroes the whole field first, so a shorter text ends up terminated and padded with zeros, which
// keeps byte-for-byte record comparisons stable. strnlen stops at N: a text of N or more
// characters fills the field and leaves no terminator.
template <size_t N>
void SetName(char (&field)[N], const char *text) {
    memset(field, 0, N);
    memcpy(field, text, strnlen(text, N));
}

// Fresh partitions and a symbol table of the test's own; modules are made as the loader does.
class ModuleObjectTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<LogCapture>(Alerts::Silenced);
        KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
        UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
        // The global pointer is saved before it is redirected. symbols_ dies with the fixture, so
        // TearDown has to put the old table back or later tests would reach a dead one.
        savedSymbols_ = CurrentSymbolTable;
        CurrentSymbolTable = &symbols_;
        LoadedModuleSet.clear();
    }
    void TearDown() override {
        LoadedModuleSet.clear();
        // Destroying a module gives back its block and deactivates its symbols. The object table
        // is therefore cleared while the partitions still hold their blocks and symbols_ is still
        // the current table; the restore and the block release come after it.
        kernelObjects.Clear();
        CurrentSymbolTable = savedSymbols_;
        KernelPartitionAllocator.ReleaseAllBlocks();
        UserPartitionAllocator.ReleaseAllBlocks();
        log_.reset();
        hle_test::HLETest::TearDown();
    }

    // A loaded module with a block at the address taken from the partition that holds it.
    Module *MakeModule(const char *name, uint32_t blockAddr = 0, uint32_t blockSize = 0) {
        Module *module = new Module();
        // Create hands the raw pointer to the object table and gives the module its uid, so the
        // insert into the loaded set has to follow it. Tests destroy modules through that uid and
        // do not delete the pointer.
        kernelObjects.Create(module);
        LoadedModuleSet.insert(module->GetUID());
        SetName(module->nm.name, name);
        // Address 0 stands for a module without a block; its block fields then stay as the
        // constructor left them.
        if (blockAddr != 0) {
            BlockAllocator &partition =
                blockAddr >= kUserPartitionStart ? UserPartitionAllocator : KernelPartitionAllocator;
            // Fails when the range is already taken, so a loop that reuses one block address must
            // destroy each module before making the next.
            EXPECT_EQ(partition.AllocAt(blockAddr, blockSize, name), blockAddr);
            module->memoryBlockAddr = blockAddr;
            module->memoryBlockSize = blockSize;
        }
        return module;
    }

    std::unique_ptr<LogCapture> log_;
    SymbolTable symbols_;
    SymbolTable *savedSymbols_ = nullptr;
};

// With the text at block offset 0x40 and size 8, break words land at 0x40 and 0x44 and the fill
// covers 0x48 to 0x4F. With size 6 the second word still covers 0x44 to 0x47, but the fill starts
// at 0x46 and overwrites its upper half, so the words must be written before the fill.
TEST_F(ModuleObjectTest, ReleaseWritesBreakWordsOverTheTextAndFillsDataAndBss) {
    struct Case {
        uint32_t textSize;
        uint32_t fillStart;  // offset from the text address
    };
    // A text size that is no multiple of 4 gets a last, partly covering word; the fill then
    // starts right after the text.
    const Case cases[] = {{8, 8}, {6, 6}, {12, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.textSize);
        constexpr uint32_t kBlock = 0x08900000;
        constexpr uint32_t kText = kBlock + 0x40;
        Module *module = MakeModule("victim", kBlock, 0x100);
        const SceUID uid = module->GetUID();
        module->nm.textAddress = kText;
        module->nm.textSize = c.textSize;
        module->nm.dataSize = 5;
        module->nm.bssSize = 3;
        // A known pattern over the whole block makes bytes that the release must not touch
        // recognizable on both sides of the module's range.
        FillGuestMemory(kBlock, 0x11, 0x100);

        module->ReleaseMemory();

        EXPECT_EQ(ReadGuestU32(kText - 4), 0x11111111u);
        EXPECT_EQ(ReadGuestU32(kText), 0x0000004Du);
        // Only the lower half of the second word is compared, because for a text size of 6 its
        // upper two bytes already belong to the 0xFF fill.
        EXPECT_EQ(ReadGuestU16(kText + 4), 0x004Du);
        // dataSize 5 plus bssSize 3 gives the 8 filled bytes; the byte right after them must still
        // hold the pattern.
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(ReadGuestU8(kText + c.fillStart + i), 0xFF) << i;
        EXPECT_EQ(ReadGuestU8(kText + c.fillStart + 8), 0x11);
        EXPECT_EQ(LoadedModuleSet.count(uid), 0u);
        // The logged range is the whole block, 0x100 bytes from its start, and not just the part
        // that was overwritten.
        EXPECT_TRUE(log_->Contains("Zeroing out module victim memory: 08900000 - 08900100"));
        // ReleaseMemory takes the uid out of the loaded set but leaves the object in the table.
        // Destroying it here also frees the block, which the next case allocates at the same
        // address.
        EXPECT_EQ(kernelObjects.Destroy<Module>(uid), 0u);
    }
}

TEST_F(ModuleObjectTest, ReleaseLeavesMemoryAloneWhenTheRangeIsNotInsideTheBlock) {
    struct Case {
        const char *what;
        uint32_t textAddress, textSize, dataSize, bssSize;
    };
    constexpr uint32_t kBlock = 0x08900000;
    // The block ends at offset 0x100. In the second case 0x10 + 0xE0 + 0x10 + 1 is 0x101, one past
    // the end. In the last case 0xFA + 6 is exactly 0x100, so the sizes alone would fit, but the
    // second break word starts at 0xFE and ends at 0x102.
    const Case cases[] = {
        {"no text address", 0, 8, 0, 0},
        {"one byte too many", kBlock + 0x10, 0xE0, 0x10, 0x01},
        // The 32-bit sum wraps to 0x18, which would fit.
        {"sizes that wrap", kBlock + 0x10, 0x10, 0xFFFFFFF8, 0x10},
        {"text before the block", kBlock - 0x10, 0x10, 0, 0},
        // The last, partly covering break word would run 2 bytes past the block.
        {"last break word past the block", kBlock + 0xFA, 6, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Module *module = MakeModule("guarded", kBlock, 0x100);
        const SceUID uid = module->GetUID();
        module->nm.textAddress = c.textAddress;
        module->nm.textSize = c.textSize;
        module->nm.dataSize = c.dataSize;
        module->nm.bssSize = c.bssSize;
        // Fills 0x100 bytes before and after the block as well, so a write that strays outside it
        // is caught too.
        FillGuestMemory(kBlock - 0x100, 0x22, 0x300);
        // The log is emptied for each case, so the check for an absent message covers this release
        // alone.
        log_->Clear();

        module->ReleaseMemory();

        // ASSERT ends the test at the first changed word; a wrong fill could otherwise report up
        // to 192 failures for one case.
        for (uint32_t a = kBlock - 0x100; a < kBlock + 0x200; a += 4)
            ASSERT_EQ(ReadGuestU32(a), 0x22222222u) << std::hex << a;
        EXPECT_FALSE(log_->Contains("Zeroing out module"));
        // The rest of the release still ran.
        EXPECT_EQ(LoadedModuleSet.count(uid), 0u);
        EXPECT_EQ(kernelObjects.Destroy<Module>(uid), 0u);
    }
}

TEST_F(ModuleObjectTest, DestructionReturnsTheBlockToThePartitionByAddressAndDeactivatesItsSymbols) {
    // Wide enough for a block just below the user partition: only the address picks the partition.
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kUserPartitionStart - kKernelPartitionStart);
    // The free totals are taken before any block is allocated, so each one must drop by the
    // block's size and return to exactly this value after the destruction.
    const uint32_t userFree = UserPartitionAllocator.GetTotalFreeBytes();
    const uint32_t kernelFree = KernelPartitionAllocator.GetTotalFreeBytes();
    Module *user = MakeModule("user", 0x08800000, 0x2000);
    Module *kernel = MakeModule("kernel", 0x08400000, 0x1000);
    symbols_.RegisterModule("user", 0x08800000, 0x2000);
    symbols_.RegisterModule("kernel", 0x08400000, 0x1000);
    // The indexes are looked up while both modules are active, so the same entries can still be
    // queried after their modules are gone.
    const int userIndex = symbols_.ModuleIndexAt(0x08800000);
    const int kernelIndex = symbols_.ModuleIndexAt(0x08400000);
    ASSERT_TRUE(symbols_.IsModuleActive(userIndex));
    ASSERT_TRUE(symbols_.IsModuleActive(kernelIndex));
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree - 0x2000);
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree - 0x1000);

    EXPECT_EQ(kernelObjects.Destroy<Module>(user->GetUID()), 0u);
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree);
    EXPECT_FALSE(symbols_.IsModuleActive(userIndex));
    // Destroying one module must deactivate its own symbols only; the kernel module's entry has to
    // survive the user module.
    EXPECT_TRUE(symbols_.IsModuleActive(kernelIndex));

    EXPECT_EQ(kernelObjects.Destroy<Module>(kernel->GetUID()), 0u);
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
    EXPECT_FALSE(symbols_.IsModuleActive(kernelIndex));

    // This block ends exactly where the user partition starts. Its start address lies below that
    // border, so it belongs to the kernel partition; a choice made by the end address would send
    // it to the wrong one.
    Module *edge = MakeModule("edge", kUserPartitionStart - 0x1000, 0x1000);
    EXPECT_EQ(kernelObjects.Destroy<Module>(edge->GetUID()), 0u);
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
    EXPECT_FALSE(log_->Contains("invalid free"));
}

// A block address of 0 must make the destructor skip the free altogether, while Destroy still
// succeeds.
TEST_F(ModuleObjectTest, AModuleWithoutBlockFreesNothing) {
    Module *module = MakeModule("blockless");
    const uint32_t userFree = UserPartitionAllocator.GetTotalFreeBytes();
    EXPECT_EQ(kernelObjects.Destroy<Module>(module->GetUID()), 0u);
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree);
    EXPECT_FALSE(log_->Contains("invalid free"));
}

TEST_F(ModuleObjectTest, NamesAndSummaryText) {
    Module *mpeg = MakeModule("sceMpeg_library");
    // The flag is what puts "faked " in front of the summary; the second module leaves it alone
    // and its text starts directly with the name.
    mpeg->isFake = true;
    mpeg->nm.gpValue = 0;
    mpeg->nm.entryAddress = 0xFFFFFFFF;
    char text[128];
    mpeg->SummaryText(text, sizeof(text));
    EXPECT_STREQ(text, "faked name=sceMpeg_library gp=00000000 entry=ffffffff");
    EXPECT_STREQ(mpeg->ObjectName(), "sceMpeg_library");
    EXPECT_STREQ(mpeg->KindName(), "Module");
    EXPECT_EQ(mpeg->UidType(), 0x100001);

    // A name that fills the field has no terminator inside it; the status word follows.
    Module *full = MakeModule("");
    // The copied length leaves out the literal's own terminator, so all 28 characters are name and
    // nothing inside the field ends the string.
    memcpy(full->nm.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", 28);
    // Four non-zero bytes right behind the name: code that reads on to the next zero would append
    // "AAAA" to each of the texts checked below.
    full->nm.status = 0x41414141;
    full->nm.gpValue = 0x08812340;
    full->nm.entryAddress = 0x08804000;
    EXPECT_EQ(full->Name(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
    EXPECT_STREQ(full->ObjectName(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
    full->SummaryText(text, sizeof(text));
    EXPECT_STREQ(text, "name=ABCDEFGHIJKLMNOPQRSTUVWXYZ01 gp=08812340 entry=08804000");
}

TEST_F(ModuleObjectTest, GpLookupGivesTheModulesGpAndZeroForAnotherKindOfObject) {
    Module *module = MakeModule("gp");
    module->nm.gpValue = 0x0881F000;
    EXPECT_EQ(__KernelModuleGpValue(module->GetUID()), 0x0881F000u);

    // A valid uid of another kind: finding an object under the uid is not enough, the lookup has
    // to check its type before reading a gp from it. The callback stays in the table until
    // TearDown clears it.
    Callback *callback = new Callback();
    const SceUID other = kernelObjects.Create(callback);
    log_->Clear();
    EXPECT_EQ(__KernelModuleGpValue(other), 0u);
    char line[64];
    snprintf(line, sizeof(line), "Kernel: Wrong object type for %i (%08x)", other, other);
    EXPECT_TRUE(log_->Contains(line)) << line;
    // A uid the test never created gives 0 as well, so a caller cannot tell it from a wrong type
    // by the result alone.
    EXPECT_EQ(__KernelModuleGpValue(0x7000), 0u);
}

TEST_F(ModuleObjectTest, LinkedNamesAreRebuiltFromAllFourListsAndCutAtTheComparedLength) {
    Module *module = MakeModule("importer");
    FunctionImportRecord ctrl{};
    SetName(ctrl.moduleName, "sceCtrl");
    FunctionImportRecord io{};
    SetName(io.moduleName, "IoFileMgrForUser");
    // The same library is listed twice on purpose; the set keeps one entry for it.
    module->importedFuncs = {ctrl, io, ctrl};
    // An entry that none of the lists contains shows that the rebuild starts from an empty set and
    // does not add to the old one.
    module->linkedNames = {"stale"};
    module->RebuildLinkedNames();
    EXPECT_EQ(module->linkedNames, (std::set<std::string>{"sceCtrl", "IoFileMgrForUser"}));

    VariableImportRecord var{};
    // Without a terminator the name has to be bounded by the code that reads it; the rebuilt entry
    // is cut to 31 characters.
    memset(var.moduleName, 'V', sizeof(var.moduleName));  // unterminated
    FunctionExportRecord fexp{};
    SetName(fexp.moduleName, "ExportedFuncs");
    VariableExportRecord vexp{};
    SetName(vexp.moduleName, "ExportedVars");
    module->importedVars = {var};
    module->exportedFuncs = {fexp};
    module->exportedVars = {vexp};
    module->RebuildLinkedNames();
    // importedFuncs still holds the records from the first half, so its two names must appear
    // again next to those of the three newly filled lists.
    EXPECT_EQ(module->linkedNames, (std::set<std::string>{"sceCtrl", "IoFileMgrForUser", std::string(31, 'V'),
                                                          "ExportedFuncs", "ExportedVars"}));
}

TEST_F(ModuleObjectTest, TeardownEmptiesTheLoadedSet) {
    MakeModule("one");
    MakeModule("two");
    ASSERT_EQ(LoadedModuleSet.size(), 2u);
    // Only the set of loaded uids is checked here; the two objects are left for TearDown.
    __KernelModuleTeardown();
    EXPECT_TRUE(LoadedModuleSet.empty());
}

// A module with every field and list filled.
void Fill(Module &module) {
    // Neighbouring bytes get different values (1, 8, 15 and so on), so a header field that is
    // skipped, shifted or swapped in the state shows up in a byte comparison.
    for (size_t i = 0; i < sizeof(module.nm); i++)
        reinterpret_cast<uint8_t *>(&module.nm)[i] = static_cast<uint8_t>(i * 7 + 1);
    // Has to follow the pattern loop, which also writes over the name field.
    SetName(module.nm.name, "saved");
    // No partition has handed out this block. A test must set the address back to 0 before such a
    // module is destroyed, or the destructor would try to free it.
    module.memoryBlockAddr = 0x08A00000;
    module.memoryBlockSize = 0x3000;
    module.isFake = true;
    module.textStart = 0x08A00100;
    module.textEnd = 0x08A01F00;
    module.waitingThreads = {{0x111, 0x08B00000}, {0x222, 0}};
    FunctionExportRecord fexp{};
    SetName(fexp.moduleName, "LibA");
    fexp.symAddress = 0x08A00200;
    fexp.nid = 0xAAAA0001;
    module.exportedFuncs = {fexp};
    FunctionImportRecord fimp{};
    SetName(fimp.moduleName, "LibB");
    fimp.stubAddress = 0x08A00300;
    fimp.nid = 0xBBBB0001;
    // Neighbouring record lists differ in length (1, 2, 1 and 3 entries), so a count applied to
    // the wrong list changes a size.
    module.importedFuncs = {fimp, fimp};
    VariableExportRecord vexp{};
    SetName(vexp.moduleName, "LibC");
    vexp.nid = 0xCCCC0001;
    vexp.symAddress = 0x08A00400;
    module.exportedVars = {vexp};
    VariableImportRecord vimp{};
    SetName(vimp.moduleName, "LibD");
    vimp.nid = 0xDDDD0001;
    vimp.stubAddress = 0x08A00500;
    vimp.type = 6;
    module.importedVars = {vimp, vimp, vimp};
}

template <typename T>
bool SameBytes(const std::vector<T> &a, const std::vector<T> &b) {
    // Sizes are compared first, since memcmp reads a.size() elements from both sides. The empty
    // check keeps it from being called with the null pointer that data() may return for an empty
    // vector.
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

TEST_F(ModuleObjectTest, StateRoundTripRestoresEveryFieldAndRegistersTheSymbolModule) {
    Module original;
    Fill(original);
    // The measuring pass needs no buffer; its final position is the exact size to allocate. The
    // saving pass must end at that same position, which shows that both modes walk the same
    // fields.
    StateStream measure(StateStreamMode::Measure);
    original.SerializeState(measure);
    std::vector<uint8_t> buffer(measure.Position());
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    original.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    ASSERT_EQ(save.Position(), buffer.size());

    Module restored;
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    restored.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), buffer.size());
    EXPECT_EQ(memcmp(&restored.nm, &original.nm, sizeof(original.nm)), 0);
    EXPECT_EQ(restored.memoryBlockAddr, 0x08A00000u);
    EXPECT_EQ(restored.memoryBlockSize, 0x3000u);
    EXPECT_TRUE(restored.isFake);
    EXPECT_EQ(restored.textStart, 0x08A00100u);
    EXPECT_EQ(restored.textEnd, 0x08A01F00u);
    EXPECT_TRUE(SameBytes(restored.waitingThreads, original.waitingThreads));
    EXPECT_TRUE(SameBytes(restored.exportedFuncs, original.exportedFuncs));
    EXPECT_TRUE(SameBytes(restored.importedFuncs, original.importedFuncs));
    EXPECT_TRUE(SameBytes(restored.exportedVars, original.exportedVars));
    EXPECT_TRUE(SameBytes(restored.importedVars, original.importedVars));
    // Fill never sets linkedNames, so these four names have to be derived from the restored lists,
    // one from each.
    EXPECT_EQ(restored.linkedNames, (std::set<std::string>{"LibA", "LibB", "LibC", "LibD"}));
    const int index = symbols_.ModuleIndexAt(0x08A00000);
    EXPECT_TRUE(symbols_.IsModuleActive(index));
    // The symbol module is registered from the restored block address: 0x08A00010 minus 0x08A00000
    // is 0x10.
    EXPECT_EQ(symbols_.ModuleRelativeAddress(0x08A00010, index), 0x10u);

    // The same state verifies against the object it came from.
    StateStream verify(buffer.data(), buffer.size(), StateStreamMode::Verify);
    // Verify mode compares the object with the stream instead of changing it; a differing field
    // would raise the error level.
    restored.SerializeState(verify);
    EXPECT_EQ(verify.ErrorLevel(), 0);
    // Nothing left to free: both objects are not in the table.
    original.memoryBlockAddr = restored.memoryBlockAddr = 0;
}

TEST_F(ModuleObjectTest, RestoringAModuleWithoutBlockRegistersNoSymbolModule) {
    Module original;
    Fill(original);
    original.memoryBlockAddr = 0;
    std::vector<uint8_t> buffer(4096);
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    original.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    Module restored;
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    restored.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    // symbols_ is new for each test, so -1 shows that loading registered nothing at the address
    // Fill had set before it was zeroed.
    EXPECT_EQ(symbols_.ModuleIndexAt(0x08A00000), -1);
}

// The oldest layout: a started flag after the faked byte, no text range.
std::vector<uint8_t> VersionOneSection(const GuestModuleRecord &record, uint8_t started,
                                       const FunctionImportRecord &import) {
    std::vector<uint8_t> buffer(4096);
    StateStream p(buffer.data(), buffer.size(), StateStreamMode::Save);
    {
        // The section object closes at the end of the inner block, before the position is read, so
        // the trimmed buffer includes what closing the section writes.
        auto section = p.BeginSection("Module", 1);
        // Transfer takes a mutable pointer because the same call also loads, so the const inputs
        // are copied before they are passed.
        GuestModuleRecord nm = record;
        p.Transfer(&nm, sizeof(nm));
        uint32_t block[2] = {0, 0};
        p.Transfer(block, sizeof(block));
        uint8_t fake = 0;
        p.Transfer(&fake, 1);
        p.Transfer(&started, 1);
        // Each count comes directly before its list's elements. Only the third list has one, so
        // its record has to sit between the third and fourth counts; the empty lists are just a
        // zero.
        uint32_t counts[5] = {0, 0, 1, 0, 0};
        p.Transfer(&counts[0], 4);
        p.Transfer(&counts[1], 4);
        p.Transfer(&counts[2], 4);
        FunctionImportRecord copy = import;
        p.Transfer(&copy, sizeof(copy));
        p.Transfer(&counts[3], 4);
        p.Transfer(&counts[4], 4);
    }
    // Trimmed to the written length, so a test can check that loading consumes the section
    // exactly.
    buffer.resize(p.Position());
    return buffer;
}

TEST_F(ModuleObjectTest, AVersionOneSectionTurnsTheStartedFlagIntoAStatus) {
    GuestModuleRecord record{};
    SetName(record.name, "old");
    // Differs from both expected results, so the status after loading can only come from the
    // started flag and not from the stored record.
    record.status = MODULE_STATUS_STARTING;
    FunctionImportRecord import{};
    SetName(import.moduleName, "OldLib");
    import.stubAddress = 0x08804000;
    import.nid = 0x12345678;
    // The case with 0x80 shows that any non-zero flag counts as started, not just the value 1.
    const struct {
        uint8_t flag;
        uint32_t status;
    } cases[] = {{1, MODULE_STATUS_STARTED}, {0, MODULE_STATUS_STOPPED}, {0x80, MODULE_STATUS_STARTED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        std::vector<uint8_t> buffer = VersionOneSection(record, c.flag, import);
        Module module;
        // Set before loading because this layout stores no text range: the load must leave both
        // values alone rather than reset them.
        module.textStart = 0x08804000;
        module.textEnd = 0x08805000;
        StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
        module.SerializeState(load);
        ASSERT_EQ(load.ErrorLevel(), 0);
        EXPECT_EQ(load.Position(), buffer.size());
        EXPECT_EQ(module.nm.status, c.status);
        EXPECT_EQ(module.Name(), "old");
        EXPECT_EQ(module.textStart, 0x08804000u);
        EXPECT_EQ(module.textEnd, 0x08805000u);
        ASSERT_EQ(module.importedFuncs.size(), 1u);
        EXPECT_EQ(module.importedFuncs[0].nid, 0x12345678u);
        EXPECT_EQ(module.linkedNames, std::set<std::string>{"OldLib"});
    }
}

TEST_F(ModuleObjectTest, AStateWithAnUnknownVersionOrABadCountLeavesTheModuleAsItWas) {
    Module original;
    Fill(original);
    original.memoryBlockAddr = 0;
    std::vector<uint8_t> buffer(4096);
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    original.SerializeState(save);
    const size_t length = save.Position();
    buffer.resize(length);

    // The version word follows the section's 16-byte title.
    std::vector<uint8_t> newer = buffer;
    uint32_t version;
    // Asserting the current version at this offset first proves that the byte changed next really
    // is the version. Guest-style little-endian order makes it the low byte, so 3 becomes 4.
    memcpy(&version, &newer[16], 4);
    ASSERT_EQ(version, 3u);
    newer[16] = 4;
    Module untouched;
    // A marker value in an otherwise new module: if it survives and the lists stay empty, the load
    // stopped before it changed these fields.
    untouched.textStart = 0x1234;
    StateStream load(newer.data(), newer.size(), StateStreamMode::Load);
    untouched.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 2);
    EXPECT_EQ(untouched.textStart, 0x1234u);
    EXPECT_TRUE(untouched.importedVars.empty());

    // An imported-variable count far beyond the stream: the list is not grown to it.
    std::vector<uint8_t> corrupt = buffer;
    // Counted back from the end: the 4-byte section marker, the three imported variables that Fill
    // stores last, then the 4 bytes of their count. The assertion on 3 below catches a layout
    // change that would move it.
    const size_t countAt = corrupt.size() - 4 /* marker */ - 3 * sizeof(VariableImportRecord) - 4;
    uint32_t count;
    memcpy(&count, &corrupt[countAt], 4);
    ASSERT_EQ(count, 3u);
    count = 0x40000000;
    memcpy(&corrupt[countAt], &count, 4);
    Module target;
    StateStream bad(corrupt.data(), corrupt.size(), StateStreamMode::Load);
    target.SerializeState(bad);
    EXPECT_EQ(bad.ErrorLevel(), 2);
    // The stream holds just three such records, so up to three may have been read before the
    // error; what must not happen is a resize to 0x40000000 entries.
    EXPECT_LE(target.importedVars.size(), 3u);
}

TEST_F(ModuleObjectTest, EntryCallActionWritesItsWordAtTheAddressTheCallReturnedAndKeepsItsState) {
    AfterModuleEntryCall action;
    action.moduleId = 0x123;
    action.retValAddr = 0xCAFEF00D;
    MipsCall call;
    // Cleared first, so the word found after the run can only have been written by the action.
    WriteGuestU32(0, 0x08900000);
    Reg(2) = 0x08900000;
    // The target address comes from register 2, the MIPS return value register, as the finished
    // guest call left it. retValAddr supplies the word that is stored there.
    action.run(call);
    EXPECT_EQ(ReadGuestU32(0x08900000), 0xCAFEF00Du);
    // An address that is no whole guest word is left alone.
    Reg(2) = 0x0A000000 - 2;
    // A word at 0x09FFFFFE would reach to 0x0A000001, past the end of guest memory, so the whole
    // write is dropped rather than cut to the two bytes that fit.
    action.run(call);
    Reg(2) = 0;
    action.run(call);
    // The message prints the module id in decimal: 0x123 is 291.
    EXPECT_TRUE(log_->Contains("AfterModuleEntryCall: no guest word at 09fffffe for module 291"));
    EXPECT_EQ(ReadGuestU16(0x09FFFFFE), 0u);

    std::vector<uint8_t> buffer(256);
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    action.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    // The factory returns a new action that the caller owns. Restoring goes through the base class
    // pointer; the cast further down is valid because this factory creates exactly that type.
    std::unique_ptr<MipsCallAction> restored(AfterModuleEntryCall::Create());
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    restored->SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), save.Position());
    auto *entry = static_cast<AfterModuleEntryCall *>(restored.get());
    EXPECT_EQ(entry->moduleId, 0x123);
    EXPECT_EQ(entry->retValAddr, 0xCAFEF00Du);
}

}  // namespace

namespace {

// The entry-call action made by its factory, as a restored state makes it, behind a real guest
// call: the guest function returns the address, the action writes its word there.
int entryCallType = -1;
// Handler for the test's syscall: the first guest argument is the function to call, the second is
// the word the action has to store.
void WrapCallWithEntryAction() {
    // entryCallType stays -1 until the test registers the factory, so that registration has to
    // come before the guest program runs.
    MipsCallAction *action = __KernelMakeAction(entryCallType);
    auto *entry = static_cast<AfterModuleEntryCall *>(action);
    entry->moduleId = 0x111;
    entry->retValAddr = kernel_test::Arg(1);
    // Placed in the return register before the guest call. The guest function replaces it with the
    // slot's address, so an action that used the earlier value would not write to the slot.
    kernel_test::Return(0xBAD);
    __KernelDoMipsCall(kernel_test::Arg(0), action, nullptr, 0, false);
}
const HLETableEntry kEntryCallRows[] = {
    {0x2000, WrapCallWithEntryAction, "callWithEntryAction", 'x', "xx", 0, 0},
};

using EntryCallGuestTest = kernel_test::KernelTest;

TEST_F(EntryCallGuestTest, TheActionWritesItsWordWhereTheReturningGuestFunctionPoints) {
    RegisterModuleTable("EntryCallTest", 1, kEntryCallRows);
    entryCallType = __KernelAddActionFactory(AfterModuleEntryCall::Create);
    char call[64];
    // A MIPS syscall instruction keeps its code above the low 6 function bits. The shift extracts
    // that code, which is the operand the assembler expects. The table must already be registered
    // for the encoding to find the row.
    snprintf(call, sizeof(call), "syscall 0x%x", EncodeSyscallOp("EntryCallTest", 0x2000) >> 6);
    // main passes the function and the word to the syscall, then loads the slot and records what
    // it finds. The slot starts at 0 and no guest instruction writes to it, so the recorded word
    // must come from the action. The final branch to itself parks the thread after done.
    ASSERT_TRUE(Load(std::string(R"(
main:
    la $a0, function
    li $a1, 0x5A5A1234
    )") + call + R"(
    la $t0, slot
    lw $a0, 0($t0)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
function:
    la $v0, slot
    jr $ra
    nop
slot:
    .word 0
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(kernel_test::Records().size(), 1u);
    EXPECT_EQ(kernel_test::Records()[0].value, 0x5A5A1234u);
    // The finished call must not leave an entry behind in the table of pending guest calls.
    EXPECT_EQ(mipsCalls.Count(), 0u);
}

}  // namespace
