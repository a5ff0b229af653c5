#pragma once

// What the utility-module and dialog tests share: the kernel with every module table, the utility
// module, the controller and the drawing library started (its atlas from the build tree, its lists
// queued on a recording GPU), and a test module whose rows let guest code play scripted controller
// buttons frame by frame ("DialogTest.frame") as the host's controller writer would.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceUtility.h"
#include "Core/System.h"
#include "Core/Util/DaboDraw.h"
#include "DaboTestSupport.h"
#include "GPU/GPUInterface.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"
#include "RecordingGpu.h"

namespace dialog_test {

// Drawn frame -> buttons held from that frame on until the next entry (none before the first).
inline std::map<uint32_t, uint32_t> &ButtonScript() {
    static std::map<uint32_t, uint32_t> script;
    return script;
}

// (drawn frame): the host's writer holds the scripted buttons, then the controller samples once.
inline void WrapFrame() {
    uint32_t held = 0;
    const auto &script = ButtonScript();
    auto it = script.upper_bound(kernel_test::Arg(0));
    if (it != script.begin())
        held = std::prev(it)->second;
    __CtrlHostSetButtons(held);
    __CtrlSampleNow();
    kernel_test::Return(0);
}

inline const HLETableEntry kDialogTestRows[] = {
    {0x4000, WrapFrame, "frame", 'x', "x", 0, 0},
};

class UtilityTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Every module table and the delayed-result event.
        HLEStartup();
        RegisterModuleTable("DialogTest", sizeof(kDialogTestRows) / sizeof(kDialogTestRows[0]), kDialogTestRows);
        ButtonScript().clear();
        savedGpuKind_ = CurrentEmulationParameters()->gpuKind;
        savedExdata_ = ExdataMode;
        CurrentEmulationParameters()->gpuKind = 1;
        ExdataMode = false;
        ASSERT_TRUE(RegisterAssetSource("", &assets_));
        __DaboStartup();
        ASSERT_TRUE(DaboCurrentStatus().on) << "the build draws the atlas into " << dabo_test::AssetsDir();
        __CtrlStartup();
        __UtilityStartup();
    }
    void TearDown() override {
        __UtilityTeardown();
        __CtrlTeardown();
        // The vblank listener registered at start-up goes with the display's list.
        __DisplayTeardown();
        __DaboTeardown();
        UnregisterAllAssetSources();
        CurrentEmulationParameters()->gpuKind = savedGpuKind_;
        ExdataMode = savedExdata_;
        gpu.calls.clear();
        KernelTest::TearDown();
    }
    // The lists the drawing library queued.
    int QueuedLists() const {
        int n = 0;
        for (const gpu_test::GpuCall &call : gpu.calls)
            n += call.operation == "QueueDisplayList";
        return n;
    }
    // A fresh kernel and module for the next case of a table.
    void Restart() {
        TearDown();
        SetUp();
    }
    void RunMain(const std::string &source) { KernelTest::RunMain(source + "    SYS(done)\n", 20000000); }

    gpu_test::RecordingGpu gpu;

private:
    dabo_test::FolderSource assets_{dabo_test::AssetsDir()};
    int savedGpuKind_ = 0;
    bool savedExdata_ = false;
};

// Guest lines: the call's V0 is recorded.
inline std::string CallAndRecord(const std::string &call) {
    return "    CALL(" + call + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The program with BLOCK and LIMIT (the frames it may run) filled in.
inline std::string Program(const char *source, uint32_t block, uint32_t frameLimit) {
    std::string text = source;
    auto replace = [&](const std::string &key, const std::string &value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
            text.replace(at, key.size(), value);
    };
    replace("BLOCK", std::to_string(block));
    replace("LIMIT", std::to_string(frameLimit));
    return text;
}

// The dialog's saved state, measured first so the buffer is exactly its size.
template <typename Dialog>
std::vector<uint8_t> SaveDialogState(Dialog &dialog) {
    StateStream measure(StateStreamMode::Measure);
    dialog.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream out(bytes.data(), bytes.size(), StateStreamMode::Save);
    dialog.SerializeState(out);
    EXPECT_EQ(out.ErrorLevel(), 0);
    return bytes;
}

// Loads `saved` into `restored`: every byte is read and saving again gives the same bytes.
template <typename Dialog>
void LoadDialogState(Dialog &restored, std::vector<uint8_t> saved) {
    StateStream in(saved.data(), saved.size(), StateStreamMode::Load);
    restored.SerializeState(in);
    EXPECT_EQ(in.ErrorLevel(), 0);
    EXPECT_EQ(in.Position(), saved.size());
    EXPECT_EQ(SaveDialogState(restored), saved);
}

}  // namespace dialog_test
