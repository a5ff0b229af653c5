// Cheats as a running guest program sees them: its data and its own code change under it at the
// cheat events, between its delays.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Core/CwCheat.h"
#include "Core/ELF/ParamSFO.h"
#include "KernelTestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

class CwCheatGuestTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        savedEnable_ = g_Config.bEnableCheats;
        savedRate_ = g_Config.iCwCheatRefreshRate;
        savedMemStick_ = g_Config.sMemStickDirectory;
        savedSfo_ = LoadedParamSFO;
        g_Config.bEnableCheats = true;
        g_Config.iCwCheatRefreshRate = 77;
        g_Config.sMemStickDirectory = dir_.path() + "/";
        LoadedParamSFO = ParamSFO();
        LoadedParamSFO.SetString("DISC_ID", "NPJH00000", 16);
    }
    void TearDown() override {
        __CheatTeardown();
        g_Config.bEnableCheats = savedEnable_;
        g_Config.iCwCheatRefreshRate = savedRate_;
        g_Config.sMemStickDirectory = savedMemStick_;
        LoadedParamSFO = savedSfo_;
        KernelTest::TearDown();
    }

    test_support::TempDir dir_;

private:
    bool savedEnable_ = false;
    int savedRate_ = 0;
    std::string savedMemStick_;
    ParamSFO savedSfo_;
};

TEST_F(CwCheatGuestTest, TheGuestSeesItsDataAndItsCodeRewrittenAtTheEvents) {
    // Every 100 ms the guest reports an immediate of its own code and a word it then clears.
    ASSERT_TRUE(Load(R"(
main:
    li $s0, 3
loop:
patch:
    li $a0, 1
    SYS(record)
    lui $s1, 0x0880
    lw $a0, 0x1100($s1)
    SYS(record)
    sw $zero, 0x1100($s1)
    li $a0, 100000
    li $a1, 0
    SYS(delay)
    addiu $s0, $s0, -1
    bnez $s0, loop
    nop
    SYS(done)
1:  b 1b
    nop
)"));
    char code[64];
    snprintf(code, sizeof(code), "_L 0x%08X 0x24040007\n", 0x20000000u | (Symbol("patch") - 0x08800000u));
    dir_.Write("PSP/Cheats/NPJH00000.ini", std::string("_C1 Patch\n") + code + "_C1 Data\n_L 0x20001100 0x00000064\n");
    WriteGuestU32(0, 0x08801100);
    __CheatStartup();
    ASSERT_TRUE(CheatEngineActive());

    StartRoot("main");
    ASSERT_TRUE(Run());
    // The first event comes 77 ms in, the second at 154 ms: after the first and second reports.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{1, 0, 7, 100, 7, 100}));
}

}  // namespace
