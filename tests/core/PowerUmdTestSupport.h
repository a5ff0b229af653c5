#pragma once

// The fixture of the power and disc-drive tests: the thread manager and both modules started,
// their tables and the thread manager's registered, guest source with "CALL(Module.function)"
// turned into the syscall of that row.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/scePower.h"
#include "Core/HLE/sceUmd.h"
#include "KernelTestSupport.h"
#include "common/Config.h"

namespace power_umd_test {

using kernel_test::WithCalls;

// (flag): the calls that follow see a guest interrupt handler running, or not.
inline void WrapForceInInterrupt() {
    __InterruptsForceInInterrupt(kernel_test::Arg(0) != 0);
    kernel_test::Return(0);
}
inline const HLETableEntry kPowerUmdTestRows[] = {
    {0x3000, WrapForceInInterrupt, "forceInInterrupt", 'x', "x", 0, 0},
};

class PowerUmdTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        savedCpuSpeed_ = g_Config.iCPUSpeed;
        savedModel_ = g_Config.iPSPModel;
        g_Config.iCPUSpeed = 0;
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_scePower();
        RegisterHleTable_sceSuspendForUser();
        RegisterHleTable_sceUmdUser();
        RegisterModuleTable("PowerUmdTest", 1, kPowerUmdTestRows);
        __PowerStartup();
        __UmdStartup();
    }
    void TearDown() override {
        __InterruptsForceInInterrupt(false);
        g_Config.iCPUSpeed = savedCpuSpeed_;
        g_Config.iPSPModel = savedModel_;
        KernelTest::TearDown();
    }
    static std::vector<uint32_t> Results() { return RecordedValues(); }

    int savedCpuSpeed_ = 0;
    int savedModel_ = 0;
};

}  // namespace power_umd_test

namespace power_umd_test {

// Guest lines that call the row with the arguments (a register "$.." or a number) in a0 up and
// record its V0.
inline std::string CallAndRecord(const std::string &function, const std::vector<std::string> &args = {}) {
    std::string lines;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string reg = "$a" + std::to_string(i);
        lines += (args[i][0] == '$' ? "    move " : "    li ") + reg + ", " + args[i] + "\n";
    }
    return lines + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

}  // namespace power_umd_test
