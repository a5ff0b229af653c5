#pragma once

// What the drawing-library tests share: fresh guest memory and kernel partition, the recording
// GPU engine, a GPU kind that lets the library start, and the atlas that the build drew into
// BINARY_DIR/assets served through the virtual file layer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/sceIoStartup.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "Core/Util/BlockAllocator.h"
#include "Core/Util/DaboDraw.h"
#include "GPU/GPUInterface.h"
#include "HLETestSupport.h"
#include "RecordingGpu.h"
#include "framework/file/file_util.h"
#include "framework/file/vfs.h"
#include "tests/support/TestSupport.h"

namespace dabo_test {

inline std::string AssetsDir() {
    return std::string(BINARY_DIR) + "/assets";
}
inline std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}
inline std::string SourceDir() {
    return TestsDir().substr(0, TestsDir().rfind('/'));
}

// The library's list reader on the frame in guest memory (its kernel blocks and a description
// with the expected calls): its report, and its exit code in exitCode (-1 if it could not run).
inline std::string CheckFrameWithReader(const std::vector<std::string> &calls, int *exitCode) {
    const DaboStatus s = DaboCurrentStatus();
    test_support::TempDir dir;
    const uint32_t dumpEnd = s.vertexBase + kDaboBlockBytes;
    const uint8_t *bytes = GetPointerRange(s.listBase, dumpEnd - s.listBase);
    if (!bytes) {
        *exitCode = -1;
        return "blocks outside guest memory";
    }
    const std::string dump =
        dir.Write("frame.bin", std::string(reinterpret_cast<const char *>(bytes), dumpEnd - s.listBase));
    std::ostringstream json;
    json << "{\"dumpBase\": " << s.listBase << ", \"listBase\": " << s.listBase << ", \"listEnd\": " << s.listWrite
         << ", \"atlasTexture\": " << s.atlasTexture << ", \"paletteAddr\": " << s.paletteAddr
         << ", \"atlasWidth\": " << s.atlasWidth << ", \"atlasHeight\": " << s.atlasHeight << ", \"calls\": [";
    for (size_t i = 0; i < calls.size(); ++i)
        json << (i ? ",\n" : "\n") << calls[i];
    json << "]}\n";
    const std::string frame = dir.Write("frame.json", json.str());
    return test_support::RunShell("python3 " + test_support::ShellQuote(TestsDir() + "/core/oracles/dabo_list.py") +
                                      " " + test_support::ShellQuote(dump) + " " + test_support::ShellQuote(frame) +
                                      " 2>&1",
                                  exitCode);
}

// Paths below a host folder, as the packaged asset reader serves them.
class FolderSource : public AssetSource {
public:
    explicit FolderSource(std::string root) : root_(std::move(root)) {}
    uint8_t *ReadFile(const char *path, uint64_t *size) override {
        return ReadLocalFile((root_ + "/" + path).c_str(), size);
    }
    bool GetFileInfo(const char *path, VfsFileInfo *info) override {
        return GetLocalFileInfo((root_ + "/" + path).c_str(), info);
    }

private:
    std::string root_;
};

class DaboTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
        savedGpuKind_ = CurrentEmulationParameters()->gpuKind;
        savedFlips_ = gpuStats.flipCount;
        savedExdata_ = ExdataMode;
        CurrentEmulationParameters()->gpuKind = 1;
        gpuStats.flipCount = 1000;
        ExdataMode = false;
        ASSERT_TRUE(RegisterAssetSource("", &assets));
    }
    void TearDown() override {
        __DaboTeardown();
        UnregisterAllAssetSources();
        KernelPartitionAllocator.ReleaseAllBlocks();
        CurrentEmulationParameters()->gpuKind = savedGpuKind_;
        gpuStats.flipCount = savedFlips_;
        ExdataMode = savedExdata_;
        log.reset();
        hle_test::HLETest::TearDown();
    }

    void StartLibrary() {
        __DaboStartup();
        ASSERT_TRUE(DaboCurrentStatus().on) << "the build draws the atlas into " << AssetsDir();
    }

    std::vector<gpu_test::GpuCall> Queued() const {
        std::vector<gpu_test::GpuCall> queued;
        for (const auto &call : gpu.calls)
            if (call.operation == "QueueDisplayList")
                queued.push_back(call);
        return queued;
    }

    std::vector<uint32_t> ListWords() const {
        std::vector<uint32_t> words;
        const DaboStatus s = DaboCurrentStatus();
        for (uint32_t a = s.listBase; a < s.listWrite; a += 4)
            words.push_back(ReadGuestU32(a));
        return words;
    }

    FolderSource assets{AssetsDir()};
    gpu_test::RecordingGpu gpu;
    std::unique_ptr<test_support::LogCapture> log;

private:
    int savedGpuKind_ = 0;
    uint32_t savedFlips_ = 0;
    bool savedExdata_ = false;
};

// The untextured rectangles of the frame last drawn, read back from its display list and vertices:
// (x1, y1, x2, y2, colour) with the library's half-pixel offset taken back out.
struct Rect {
    float x1, y1, x2, y2;
    uint32_t color;
};
inline std::vector<Rect> LastFrameRects() {
    std::vector<Rect> rects;
    const DaboStatus s = DaboCurrentStatus();
    uint32_t base = 0, vertex = 0;
    bool textured = true;
    for (uint32_t a = s.listBase; a < s.listWrite; a += 4) {
        const uint32_t word = ReadGuestU32(a), data = word & 0xFFFFFF;
        switch (word >> 24) {
        case 0x10: base = (data & 0xFF0000) << 8; break;
        case 0x01: vertex = base | data; break;
        case 0x1E: textured = (data & 1) != 0; break;
        case 0x04:
            // Two 20-byte vertices per rectangle: u16 u, v; colour; float x, y, z.
            for (uint32_t i = 0; i + 1 < (data & 0xFFFF); i += 2, vertex += 40) {
                if (textured)
                    continue;
                Rect r;
                r.color = ReadGuestU32(vertex + 4);
                memcpy(&r.x1, GetPointerRange(vertex + 8, 4), 4);
                memcpy(&r.y1, GetPointerRange(vertex + 12, 4), 4);
                memcpy(&r.x2, GetPointerRange(vertex + 28, 4), 4);
                memcpy(&r.y2, GetPointerRange(vertex + 32, 4), 4);
                r.x1 += 0.5f, r.y1 += 0.5f, r.x2 += 0.5f, r.y2 += 0.5f;
                rects.push_back(r);
            }
            break;
        }
    }
    return rects;
}

}  // namespace dabo_test
