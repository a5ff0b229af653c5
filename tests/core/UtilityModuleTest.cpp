// The utility module as guest programs reach it: its table against the listing and against the
// SHA-1 of its function names, one dialog kind at a time, the status log, the system parameters
// from the settings, the utility modules with the user memory they hold and the time each call
// takes, and the start-up's save-data root.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Dialog/PSPMsgDialog.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "FileSystemTestSupport.h"
#include "TableListingSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::CallAndRecord;
using kernel_test::Records;

// Guest address for the parameter blocks and the output buffers of these tests.
constexpr uint32_t kBuffer = 0x08A00000;
// Returned when a call belongs to another dialog kind than the one that holds the module.
constexpr uint32_t kWrongType = 0x80110005;
// 16 KiB of scratchpad end here.
constexpr uint32_t kScratchpadEnd = 0x00014000;

// Builds the assembly line that loads argument register $a0 to $a3, chosen by `reg`. The value is
// printed as unsigned decimal, so 0xFFFFFFFF becomes 4294967295.
std::string Li(int reg, uint32_t value) {
    return "    li $a" + std::to_string(reg) + ", " + std::to_string(value) + "\n";
}
// Sets only $a0 before the call and records the result; the other argument registers keep what
// earlier code left in them.
std::string Call1(const std::string &call, uint32_t a0) {
    return Li(0, a0) + CallAndRecord(call);
}

class UtilityModuleTest : public dialog_test::UtilityTest {
protected:
    // Microseconds of emulated time between two records.
    static double UsBetween(size_t from, size_t to) {
        // `from` must be the earlier record. The difference includes the cost of the instructions
        // and syscalls between the two, so the tests compare it with a range and not with an exact
        // time.
        return static_cast<double>(Records()[to].ticks - Records()[from].ticks) / kCyclesPerUs;
    }
};

TEST_F(UtilityModuleTest, TheTableMatchesItsListingAndItsNidsAreTheSha1OfTheNames) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("utility/utility_table.txt");
    EXPECT_EQ(rows.at("sceUtility"), 108);

    const ModuleTableRecord *table = GetModuleRecord(FindModuleIndex("sceUtility"));
    ASSERT_NE(table, nullptr);
    // The function names in table order, quoted as shell arguments. The script prints one line per
    // argument in the same order, which lets the loop below match lines to rows by index.
    std::string names;
    int withWrapper = 0;
    for (int i = 0; i < table->numFunctions; i++) {
        names += " " + test_support::ShellQuote(table->funcTable[i].name);
        withWrapper += table->funcTable[i].func != nullptr;
    }
    EXPECT_EQ(withWrapper, 48);
    // A NID is the first four bytes of the SHA-1 of the name, little-endian; rows named after their
    // NID carry it in the name.
    int status = -1;
    const std::string script =
        "import hashlib, struct, sys\n"
        "for n in sys.argv[1:]:\n"
        "    print(n, '%08X' % struct.unpack('<I', hashlib.sha1(n.encode()).digest()[:4])[0])\n";
    const std::string listing =
        test_support::RunShell("python3 -c " + test_support::ShellQuote(script) + names, &status);
    ASSERT_EQ(status, 0) << listing;
    std::istringstream lines(listing);
    std::string name, hash;
    int checked = 0;
    for (int i = 0; lines >> name >> hash; i++) {
        SCOPED_TRACE(name);
        ASSERT_LT(i, table->numFunctions);
        const uint32_t nid = table->funcTable[i].nid;
        // The prefix is 11 characters long, so "sceUtility_E1BC175E" leaves "E1BC175E", which is
        // parsed as hexadecimal.
        if (name.rfind("sceUtility_", 0) == 0) {
            EXPECT_EQ(nid, std::stoul(name.substr(11), nullptr, 16));
        } else {
            EXPECT_EQ(nid, std::stoul(hash, nullptr, 16));
            checked++;
        }
    }
    // Without this count, output that ended early would pass with only a few rows compared.
    EXPECT_EQ(checked, 100);
}

// One guest program makes 20 calls in a row, and each result depends on which kind the earlier
// calls left in charge. The message dialog's parameter block serves all kinds, because the others
// are refused, reject its size or return without using it as a dialog.
TEST_F(UtilityModuleTest, OneDialogKindAtATimeUntilItsShutdown) {
    FillGuestMemory(kBuffer, 0, kMsgDialogSizeLong);
    WriteGuestU32(kMsgDialogSizeLong, kBuffer);
    WriteGuestU32(1, kBuffer + kMsgDialogOffsetMode);
    // The same program text runs twice: first while the save dialog holds the module, where it is
    // refused, and again after the save dialog's shutdown, where it succeeds.
    const std::string msgStart = Call1("sceUtility.sceUtilityMsgDialogInitStart", kBuffer);
    RunMain("main:\n" +
            // A block of the wrong size for the save dialog is refused, yet the dialog holds the
            // module; its shutdown outside Finished fails but lets other kinds start.
            Call1("sceUtility.sceUtilitySavedataInitStart", kBuffer) + msgStart +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") +
            CallAndRecord("sceUtility.sceUtilitySavedataGetStatus") +
            CallAndRecord("sceUtility.sceUtilitySavedataShutdownStart") + msgStart +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") +
            // The message dialog is active now: other kinds are refused, its own calls answer.
            Call1("sceUtility.sceUtilityOskInitStart", kBuffer) +
            Call1("sceUtility.sceUtilityGameSharingInitStart", kBuffer) +
            CallAndRecord("sceUtility.sceUtilityGameSharingGetStatus") +
            CallAndRecord("sceUtility.sceUtilitySavedataGetStatus") +
            Call1("sceUtility.sceUtilityScreenshotContStart", kBuffer) +
            CallAndRecord("sceUtility.sceUtilityGamedataInstallAbort") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogAbort") +
            // A shutdown outside Finished fails but still lets other kinds start; the type stays.
            CallAndRecord("sceUtility.sceUtilityMsgDialogShutdownStart") +
            Call1("sceUtility.sceUtilityGameSharingInitStart", kBuffer) +
            CallAndRecord("sceUtility.sceUtilityGameSharingGetStatus") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") +
            CallAndRecord("sceUtility.sceUtilityGameSharingShutdownStart") +
            CallAndRecord("sceUtility.sceUtilityGameSharingShutdownStart"));
    // Results in call order. The first row ends with the message dialog's status 1 after its
    // successful start. The second runs from the refused keyboard start to the message dialog's
    // own abort, which fails with a different code than the foreign calls. The third starts with
    // the failed shutdown, after which game sharing can start and the message dialog becomes the
    // refused kind.
    const std::vector<uint32_t> expected = {
        0x80110004, kWrongType, kWrongType, 0, 0x80110001, 0, 1,
        kWrongType, kWrongType, kWrongType, kWrongType, kWrongType, kWrongType, 0x80110001,
        0x80110001, 0, 0, kWrongType, 0, 0,
    };
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_TRUE(log_->Contains("sceUtilityMsgDialogInitStart(08a00000): wrong dialog type"));
    EXPECT_TRUE(log_->Contains("sceUtilityOskInitStart(08a00000): wrong dialog type"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceUtilityGameSharingInitStart(08a00000)"));
    // The last kind stays recorded after its shutdown; only the active flag is cleared. That is
    // why the second game sharing shutdown above still gets 0 and not the wrong-type error.
    EXPECT_EQ(__UtilityCurrentDialogType(), UtilityDialogType::GameSharing);
    EXPECT_FALSE(__UtilityDialogActive());
}

TEST_F(UtilityModuleTest, StatusQueriesLogOnlyChangesAndTheFirstAfterAStart) {
    FillGuestMemory(kBuffer, 0, kMsgDialogSizeLong);
    WriteGuestU32(kMsgDialogSizeLong, kBuffer);
    WriteGuestU32(1, kBuffer + kMsgDialogOffsetMode);
    std::string source = "main:\n" + Call1("sceUtility.sceUtilityMsgDialogInitStart", kBuffer);
    for (int i = 0; i < 4; i++)
        source += CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus");
    // 310 ms of emulated time, long enough for the dialog to move from status 1 to status 2
    // between the two groups of queries.
    source += "    li $a0, 310000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    for (int i = 0; i < 3; i++)
        source += CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus");
    RunMain(source);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 1, 1, 1, 1, 2, 2, 2}));
    // Seven queries give two log lines, one per status value: the repeats return the same value to
    // the guest without logging it.
    EXPECT_EQ(log_->Count("00000001=sceUtilityMsgDialogGetStatus()"), 1);
    EXPECT_EQ(log_->Count("00000002=sceUtilityMsgDialogGetStatus()"), 1);
}

TEST_F(UtilityModuleTest, SystemParametersComeFromTheSettings) {
    // The settings are global, so they are copied here and put back in the last line. The checks
    // in between are EXPECTs; a failing ASSERT would return early and leave the changed settings
    // to later tests.
    const Config saved = g_Config;
    g_Config.iWlanAdhocChannel = 11;
    g_Config.bWlanPowerSave = true;
    g_Config.iDateFormat = 2;
    g_Config.iTimeFormat = 7;
    g_Config.iTimeZone = -300;
    g_Config.bDayLightSavings = true;
    g_Config.iLanguage = 3;
    g_Config.iButtonPreference = 0;
    g_Config.iLockParentalLevel = 9;
    g_Config.sNickName = "Dialogs";
    // The 0xEE filler makes an unwritten word read 0xEEEEEEEE, so a refused call that still wrote
    // something would be noticed.
    FillGuestMemory(kBuffer, 0xEE, 0x200);

    FillGuestMemory(kScratchpadEnd - 16, 0xEE, 16);

    std::string source = "main:\n";
    // Each id writes to its own word at kBuffer + 4 * id. The twelve words end at kBuffer + 0x30,
    // well before the nickname buffer at kBuffer + 0x100. Ids 0, 1 and 11 are refused; id 1 is the
    // nickname, which only the string call accepts.
    for (uint32_t id = 0; id <= 11; id++)
        source += Li(0, id) + Li(1, kBuffer + 4 * id) + CallAndRecord("sceUtility.sceUtilityGetSystemParamInt");
    const uint32_t nick = kBuffer + 0x100;
    const std::string getString = "sceUtility.sceUtilityGetSystemParamString";
    // "Dialogs" has 7 characters, so 7 bytes leave no room for the terminator and the call fails
    // just as it does with 0 bytes.
    source += Li(0, 1) + Li(1, nick) + Li(2, 7) + CallAndRecord(getString);         // length = nickname's
    source += Li(0, 1) + Li(1, nick) + Li(2, 0) + CallAndRecord(getString);         // no room at all
    source += Li(0, 2) + Li(1, nick) + Li(2, 64) + CallAndRecord(getString);        // only id 1
    // The 32 bytes would start 16 before the end of the scratchpad and run 16 past it. The whole
    // size is checked, although the 8 bytes of the name and its terminator would have fitted.
    source += Li(0, 1) + Li(1, kScratchpadEnd - 16) + Li(2, 32) + CallAndRecord(getString);  // runs out of the scratchpad
    source += Li(0, 1) + Li(1, nick) + Li(2, 16) + CallAndRecord(getString);
    // The string passed here is filler, and the call answers 0; the nickname setting is checked
    // further down to be unchanged.
    source += Li(0, 1) + Li(1, nick + 0x40) + CallAndRecord("sceUtility.sceUtilitySetSystemParamString");
    // 24 is the highest id accepted here and 25 the first refused; 0xFFFFFFFF shows that a
    // negative id is refused as well.
    for (uint32_t id : {0u, 24u, 25u, 0xFFFFFFFFu})
        source += Call1("sceUtility.sceUtilityCheckNetParam", id);
    RunMain(source);

    const uint32_t badId = 0x80110103;
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{badId, badId, 0, 0, 0, 0, 0, 0, 0, 0, 0, badId,
                                                       0x80110102, 0x80110102, badId, badId, 0, 0, 0, 0,
                                                       0x80110601, 0x80110601}));
    std::vector<uint32_t> words;
    for (uint32_t id = 0; id <= 11; id++)
        words.push_back(ReadGuestU32(kBuffer + 4 * id));
    const uint32_t untouched = 0xEEEEEEEE;
    // Word n holds the answer for id n. The time format set to 7 comes back as 1, while the
    // parental level 9 passes through unchanged. The time zone -300 is stored as its 32-bit
    // pattern, 0xFFFFFED4.
    EXPECT_EQ(words, (std::vector<uint32_t>{untouched, untouched, 11, 1, 2, 1, static_cast<uint32_t>(-300), 1, 3, 0,
                                            9, untouched}));
    // One byte more than the guest buffer, set to zero, so the string comparison stays within the
    // array even if the guest text had no terminator.
    char text[17];
    memcpy(text, GetPointerRange(nick, 16), 16);
    text[16] = '\0';
    EXPECT_STREQ(text, "Dialogs");
    // The rest of the 16 bytes is cleared, not left as filler, and the word right after them must
    // still be filler.
    for (int i = 7; i < 16; i++)
        EXPECT_EQ(text[i], 0) << i;
    EXPECT_EQ(ReadGuestU32(nick + 16), untouched);
    EXPECT_EQ(ReadGuestU32(kScratchpadEnd - 16), untouched) << "nothing written where the buffer does not fit";
    EXPECT_EQ(g_Config.sNickName, "Dialogs");
    g_Config = saved;
}

// The numbers in the trailing comments are record indices; record 0 is the start mark. Each call's
// time is the distance to the record before it, so inserting a call shifts the expected values and
// both index lists below.
TEST_F(UtilityModuleTest, UtilityModulesHoldTheirMemoryAndTakeTheirTime) {
    std::string source = "main:\n" + Li(0, 0) + "    SYS(record)\n";  // the clock's start
    const std::string load = "sceUtility.sceUtilityLoadModule", unload = "sceUtility.sceUtilityUnloadModule";
    // A second load of the same module fails with 0x80111102 and a second unload with 0x80111103,
    // so 0x3FF is gone again by the end.
    source += Call1(load, 0x3FF) + Call1(load, 0x3FF) + Call1(unload, 0x3FF) + Call1(unload, 0x3FF);  // 1-4
    source += Call1(load, 0x102) + Call1(load, 0x103);                                                   // 5-6
    source += Call1(load, 0x105);                                                                       // 7: 0x104 missing
    source += Call1(load, 0x999) + Call1(unload, 0x999);                                                // 8-9
    // The record with value 1 is a mark from which the AV module's load is timed.
    source += Call1(load, 0x200) + Li(0, 1) + "    SYS(record)\n";                                   // 10-11
    source += Call1("sceUtility.sceUtilityLoadAvModule", 7) + Call1("sceUtility.sceUtilityLoadAvModule", 8);  // 12-13
    source += Call1("sceUtility.sceUtilityUnloadAvModule", 7);                                          // 14
    // Both calls answer 0 at once, even for USB module 9, whose invalid id shows only in the log.
    source += Call1("sceUtility.sceUtilityLoadNetModule", 1) + Call1("sceUtility.sceUtilityLoadUsbModule", 9);  // 15-16
    RunMain(source);

    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0x80111102, 0, 0x80111103, 0, 0, 0x8002013C,
                                                       0x80111101, 0x80111101, 0, 1, 0, 0x80110F01, 0, 0, 0}));
    // Deferred results come after their delay; errors but the missing dependency come at once.
    const struct {
        size_t record;
        double us;
    } delays[] = {{1, 130}, {3, 110}, {5, 25000}, {6, 25000}, {7, 25000}, {10, 25000}, {12, 25000}, {14, 800}};
    // Each result must come no earlier than its delay and less than 100 µs after it. For record 1
    // that means 130 to 230 µs after record 0.
    for (const auto &d : delays) {
        SCOPED_TRACE(d.record);
        EXPECT_GE(UsBetween(d.record - 1, d.record), d.us);
        EXPECT_LT(UsBetween(d.record - 1, d.record), d.us + 100);
    }
    for (size_t immediate : {2, 4, 8, 9, 13, 15, 16})
        EXPECT_LT(UsBetween(immediate - 1, immediate), 20) << immediate;
    EXPECT_TRUE(log_->Contains("dependent module 0104 not loaded"));
    EXPECT_TRUE(log_->Contains("invalid module id"));
    EXPECT_TRUE(log_->Contains("sceUtilityLoadUsbModule(9): invalid module id"));

    // 0x102 and 0x103 hold their sizes, tagged with their ids; 0x105 nothing; 0x200 no memory.
    const std::map<int32_t, uint32_t> &loaded = __UtilityLoadedModules();
    // 0x102, 0x103 and 0x200 remain. 0x3FF was unloaded, 0x105 failed for want of 0x104, and the
    // net and USB calls add no entry.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded.at(0x200), 0u);
    for (const auto &[id, size] : {std::pair<int32_t, uint32_t>{0x102, 0x58000}, {0x103, 0x6000}}) {
        SCOPED_TRACE(id);
        const uint32_t address = loaded.at(id);
        // The stored address must be the start of its block and not a place inside a larger one.
        EXPECT_EQ(UserPartitionAllocator.BlockStartAt(address), address);
        EXPECT_EQ(UserPartitionAllocator.BlockSizeAt(address), size);
        char tag[32];
        // The id is written in lower-case hexadecimal without padding, so 0x102 gives
        // "UtilityModule/102".
        snprintf(tag, sizeof(tag), "UtilityModule/%x", id);
        bool found = false;
        for (const BlockAllocator::Block *b = UserPartitionAllocator.GetBottom(); b; b = b->next)
            found |= b->start == address && b->taken && std::string(b->tag) == tag;
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(loaded.count(0x105), 0u);
}

// A failed load must leave neither an entry in the module map nor a tagged block, so the unload
// that follows reports the module as not loaded. 0x104 then still loads from the same nearly full
// partition.
TEST_F(UtilityModuleTest, ALoadThatCannotReserveItsMemoryFailsAndStoresNothing) {
    // Fill the user partition until no hole holds 0x102's 0x58000 bytes.
    std::vector<uint32_t> taken;
    while (UserPartitionAllocator.GetLargestFreeBlockSize() >= 0x58000) {
        // Takes the largest hole except for 0x10000 bytes: a hole of 0x100000 gives a filler of
        // 0xF0000. What stays free of it is below 0x58000, so the loop ends once the large holes
        // are used up. The loop condition keeps the subtraction from wrapping.
        uint32_t size = UserPartitionAllocator.GetLargestFreeBlockSize() - 0x10000;
        taken.push_back(UserPartitionAllocator.Allocate(size, false, "filler"));
    }
    RunMain("main:\n" + Call1("sceUtility.sceUtilityLoadModule", 0x102) +
            Call1("sceUtility.sceUtilityUnloadModule", 0x102) + Call1("sceUtility.sceUtilityLoadModule", 0x104));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUtilityErrorNoMemory, 0x80111103, 0}));
    EXPECT_EQ(__UtilityLoadedModules().count(0x102), 0u);
    EXPECT_EQ(__UtilityLoadedModules().count(0x104), 1u);
    for (const BlockAllocator::Block *b = UserPartitionAllocator.GetBottom(); b; b = b->next)
        EXPECT_NE(std::string(b->tag), "UtilityModule/102");
    // The allocator is global, so the fillers are handed back for the tests that follow.
    for (uint32_t address : taken)
        UserPartitionAllocator.Release(address);
}

// Two kinds of missing feature are told apart. A row with a null function gets 0x8002013A from the
// dispatcher, while a row whose function is only a stub runs it, which logs UNIMPL and, for the
// store checkout, returns 0.
TEST_F(UtilityModuleTest, RowsWithoutAFunctionGetTheDispatchersAnswer) {
    RunMain("main:\n" + CallAndRecord("sceUtility.sceUtilityGetNetParam") +
            CallAndRecord("sceUtility.sceUtility_E1BC175E") +
            Call1("sceUtility.sceUtilityStoreCheckoutInitStart", 3) +
            CallAndRecord("sceUtility.sceUtilityInstallInitStart"));
    const std::vector<uint32_t> values = RecordedValues();
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], 0x8002013Au);
    EXPECT_EQ(values[1], 0x8002013Au);
    EXPECT_EQ(values[2], 0u);
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceUtilityGetNetParam"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceUtilityStoreCheckoutInitStart(3)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceUtilityInstallInitStart()"));
}

TEST_F(UtilityModuleTest, StartUpMakesTheSaveDataRootAndTeardownEndsEveryDialog) {
    fs_test::ScratchDir dir;
    DirectoryFileSystem card(&pspFileSystem, dir / "ms");
    // The card is attached first because the start-up creates its folders through ms0:. The file
    // system is given a pointer to this local object, so it has to be detached before the test
    // ends.
    pspFileSystem.AttachDevice("ms0:", &card);
    __UtilityStartup();
    // `ls -a` also lists hidden entries, so the match proves that SAVEDATA is the only thing
    // created under PSP.
    EXPECT_EQ(fs_test::Trim(fs_test::Shell("ls -a '" + dir / "ms/PSP" + "'")), ".\n..\nSAVEDATA");
    // A second start-up leaves the existing folder as it is.
    fs_test::WriteHostFile(dir / "ms/PSP/SAVEDATA/keep", "x");
    __UtilityStartup();
    EXPECT_EQ(fs_test::Trim(fs_test::Shell("ls -a '" + dir / "ms/PSP/SAVEDATA" + "'")), ".\n..\nkeep");
    pspFileSystem.DetachDevice("ms0:", &card);

    FillGuestMemory(kBuffer, 0, kMsgDialogSizeLong);
    WriteGuestU32(kMsgDialogSizeLong, kBuffer);
    WriteGuestU32(1, kBuffer + kMsgDialogOffsetMode);
    RunMain("main:\n" + Call1("sceUtility.sceUtilityMsgDialogInitStart", kBuffer));
    // Shows that the dialog really was running; without this, the None after the teardown would
    // prove nothing.
    EXPECT_EQ(__UtilityMsgDialog().CurrentStatus(), DialogStatus::Initialize);
    __UtilityTeardown();
    EXPECT_EQ(__UtilityMsgDialog().CurrentStatus(), DialogStatus::None);
    // The start left a delayed status change pending, and the teardown has to drop that along with
    // the status itself.
    EXPECT_EQ(__UtilityMsgDialog().PendingStatusTicks(), 0u);
}

}  // namespace
