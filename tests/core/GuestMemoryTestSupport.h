#pragma once

// Shared pieces of the guest-memory tests: a fixture that maps fresh guest memory, recording
// fakes of the host front end, and a collector of problem reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/HLE/CompatReport.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace guest_test {

constexpr uint32_t k32MiB = 0x02000000;
constexpr uint32_t k48MiB = 0x03000000;
constexpr uint32_t k64MiB = 0x04000000;

class RecordingHost : public HostInterface {
public:
    void SetDebugMode(bool on) override { debugModeCalls.push_back(on); }
    void UpdateDisassembly() override { disassemblyUpdates++; }
    std::vector<bool> debugModeCalls;
    int disassemblyUpdates = 0;
};

// Every report requested while it lives, as formatted text.
class ReportCollector {
public:
    ReportCollector() {
        Texts().clear();
        CompatReport::SetMessageObserver(&Collect);
    }
    ~ReportCollector() { CompatReport::SetMessageObserver(nullptr); }
    const std::vector<std::string> &texts() const { return Texts(); }

private:
    static std::vector<std::string> &Texts() {
        static std::vector<std::string> texts;
        return texts;
    }
    static void Collect(const char *, const char *text) { Texts().push_back(text); }
};

// Fresh guest memory of 32 MiB, the settings that the bad-access path reads, a known PC and LR,
// a running core and a recording host; everything put back afterwards.
class GuestMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedIgnore_ = g_Config.bIgnoreBadMemAccess;
        savedJit_ = g_Config.bJit;
        savedHost_ = CurrentHost;
        savedPc_ = CurrentCpuState->pc;
        savedLr_ = CurrentCpuState->r[31];
        g_Config.bIgnoreBadMemAccess = true;
        g_Config.bJit = false;
        CurrentHost = &host;
        CurrentCpuState->pc = 0x08804120;
        CurrentCpuState->r[31] = 0x08804010;
        CoreControl::SetStepping(false);
        ASSERT_TRUE(InitGuestMemory(k32MiB));
    }
    void TearDown() override {
        ShutdownGuestMemory();
        g_Config.bIgnoreBadMemAccess = savedIgnore_;
        g_Config.bJit = savedJit_;
        CurrentHost = savedHost_;
        CurrentCpuState->pc = savedPc_;
        CurrentCpuState->r[31] = savedLr_;
        CurrentCoreState = CoreRunState::Stepping;
    }

    RecordingHost host;

private:
    bool savedIgnore_ = false;
    bool savedJit_ = false;
    HostInterface *savedHost_ = nullptr;
    uint32_t savedPc_ = 0;
    uint32_t savedLr_ = 0;
};

}  // namespace guest_test
