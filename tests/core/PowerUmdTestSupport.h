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

inline std::string WithCalls(std::string source) {
    for (size_t at = source.find("CALL("); at != std::string::npos; at = source.find("CALL(", at)) {
        const size_t dot = source.find('.', at);
        const size_t end = source.find(')', at);
        const std::string module = source.substr(at + 5, dot - at - 5);
        const std::string function = source.substr(dot + 1, end - dot - 1);
        const uint32_t nid = FindNIDByName(module.c_str(), function.c_str());
        EXPECT_NE(nid, 0xFFFFFFFFu) << module << "." << function;
        char op[32];
        snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module.c_str(), nid) >> 6);
        source.replace(at, end + 1 - at, op);
    }
    return source;
}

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
    // Loads the program, starts it at main and runs it to its done call.
    void RunMain(const std::string &source) {
        ASSERT_TRUE(Load(WithCalls(source)));
        StartRoot("main");
        ASSERT_TRUE(Run());
    }
    static std::vector<uint32_t> Results() {
        std::vector<uint32_t> out;
        for (const kernel_test::Record &r : kernel_test::Records())
            out.push_back(r.value);
        return out;
    }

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
