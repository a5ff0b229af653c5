// The symbol table: module-relative symbols, active maps, names, numbering and lookups.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/Debugger/SymbolMap.h"

namespace {

// Registers modules in a symbol table, adds functions, data and labels, and checks what lookups by
// address and name answer as modules come, move and go. Symbols are kept relative to their module,
// while lookups go by the modules active at the moment; deactivating a module therefore hides its
// symbols, and registering its name again brings them back at the new start. A module index of -1
// lets the table find the module by address, and 0 marks an absolute symbol. The last test drives
// one table from three threads at once.
constexpr uint32_t kGameStart = 0x08804000;
constexpr uint32_t kGameSize = 0x00010000;
// Past the end of the first range, 0x08814000, so no address belongs to both places.
constexpr uint32_t kMovedStart = 0x09000000;

class SymbolTableTest : public ::testing::Test {
protected:
    SymbolTable table;
};

TEST_F(SymbolTableTest, ModuleSymbolsFollowTheModuleToAnotherAddress) {
    table.RegisterModule("game", kGameStart, kGameSize);
    table.AddFunctionSymbol("main", kGameStart + 0x100, 0x40, -1);
    table.AddDataSymbol(kGameStart + 0x1000, 0x10, 1, -1);
    table.AddLabelSymbol("table", kGameStart + 0x1000, -1);

    EXPECT_EQ(table.FunctionStartAt(kGameStart + 0x13C), kGameStart + 0x100);
    EXPECT_EQ(table.FunctionStartAt(kGameStart + 0x140), kNoSymbolAddress) << "end is exclusive";
    // The first module registered gets index 1, since 0 is taken by absolute symbols.
    EXPECT_EQ(table.ModuleIndexAt(kGameStart + 0x100), 1);
    EXPECT_EQ(table.ModuleRelativeAddress(kGameStart + 0x100, -1), 0x100u);

    // Only the lookups lose the symbols; their records stay, and the registration below depends on
    // that.
    table.DeactivateModule(kGameStart, kGameSize);
    EXPECT_FALSE(table.IsModuleActive(1));
    EXPECT_EQ(table.ModuleIndexAt(kGameStart + 0x100), -1);
    EXPECT_EQ(table.FunctionStartAt(kGameStart + 0x100), kNoSymbolAddress);
    EXPECT_EQ(table.LabelAt(kGameStart + 0x100), nullptr);
    EXPECT_EQ(table.DataStartAt(kGameStart + 0x1004), kNoSymbolAddress);

    // The known name keeps its index; every symbol reappears relative to the new start.
    table.RegisterModule("game", kMovedStart, kGameSize);
    EXPECT_TRUE(table.IsModuleActive(1));
    EXPECT_EQ(table.ModuleIndexAt(kMovedStart), 1);
    EXPECT_EQ(table.FunctionStartAt(kMovedStart + 0x120), kMovedStart + 0x100);
    EXPECT_EQ(table.FunctionSizeAt(kMovedStart + 0x100), 0x40);
    EXPECT_EQ(table.LabelNameAt(kMovedStart + 0x100), "main");
    EXPECT_EQ(table.DataStartAt(kMovedStart + 0x100F), kMovedStart + 0x1000);
    EXPECT_EQ(table.DescribeAddress(kMovedStart + 0x1008), "table");
    EXPECT_EQ(table.FunctionStartAt(kGameStart + 0x100), kNoSymbolAddress);
}

TEST_F(SymbolTableTest, AModuleRegisteredAgainWhileActiveLeavesItsOldPlace) {
    struct Case {
        const char *what;
        uint32_t newStart;
        uint32_t newSize;
    };
    // In the second case both ranges end at 0x08814000 and the new one lies inside the old. main
    // goes from 0x08804100 to 0x08808100, and its old address is now below the module.
    const Case cases[] = {
        {"another range", kMovedStart, kGameSize},
        {"same end, later start", kGameStart + 0x4000, kGameSize - 0x4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SymbolTable t;
        t.RegisterModule("game", kGameStart, kGameSize);
        t.AddFunctionSymbol("main", kGameStart + 0x100, 0x40, -1);
        t.RegisterModule("game", c.newStart, c.newSize);
        EXPECT_EQ(t.FunctionStartAt(c.newStart + 0x100), c.newStart + 0x100);
        EXPECT_EQ(t.LabelNameAt(c.newStart + 0x100), "main");
        EXPECT_EQ(t.LabelAt(kGameStart + 0x100), nullptr);
        // Deactivating the new range leaves nothing of the module active.
        t.DeactivateModule(c.newStart, c.newSize);
        EXPECT_FALSE(t.IsModuleActive(1));
        EXPECT_EQ(t.FunctionStartAt(kGameStart + 0x100), kNoSymbolAddress);
    }
}

TEST_F(SymbolTableTest, AddingKeepsALabelsNameWhileRenamingChangesIt) {
    table.RegisterModule("game", kGameStart, kGameSize);
    const uint32_t f = kGameStart + 0x200;
    table.AddFunctionSymbol("z_un_08804200", f, 0x20, -1);
    // The address already has a label, so this second name is dropped.
    table.AddLabelSymbol("other", f, -1);
    EXPECT_EQ(table.LabelNameAt(f), "z_un_08804200");

    // The function grows; its label stays.
    table.AddFunctionSymbol("ignored", f, 0x80, -1);
    EXPECT_EQ(table.FunctionSizeAt(f), 0x80);
    EXPECT_EQ(table.FunctionStartAt(f + 0x7C), f);
    EXPECT_EQ(table.LabelNameAt(f), "z_un_08804200");

    table.RenameLabel("sceInit", f);
    EXPECT_EQ(table.LabelNameAt(f), "sceInit");
    EXPECT_EQ(table.DescribeAddress(f + 0x10), "sceInit");

    // The rename reached the module's own record: it survives a rebuild and a move.
    table.DeactivateModule(kGameStart, kGameSize);
    table.RegisterModule("game", kMovedStart, kGameSize);
    EXPECT_EQ(table.LabelNameAt(kMovedStart + 0x200), "sceInit");

    // Renaming where no label is yet adds one in the module that holds the address.
    table.RenameLabel("fresh", kMovedStart + 0x300);
    EXPECT_EQ(table.LabelNameAt(kMovedStart + 0x300), "fresh");
    table.DeactivateModule(kMovedStart, kGameSize);
    EXPECT_EQ(table.LabelAt(kMovedStart + 0x300), nullptr);
}

TEST_F(SymbolTableTest, DataSymbolsTakeTheNewSize) {
    table.RegisterModule("game", kGameStart, kGameSize);
    const uint32_t d = kGameStart + 0x800;
    table.AddDataSymbol(d, 4, 1, -1);
    EXPECT_EQ(table.DataStartAt(d + 8), kNoSymbolAddress);
    // Adding at a known start replaces the size: d + 8 is past the end of 4 bytes but within 16.
    table.AddDataSymbol(d, 16, 2, -1);
    EXPECT_EQ(table.DataStartAt(d + 8), d);
    EXPECT_EQ(table.DataStartAt(d - 1), kNoSymbolAddress);
}

TEST_F(SymbolTableTest, DescribeAddressNamesTheFunctionOrDataOrGivesTheAddress) {
    table.RegisterModule("game", kGameStart, kGameSize);
    table.AddFunctionSymbol("update", kGameStart + 0x100, 0x20, -1);
    table.AddDataSymbol(kGameStart + 0x400, 0x10, 1, -1);
    table.AddLabelSymbol("g_state", kGameStart + 0x400, -1);
    table.AddDataSymbol(kGameStart + 0x500, 0x10, 1, -1);  // unnamed

    struct Case {
        uint32_t address;
        const char *text;
    };
    // update covers 0x100 to 0x11F, so 0x11C is its last word and 0x120 already falls outside.
    // Data without a label gives no name, and the text then shows the address asked for, 08804504,
    // not the start of the data.
    const Case cases[] = {
        {kGameStart + 0x100, "update"},
        {kGameStart + 0x11C, "update"},
        {kGameStart + 0x120, "(08804120)"},
        {kGameStart + 0x40C, "g_state"},
        {kGameStart + 0x504, "(08804504)"},
        {0x00000000, "(00000000)"},
        {0xFFFFFFFF, "(ffffffff)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(table.DescribeAddress(c.address), c.text) << std::hex << c.address;
}

TEST_F(SymbolTableTest, LabelAddressByNameIgnoresCaseAndPrefersTheLowerAddress) {
    table.RegisterModule("game", kGameStart, kGameSize);
    // Both spellings match LOOP; the one at 0x100 wins though it was added later. loops lies lower
    // still but is no match, because the whole name has to agree.
    table.AddLabelSymbol("Loop", kGameStart + 0x300, -1);
    table.AddLabelSymbol("loop", kGameStart + 0x100, -1);
    table.AddLabelSymbol("loops", kGameStart + 0x080, -1);

    uint32_t address = 0x12345678;
    EXPECT_TRUE(table.LabelAddressByName("LOOP", address));
    EXPECT_EQ(address, kGameStart + 0x100);
    address = 0x12345678;
    // A failed search leaves the output argument as it was.
    EXPECT_FALSE(table.LabelAddressByName("loo", address));
    EXPECT_EQ(address, 0x12345678u);
}

TEST_F(SymbolTableTest, FunctionsAreNumberedByModuleEndThenAddress) {
    // "high" is registered first but ends above "low": "low" is numbered first.
    table.RegisterModule("high", 0x08900000, 0x1000);
    table.RegisterModule("low", 0x08800000, 0x1000);
    // Added in reverse address order, so the numbers at insertion would be the other way round.
    table.AddFunctionSymbol("h2", 0x08900200, 0x10, -1);
    table.AddFunctionSymbol("h1", 0x08900100, 0x10, -1);
    table.AddFunctionSymbol("l1", 0x08800100, 0x10, -1);
    // The rebuild settles the numbers whatever the order of insertion: low ends at 0x08801000 and
    // high at 0x08901000, so l1 is 0, h1 is 1 and h2 is 2.
    table.RebuildActiveMaps();

    EXPECT_EQ(table.FunctionNumberAt(0x08800104), 0);
    EXPECT_EQ(table.FunctionNumberAt(0x08900104), 1);
    EXPECT_EQ(table.FunctionNumberAt(0x08900204), 2);
    EXPECT_EQ(table.FunctionNumberAt(0x08900300), -1);

    // Without "low" the numbers start again at "high".
    table.DeactivateModule(0x08800000, 0x1000);
    EXPECT_EQ(table.FunctionNumberAt(0x08900104), 0);
    EXPECT_EQ(table.FunctionNumberAt(0x08900204), 1);
}

TEST_F(SymbolTableTest, AbsoluteSymbolsNeedSomeActiveModuleAfterARebuild) {
    // Adding puts the symbol straight into the lookups, even with no module registered.
    table.AddFunctionSymbol("bios", 0x00010100, 0x10, 0);
    EXPECT_EQ(table.FunctionStartAt(0x00010104), 0x00010100u);

    // With no active module the rebuild leaves absolute symbols out too. The record is kept, and
    // registering a module below makes it visible again.
    table.RebuildActiveMaps();
    EXPECT_EQ(table.FunctionStartAt(0x00010104), kNoSymbolAddress);
    EXPECT_EQ(table.LabelAt(0x00010100), nullptr);

    table.RegisterModule("game", kGameStart, kGameSize);
    EXPECT_EQ(table.FunctionStartAt(0x00010104), 0x00010100u);
    EXPECT_EQ(table.LabelNameAt(0x00010100), "bios");
    EXPECT_TRUE(table.IsModuleActive(0));
}

TEST_F(SymbolTableTest, AnAddressInNoModuleIsKeptAbsolute) {
    table.RegisterModule("game", kGameStart, kGameSize);
    // Above every module's end: no module holds it.
    const uint32_t stub = 0x09F00000;
    // -1 finds no module for this address, so the symbol is stored as absolute instead of being
    // turned away.
    table.AddFunctionSymbol("zz_sceKernelExitGame", stub, 8, -1);
    EXPECT_EQ(table.FunctionStartAt(stub + 4), stub);

    // Both calls change the set of active modules without touching game; the absolute symbol comes
    // through because game stays active.
    table.RegisterModule("other", 0x08000000, 0x1000);
    table.DeactivateModule(0x08000000, 0x1000);
    EXPECT_EQ(table.FunctionStartAt(stub + 4), stub);
    EXPECT_EQ(table.LabelNameAt(stub), "zz_sceKernelExitGame");
}

TEST_F(SymbolTableTest, AnAbsoluteSymbolAddedAgainInAModuleMovesIntoIt) {
    const uint32_t f = kGameStart + 0x100;
    table.AddFunctionSymbol("early", f, 0x10, 0);
    table.RegisterModule("game", kGameStart, kGameSize);
    // This time -1 resolves to game, which takes the symbol over and leaves no absolute copy
    // behind at f.
    table.AddFunctionSymbol("late", f, 0x20, -1);

    // Now it belongs to the module: it moves with it, with its first name and the new size.
    table.DeactivateModule(kGameStart, kGameSize);
    table.RegisterModule("game", kMovedStart, kGameSize);
    EXPECT_EQ(table.FunctionSizeAt(kMovedStart + 0x100), 0x20);
    EXPECT_EQ(table.LabelNameAt(kMovedStart + 0x100), "early");
    EXPECT_EQ(table.FunctionStartAt(f), kNoSymbolAddress);
}

TEST_F(SymbolTableTest, LongNamesAreCutTo127Characters) {
    const std::string longName(200, 'n');
    // 131 characters: the cut drops the closing 1 and three of the m's. Comparing the stored name
    // with the full one would miss the module and hand out a new index.
    const std::string moduleName = std::string(130, 'm') + "1";

    table.RegisterModule(moduleName.c_str(), kGameStart, kGameSize);
    table.AddFunctionSymbol(longName.c_str(), kGameStart + 0x100, 0x10, -1);
    const char *label = table.LabelAt(kGameStart + 0x100);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(std::string(label), longName.substr(0, 127));

    // The cut module name still finds its module: same index, symbols follow.
    table.DeactivateModule(kGameStart, kGameSize);
    table.RegisterModule(moduleName.c_str(), kMovedStart, kGameSize);
    EXPECT_EQ(table.ModuleIndexAt(kMovedStart), 1);
    EXPECT_EQ(table.LabelNameAt(kMovedStart + 0x100), longName.substr(0, 127));

    // Lookup by name does not shorten its argument: the stored 127 characters match, the full 200
    // do not.
    uint32_t address = 0;
    EXPECT_TRUE(table.LabelAddressByName(longName.substr(0, 127).c_str(), address));
    EXPECT_FALSE(table.LabelAddressByName(longName.c_str(), address));
}

TEST(SymbolTableGlobalTest, TheProcessTableExistsFromTheStart) {
    ASSERT_NE(CurrentSymbolTable, nullptr);
    EXPECT_EQ(CurrentSymbolTable->DescribeAddress(0x0BADF00D), "(0badf00d)");
}

// Loader, analyst and debugger threads use one table at once.
TEST(ConcurrentSymbolTableTest, ChangesAndLookupsOnSeveralThreads) {
    SymbolTable table;
    table.RegisterModule("game", kGameStart, kGameSize);
    std::atomic<bool> done{false};

    std::thread loader([&] {
        // 300 functions of 0x10 bytes end at 0x12C0, well inside the module. Each is added as f
        // and then renamed to g.
        for (uint32_t i = 0; i < 300; i++) {
            table.AddFunctionSymbol("f", kGameStart + i * 0x10, 0x10, -1);
            table.RenameLabel("g", kGameStart + i * 0x10);
            // At i = 0, 50 and so on up to 250 the module goes and comes back, so readers can meet
            // the table with none of its symbols active.
            if (i % 50 == 0) {
                table.DeactivateModule(kGameStart, kGameSize);
                table.RegisterModule("game", kGameStart, kGameSize);
            }
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++) {
        readers.emplace_back([&] {
            uint32_t address = 0;
            // The answers depend on how far the loader has come, so they are not checked; the loop
            // is there to overlap with the changes.
            while (!done) {
                table.DescribeAddress(kGameStart + 0x104);
                table.FunctionNumberAt(kGameStart + 0x208);
                table.LabelAddressByName("G", address);
                table.LabelNameAt(kGameStart + 0x10);
            }
        });
    }
    // The loader is joined first because its last step sets done, which ends the readers' loops.
    // All three threads use table or done by reference, so they must finish before the test
    // returns.
    loader.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(table.LabelNameAt(kGameStart + 0x100), "g");
    // Functions sit back to back from the module's start, so the one at 0x100 has 0x100 / 0x10 =
    // 16 before it.
    EXPECT_EQ(table.FunctionNumberAt(kGameStart + 0x100), 0x10);
}

}  // namespace
