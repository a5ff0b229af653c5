// Executable launch and the return of module start and stop functions: real module images built
// with the mipsel cross tools, launched from a host folder mounted as the memory card and run
// through the interpreter with the scheduler, the kernel started as a launch starts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "FileSystemTestSupport.h"
#include "GuestModuleBuilder.h"
#include "GuestRunLoop.h"
#include "HLETestSupport.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::GuestModuleImage;
using guest_test::GuestModuleRecipe;
using guest_test::ModuleImportRecipe;
using test_support::Alerts;
using test_support::LogCapture;

constexpr uint32_t kNidModuleReturn = 0xBAD0D318;

std::string GuestSourcePath(const std::string &name) {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../data/guest/" + name;
}

// Exit statuses of the threads that ended, as the kernel stored them when they ended (a
// deletion stops a thread once more).
struct EndedThread {
    SceUID id;
    std::string name;
    uint32_t exitStatus;
};
std::vector<EndedThread> &Ended() {
    static std::vector<EndedThread> ended;
    return ended;
}
// The stub that module functions return into: "jr ra" with the system call in its delay slot.
bool IsModuleReturnStub(uint32_t address) {
    return ReadGuestU32(address) == 0x03E00008 &&
           ReadGuestU32(address + 4) == EncodeSyscallOp("FakeSysCalls", kNidModuleReturn);
}

void RecordThreadEnd(SceUID id) {
    uint32_t error = 0;
    for (const EndedThread &ended : Ended())
        if (ended.id == id)
            return;
    if (Thread *thread = kernelObjects.Get<Thread>(id, error))
        Ended().push_back({id, thread->nt.name, thread->nt.exitStatus});
}

// What the kernel looked like when the GPU heard of the new program.
class LaunchObservingGpu : public gpu_test::RecordingGpu {
public:
    void RestartForNewProgram() override {
        kernelActive = __KernelIsActive();
        tablesRegistered = FindNIDByName("ThreadManForUser", "sceKernelCreateThread") != 0xFFFFFFFFu;
        modulesLeft = LoadedModuleSet.size();
        RecordingGpu::RestartForNewProgram();
    }
    bool kernelActive = true;
    bool tablesRegistered = false;
    size_t modulesLeft = 99;
};

// The whole kernel as the host start-up leaves it before the first launch: the module tables
// registered, nothing started; a scratch folder is the memory card.
class LaunchTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<LogCapture>(Alerts::Silenced);
        savedCard_ = g_Config.sMemStickDirectory;
        savedState_ = CurrentCoreState.load();
        savedSymbols_ = CurrentSymbolTable;
        CurrentSymbolTable = &symbols_;
        g_Config.sMemStickDirectory = dir_.path() + "/";
        LoadedModuleSet.clear();
        Ended().clear();
        HLEStartup();
        CurrentCpuState->downcount = 0;
    }
    void TearDown() override {
        if (__KernelIsActive())
            __KernelTeardown();
        LoadedModuleSet.clear();
        CurrentSymbolTable = savedSymbols_;
        g_Config.sMemStickDirectory = savedCard_;
        CurrentCoreState = savedState_;
        log_.reset();
        hle_test::HLETest::TearDown();
    }

    static ModuleImportRecipe Imports(const std::string &library, const std::vector<std::string> &names) {
        ModuleImportRecipe recipe;
        recipe.library = library;
        for (const std::string &name : names) {
            const uint32_t nid = FindNIDByName(library.c_str(), name.c_str());
            EXPECT_NE(nid, 0xFFFFFFFFu) << library << " " << name;
            recipe.functions.emplace_back(name, nid);
        }
        return recipe;
    }
    static std::vector<uint8_t> Build(const GuestModuleRecipe &recipe) {
        std::string log;
        const GuestModuleImage image = guest_test::BuildGuestModule(recipe, &log);
        EXPECT_TRUE(image.ok()) << "building the module failed (gcc/binutils-mipsel-linux-gnu):\n" << log;
        return image.bytes;
    }
    // A module whose start function returns at once with the value in v0.
    static std::vector<uint8_t> TinyModule(const std::string &name, uint32_t returnValue = 5) {
        GuestModuleRecipe recipe;
        recipe.name = name;
        recipe.asmSource = ".globl module_start\nmodule_start:\n    jr $ra\n    li $v0, " + std::to_string(returnValue) +
                         "\n";
        return Build(recipe);
    }
    void Put(const std::string &rel, const std::vector<uint8_t> &bytes) const {
        std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
        test_support::WriteFile(dir_ / rel, std::string(bytes.begin(), bytes.end()));
    }

    static Module *OnlyModule() {
        if (LoadedModuleSet.size() != 1)
            return nullptr;
        uint32_t error = 0;
        return kernelObjects.Get<Module>(*LoadedModuleSet.begin(), error);
    }
    static std::string OnlyModuleName() {
        const Module *module = OnlyModule();
        return module ? module->Name() : "(not exactly one module)";
    }
    // The guest bytes the root thread got as its argument block (a0 bytes at a1).
    static std::string RootArguments() {
        const uint32_t size = CurrentCpuState->r[4];
        const uint8_t *bytes = GetPointerRange(CurrentCpuState->r[5], size);
        return bytes ? std::string(reinterpret_cast<const char *>(bytes), size) : "(bad range)";
    }

    fs_test::ScratchDir dir_;
    std::unique_ptr<LogCapture> log_;
    LaunchObservingGpu gpu_;
    SymbolTable symbols_;

private:
    std::string savedCard_;
    CoreRunState savedState_ = CoreRunState::Running;
    SymbolTable *savedSymbols_ = nullptr;
};

// The C program, launched from the card: its root thread starts a writer thread with the
// launch's arguments, the writer stores a line in a file, and the root thread's return ends
// the program through the module return stub with a status made of the writer's.
TEST_F(LaunchTest, ACProgramLaunchedFromTheCardWritesItsFileAndReturnsItsStatus) {
    GuestModuleRecipe recipe;
    recipe.name = "LaunchWriter";
    recipe.cSource = test_support::ReadFile(GuestSourcePath("launch_writer.c"));
    ASSERT_FALSE(recipe.cSource.empty());
    recipe.imports = {Imports("ThreadManForUser", {"sceKernelCreateThread", "sceKernelStartThread",
                                                 "sceKernelWaitThreadEnd", "sceKernelDelayThread",
                                                 "sceKernelExitThread"}),
                    Imports("IoFileMgrForUser", {"sceIoOpen", "sceIoWrite", "sceIoClose"})};
    Put("PSP/GAME/WRITER/prog.elf", Build(recipe));
    std::filesystem::create_directories(dir_ / "out");

    const std::string name = "ms0:/PSP/GAME/WRITER/prog.elf";
    std::string error;
    ASSERT_TRUE(__KernelLoadExec(name.c_str(), 0, &error)) << error;
    const Module *module = OnlyModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->nm.status, MODULE_STATUS_STARTED);
    const SceUID root = __KernelCurrentThreadId();
    EXPECT_STREQ(CurrentGuestThreadName, "root");
    EXPECT_EQ(CurrentCpuState->pc, module->nm.moduleStartFunc);
    EXPECT_EQ(CurrentCpuState->r[28], module->nm.gpValue);

    __KernelAddThreadEndHook(RecordThreadEnd);
    guest_test::RunGuestScheduled(3000000, [&] { return !kernelObjects.IsValid(root); });
    ASSERT_FALSE(kernelObjects.IsValid(root)) << "the root thread's return deletes it";

    const std::string expected = "launched as " + name;
    EXPECT_EQ(test_support::ReadFile(dir_ / "out/launch.txt"), expected);
    ASSERT_EQ(Ended().size(), 2u);
    EXPECT_EQ(Ended()[0].name, "writer");
    EXPECT_EQ(Ended()[0].exitStatus, expected.size());
    EXPECT_EQ(Ended()[1].id, root);
    EXPECT_EQ(Ended()[1].exitStatus, 0x5A000000u | expected.size());
    // The main module stays started and loaded; only the idle threads are left.
    EXPECT_EQ(OnlyModule(), module);
    EXPECT_EQ(module->nm.status, MODULE_STATUS_STARTED);
    EXPECT_FALSE(log_->Contains("Returned from deleted module"));
}

// A launched program that loads, starts and stops a module of its own and ends with the game
// exit: the start and stop functions' returns reach the waiting program with their statuses.
TEST_F(LaunchTest, AProgramStartsAndStopsAModuleAndExitsTheGame) {
    GuestModuleRecipe sub;
    sub.name = "Sub";
    sub.asmSource = R"(
.globl module_start
module_start:
    jr $ra
    li $v0, 7
.globl module_stop
module_stop:
    jr $ra
    li $v0, 9
)";
    sub.stopSymbol = "module_stop";
    Put("sub.prx", Build(sub));

    GuestModuleRecipe main;
    main.name = "Main";
    // The fifth argument goes in t0, as the console's calls take it.
    main.asmSource = R"(
.globl module_start
module_start:
    la $a0, sub_name
    li $a1, 0
    jal sceKernelLoadModule
    li $a2, 0
    la $t1, results
    sw $v0, 0($t1)
    move $s0, $v0
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    la $a3, results + 4
    jal sceKernelStartModule
    li $t0, 0
    la $t1, results
    sw $v0, 8($t1)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    la $a3, results + 12
    jal sceKernelStopModule
    li $t0, 0
    la $t1, results
    sw $v0, 16($t1)
    jal sceKernelExitGame
    nop
1:  b 1b
    nop
.data
sub_name: .asciz "ms0:/sub.prx"
.align 2
.globl results
results: .word 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD
)";
    main.imports = {Imports("ModuleMgrForUser", {"sceKernelLoadModule", "sceKernelStartModule",
                                                 "sceKernelStopModule"}),
                    Imports("LoadExecForUser", {"sceKernelExitGame"})};
    std::string log;
    const GuestModuleImage image = guest_test::BuildGuestModule(main, &log);
    ASSERT_TRUE(image.ok()) << log;
    Put("main.prx", image.bytes);

    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/main.prx", 0, &error)) << error;
    const Module *mainModule = OnlyModule();
    ASSERT_NE(mainModule, nullptr);
    const uint32_t results = mainModule->nm.textAddress + image.Symbol("results");
    CurrentCoreState = CoreRunState::Running;
    guest_test::RunGuestScheduled(3000000, [] { return CurrentCoreState.load() == CoreRunState::PowerDown; });
    ASSERT_EQ(CurrentCoreState.load(), CoreRunState::PowerDown);

    const SceUID subId = static_cast<SceUID>(ReadGuestU32(results));
    uint32_t lookup = 0;
    const Module *subModule = kernelObjects.Get<Module>(subId, lookup);
    ASSERT_NE(subModule, nullptr);
    EXPECT_EQ(subModule->Name(), "Sub");
    EXPECT_EQ(ReadGuestU32(results + 4), 7u) << "the start function's return";
    EXPECT_EQ(ReadGuestU32(results + 8), static_cast<uint32_t>(subId)) << "the start call's result";
    EXPECT_EQ(ReadGuestU32(results + 12), 9u) << "the stop function's return";
    EXPECT_EQ(ReadGuestU32(results + 16), 0u) << "the stop call's result";
    EXPECT_EQ(subModule->nm.status, MODULE_STATUS_STOPPED);
    EXPECT_TRUE(subModule->waitingThreads.empty());
    // Only the root thread (left for the idle thread by the exit) and the idle threads remain.
    EXPECT_EQ(__KernelListObjectsByType(kUidTypeThread).size(), 3u);
}

TEST_F(LaunchTest, ARootThreadWithoutParametersGetsTheDefaultsAndTheFileNameWithItsZero) {
    Put("tiny.elf", TinyModule("Tiny"));
    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/tiny.elf", 0, &error)) << error;
    Thread *root = __KernelCurrentThread();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->nt.name, "root");
    EXPECT_EQ(root->nt.initialPriority, 32);
    EXPECT_EQ(root->nt.stackSize, 0x40000u);
    // The thread manager adds its low 8 bits to every thread's attributes.
    EXPECT_EQ(root->nt.attr & ~0xFFu, 0x80000000u);
    EXPECT_EQ(RootArguments(), std::string("ms0:/tiny.elf", 14));
    EXPECT_TRUE(IsModuleReturnStub(CurrentCpuState->r[31]));
    // Both idle threads are ready behind the root thread.
    for (int which = 0; which < 2; which++) {
        uint32_t e = 0;
        Thread *idle = kernelObjects.Get<Thread>(__KernelIdleThreadId(which), e);
        ASSERT_NE(idle, nullptr);
        EXPECT_TRUE(idle->HasStatus(kThreadReady));
    }
}

TEST_F(LaunchTest, TheModulesStartThreadParametersAndAParameterBlocksArgumentsReachTheRootThread) {
    GuestModuleRecipe recipe;
    recipe.name = "WithParams";
    recipe.asmSource = ".globl module_start\nmodule_start:\n    jr $ra\n    nop\n";
    recipe.startThreadParams = true;
    recipe.startPriority = 0x18;
    recipe.startStackSize = 0x8000;
    recipe.startAttributes = 0x80004000;
    Put("params.elf", Build(recipe));

    // The block and its argument bytes, somewhere in user memory that the launch may reuse.
    const uint32_t block = 0x09F80000, args = 0x09F80100;
    const char bytes[] = "one\0two";
    memcpy(GetPointer(args), bytes, sizeof(bytes));
    const uint32_t words[4] = {16, sizeof(bytes), args, 0};
    memcpy(GetPointer(block), words, sizeof(words));

    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/params.elf", block, &error)) << error;
    Thread *root = __KernelCurrentThread();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->nt.initialPriority, 0x18);
    EXPECT_EQ(root->nt.stackSize, 0x8000u);
    EXPECT_EQ(root->nt.attr & ~0xFFu, 0x80004000u);
    EXPECT_EQ(RootArguments(), std::string(bytes, sizeof(bytes)));
}

// A block that does not translate counts as absent (the name is passed); a block whose
// argument range does not translate passes no arguments.
TEST_F(LaunchTest, AnUntranslatableBlockIsAbsentAndUntranslatableArgumentsAreNone) {
    Put("tiny.elf", TinyModule("Tiny"));
    struct Case {
        uint32_t block;
        uint32_t argCount, argAddr;
        std::string arguments;
    };
    const Case cases[] = {
        {0x00000004, 0, 0, std::string("ms0:/tiny.elf", 14)},
        // The last 8 bytes of RAM: the 16-byte block runs out of it.
        {0x09FFFFF8, 0, 0, std::string("ms0:/tiny.elf", 14)},
        {0x09F80000, 8, 0x00000010, ""},
        {0x09F80000, 0x100, 0x09FFFFF0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.block << " " << c.argAddr);
        if (IsValidGuestRange(c.block, 16)) {
            const uint32_t words[4] = {16, c.argCount, c.argAddr, 0};
            memcpy(GetPointer(c.block), words, sizeof(words));
        }
        std::string error;
        ASSERT_TRUE(__KernelLoadExec("ms0:/tiny.elf", c.block, &error)) << error;
        EXPECT_EQ(RootArguments(), c.arguments);
        EXPECT_EQ(CurrentCpuState->r[4], c.arguments.size());
    }
}

// A second launch while a program runs: called by the running program itself, it withdraws the
// old program, restarts kernel, tables and GPU, and runs the new one.
TEST_F(LaunchTest, ALaunchFromARunningProgramReplacesItWhole) {
    GuestModuleRecipe first;
    first.name = "First";
    first.cSource = R"(
int sceKernelLoadExec(const char *name, void *param);
int module_start(unsigned argSize, const char *argp) {
    sceKernelLoadExec("ms0:/second.elf", 0);
    return 0x77;
}
)";
    first.imports = {Imports("LoadExecForUser", {"sceKernelLoadExec"})};
    Put("first.elf", Build(first));
    Put("second.elf", TinyModule("Second", 0x99));

    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/first.elf", 0, &error)) << error;
    gpu_.calls.clear();
    __KernelAddThreadEndHook(RecordThreadEnd);  // gone with the first program's kernel
    // A uid that names no module is dropped with a warning.
    LoadedModuleSet.insert(0x7FFF);

    guest_test::RunGuestScheduled(200000, [] { return OnlyModuleName() == "Second"; });
    ASSERT_EQ(OnlyModuleName(), "Second");
    // The GPU heard of the new program once; the launch's action factory is number 0.
    ASSERT_EQ(gpu_.calls.size(), 1u);
    EXPECT_EQ(gpu_.calls[0].operation, "RestartForNewProgram");
    // Between the restart of the tables and the kernel's, with every module withdrawn.
    EXPECT_FALSE(gpu_.kernelActive);
    EXPECT_TRUE(gpu_.tablesRegistered);
    EXPECT_EQ(gpu_.modulesLeft, 0u);
    EXPECT_TRUE(log_->Contains("Invalid module still marked as loaded on loadexec"));
    std::unique_ptr<MipsCallAction> action(__KernelMakeAction(0));
    EXPECT_NE(dynamic_cast<AfterModuleEntryCall *>(action.get()), nullptr);

    // The new root thread got the call's result 0 in v0 and runs the second program.
    Thread *root = __KernelCurrentThread();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->nt.name, "root");
    EXPECT_EQ(CurrentCpuState->pc, OnlyModule()->nm.moduleStartFunc);
    EXPECT_EQ(CurrentCpuState->r[2], 0u);
    EXPECT_EQ(RootArguments(), std::string("ms0:/second.elf", 16));
    // Only the idle threads and the new root thread exist: the first root never returned.
    EXPECT_EQ(__KernelListObjectsByType(kUidTypeThread).size(), 3u);
    EXPECT_TRUE(Ended().empty());

    const SceUID secondRoot = __KernelCurrentThreadId();
    __KernelAddThreadEndHook(RecordThreadEnd);
    guest_test::RunGuestScheduled(100000, [&] { return !kernelObjects.IsValid(secondRoot); });
    ASSERT_EQ(Ended().size(), 1u);
    EXPECT_EQ(Ended()[0].exitStatus, 0x99u);
}

// BOOT.BIN is replaced by an EBOOT.BIN in the same folder when there is one.
TEST_F(LaunchTest, BootBinGivesWayToEbootBinInItsFolder) {
    Put("PSP_GAME/SYSDIR/BOOT.BIN", TinyModule("Boot"));
    Put("PSP_GAME/SYSDIR/EBOOT.BIN", TinyModule("Eboot"));
    Put("ONLYBOOT/BOOT.BIN", TinyModule("Boot"));
    Put("OTHER/MYBOOT.BIN", TinyModule("MyBoot"));
    Put("OTHER/MYEBOOT.BIN", TinyModule("MyEboot"));
    Put("OTHER/EBOOT.BIN", TinyModule("Eboot"));
    struct Case {
        const char *name;
        const char *loaded;
        const char *arguments;
    };
    const Case cases[] = {
        {"ms0:/PSP_GAME/SYSDIR/BOOT.BIN", "Eboot", "ms0:/PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"ms0:/ONLYBOOT/BOOT.BIN", "Boot", "ms0:/ONLYBOOT/BOOT.BIN"},
        {"ms0:/OTHER/MYBOOT.BIN", "MyBoot", "ms0:/OTHER/MYBOOT.BIN"},
    };
    // The names are looked up on the card that the running program's kernel mounted.
    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/OTHER/EBOOT.BIN", 0, &error)) << error;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceKernelLoadExec(c.name, 0), 0);
        EXPECT_EQ(OnlyModuleName(), c.loaded);
        EXPECT_EQ(RootArguments(), std::string(c.arguments) + '\0');
    }
}

TEST_F(LaunchTest, MissingEmptyAndUnnamedFilesAreRefusedBeforeAnythingIsTouched) {
    Put("tiny.elf", TinyModule("Tiny"));
    Put("empty.elf", {});
    std::string error;
    ASSERT_TRUE(__KernelLoadExec("ms0:/tiny.elf", 0, &error)) << error;
    const SceUID module = *LoadedModuleSet.begin();
    const SceUID root = __KernelCurrentThreadId();
    gpu_.calls.clear();

    EXPECT_EQ(static_cast<uint32_t>(sceKernelLoadExec("ms0:/missing.elf", 0)), 0x8002012Fu);
    EXPECT_TRUE(log_->Contains("sceKernelLoadExec(ms0:/missing.elf, ...): File does not exist"));
    EXPECT_EQ(static_cast<uint32_t>(sceKernelLoadExec("ms0:/empty.elf", 0)), 0x8002012Du);
    EXPECT_TRUE(log_->Contains("sceKernelLoadExec(ms0:/empty.elf, ...): File is size 0"));
    EXPECT_EQ(static_cast<uint32_t>(sceKernelLoadExec(nullptr, 0)), 0x8002012Fu);

    EXPECT_TRUE(gpu_.calls.empty());
    EXPECT_EQ(LoadedModuleSet, std::set<SceUID>{module});
    EXPECT_EQ(__KernelCurrentThreadId(), root);
    EXPECT_NE(CurrentCoreState.load(), CoreRunState::Faulted);
}

// A launch whose image does not load has already torn the old program down and faults the core.
TEST_F(LaunchTest, AnImageThatDoesNotLoadFailsTheLaunchWithTheLoadersText) {
    Put("tiny.elf", TinyModule("Tiny"));
    Put("net.elf", TinyModule("sceNet_Library"));
    Put("junk.elf", std::vector<uint8_t>(64, 0x41));
    struct Case {
        const char *name;
        const char *text;
    };
    const Case cases[] = {
        {"ms0:/net.elf", "Failed to load executable: "},
        {"ms0:/junk.elf", "Failed to load executable: File corrupt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(__KernelLoadExec("ms0:/tiny.elf", 0, &error)) << error;
        EXPECT_FALSE(__KernelLoadExec(c.name, 0, &error));
        EXPECT_EQ(error, c.text);
        // The faked module is gone too, and nothing runs.
        EXPECT_TRUE(LoadedModuleSet.empty());
        EXPECT_TRUE(__KernelListObjectsByType(kUidTypeModule).empty());
        EXPECT_EQ(__KernelCurrentThread(), nullptr);
    }

    ASSERT_TRUE(__KernelLoadExec("ms0:/tiny.elf", 0, nullptr));
    CurrentCoreState = CoreRunState::Running;
    EXPECT_EQ(sceKernelLoadExec("ms0:/junk.elf", 0), -1);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Faulted);
    EXPECT_TRUE(log_->Contains("sceKernelLoadExec failed: Failed to load executable: File corrupt"));

    std::string error;
    EXPECT_FALSE(__KernelLoadExec("ms0:/missing.elf", 0, &error));
    EXPECT_EQ(error, "Could not find executable ms0:/missing.elf");
}

// A PBP container is opened at its DATA.PSP image, copied first when that is not word-aligned;
// offsets that give no image inside the file fail the launch as a corrupt file.
TEST_F(LaunchTest, APbpContainerRunsItsImageAlignedOrNotAndBadOffsetsAreRefused) {
    const std::vector<uint8_t> elf = TinyModule("InPbp");
    struct Case {
        uint32_t pspOffset;
        int64_t psarDelta;  // added to the DATA.PSAR offset the container got
        bool loads;
        bool aligning;
    };
    const Case cases[] = {
        {0x28, 0, true, false},
        {0x2A, 0, true, true},
        {0x2B, 0, true, true},
        {0x2A, 1, false, false},                                      // past the end of the file
        {0x2A, -static_cast<int64_t>(elf.size()), false, false},      // DATA.PSAR at DATA.PSP
        {0x2A, -static_cast<int64_t>(elf.size()) - 2, false, false},  // below it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pspOffset << " " << std::dec << c.psarDelta);
        std::vector<uint8_t> pbp = guest_test::WrapInPbp(elf, c.pspOffset);
        uint32_t psar = 0;
        memcpy(&psar, pbp.data() + 36, 4);
        psar = static_cast<uint32_t>(psar + c.psarDelta);
        memcpy(pbp.data() + 36, &psar, 4);
        Put("PSP/GAME/PBP/EBOOT.PBP", pbp);
        log_->Clear();

        std::string error;
        EXPECT_EQ(__KernelLoadExec("ms0:/PSP/GAME/PBP/EBOOT.PBP", 0, &error), c.loads) << error;
        EXPECT_EQ(log_->Contains("Elf unaligned, aligning!"), c.aligning);
        if (c.loads) {
            EXPECT_EQ(OnlyModuleName(), "InPbp");
        } else {
            EXPECT_EQ(error, "Failed to load executable: File corrupt");
            EXPECT_TRUE(LoadedModuleSet.empty());
        }
    }
}

// The main module's start function, when it has one, is where the root thread starts.
TEST_F(LaunchTest, TheRootThreadStartsAtTheStartFunctionOrElseAtTheEntry) {
    __KernelAddActionFactory(&AfterModuleEntryCall::Create);
    __KernelStartup();
    struct Case {
        uint32_t start, entry, pc;
        bool warns;
    };
    const Case cases[] = {
        {0x08900000, 0x08900000, 0x08900000, false},
        {0x08900010, 0x08900000, 0x08900010, true},
        {0xFFFFFFFF, 0x08900000, 0x08900000, false},
        {0, 0x08900000, 0x08900000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start);
        hle_test::ReportRecorder reports;
        log_->Clear();
        Module *module = new Module();
        kernelObjects.Create(module);
        module->nm.moduleStartFunc = c.start;
        module->nm.entryAddress = c.entry;
        CurrentCpuState->pc = c.entry;
        const ModuleStartOptions options{20, 2, 0x1000, 40, 0x80000000};
        const char argument[] = "arg";
        __KernelStartMainModule(module, sizeof(argument), argument, options);
        EXPECT_EQ(module->nm.status, MODULE_STATUS_STARTED);
        Thread *root = __KernelCurrentThread();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->moduleId, module->GetUID());
        EXPECT_EQ(root->nt.entry, c.pc);
        EXPECT_EQ(CurrentCpuState->pc, c.pc);
        EXPECT_EQ(root->nt.initialPriority, 40);
        EXPECT_EQ(RootArguments(), std::string(argument, sizeof(argument)));
        // It returns into the module return stub.
        EXPECT_TRUE(IsModuleReturnStub(CurrentCpuState->r[31]));
        EXPECT_EQ(log_->Contains("Main module has start func (08900010) different from entry (08900000)?"), c.warns);
        EXPECT_EQ(reports.texts().size(), c.warns ? 1u : 0u);
    }
}

// (module id, status address): waits for the module as the module manager's calls do.
void WrapWaitModule() {
    uint32_t error = 0;
    Module *module = kernelObjects.Get<Module>(static_cast<SceUID>(kernel_test::Arg(0)), error);
    if (!module) {
        kernel_test::Return(error);
        return;
    }
    module->waitingThreads.push_back({static_cast<uint32_t>(__KernelCurrentThreadId()), kernel_test::Arg(1)});
    __KernelEnterWait(ThreadWaitKind::Module, kernel_test::Arg(0), 0, 0, false, "waiting for module");
}
const HLETableEntry kModuleWaitRows[] = {{0x3000, WrapWaitModule, "waitModule", 'x', "xx", 0, 0}};

// Module start and stop functions as guest threads of a module, returning into the module
// return stub while other threads wait for them.
class ModuleFunctionReturnTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        RegisterModuleTable("ModuleWait", 1, kModuleWaitRows);
        LoadedModuleSet.clear();
        ASSERT_TRUE(Load(R"(
start_func:
    jr $ra
    li $v0, 7
stop_func:
    jr $ra
    li $v0, 9
waiter:
    SYSW
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
)"));
    }
    void TearDown() override {
        LoadedModuleSet.clear();
        kernel_test::KernelTest::TearDown();
    }
    bool Load(std::string source) {
        char op[32];
        snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp("ModuleWait", 0x3000) >> 6);
        source.replace(source.find("SYSW"), 4, op);
        return kernel_test::KernelTest::Load(source);
    }

    Module *MakeModule(uint32_t status) {
        Module *module = new Module();
        kernelObjects.Create(module);
        LoadedModuleSet.insert(module->GetUID());
        module->nm.status = status;
        return module;
    }
    // The root thread waits for the module (status word at the address); the module's function
    // runs on its own thread and returns into the stub. Returns the function's thread.
    SceUID Start(SceUID moduleId, const std::string &function, uint32_t statusAddress) {
        root_ = StartRoot("waiter");
        CurrentCpuState->r[4] = static_cast<uint32_t>(moduleId);
        CurrentCpuState->r[5] = statusAddress;
        const SceUID thread = __KernelNewThreadId("modfunc", moduleId, Symbol(function), 0x30, 0x1000, 0);
        EXPECT_GT(thread, 0);
        EXPECT_EQ(__KernelLaunchThreadChecked(thread, 0, 0, false), 0u);
        EXPECT_EQ(__KernelSetThreadRA(thread, kNidModuleReturn), 0);
        return thread;
    }

    SceUID root_ = 0;
    static constexpr uint32_t kStatusAddr = kDataBase;
};

TEST_F(ModuleFunctionReturnTest, AStartFunctionsReturnReachesItsWaiterWithTheModuleId) {
    Module *module = MakeModule(MODULE_STATUS_STARTING);
    const SceUID id = module->GetUID();
    WriteGuestU32(0xDEAD, kStatusAddr);
    // A listed thread that does not wait for the module is left alone.
    const SceUID bystander = __KernelNewThreadId("bystander", 0, Symbol("waiter"), 0x40, 0x1000, 0);
    module->waitingThreads.push_back({static_cast<uint32_t>(bystander), kStatusAddr + 4});
    WriteGuestU32(0xBEEF, kStatusAddr + 4);

    const SceUID function = Start(id, "start_func", kStatusAddr);
    ASSERT_TRUE(Run(200000));
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{{root_, static_cast<uint32_t>(id)}}));
    EXPECT_EQ(ReadGuestU32(kStatusAddr), 7u);
    EXPECT_EQ(ReadGuestU32(kStatusAddr + 4), 0xBEEFu);
    EXPECT_EQ(module->nm.status, MODULE_STATUS_STARTED);
    EXPECT_TRUE(module->waitingThreads.empty());
    EXPECT_FALSE(kernelObjects.IsValid(function));
    ASSERT_NE(ThreadOf(bystander), nullptr);
    EXPECT_TRUE(ThreadOf(bystander)->HasStatus(kThreadDormant));
}

TEST_F(ModuleFunctionReturnTest, AStopFunctionsReturnResumesItsWaiterWithZero) {
    Module *module = MakeModule(MODULE_STATUS_STOPPING);
    const SceUID id = module->GetUID();
    Start(id, "stop_func", kStatusAddr);
    ASSERT_TRUE(Run(200000));
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{{root_, 0u}}));
    EXPECT_EQ(ReadGuestU32(kStatusAddr), 9u);
    EXPECT_EQ(module->nm.status, MODULE_STATUS_STOPPED);
}

TEST_F(ModuleFunctionReturnTest, AWaiterWithoutStatusAddressOnlyResumes) {
    Module *module = MakeModule(MODULE_STATUS_STARTING);
    Start(module->GetUID(), "start_func", 0);
    ASSERT_TRUE(Run(200000));
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{{root_, static_cast<uint32_t>(module->GetUID())}}));
    EXPECT_EQ(module->nm.status, MODULE_STATUS_STARTED);
}

// A module that unloads itself goes with its function's return; its waiters go with it rather
// than wait for ever.
TEST_F(ModuleFunctionReturnTest, AnUnloadingModuleIsRemovedAndItsWaitersDeleted) {
    Module *module = MakeModule(MODULE_STATUS_UNLOADING);
    const SceUID id = module->GetUID();
    WriteGuestU32(0xDEAD, kStatusAddr);
    const SceUID function = Start(id, "stop_func", kStatusAddr);
    Run(200000);
    EXPECT_FALSE(kernel_test::Done());
    EXPECT_FALSE(kernelObjects.IsValid(id));
    EXPECT_EQ(LoadedModuleSet.count(id), 0u);
    EXPECT_FALSE(kernelObjects.IsValid(root_));
    EXPECT_FALSE(kernelObjects.IsValid(function));
    EXPECT_EQ(ReadGuestU32(kStatusAddr), 0xDEADu);
}

TEST_F(ModuleFunctionReturnTest, AReturnAfterTheModuleWasDeletedReportsOnceAndChangesNothing) {
    hle_test::ReportRecorder reports;
    Module *module = MakeModule(MODULE_STATUS_STARTING);
    const SceUID id = module->GetUID();
    WriteGuestU32(0xDEAD, kStatusAddr);
    const SceUID function = Start(id, "start_func", kStatusAddr);
    // The root thread waits before the function runs; then the module goes.
    guest_test::RunGuestScheduled(200000, [&] { return ThreadOf(root_)->HasStatus(kThreadWaiting); });
    ASSERT_TRUE(ThreadOf(root_)->HasStatus(kThreadWaiting));
    module->ReleaseMemory();
    kernelObjects.Destroy<Module>(id);

    guest_test::RunGuestScheduled(200000, [&] { return !kernelObjects.IsValid(function); });
    EXPECT_FALSE(kernelObjects.IsValid(function));
    const std::vector<std::string> texts = reports.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("Returned from deleted module start/stop func")), 1);
    EXPECT_TRUE(log_->Contains("Returned from deleted module start/stop func"));
    EXPECT_TRUE(ThreadOf(root_)->HasStatus(kThreadWaiting));
    EXPECT_EQ(ReadGuestU32(kStatusAddr), 0xDEADu);
    EXPECT_TRUE(LoadedModuleSet.empty());
}

}  // namespace
