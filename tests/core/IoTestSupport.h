#pragma once

// What the guest file-call tests share: the kernel fixture with a scratch host folder mounted as
// "ms0:" (and "fatms0:"), the I/O tables registered, and a guest thread that runs host-side steps
// one system call at a time, so a step can call the I/O functions with a real current thread
// (deferred results and waits included) and the guest records what it finally received.

#include <functional>
#include <string>
#include <vector>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceMemStick.h"
#include "FileSystemTestSupport.h"
#include "KernelTestSupport.h"

namespace io_test {

inline std::vector<std::function<int64_t()>> &Steps() {
    static std::vector<std::function<int64_t()>> steps;
    return steps;
}
inline size_t &NextStep() {
    static size_t next = 0;
    return next;
}
// Runs the next step; after the last one the test is done.
inline void WrapStep() {
    if (NextStep() >= Steps().size()) {
        kernel_test::Done() = true;
        CurrentCpuState->r[2] = 0;
        return;
    }
    const int64_t value = Steps()[NextStep()++]();
    CurrentCpuState->r[2] = static_cast<uint32_t>(value);
    CurrentCpuState->r[3] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}

inline const HLETableEntry kIoTestRows[] = {
    {0x2000, WrapStep, "step", 'x', "", 0, 0},
};

// The syscall of a row of "IoFileMgrForUser" by name, as the assembler's operand.
inline std::string IoSys(const std::string &name) {
    return kernel_test::ModuleSyscall("IoFileMgrForUser", name);
}

// Replaces every "IO(name)" by the syscall of that row and "STEP" by the step row.
inline std::string WithIoSyscalls(std::string source) {
    for (size_t at = source.find("IO("); at != std::string::npos; at = source.find("IO(", at)) {
        const size_t end = source.find(')', at);
        source.replace(at, end + 1 - at, IoSys(source.substr(at + 3, end - at - 3)));
    }
    char step[32];
    snprintf(step, sizeof(step), "syscall 0x%x", EncodeSyscallOp("IoTest", 0x2000) >> 6);
    for (size_t at = source.find("STEP"); at != std::string::npos; at = source.find("STEP", at))
        source.replace(at, 4, step);
    return source;
}

// Each step's result, recorded by the guest once the call has really returned.
inline const char *kStepLoop = R"(
main:
    STEP
    move $a0, $v0
    SYS(record)
    b main
    nop
)";

class IoTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        // The delayed-result event and every module table, the I/O ones among them.
        HLEStartup();
        RegisterModuleTable("IoTest", 1, kIoTestRows);
        Steps().clear();
        NextStep() = 0;
        pspFileSystem.Reset();
        card_ = new DirectoryFileSystem(&pspFileSystem, dir_ / "ms", FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", card_);
        pspFileSystem.AttachDevice("fatms0:", card_);
        __IoClearDescriptors();
        __IoClearDevctlCallbacks();
        __MemStickStartup();
    }
    void TearDown() override {
        // The kernel objects (and so the open files) go first, while the card is mounted.
        kernel_test::KernelTest::TearDown();
        pspFileSystem.Reset();
        delete card_;
        __IoClearDevctlCallbacks();
    }

    std::string Host(const std::string &rel) const { return dir_ / ("ms/" + rel); }

    // Loads the step loop (plus any extra source) and runs the steps on the root thread.
    bool RunSteps(const std::string &extra = "") {
        if (!Load(WithIoSyscalls(std::string(kStepLoop) + extra)))
            return false;
        StartRoot("main");
        return Run();
    }
    std::vector<uint32_t> Results() const {
        std::vector<uint32_t> out;
        for (const kernel_test::Record &r : kernel_test::Records())
            out.push_back(r.value);
        return out;
    }
    // Emulated microseconds between the guest's records i - 1 and i.
    static int64_t UsBefore(size_t i) {
        const auto &records = kernel_test::Records();
        return static_cast<int64_t>(records[i].ticks - records[i - 1].ticks) / kCyclesPerUs;
    }

    fs_test::ScratchDir dir_;
    DirectoryFileSystem *card_ = nullptr;
};

inline void PutText(uint32_t address, const std::string &text) {
    memcpy(GetPointer(address), text.c_str(), text.size() + 1);
}

}  // namespace io_test
