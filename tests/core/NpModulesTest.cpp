// The network-platform libraries as guest code calls them: the functions with bodies log their
// call and answer zero, and the store library's rows reach the dispatcher's unimplemented answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kUnimplemented = 0x8002013A;

using hle_test::Logged;

class NpTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
    }
};

// Guest code for one call of a "module.function" row. The three arguments differ so that a logged
// list shows which register each value came from: -1 in $a1 prints as ffffffff. The result moves
// from $v0 to $a0, where SYS(record) takes it, so each row adds one recorded value.
std::string Call(const std::string &row) {
    return "    li $a0, 0x08a01234\n    li $a1, -1\n    li $a2, 0x7f\n    CALL(" + row +
           ")\n    move $a0, $v0\n    SYS(record)\n";
}

TEST_F(NpTest, FunctionsWithBodiesLogTheirCallAtErrorAndAnswerZero) {
    // Empty parentheses in the expected log mean that the three arguments are still passed but not
    // printed.
    struct Case {
        const char *row;
        const char *log;
    };
    const Case cases[] = {
        {"sceNp.sceNp_857B47D3", "UNIMPL sceNp_857B47D3()"},
        {"sceNp.sceNp_37E1E274", "UNIMPL sceNp_37E1E274()"},
        {"sceNpAuth.sceNpAuth_4EC1F667", "UNIMPL sceNpAuth_4EC1F667()"},
        {"sceNpAuth.sceNpAuth_A1DE86F8", "UNIMPL sceNpAuth_A1DE86F8(08a01234, ffffffff, 0000007f)"},
        {"sceNpService.sceNpService_00ACFAC3", "UNIMPL sceNpService_00ACFAC3()"},
        {"sceNpService.sceNpService_0F8F5821", "UNIMPL sceNpService_0F8F5821(08a01234, ffffffff, 0000007f)"},
    };
    std::string source = "main:\n";
    for (const Case &c : cases)
        source += Call(c.row);
    // All rows run in one guest program, so the comparison below also fails if a call records
    // nothing: six rows must give six zeros.
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>(std::size(cases), 0));
    for (const Case &c : cases)
        EXPECT_TRUE(Logged(*log_, "E[HLE]", c.log)) << c.log;
}

TEST_F(NpTest, StoreRowsAreReportedAsUnimplemented) {
    const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex("sceNpCommerce2"));
    ASSERT_NE(record, nullptr);
    // Stops the test if the table's size changes, since the expected results below are a fixed
    // sixteen values.
    ASSERT_EQ(record->numFunctions, 16);
    std::string source = "main:\n";
    // Names come from the table itself, so every row is called.
    for (int i = 0; i < record->numFunctions; i++)
        source += Call(std::string("sceNpCommerce2.") + record->funcTable[i].name);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>(16, kUnimplemented));
    // The log is checked for two rows only; the recorded values cover all sixteen.
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceNpCommerce2_005B5F20"));
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceNpCommerce2_fc30c19e"));
}

}  // namespace
