#pragma once

// What the backends' command-table tests share: a backend whose interpreter seams record what
// happens (flushes of the draw engine, uniform dirty bits, handler and general-routine calls,
// every word interpreted with its address), a fixture over fresh guest memory with the GE
// module started, the comparison of a table with the listing in tests/data/gpu/, and the
// checks every backend's table passes alike, as a typed suite each backend instantiates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <type_traits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/sceGe.h"
#include "Core/MemMap.h"
#include "GPU/Common/GPUCommon.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "tests/core/HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace ge_test {

constexpr uint32_t Word(uint8_t command, uint32_t data) {
    return (static_cast<uint32_t>(command) << 24) | (data & 0xFFFFFF);
}

struct GeEvent {
    enum Kind { Flush, Dirty, Execute } kind;
    uint32_t op;     // the word being interpreted
    uint32_t value;  // Dirty: the bits; Execute: diff
    bool hasHandler = false;

    bool operator==(const GeEvent &) const = default;
};

inline void PrintTo(const GeEvent &e, std::ostream *os) {
    static const char *kNames[] = {"Flush", "Dirty", "Execute"};
    char text[96];
    std::snprintf(text, sizeof(text), "%s op=%08x value=%x%s", kNames[e.kind], e.op, e.value,
                  e.kind == GeEvent::Execute ? (e.hasHandler ? " handler" : " general") : "");
    *os << text;
}

template <class Backend>
class RecordingBackend : public Backend {
public:
    void FlushDrawEngine() override { events.push_back({GeEvent::Flush, op_, 0}); }
    void DirtyUniforms(UniformDirtyBits bits) override {
        if (bits != 0)
            events.push_back({GeEvent::Dirty, op_, bits});
        dirty |= bits;
    }
    void OnCommandExecute(uint32_t op, uint32_t diff, bool hasHandler) override {
        events.push_back({GeEvent::Execute, op, diff, hasHandler});
    }
    void BeginFrame() override { ++framesBegun; }

    std::vector<GeEvent> events;
    std::vector<uint32_t> trace;  // address of every word interpreted
    UniformDirtyBits dirty = 0;
    int framesBegun = 0;

protected:
    void InterpretWord(uint32_t op) override {
        op_ = op;
        trace.push_back(this->runPc_);
        Backend::InterpretWord(op);
    }

private:
    uint32_t op_ = 0;
};

constexpr uint32_t kMain = 0x08900000;
// Far more words than any test list has: a list that loses its way fails quickly.
constexpr int kWordLimit = 256;

// Fresh guest memory, zeroed GE state and the GE module started; all put back afterwards.
class GeBackendTest : public hle_test::HLETest {
public:
    // One command word interpreted alone, from a stored word, and what the rule should make of it.
    struct RuleCase {
        uint8_t cmd;
        uint32_t storedData;  // the register holds Word(cmd, storedData) before
        uint32_t data;
        bool flush;
        enum { None, Handler, General } execute;
        UniformDirtyBits dirty;
    };

protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
        gpuStats = GpuStatistics{};
        __GeStartup();
    }
    void TearDown() override {
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        hle_test::HLETest::TearDown();
    }

    static void Put(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            WriteGuestU32(w, address);
            address += 4;
        }
    }

    // A queued list at the address, without GE interrupts.
    template <class Gpu>
    static GeDisplayList &Queue(Gpu &gpu, uint32_t start, uint32_t stall = 0) {
        gpu.SetInterruptsEnabled(false);
        const int32_t id = gpu.QueueDisplayList(start, stall, -1, 0, false);
        EXPECT_GE(id, 0);
        return *gpu.FindDisplayList(static_cast<uint32_t>(id));
    }

    template <class Gpu>
    void CheckRule(const std::vector<RuleCase> &cases) {
        for (const RuleCase &c : cases) {
            char label[64];
            std::snprintf(label, sizeof(label), "command %02x, stored %06x, new %06x", c.cmd, c.storedData, c.data);
            SCOPED_TRACE(label);
            RecordingBackend<Gpu> gpu;
            const uint32_t stored = Word(c.cmd, c.storedData);
            const uint32_t op = Word(c.cmd, c.data);
            geRegisters.cmd[c.cmd] = stored;
            Put(kMain, {op});
            EXPECT_EQ(gpu.RunList(Queue(gpu, kMain), 1), 1);

            EXPECT_EQ(geRegisters.cmd[c.cmd], op);
            int flushes = 0;
            std::vector<GeEvent> executes;
            for (const GeEvent &e : gpu.events) {
                flushes += e.kind == GeEvent::Flush;
                if (e.kind == GeEvent::Execute)
                    executes.push_back(e);
            }
            EXPECT_EQ(flushes, c.flush ? 1 : 0);
            if (c.flush) {
                EXPECT_EQ(gpu.events.front().kind, GeEvent::Flush) << "the flush comes first";
            }
            if (c.execute == RuleCase::None) {
                EXPECT_TRUE(executes.empty());
            } else {
                const GeEvent call{GeEvent::Execute, op, stored ^ op, c.execute == RuleCase::Handler};
                EXPECT_EQ(executes, std::vector<GeEvent>{call});
            }
            EXPECT_EQ(gpu.dirty, c.dirty);
        }
    }

    // BASE, CALL into a subroutine that returns, JUMP, FINISH and END: the path the list takes,
    // its end state and the cycles charged (2 per word, 60 for the END).
    template <class Gpu>
    void CheckListFlow() {
        constexpr uint32_t kSub = 0x08900100, kTail = 0x08900200;
        Put(kMain, {Word(GeCmd::Base, 0x080000), Word(GeCmd::Call, kSub), Word(GeCmd::Jump, kTail)});
        Put(kSub, {Word(0xcb, 1), Word(GeCmd::Ret, 0)});
        Put(kTail, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
        RecordingBackend<Gpu> gpu;
        GeDisplayList &list = Queue(gpu, kMain);
        EXPECT_EQ(gpu.RunList(list, kWordLimit), 7);

        const std::vector<uint32_t> path{kMain, kMain + 4, kSub, kSub + 4, kMain + 8, kTail, kTail + 4};
        EXPECT_EQ(gpu.trace, path);
        EXPECT_EQ(list.state, GeListState::Completed);
        EXPECT_EQ(list.stackDepth, 0);
        EXPECT_EQ(list.pc, kTail + 8);
        EXPECT_EQ(gpu.executionState, GeExecution::Done);
        EXPECT_EQ(gpu.cyclesExecuted, 2 * 7 + 60);
        EXPECT_EQ(gpu.currentList, nullptr);
    }

    // The bounding-box jump is taken only after a failed test; ORIGIN sees the pc of its own
    // word, so the interpreter must have written its pc back; OFFSET moves later jumps.
    template <class Gpu>
    void CheckPcReadsAndRelativeJumps() {
        constexpr uint32_t kFar = 0x08900400;
        Put(kMain, {Word(GeCmd::Base, 0x080000), Word(GeCmd::BJump, 0x900100), Word(GeCmd::Origin, 0),
                    Word(GeCmd::OffsetAddr, 0x000004), Word(GeCmd::Jump, 0x900100)});
        Put(0x08900100, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
        Put(kFar + 0x100, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
        RecordingBackend<Gpu> gpu;
        GeDisplayList &list = Queue(gpu, kMain);
        list.bboxResult = true;
        gpu.RunList(list, 3);
        EXPECT_EQ(gpu.trace, (std::vector<uint32_t>{kMain, kMain + 4, kMain + 8})) << "passed test: no jump";
        EXPECT_EQ(geDerived.offsetAddr, kMain + 8);

        // The offset word holds address bits 8-31: 0x000004 << 8 puts later targets 0x400 on.
        gpu.trace.clear();
        gpu.RunList(list, kWordLimit);
        EXPECT_EQ(gpu.trace, (std::vector<uint32_t>{kMain + 12, kMain + 16, kFar + 0x100, kFar + 0x104}));
        EXPECT_EQ(list.state, GeListState::Completed);

        geDerived.offsetAddr = 0;
        RecordingBackend<Gpu> failed;
        GeDisplayList &second = Queue(failed, kMain);
        second.bboxResult = false;
        failed.RunList(second, kWordLimit);
        EXPECT_EQ(failed.trace, (std::vector<uint32_t>{kMain, kMain + 4, 0x08900100, 0x08900104}));
    }

    // The list stops at its stall address with its pc there and resumes from it.
    template <class Gpu>
    void CheckStall() {
        Put(kMain, {Word(0xcb, 1), Word(0xcb, 2), Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
        RecordingBackend<Gpu> gpu;
        GeDisplayList &list = Queue(gpu, kMain, kMain + 8);
        EXPECT_EQ(gpu.RunList(list, kWordLimit), 2);
        EXPECT_EQ(list.pc, kMain + 8);
        EXPECT_EQ(list.state, GeListState::Queued);
        EXPECT_EQ(gpu.SetStallAddress(static_cast<uint32_t>(list.id), 0), 0u);
        EXPECT_EQ(gpu.RunList(list, kWordLimit), 2);
        EXPECT_EQ(list.state, GeListState::Completed);
    }

    // A CALL of a bone-matrix block is run by the engine in one piece: no stack entry, the
    // twelve words reach the bone handler, and the list goes on after the CALL.
    template <class Gpu>
    void CheckMatrixCall() {
        constexpr uint32_t kBones = 0x08900100;
        Put(kMain, {Word(GeCmd::Base, 0x080000), Word(GeCmd::Call, kBones), Word(GeCmd::Finish, 0),
                    Word(GeCmd::End, 0)});
        for (uint32_t i = 0; i < 12; ++i)
            Put(kBones + 4 * i, {Word(GeCmd::BoneMatrixData, 0x3f8000 + i)});
        Put(kBones + 48, {Word(GeCmd::Ret, 0)});
        RecordingBackend<Gpu> gpu;
        GeDisplayList &list = Queue(gpu, kMain);
        gpu.RunList(list, kWordLimit);
        std::vector<uint32_t> path{kMain, kMain + 4};
        for (uint32_t i = 0; i < 12; ++i)
            path.push_back(kBones + 4 * i);
        path.push_back(kMain + 8);
        path.push_back(kMain + 12);
        EXPECT_EQ(gpu.trace, path);
        EXPECT_EQ(list.stackDepth, 0);
        EXPECT_EQ(geRegisters.cmd[GeCmd::BoneMatrixData], Word(GeCmd::BoneMatrixData, 0x3f800b));
        EXPECT_EQ(list.state, GeListState::Completed);
    }

    // Each flip advances the frame clock and starts a frame in the backend.
    template <class Gpu>
    void CheckFlip() {
        RecordingBackend<Gpu> gpu;
        gpu.Flip();
        gpu.Flip();
        EXPECT_EQ(gpuStats.flipCount, 2u);
        EXPECT_EQ(gpu.framesBegun, 2);
    }

private:
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
};

// The names the listing gives a backend's handlers.
template <class Gpu>
using HandlerNames = std::vector<std::pair<GeCmdHandler<Gpu>, const char *>>;

// A table written out as the listing's checker reads it: "table NAME", then one line per entry
// in table order (command, flags, mask or "-", handler name or "none"). The engine's own
// list-flow handlers are named here; the backend's come in handlerNames.
template <class Gpu, class Mask>
std::string DumpTable(const char *name, const GeCommandEntry<Gpu, Mask> (&table)[256],
                      const HandlerNames<Gpu> &handlerNames) {
    const HandlerNames<Gpu> engineNames = {
        {&GPUCommon::CmdJump, "GPUCommon::CmdJump"},
        {&GPUCommon::CmdBJump, "GPUCommon::CmdBJump"},
        {&GPUCommon::CmdCall, "GPUCommon::CmdCall"},
        {&GPUCommon::CmdRet, "GPUCommon::CmdRet"},
        {&GPUCommon::CmdEnd, "GPUCommon::CmdEnd"},
        {&GPUCommon::CmdSetOffsetAddress, "GPUCommon::CmdSetOffsetAddress"},
        {&GPUCommon::CmdOffsetFromPC, "GPUCommon::CmdOffsetFromPC"},
    };
    std::string out = std::string("table ") + name + "\n";
    for (const auto &entry : table) {
        const char *handler = entry.handler ? "unnamed" : "none";
        for (const HandlerNames<Gpu> *names : {&handlerNames, &engineNames})
            for (const auto &[member, text] : *names)
                if (entry.handler && entry.handler == member)
                    handler = text;
        char mask[24] = "-";
        if constexpr (!std::is_same_v<Mask, NoDirtyMask>)
            std::snprintf(mask, sizeof(mask), "0x%llx", static_cast<unsigned long long>(entry.dirty));
        char line[128];
        std::snprintf(line, sizeof(line), "0x%02x 0x%02x %s %s\n", entry.cmd, entry.flags, mask, handler);
        out += line;
    }
    return out;
}

// Runs the checker over the dump; returns its report, and its exit code through exitCode.
inline std::string CheckAgainstListing(const std::string &dump, int *exitCode) {
    const std::string dir = std::string(TEXTURES_DIR) + "/../gpu/";
    // Unique per test program and test: the backends' programs run side by side.
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string dumpPath = std::string(BINARY_DIR) + "/ge_table_dump_" + test->test_suite_name() + "_" +
                           test->name() + ".txt";
    // Typed suites are named Prefix/Suite/N.
    std::replace(dumpPath.begin() + std::string(BINARY_DIR).size() + 1, dumpPath.end(), '/', '_');
    {
        std::ofstream f(dumpPath);
        f << dump;
    }
    const std::string report =
        test_support::RunShell("python3 " + test_support::ShellQuote(dir + "check_command_tables.py") + " " +
                                   test_support::ShellQuote(dir + "ge_command_tables.txt") + " " +
                                   test_support::ShellQuote(dumpPath) + " 2>&1",
                               exitCode);
    std::remove(dumpPath.c_str());
    return report;
}

// The checks every backend's table passes alike. A backend's test instantiates them with a
// description of its table:
//   struct Table {
//       using Gpu = ...;                      // the backend's GPU class
//       static constexpr const char *kName;   // the table's name in the listing
//       static constexpr auto &kTable;        // the table
//       static const Entry &For(uint8_t);     // the lookup by command
//       static const HandlerNames<Gpu> &Names();
//   };
template <class Table>
class GeBackendTableTest : public GeBackendTest {
protected:
    using Gpu = typename Table::Gpu;
};

TYPED_TEST_SUITE_P(GeBackendTableTest);

TYPED_TEST_P(GeBackendTableTest, TableMatchesTheListing) {
    int exitCode = -1;
    const std::string report =
        CheckAgainstListing(DumpTable(TypeParam::kName, TypeParam::kTable, TypeParam::Names()), &exitCode);
    EXPECT_EQ(exitCode, 0) << report;
    EXPECT_NE(report.find("0 differences"), std::string::npos) << report;
}

TYPED_TEST_P(GeBackendTableTest, LookupByCommandFindsEveryByte) {
    for (int cmd = 0; cmd < 256; ++cmd)
        EXPECT_EQ(TypeParam::For(static_cast<uint8_t>(cmd)).cmd, cmd);
}

TYPED_TEST_P(GeBackendTableTest, CallsReturnsAndJumpsMoveThePc) {
    this->template CheckListFlow<typename TestFixture::Gpu>();
}
TYPED_TEST_P(GeBackendTableTest, PcReadsAndRelativeJumps) {
    this->template CheckPcReadsAndRelativeJumps<typename TestFixture::Gpu>();
}
TYPED_TEST_P(GeBackendTableTest, ListStopsAtItsStallAddress) {
    this->template CheckStall<typename TestFixture::Gpu>();
}
TYPED_TEST_P(GeBackendTableTest, BoneMatrixCallRunsInOnePiece) {
    this->template CheckMatrixCall<typename TestFixture::Gpu>();
}
TYPED_TEST_P(GeBackendTableTest, FlipAdvancesTheFrameClock) {
    this->template CheckFlip<typename TestFixture::Gpu>();
}

REGISTER_TYPED_TEST_SUITE_P(GeBackendTableTest, TableMatchesTheListing, LookupByCommandFindsEveryByte,
                            CallsReturnsAndJumpsMoveThePc, PcReadsAndRelativeJumps, ListStopsAtItsStallAddress,
                            BoneMatrixCallRunsInOnePiece, FlipAdvancesTheFrameClock);

}  // namespace ge_test
