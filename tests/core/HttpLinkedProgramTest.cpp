// A program module that links every function of the HTTP, SSL and NP libraries, built with the
// mipsel cross tools and loaded by the module loader: each import binds to its row's system call,
// and the program runs through a session of the three libraries to the answers the rows give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelModule.h"
#include "GuestModuleBuilder.h"
#include "KernelTestSupport.h"

namespace {

using guest_test::GuestModuleImage;
using guest_test::GuestModuleRecipe;
using guest_test::ModuleImportRecipe;

// The answer of the dispatcher for a table row that has no function behind it.
constexpr uint32_t kUnimplemented = 0x8002013A;
const char *const kLibraries[] = {"sceHttp", "sceSsl", "sceNp", "sceNpAuth", "sceNpCommerce2", "sceNpService"};

// Each record call adds one value, and the two variables are recorded as well, so the list has 17
// entries. The variables start at 1 so that a function which writes nothing cannot pass unnoticed.
// The loop after done() keeps module_start from returning.
constexpr const char *kProgram = R"(
extern int record(int);
extern void done(void);
extern int sceSslInit(int);
extern int sceSslGetUsedMemoryMax(unsigned *);
extern int sceSslGetUsedMemoryCurrent(unsigned *);
extern int sceSslGetNotAfter(int, void *);
extern int sceSslEnd(void);
extern int sceHttpInit(int);
extern int sceHttpCreateTemplate(const char *, int, int);
extern int sceHttpCreateConnectionWithURL(int, const char *, int);
extern int sceHttpSendRequest(int, void *, unsigned);
extern int sceHttpAddCookie(const char *);
extern int sceHttpEnd(void);
extern int sceNp_857B47D3(void);
extern int sceNpAuth_A1DE86F8(unsigned, unsigned, unsigned);
extern int sceNpService_0F8F5821(unsigned, unsigned, unsigned);
extern int sceNpCommerce2_005B5F20(void);
unsigned maximum = 1, current = 1;
int module_start(int argc, void *argp) {
    (void)argc; (void)argp;
    record(sceSslInit(0x28000));
    record(sceSslGetUsedMemoryMax(&maximum));
    record(sceSslGetUsedMemoryCurrent(&current));
    record(maximum);
    record(current);
    record(sceSslGetNotAfter(0, 0));
    record(sceHttpInit(0x25800));
    record(sceHttpCreateTemplate("LinkedAgent", 1, 1));
    record(sceHttpCreateConnectionWithURL(1, "http://127.0.0.1/", 0));
    record(sceHttpSendRequest(1, 0, 0));
    record(sceHttpAddCookie("a=b"));
    record(sceHttpEnd());
    record(sceNp_857B47D3());
    record(sceNpAuth_A1DE86F8(1, 2, 3));
    record(sceNpService_0F8F5821(4, 5, 6));
    record(sceNpCommerce2_005B5F20());
    record(sceSslEnd());
    done();
    for (;;) {}
    return 0;
}
)";

class HttpLinkedProgramTest : public kernel_test::KernelTest {
protected:
    // The SSL startup runs before and after each test, because the guest program goes through
    // sceSslInit and its state should not pass from one test to another.
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        __SslStartup();
        // The current symbol table is a global pointer. The fixture puts its own table there, so
        // symbols from the loaded module do not mix with those of other tests.
        savedSymbols_ = CurrentSymbolTable;
        CurrentSymbolTable = &symbols_;
    }
    void TearDown() override {
        __SslStartup();
        // The old pointer must be back before the fixture is destroyed, or the global would point
        // at the dead symbols_ member.
        CurrentSymbolTable = savedSymbols_;
        KernelTest::TearDown();
    }
    SymbolTable symbols_;
    SymbolTable *savedSymbols_ = nullptr;
};

TEST_F(HttpLinkedProgramTest, EveryImportBindsToItsRowAndTheProgramGetsTheLibrariesAnswers) {
    GuestModuleRecipe recipe;
    recipe.name = "HttpLinked";
    recipe.cSource = kProgram;
    // The test library supplies record and done. These two imports are not counted in rows, hence
    // the rows + 2 expected of the loaded module.
    recipe.imports = {{"KernelTest", {{"record", kernel_test::kNidRecord}, {"done", kernel_test::kNidDone}}, {}}};
    size_t rows = 0;
    for (const char *library : kLibraries) {
        // The import list is taken from the registered tables, so a row added there is linked and
        // checked here without an edit to the recipe.
        const ModuleTableRecord *table = GetModuleRecord(FindModuleIndex(library));
        ASSERT_NE(table, nullptr) << library;
        ModuleImportRecipe imports;
        imports.library = library;
        for (int i = 0; i < table->numFunctions; i++)
            imports.functions.emplace_back(table->funcTable[i].name, table->funcTable[i].nid);
        rows += imports.functions.size();
        recipe.imports.push_back(imports);
    }
    // 12 SSL, 54 HTTP and 2 + 2 + 16 + 2 NP rows make 88; a change in a table's length must be
    // followed here.
    EXPECT_EQ(rows, 88u);
    std::string buildLog;
    const GuestModuleImage image = guest_test::BuildGuestModule(recipe, &buildLog);
    ASSERT_TRUE(image.ok()) << "building the module failed (gcc/binutils-mipsel-linux-gnu):\n" << buildLog;

    std::string errorText;
    uint32_t magic = 0, error = 0;
    Module *module =
        __KernelLoadModuleImage(image.bytes.data(), image.bytes.size(), 0, false, &errorText, &magic, error);
    ASSERT_NE(module, nullptr) << errorText;
    // Every requested import must have survived linking, including those the program never calls.
    EXPECT_EQ(module->importedFuncs.size(), rows + 2);
    EXPECT_FALSE(log_->Contains("Unknown syscall")) << "a NID that its library does not have";
    EXPECT_FALSE(log_->Contains("unresolved"));
    // Each stub returns with its row's system call in the delay slot.
    for (const ModuleImportRecipe &imports : recipe.imports) {
        for (const auto &[name, nid] : imports.functions) {
            SCOPED_TRACE(name);
            // The symbol's value is an offset in the image, so the address where the loader placed
            // the module is added.
            const uint32_t stub = module->memoryBlockAddr + image.Symbol(name);
            // The first word is jr $ra. The processor executes the following word before the jump
            // takes effect, so the system call runs and control then goes straight back to the
            // caller.
            EXPECT_EQ(ReadGuestU32(stub), 0x03E00008u);
            // The word is encoded from the library name and the NID together, so an import bound
            // to the wrong row fails even if it is bound to some valid call.
            EXPECT_EQ(ReadGuestU32(stub + 4), EncodeSyscallOp(imports.library.c_str(), nid));
        }
    }

    // The entry address is set before the root thread is started, and the positive result of the
    // start is required before running.
    CurrentCpuState->pc = module->nm.entryAddress;
    ASSERT_GT(__KernelStartRootThread(0, 0, nullptr, 32, 0x4000, 0), 0);
    __KernelActivateIdleThreads(0);
    ASSERT_TRUE(Run());
    // The values follow the order of the record calls. After three zeros come the two variables,
    // 0x28000 as given to sceSslInit and 0x14000, which is half of it. The three unimplemented
    // answers belong to sceSslGetNotAfter, sceHttpAddCookie and sceNpCommerce2_005B5F20.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0x28000, 0x14000, kUnimplemented, 0, 0, 0, 0,
                                                       kUnimplemented, 0, 0, 0, 0, kUnimplemented, 0}));
    // Functions that exist log their arguments after UNIMPL and answer 0; rows without one are
    // logged by the dispatcher in a different wording, checked last.
    EXPECT_TRUE(log_->Contains("UNIMPL sceHttpCreateTemplate(LinkedAgent, 1, 1)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceHttpCreateConnectionWithURL(1, http://127.0.0.1/, 0)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceNpAuth_A1DE86F8(00000001, 00000002, 00000003)"));
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceSslGetNotAfter"));
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceNpCommerce2_005B5F20"));
}

}  // namespace
