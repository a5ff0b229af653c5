// The small device modules: their tables against the row listing, impose's stored answers and
// setters, the USB state word, the memory card's status words and free space, and the saved
// state of each.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TableListingSupport.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceMemStick.h"
#include "DeviceTestSupport.h"
#include "FakeFileSystem.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using device_test::DeviceTest;

// The table test runs no guest program, so it stands on the plain HLE fixture and not on
// DeviceTest, whose SetUp also starts the modules one by one.
class DeviceTablesTest : public hle_test::HLETest {};

TEST_F(DeviceTablesTest, EveryRowHasTheNidNameMasksFlagsAndWrapperOfTheListing) {
    const std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("devices/device_tables.txt");
    for (const auto &[table, rows] : rowsSeen) {
        // The table is reached by name, then index, then record. The loop bound is the count the
        // helper returned for that name, so the table must hold at least that many rows.
        const HLETableEntry *row = GetModuleRecord(FindModuleIndex(table.c_str()))->funcTable;
        for (int i = 0; i < rows; i++)
            EXPECT_EQ(row[i].stackBytesToClear, 0u) << table << " " << i;
    }
    const std::map<std::string, int> expected = {{"sceDmac", 2},        {"sceImpose", 15}, {"sceUsbstor", 1},
                                                 {"sceUsbstorBoot", 6}, {"sceUsb", 10},    {"sceUsbCam", 50},
                                                 {"sceHeap", 10}};
    // Comparing whole maps fails on a missing table, on an extra one and on a wrong row count
    // alike.
    EXPECT_EQ(rowsSeen, expected);
    // The storage tables come just before the USB table, in the order the kernel numbers them.
    EXPECT_EQ(FindModuleIndex("sceUsbstorBoot"), FindModuleIndex("sceUsbstor") + 1);
    // With sceUsbstor at index n, sceUsbstorBoot must be n + 1 and sceUsb n + 2, so a table
    // registered between them breaks the test.
    EXPECT_EQ(FindModuleIndex("sceUsb"), FindModuleIndex("sceUsbstor") + 2);
}

// Pins the two settings impose reports, so the expected words do not depend on the configuration
// the test process happens to hold.
class ImposeTest : public DeviceTest {
protected:
    void SetUp() override {
        savedLanguage_ = g_Config.iLanguage;
        savedButton_ = g_Config.iButtonPreference;
        // DeviceTest::SetUp runs __ImposeStartup, so the settings go in first. The guest program's
        // first language query expects exactly this 3 and 0.
        g_Config.iLanguage = 3;
        g_Config.iButtonPreference = 0;
        DeviceTest::SetUp();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        // g_Config is global and outlives the test, so the old values go back once the base has
        // been torn down.
        g_Config.iLanguage = savedLanguage_;
        g_Config.iButtonPreference = savedButton_;
    }
    int savedLanguage_ = 0;
    int savedButton_ = 0;
};

// Outputs the guest cannot take are skipped, the other one is still written.
TEST_F(ImposeTest, ValuesComeFromTheSettingsAndTheSettersAndReachValidOutputsOnly) {
    // Each call's result moves from $v0 to $a0, where the record call takes it. The words at out
    // start as -1, a value not expected in any of them, so a skipped write shows up as a mismatch.
    RunMain(R"(
main:
    la $a0, out
    la $a1, out + 4
    CALL(sceImpose.sceImposeGetLanguageMode)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    li $a1, 0
    CALL(sceImpose.sceImposeSetLanguageMode)
    move $a0, $v0
    SYS(record)
    la $a0, out + 8
    la $a1, out + 12
    CALL(sceImpose.sceImposeGetLanguageMode)
    li $a0, 8
    li $a1, 1
    CALL(sceImpose.sceImposeSetLanguageMode)
    li $a0, 0
    la $a1, out + 16
    CALL(sceImpose.sceImposeGetLanguageMode)
    move $a0, $v0
    SYS(record)
    la $a0, out + 20
    li $a1, 0x0A000000
    CALL(sceImpose.sceImposeGetLanguageMode)
    la $a0, out + 24
    la $a1, out + 28
    CALL(sceImpose.sceImposeGetBatteryIconStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 0x047FFFFE
    la $a1, out + 32
    CALL(sceImpose.sceImposeGetBatteryIconStatus)
    CALL(sceImpose.sceImposeGetUMDPopup)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    CALL(sceImpose.sceImposeSetUMDPopup)
    move $a0, $v0
    SYS(record)
    CALL(sceImpose.sceImposeGetUMDPopup)
    move $a0, $v0
    SYS(record)
    CALL(sceImpose.sceImposeGetBacklightOffTime)
    move $a0, $v0
    SYS(record)
    li $a0, 300
    CALL(sceImpose.sceImposeSetBacklightOffTime)
    move $a0, $v0
    SYS(record)
    CALL(sceImpose.sceImposeGetBacklightOffTime)
    move $a0, $v0
    SYS(record)
    CALL(sceImpose.sceImposeHomeButton)
    move $a0, $v0
    SYS(record)
    SYS(done)
    .align 2
out: .word -1, -1, -1, -1, -1, -1, -1, -1, -1
)");
    // The seventh value is the popup flag read back as 1 after the setter, and the tenth is the
    // backlight time read back as 300. Calls without a record after them, such as the second
    // language query, are checked through memory only.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 300, kErrorUnimplementedSyscall}));
    const uint32_t out = Symbol("out");
    // Words 0 and 1 come from the settings, 2 and 3 from the first setter call. After the second
    // call stores 8 and 1, word 4 is the button value written with a null language output, and
    // word 5 the language written with a bad button output. Words 6 and 7 are a full battery
    // answer; word 8 is its second half alone.
    const std::vector<uint32_t> expected = {3, 0, 1, 0, 1, 8, 0x80000000, 3, 3};
    for (uint32_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(ReadGuestU32(out + 4 * i), expected[i]) << i;
    // A four-byte write at 0x047FFFFE would need two bytes past the end. The two bytes that do
    // exist must still be zero, which shows that the write was dropped whole and not cut short.
    EXPECT_EQ(ReadGuestU16(0x047FFFFE), 0u) << "a word written across the end of video memory";
}

TEST_F(ImposeTest, TheValuesSurviveASaveAndLoad) {
    RunMain(R"(
main:
    li $a0, 5
    li $a1, 1
    CALL(sceImpose.sceImposeSetLanguageMode)
    li $a0, 7
    CALL(sceImpose.sceImposeSetUMDPopup)
    li $a0, 60
    CALL(sceImpose.sceImposeSetBacklightOffTime)
    SYS(done)
)");
    const device_test::Bytes saved = device_test::SaveWith(&__ImposeSerializeState);
    // Starting again discards the guest's values, so the saved bytes must now differ. Without this
    // step a load that did nothing would pass as well.
    __ImposeStartup();
    EXPECT_NE(device_test::SaveWith(&__ImposeSerializeState), saved);
    device_test::LoadWith(&__ImposeSerializeState, saved);
    // Saving again and comparing the bytes covers all the saved fields without reading them one by
    // one.
    EXPECT_EQ(device_test::SaveWith(&__ImposeSerializeState), saved);
}

class UsbTest : public DeviceTest {};

TEST_F(UsbTest, TheStateWordFollowsStartStopActivateAndDeactivate) {
    RunMain(R"(
main:
    CALL(sceUsb.sceUsbGetState)
    move $a0, $v0
    SYS(record)
    la $a0, driver
    li $a1, 0
    li $a2, 0
    CALL(sceUsb.sceUsbStart)
    move $a0, $v0
    SYS(record)
    CALL(sceUsb.sceUsbGetState)
    move $a0, $v0
    SYS(record)
    li $a0, 0x1C8
    CALL(sceUsb.sceUsbActivate)
    move $a0, $v0
    SYS(record)
    CALL(sceUsb.sceUsbGetState)
    move $a0, $v0
    SYS(record)
    li $a0, 0x1C8
    CALL(sceUsb.sceUsbDeactivate)
    CALL(sceUsb.sceUsbGetState)
    move $a0, $v0
    SYS(record)
    la $a0, driver
    li $a1, 0
    li $a2, 0
    CALL(sceUsb.sceUsbStop)
    CALL(sceUsb.sceUsbGetState)
    move $a0, $v0
    SYS(record)
    CALL(sceUsb.sceUsbWaitState)
    move $a0, $v0
    SYS(record)
    CALL(sceUsbstor.sceUsbstorGetStatus)
    move $a0, $v0
    SYS(record)
    CALL(sceUsbCam.sceUsbCamSetupVideo)
    move $a0, $v0
    SYS(record)
    SYS(done)
driver: .asciz "USBStor_Driver"
)");
    // Start and stop swap 0x01 and 0x02, activate and deactivate swap 0x100 and 0x200, and 0x20
    // stays set: 0x121, 0x122, 0x222, then back by the same steps. The results of deactivate and
    // stop are not recorded, only the state after them.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x121, 0, 0x122, 0, 0x222, 0x122, 0x121, kErrorUnimplementedSyscall,
                                                kErrorUnimplementedSyscall, kErrorUnimplementedSyscall}));
    // The calls are logged as UNIMPL although they return 0 and change the state word. The driver
    // name is printed as text, the activate argument as eight hex digits.
    EXPECT_TRUE(log_->Contains("UNIMPL sceUsbStart(USBStor_Driver, 0, 00000000)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceUsbActivate(000001c8)"));
}

TEST_F(UsbTest, TheFlagsSurviveASaveAndLoad) {
    RunMain(R"(
main:
    li $a0, 0
    li $a1, 0
    li $a2, 0
    CALL(sceUsb.sceUsbStart)
    li $a0, 0x1C8
    CALL(sceUsb.sceUsbActivate)
    SYS(done)
)");
    const device_test::Bytes saved = device_test::SaveWith(&__UsbSerializeState);
    // The start-up clears what start and activate set, so equal bytes after the load can only come
    // from the load.
    __UsbStartup();
    EXPECT_NE(device_test::SaveWith(&__UsbSerializeState), saved);
    device_test::LoadWith(&__UsbSerializeState, saved);
    EXPECT_EQ(device_test::SaveWith(&__UsbSerializeState), saved);
    // A null driver name is logged as (null), and the flags still change, as the differing bytes
    // above show.
    EXPECT_TRUE(log_->Contains("UNIMPL sceUsbStart((null), 0, 00000000)"));
}

// A file system whose free space the test sets.
class SizedFileSystem : public io_test::FakeFileSystem {
public:
    explicit SizedFileSystem(uint64_t freeBytes) : FakeFileSystem(&pspFileSystem, ""), freeBytes_(freeBytes) {}
    // The path is ignored: the same amount is given for each path asked about.
    uint64_t FreeBytes(const std::string &) override { return freeBytes_; }

private:
    uint64_t freeBytes_;
};

class MemStickTest : public hle_test::HLETest {
protected:
    void TearDown() override {
        // pspFileSystem is global and outlives the test, so it is reset before the base goes down.
        pspFileSystem.Reset();
        hle_test::HLETest::TearDown();
    }
};

TEST_F(MemStickTest, StatusWordsStartReadyAndFreeSpaceNeverExceedsTheCard) {
    __MemStickStartup();
    EXPECT_EQ(__MemStickStatus(), 1u);
    EXPECT_EQ(__MemStickFatStatus(), 1u);
    EXPECT_EQ(__MemStickSectorBytes(), 0x8000u);
    // Only the FAT word may change here; the other status word stays at 1, and a new start-up
    // brings the FAT word back to 1.
    __MemStickSetFatStatus(2);
    EXPECT_EQ(__MemStickFatStatus(), 2u);
    EXPECT_EQ(__MemStickStatus(), 1u);
    __MemStickStartup();
    EXPECT_EQ(__MemStickFatStatus(), 1u);

    // Nothing mounted: no space.
    EXPECT_EQ(__MemStickFreeBytes(), 0u);
    // The cap is 0x240000000 bytes, 9 GiB. The four amounts lie far below it, one byte below it,
    // exactly on it and far above it, so the last one, 1 << 40, must come back as 0x240000000.
    for (const uint64_t host : {uint64_t{12345}, uint64_t{0x23FFFFFFF}, uint64_t{0x240000000}, uint64_t{1} << 40}) {
        SCOPED_TRACE(host);
        SizedFileSystem card(host);
        pspFileSystem.AttachDevice("ms0:", &card);
        EXPECT_EQ(__MemStickFreeBytes(), std::min<uint64_t>(host, 0x240000000));
        // The card lives only for this pass of the loop, so it is detached before it is destroyed
        // and before the next one takes the same name.
        pspFileSystem.DetachDevice("ms0:", &card);
    }
}

TEST_F(MemStickTest, TheStatusWordsSurviveASaveAndLoad) {
    __MemStickStartup();
    // 0x1234 differs from the start value 1, so after the second start-up only the load can bring
    // it back.
    __MemStickSetFatStatus(0x1234);
    const device_test::Bytes saved = device_test::SaveWith(&__MemStickSerializeState);
    __MemStickStartup();
    device_test::LoadWith(&__MemStickSerializeState, saved);
    EXPECT_EQ(__MemStickFatStatus(), 0x1234u);
    EXPECT_EQ(__MemStickStatus(), 1u);
    EXPECT_EQ(device_test::SaveWith(&__MemStickSerializeState), saved);
}

}  // namespace
