#pragma once

// What the system-call tests share: a fixture with fresh guest memory and a clean
// registry, stand-ins reset around every test, and a recorder of problem reports with their
// formats.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "GuestMemoryTestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace hle_test {

// Every report handed over while it lives: (format, text).
class ReportRecorder {
public:
    ReportRecorder() {
        Reports().clear();
        CompatReport::SetMessageObserver(&Collect);
    }
    ~ReportRecorder() { CompatReport::SetMessageObserver(nullptr); }
    const std::vector<std::pair<std::string, std::string>> &reports() const { return Reports(); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &report : Reports())
            out.push_back(report.second);
        return out;
    }
    void Clear() { Reports().clear(); }

private:
    static std::vector<std::pair<std::string, std::string>> &Reports() {
        static std::vector<std::pair<std::string, std::string>> reports;
        return reports;
    }
    static void Collect(const char *format, const char *text) { Reports().emplace_back(format, text); }
};

// Guest memory (32 MiB), a running core, a recording host, an empty module registry and
// fresh stand-ins; the settings the dispatcher reads are put back afterwards.
class HLETest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        savedSkipFill_ = g_Config.bSkipDeadbeefFilling;
        savedStatistics_ = g_Config.bCollectStatistics;
        g_Config.bSkipDeadbeefFilling = false;
        g_Config.bCollectStatistics = false;
        ResetState();
        for (uint32_t &reg : CurrentCpuState->r)
            reg = 0;
        CurrentCpuState->r[29] = 0x09F00000;
        CurrentCpuState->downcount = 100000;
    }
    void TearDown() override {
        ResetState();
        g_Config.bSkipDeadbeefFilling = savedSkipFill_;
        g_Config.bCollectStatistics = savedStatistics_;
        guest_test::GuestMemoryTest::TearDown();
    }

    static void ResetState() {
        HLETeardown();
        ResetSyscallTimeStatistics();
        __InterruptsStartup();
        CoreTiming::ResetForNewRun();
        CoreTiming::ForgetEventTypes();
    }

    static uint32_t &Reg(int n) { return CurrentCpuState->r[n]; }

private:
    bool savedSkipFill_ = false;
    bool savedStatistics_ = false;
};

// The log has a line of that severity and category ("E[NET]") that ends with the text after its
// source position.
inline bool Logged(const test_support::LogCapture &log, const std::string &tag, const std::string &text) {
    const std::string tail = " " + text + "\n";
    for (const std::string &line : log.Lines()) {
        if (line.find(tag + ": ") != std::string::npos && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

// Calls a row straight from the host, for set-up, clean-up and checks between programs.
inline uint32_t CallRow(const char *module, const char *name, uint32_t a0 = 0) {
    const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(module));
    for (int i = 0; record && i < record->numFunctions; i++) {
        if (std::string(record->funcTable[i].name) == name) {
            CurrentCpuState->r[4] = a0;
            record->funcTable[i].func();
            return CurrentCpuState->r[2];
        }
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
}

}  // namespace hle_test
