/*
 * Checks the debugger expression parser by compiling text into a postfix token list and evaluating
 * that list against a fake machine with registers, symbols and memory. Most tests go through a
 * helper that runs both steps and records the value, the step that failed and the error text,
 * while others inspect the token list or hand-build one. The error text is shared state that
 * outlives a call, so it is read straight after the call it belongs to. The last two tests go
 * further: one reads that text from several threads, the other compares random expressions with a
 * program built by g++.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/util/ExpressionParser.h"
#include "tests/support/TestSupport.h"

using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

namespace {

// Copies the bytes instead of converting the number, because the parser's tokens and values carry
// a float as its 32-bit pattern. For example 1.5 gives 0x3FC00000 and -2.5 gives 0xC0200000, not 1
// and -2.
uint32_t FloatBits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Integer and float registers, a few symbols and a sparse little-endian memory.
class TestContext final : public ExpressionContext {
public:
    // The integer registers are added first, so r0 to r7 get reference numbers 0 to 7, and the
    // tests on compiled lists rely on that: r2 must compile to reference 2. Their values follow
    // 0x101 * i, so r2 holds 0x202.
    TestContext() {
        for (uint32_t i = 0; i < 8; ++i) {
            std::string name = "r";
            name += std::to_string(i);
            AddReference(name, 0x100 * i + i, ExpressionValueType::Integer);
        }
        // These take reference numbers 8 to 10. The two zeros compare equal as floats but differ
        // in the sign bit, 0 against 0x80000000, which shows whether an operation looks at the
        // number or at its bits.
        AddReference("fneg", FloatBits(-2.5f), ExpressionValueType::Float);
        AddReference("fzero", FloatBits(0.0f), ExpressionValueType::Float);
        AddReference("fnegzero", FloatBits(-0.0f), ExpressionValueType::Float);
        symbols["main"] = 0x08804000;
        symbols["@entry"] = 0x08900000;
        symbols["tbl.end$2"] = 0x40;
        // The word at 0x1000 has four different bytes, so a wrong size, offset or byte order
        // changes the result. The word at 0x1004 is the address of the third one, for reads nested
        // in reads. Nothing is mapped at 0x3000, which the failure cases use.
        Store(0x1000, 0x44332211);
        Store(0x1004, 0x00002000);
        Store(0x2000, 0xCAFEF00D);
    }

    // The reference number is the index of the slot about to be filled, so it has to be taken
    // before the push. Adding a name twice points it at the new slot and leaves the old one in
    // place.
    void AddReference(const std::string &name, uint32_t value, ExpressionValueType type) {
        references[name] = static_cast<uint32_t>(values.size());
        values.push_back({value, type});
    }

    // Stores the low byte first: 0x44332211 at 0x1000 puts 0x11 there and 0x44 at 0x1003.
    // GetMemoryValue assembles bytes in the same order, so the two must change together.
    void Store(uint32_t address, uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            memory[address + i] = static_cast<uint8_t>(word >> (8 * i));
        }
    }

    // Hands out only the slot number. The value is fetched later through GetReferenceValue, so a
    // compiled list can see a register's current contents.
    bool ParseReference(const char *name, uint32_t &reference) override {
        auto it = references.find(name);
        if (it == references.end()) {
            return false;
        }
        reference = it->second;
        return true;
    }

    // Unlike a reference, a symbol gives its value at compile time, and it ends up in the list as
    // a plain integer.
    bool ParseSymbol(const char *name, uint32_t &value) override {
        auto it = symbols.find(name);
        if (it == symbols.end()) {
            return false;
        }
        value = it->second;
        return true;
    }

    // Throws on a number that ParseReference never handed out, since at() checks the index.
    uint32_t GetReferenceValue(uint32_t reference) override { return values.at(reference).first; }

    // Counts its calls so that a test can tell when evaluation stops asking for types.
    ExpressionValueType GetReferenceType(uint32_t reference) override {
        ++typeQueries;
        return values.at(reference).second;
    }

    // Logs the request before checking it, so refused reads appear in the log too. On failure the
    // message goes into the caller's buffer and the value is left alone. The failure tests expect
    // exactly these messages back as the parser's error text.
    bool GetMemoryValue(uint32_t address, uint32_t size, uint32_t &value, char *error, size_t errorSize) override {
        reads.push_back({address, size});
        if (size != 1 && size != 2 && size != 4) {
            snprintf(error, errorSize, "Bad read size %u", size);
            return false;
        }
        uint32_t result = 0;
        // A read fails as a whole if one of its bytes is unmapped. Reading two bytes at 0x1002
        // gives 0x33 | 0x44 << 8 = 0x4433.
        for (uint32_t i = 0; i < size; ++i) {
            auto it = memory.find(address + i);
            if (it == memory.end()) {
                snprintf(error, errorSize, "Unmapped address %08x", address + i);
                return false;
            }
            result |= static_cast<uint32_t>(it->second) << (8 * i);
        }
        value = result;
        return true;
    }

    // Maps a name to an index into the values below, so the two containers must be filled and
    // cleared together.
    std::map<std::string, uint32_t> references;
    std::vector<std::pair<uint32_t, ExpressionValueType>> values;
    std::map<std::string, uint32_t> symbols;
    std::map<uint32_t, uint8_t> memory;
    // Address and size of each read in order of request. It grows until a test clears it.
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    int typeQueries = 0;
};

enum class Stage { Compile, Evaluate };

// The stage has meaning only when ok is false, because a success also carries Evaluate. A success
// has an empty error, and a failure has kUntouched as its value.
struct Outcome {
    bool ok;
    Stage failedAt;
    uint32_t value;
    std::string error;
};

// Put into an output before a call so that a write to it shows. No case in these tables expects
// this number as a result.
constexpr uint32_t kUntouched = 0x5A5A5A5A;

// Copies the error text right after the failing step, before another compile can empty it. An
// evaluation that fails must also leave its output alone, and that is checked here so that each
// caller gets the check for free.
Outcome Compute(const std::string &text, TestContext &context) {
    CompiledExpression compiled;
    if (!CompileExpression(text.c_str(), context, compiled)) {
        return {false, Stage::Compile, kUntouched, GetExpressionError()};
    }
    uint32_t value = kUntouched;
    bool ok = EvaluateExpression(compiled, context, value);
    if (!ok) {
        EXPECT_EQ(value, kUntouched) << text << ": out changed on failure";
    }
    return {ok, Stage::Evaluate, value, ok ? "" : GetExpressionError()};
}

// Builds a new context for each expression, so reads, type counts and added symbols do not carry
// over between cases.
Outcome Compute(const std::string &text) {
    TestContext context;
    return Compute(text, context);
}

struct ValueCase {
    const char *text;
    uint32_t expected;
};

// Both checks are non-fatal, so one bad case does not hide those after it. A failed case reports
// twice, since its value is then kUntouched.
void ExpectValues(const std::vector<ValueCase> &cases) {
    for (const ValueCase &c : cases) {
        Outcome out = Compute(c.text);
        EXPECT_TRUE(out.ok) << c.text << ": " << out.error;
        EXPECT_EQ(out.value, c.expected) << c.text;
    }
}

// The suffix and prefix decide the base, and without them an e is a digit, not an exponent: 1e5 is
// 0x1E5. Nine hex digits lose the top one, so 123456789 becomes 0x23456789.
TEST(ExpressionParserTest, NumberForms) {
    ExpectValues({
        {"10", 0x10},  // plain digits are hexadecimal
        {"10h", 0x10},
        {"0x10", 0x10},
        {"0X1f", 0x1F},
        {"0o10", 8},
        {"10o", 8},
        {"10O", 8},
        {"1e5", 0x1E5},
        {"0FFFFFFFFh", 0xFFFFFFFF},
        {"123456789", 0x23456789},  // wraps modulo 2^32
        {"0x100000005", 5},
        {"0", 0},
    });
}

// A decimal point is what makes a literal a float. The token has its own kind, but its value field
// holds the bit pattern, so the comparisons are on bits and allow no rounding difference.
TEST(ExpressionParserTest, FloatLiteralIsItsBits) {
    TestContext context;
    CompiledExpression compiled;
    ASSERT_TRUE(CompileExpression("1.5", context, compiled));
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(compiled[0], (ExpressionToken{ExpressionTokenKind::Float, FloatBits(1.5f)}));
    // Decimal text narrowed to single precision, also without digits after the point.
    ASSERT_TRUE(CompileExpression("0.1", context, compiled));
    EXPECT_EQ(compiled[0].value, FloatBits(0.1f));
    ASSERT_TRUE(CompileExpression("3.", context, compiled));
    EXPECT_EQ(compiled[0].value, FloatBits(3.0f));
}

// The register stays a reference in the list while the three symbols are already replaced by their
// values. Had the symbol r1 won, the first token would be the integer 0x999. The names also show
// that @, a dot and $ are accepted inside a symbol.
TEST(ExpressionParserTest, NamesResolveToReferencesThenSymbols) {
    TestContext context;
    context.symbols["r1"] = 0x999;  // a register name wins over a symbol of the same name
    CompiledExpression compiled;
    ASSERT_TRUE(CompileExpression("r1 + main + @entry + tbl.end$2", context, compiled));
    const CompiledExpression expected = {
        {ExpressionTokenKind::Reference, 1},     {ExpressionTokenKind::Integer, 0x08804000},
        {ExpressionTokenKind::Operator, ExprOpAdd}, {ExpressionTokenKind::Integer, 0x08900000},
        {ExpressionTokenKind::Operator, ExprOpAdd}, {ExpressionTokenKind::Integer, 0x40},
        {ExpressionTokenKind::Operator, ExprOpAdd},
    };
    EXPECT_EQ(compiled, expected);
    uint32_t value = 0;
    ASSERT_TRUE(EvaluateExpression(compiled, context, value));
    EXPECT_EQ(value, 0x101u + 0x08804000u + 0x08900000u + 0x40u);
}

// Literals are hexadecimal here too, so 64 / 3 % 5 is 100 / 3 = 33, then 33 % 5 = 3. The shift
// count 21 is 33, which modulo 32 is 1, giving 2. In the mixed bit case & binds before ^ and ^
// before |: 0xC & 0xA is 8, ^ 3 is 0xB, | 0x10 is 0x1B.
TEST(ExpressionParserTest, OperatorsAndGrouping) {
    ExpectValues({
        {"1 - 2 - 3", 0xFFFFFFFC},
        {"2 + 3 * 4", 14},
        {"(2 + 3) * 4", 20},
        {"-1", 0xFFFFFFFF},
        {"5 - -1", 6},
        {"5--1", 6},
        {"+5", 5},
        {"-(~1)", 2},
        {"~0", 0xFFFFFFFF},
        {"!0", 1},
        {"!7", 0},
        {"64 / 3 % 5", (0x64 / 3) % 5},
        {"-1 / 2", 0x7FFFFFFF},  // unsigned
        {"1 << 21", 2},          // shift counts are taken modulo 32
        {"80000000 >> 1F", 1},   // logical shift
        {"-1 > 1", 1},           // unsigned compare
        {"2 >= 2", 1},
        {"2 <= 1", 0},
        {"1 < 2 == 1", 1},
        {"3 != 3", 0},
        {"0C & 0A ^ 3 | 10", ((0xC & 0xA) ^ 3) | 0x10},
        {"2 && 4", 1},
        {"2 && 0", 0},
        {"0 || 0", 0},
        {"0 || 5", 1},
        {"1 ? 2 : 3", 2},
        {"0 ? 2 : 3", 3},
        {"1 + 1 == 2 ? 5 + 5 : 6", 0xA},
        {"\t 7 \t*\t2 ", 0xE},
    });
}

// Fixes the token order that evaluation depends on. Equal priorities are emitted left to right, so
// 1 - 2 - 3 subtracts 2 before 3 is pushed. A sized read ends in comma then read, and a
// conditional in colon then question mark: the first of each pair is completed by the operator
// right after it.
TEST(ExpressionParserTest, CompiledFormIsPostfix) {
    TestContext context;
    CompiledExpression compiled;
    ASSERT_TRUE(CompileExpression("1 - 2 - 3", context, compiled));
    const CompiledExpression leftToRight = {
        {ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Integer, 2},
        {ExpressionTokenKind::Operator, ExprOpSub}, {ExpressionTokenKind::Integer, 3},
        {ExpressionTokenKind::Operator, ExprOpSub},
    };
    EXPECT_EQ(compiled, leftToRight);

    ASSERT_TRUE(CompileExpression("[r2, 2]", context, compiled));
    const CompiledExpression sizedRead = {
        {ExpressionTokenKind::Reference, 2}, {ExpressionTokenKind::Integer, 2},
        {ExpressionTokenKind::Operator, ExprOpComma}, {ExpressionTokenKind::Operator, ExprOpMemoryRead},
    };
    EXPECT_EQ(compiled, sizedRead);

    ASSERT_TRUE(CompileExpression("r0 ? 1 : 2", context, compiled));
    const CompiledExpression conditional = {
        {ExpressionTokenKind::Reference, 0}, {ExpressionTokenKind::Integer, 1},
        {ExpressionTokenKind::Integer, 2}, {ExpressionTokenKind::Operator, ExprOpColon},
        {ExpressionTokenKind::Operator, ExprOpQuestion},
    };
    EXPECT_EQ(compiled, conditional);
}

// The previous token decides between a sign and a binary operator. After nothing, an operator or
// an opening bracket, - is unary; after an operand or a closing one it subtracts. Two-character
// operators are tried in full, so <= is not taken as <, while &! yields only the &.
TEST(ExpressionParserTest, FindExpressionOperator) {
    struct Case {
        const char *text;
        uint32_t previous;
        uint32_t op;
        size_t length;
    } cases[] = {
        {"-1", ExprOpNone, ExprOpUnaryMinus, 1},
        {"-1", ExprOpMul, ExprOpUnaryMinus, 1},
        {"-1", ExprOpParenOpen, ExprOpUnaryMinus, 1},
        {"-1", ExprOpOperand, ExprOpSub, 1},
        {"+1", ExprOpParenClose, ExprOpAdd, 1},
        {"+1", ExprOpBracketOpen, ExprOpUnaryPlus, 1},
        {"<<2", ExprOpOperand, ExprOpShiftLeft, 2},
        {"<=2", ExprOpOperand, ExprOpLessEqual, 2},
        {"< 2", ExprOpOperand, ExprOpLess, 1},
        {">>", ExprOpOperand, ExprOpShiftRight, 2},
        {">=", ExprOpOperand, ExprOpGreaterEqual, 2},
        {">", ExprOpOperand, ExprOpGreater, 1},
        {"&&", ExprOpOperand, ExprOpLogicalAnd, 2},
        {"&!", ExprOpOperand, ExprOpBitAnd, 1},
        {"||", ExprOpOperand, ExprOpLogicalOr, 2},
        {"!=", ExprOpOperand, ExprOpNotEqual, 2},
        {"!x", ExprOpNone, ExprOpLogicalNot, 1},
        {"==", ExprOpOperand, ExprOpEqual, 2},
        {"=", ExprOpOperand, ExprOpNone, 0},
        {"$a0", ExprOpNone, ExprOpNone, 0},
        {"", ExprOpNone, ExprOpNone, 0},
        {"?:", ExprOpOperand, ExprOpQuestion, 1},
    };
    for (const Case &c : cases) {
        // Starts at a length no case expects, so the test also shows that the length is set to 0
        // when no operator is found.
        size_t length = 99;
        EXPECT_EQ(FindExpressionOperator(c.text, length, c.previous), c.op) << c.text << " after " << c.previous;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

// A read without a size takes four bytes. The log is compared as well as the value, which proves
// that 1000 + 2 was added up before the read and that only one read took place.
TEST(ExpressionParserTest, MemoryReads) {
    TestContext context;
    Outcome out = Compute("[1000]", context);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, 0x44332211u);
    EXPECT_EQ(context.reads, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1000, 4}}));

    // The context is shared with the read above, so its entry has to go before the next
    // comparison.
    context.reads.clear();
    out = Compute("[1000 + 2, 2]", context);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, 0x4433u);
    EXPECT_EQ(context.reads, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1002, 2}}));

    ExpectValues({
        {"[[1004]] + 1", 0xCAFEF00E},  // a read inside a read
        {"[1000, 1] * 2", 0x22},
        {"-[1000, 1]", 0xFFFFFFEF},
        {"[1000, 1] -1", 0x10},  // after a closing bracket a sign is binary
        {"1 - [1000, 1]", 0xFFFFFFF0},
    });
}

struct ErrorCase {
    const char *text;
    Stage stage;
    const char *message;
};

// The stage column separates what compiling refuses from what only evaluation notices: 1 +
// compiles, then runs out of arguments. A bad number is quoted as the whole token, a bad operator
// as the rest of the text. The last two messages come from the context's memory, passed on
// unchanged.
TEST(ExpressionParserTest, FailuresLeaveTheirMessage) {
    const ErrorCase cases[] = {
        {"12g", Stage::Compile, "Invalid number \"12g\""},
        {"0x1g", Stage::Compile, "Invalid number \"0x1g\""},
        {"19o", Stage::Compile, "Invalid number \"19o\""},
        {"1.5.2", Stage::Compile, "Invalid number \"1.5.2\""},
        {"10H", Stage::Compile, "Invalid number \"10H\""},
        {"0O7", Stage::Compile, "Invalid number \"0O7\""},
        {"1 + 2$x", Stage::Compile, "Invalid number \"2$x\""},
        {"nosuch + 1", Stage::Compile, "Invalid symbol \"nosuch\""},
        {"1 + $a0", Stage::Compile, "Invalid operator at \"$a0\""},
        {"2 = 3", Stage::Compile, "Invalid operator at \"= 3\""},
        {"1 + \xC3\xA9", Stage::Compile, "Invalid operator at \"\xC3\xA9\""},
        {"(1 + 2", Stage::Compile, "Parenthesis not closed"},
        {"1 + 2)", Stage::Compile, "Closing parenthesis without opening one"},
        {"1]", Stage::Compile, "Closing bracket without opening one"},
        {"[1)", Stage::Compile, "Closing parenthesis without opening one"},
        {"(1]", Stage::Compile, "Closing bracket without opening one"},
        {"[1000", Stage::Compile, "Bracket not closed"},
        {"1, 2", Stage::Evaluate, "Invalid memsize operator"},
        {"5 / 0", Stage::Evaluate, "Division by zero"},
        {"5 % (3 - 3)", Stage::Evaluate, "Modulo by zero"},
        {"1 +", Stage::Evaluate, "Not enough arguments"},
        {"- -1", Stage::Evaluate, "Not enough arguments"},  // equal priority pops the first sign
        {"~!1", Stage::Evaluate, "Not enough arguments"},
        {"1 ? 2", Stage::Evaluate, ""},  // a question mark alone fails without a message
        {"1 2", Stage::Evaluate, ""},
        {"", Stage::Evaluate, ""},
        {"1 : 2 : 3", Stage::Evaluate, "Not enough arguments"},
        {"1 ? 2 : 3 : 4", Stage::Evaluate, "Invalid tertiary operator"},
        {"[3000]", Stage::Evaluate, "Unmapped address 00003000"},
        {"[1000, 3]", Stage::Evaluate, "Bad read size 3"},
    };
    for (const ErrorCase &c : cases) {
        Outcome out = Compute(c.text);
        EXPECT_FALSE(out.ok) << c.text;
        EXPECT_EQ(out.failedAt, c.stage) << c.text;
        EXPECT_EQ(out.error, c.message) << c.text;
    }
}

// A colon or comma last in a list has no next token to check.
TEST(ExpressionParserTest, PairedOperatorAtTheEndOfAList) {
    TestContext context;
    // Both lists hold enough values for their last operator, so the failure comes from the missing
    // partner and not from a shortage of arguments.
    const std::pair<CompiledExpression, const char *> cases[] = {
        {{{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Integer, 2}, {ExpressionTokenKind::Integer, 3},
          {ExpressionTokenKind::Operator, ExprOpColon}},
         "Invalid tertiary operator"},
        {{{ExpressionTokenKind::Integer, 0x1000}, {ExpressionTokenKind::Integer, 2},
          {ExpressionTokenKind::Operator, ExprOpComma}},
         "Invalid memsize operator"},
    };
    for (const auto &[list, message] : cases) {
        uint32_t value = kUntouched;
        EXPECT_FALSE(EvaluateExpression(list, context, value));
        EXPECT_EQ(GetExpressionError(), message);
        EXPECT_EQ(value, kUntouched);
    }
    // The comma alone never reaches memory, although 0x1000 is mapped and 2 is a valid size; only
    // the read operator asks the context.
    EXPECT_TRUE(context.reads.empty());
}

TEST(ExpressionParserTest, CompileEmptiesTheErrorTextAndTheOutput) {
    TestContext context;
    // Starts with a token that must disappear, which shows that the list is emptied before parsing
    // and not appended to.
    CompiledExpression compiled = {{ExpressionTokenKind::Integer, 7}};
    EXPECT_FALSE(CompileExpression("1 + nosuch", context, compiled));
    EXPECT_EQ(GetExpressionError(), "Invalid symbol \"nosuch\"");
    EXPECT_EQ(compiled, (CompiledExpression{{ExpressionTokenKind::Integer, 1}}));  // the partial list
    EXPECT_TRUE(CompileExpression("2", context, compiled));
    EXPECT_EQ(GetExpressionError(), "");
    EXPECT_EQ(compiled, (CompiledExpression{{ExpressionTokenKind::Integer, 2}}));
    // Evaluation does not empty it: a failure without a message keeps the last one.
    ASSERT_FALSE(Compute("5 / 0").ok);
    uint32_t value;
    // Two values without an operator leave more than one result, which is refused silently, so the
    // text is still that of the division above.
    EXPECT_FALSE(EvaluateExpression({{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Integer, 2}}, context,
                                    value));
    EXPECT_EQ(GetExpressionError(), "Division by zero");
}

// Float mode changes how the same 32 bits are read and does not convert them. In 1.5 * 3 the
// integer 3 becomes a float of about 4e-45, so the product truncates to 0. A comparison still
// yields the integer 1, which is why fneg <= 1 == 1 holds when equality then compares bits.
TEST(ExpressionParserTest, FloatMode) {
    ExpectValues({
        {"1.5 * 3.0", 4},  // 4.5 truncated
        {"1.5 * 3", 0},    // once float mode is on, 3 is read as a float bit pattern
        {"7.9 + 0.0", 7},
        {"10.0 / 4.0", 2},
        {"7.0 - 9.5", 0xFFFFFFFE},  // -2.5 truncated toward zero
        {"-2.5", 0xFFFFFFFE},
        {"5000000000.0 + 0.0", static_cast<uint32_t>(5000000000ULL)},  // low 32 bits of the 64-bit value
        {"7 / 2 + 1.0", 1},  // 7 / 2 ran in integer mode, then 3 is a tiny float next to 1.0
        {"1.5 % 7", FloatBits(1.5f) % 7},  // modulo stays on the bit patterns
        {"fneg < 1.0", 1},   // a float compare; the bit patterns compare the other way
        {"fneg >= 1.0", 0},
        {"fzero == fnegzero", 0},  // equality compares the bit patterns
        {"fneg <= 1 == 1", 1},
    });
}

// A float result is truncated to a signed 64-bit integer and the low 32 bits are kept. Saturating
// high gives 0x7FFFFFFFFFFFFFFF, so 0xFFFFFFFF, and saturating low gives 0x8000000000000000, so 0.
// The float just below 2^63 is 2^63 - 2^39, which fits and has zero low bits.
TEST(ExpressionParserTest, FloatResultsOutsideTheIntegerRangeAreDefined) {
    std::string huge(1, '1');  // 1e40, beyond float range: infinity
    huge.append(40, '0');
    huge += ".0";
    ExpectValues({
        {"99999999999999999999.0 * 1.0", 0xFFFFFFFF},  // 1e20 saturates to the largest 64-bit value
        {"-99999999999999999999.0", 0},                // and -1e20 to the smallest
        {"2.0 * 4611686018427387904.0", 0xFFFFFFFF},   // 2^63 exactly is already out of range
        {"9223371487098961920.0 * 1.0", 0},            // the float below it is not (low bits 0)
    });
    // The c_str() pointers belong to temporaries that live until the end of this whole statement.
    // Storing the cases in a variable first would leave them dangling.
    ExpectValues({
        {(huge + " * 0.0").c_str(), 0},       // NaN
        {(huge + " - 1.0").c_str(), 0xFFFFFFFF},
        {("0.0 - " + huge).c_str(), 0},
        {(huge + " / 0.5").c_str(), 0xFFFFFFFF},
    });
}

// Two integer registers are each asked for their type. With fneg * fneg the first answer switches
// the mode, so the second operand needs no question.
TEST(ExpressionParserTest, ReferenceTypeTurnsFloatModeOn) {
    TestContext context;
    Outcome out = Compute("r1 + r2", context);
    EXPECT_EQ(out.value, 0x101u + 0x202u);
    EXPECT_EQ(context.typeQueries, 2);

    context.typeQueries = 0;
    out = Compute("fneg * fneg", context);
    EXPECT_EQ(out.value, 6u);  // 6.25
    EXPECT_EQ(context.typeQueries, 1);  // not asked again once float mode is on

    // The zero check looks at the bits of the divisor, so only positive zero is caught, in float
    // mode as well.
    out = Compute("1.0 / fzero", context);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Division by zero");
    out = Compute("1.0 / fnegzero", context);  // -0.0 has bits: the float division runs
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, 0u);  // negative infinity saturates to the smallest value
}

// The limit is 255 characters for numbers and names alike. The leading zeros keep the number
// small, so its refusal at 256 characters is due to length and not to its value.
TEST(ExpressionParserTest, LongTokensAndMessagesStayBounded) {
    // The longest number and name that fit; one more character is refused.
    EXPECT_EQ(Compute(std::string(254, '0') + "7").value, 7u);
    Outcome out = Compute(std::string(255, '0') + "7");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.rfind("Invalid number \"000", 0), 0u);

    TestContext context;
    const std::string longName(255, 'n');
    context.symbols[longName] = 0x33;
    EXPECT_EQ(Compute(longName + " + 1", context).value, 0x34u);
    // The longer name does exist in the context, so its failure shows that the length is refused
    // even where a lookup would succeed.
    context.symbols[longName + "n"] = 0x44;
    out = Compute(longName + "n", context);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.rfind("Invalid symbol \"nnn", 0), 0u);

    const std::string rest = std::string(1, '#') + std::string(400, 'x');
    out = Compute("1 + " + rest);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.size(), kExpressionErrorSize - 1);
    std::string expected = "Invalid operator at \"";
    // The fixed text takes 22 characters: 21 up to and including the opening quote, and one for
    // the closing quote. The quoted part is cut to what remains, so a shortened message still ends
    // in its quote.
    expected += rest.substr(0, kExpressionErrorSize - 1 - 22);
    expected += '"';
    EXPECT_EQ(out.error, expected);
    out = Compute(std::string(300, '9') + "g");
    EXPECT_EQ(out.error.size(), kExpressionErrorSize - 1);
    EXPECT_EQ(out.error.back(), '"');
}

// These lists are built by hand with an unknown operator number, markers that only matter while
// compiling, and an unknown token kind. Evaluation has to refuse each one itself and must not
// assume that its input came from the compiler.
TEST(ExpressionParserTest, ForeignTokenListsFailCleanly) {
    TestContext context;
    const CompiledExpression lists[] = {
        {{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Operator, 99}},
        {{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Operator, ExprOpNone}},
        {{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Operator, ExprOpParenOpen}},
        {{ExpressionTokenKind::Integer, 1}, {ExpressionTokenKind::Operator, ExprOpOperand}},
        {{static_cast<ExpressionTokenKind>(7), 1}},
    };
    for (const CompiledExpression &list : lists) {
        uint32_t value = kUntouched;
        EXPECT_FALSE(EvaluateExpression(list, context, value));
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(GetExpressionError(), "Invalid token in expression");
    }
}

// The text is shared by every thread; a reader sees one whole message, never a mix of two.
TEST(ExpressionParserTest, ErrorTextIsNeverTorn) {
    // Lists each text a thread may see. The empty one belongs here because compiling clears the
    // text first, and a message set by another thread is just as acceptable as the thread's own.
    const std::string messages[] = {"", "Invalid symbol \"" + std::string(200, 'q') + "\"", "Parenthesis not closed",
                                    "Division by zero"};
    const std::string texts[] = {std::string(200, 'q'), "(1", "1 / 0"};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            TestContext context;
            for (int i = 0; i < 2000; ++i) {
                // Adding the thread number staggers the inputs, so at the same step neighbouring
                // threads produce messages of different lengths. Each thread has its own context,
                // which leaves the error text as the state they share.
                Compute(texts[(i + t) % 3], context);
                const std::string seen = GetExpressionError();
                if (std::find(std::begin(messages), std::end(messages), seen) == std::end(messages)) {
                    ++torn;
                }
            }
        });
    }
    // The threads use the arrays and the counter by reference, so they must end before the count
    // is read and before those locals go away.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

// Random integer expressions in the debugger's syntax against the same expressions compiled
// by g++ as uint32_t arithmetic (see oracles/expression_cases.py for the differences avoided).
TEST(ExpressionParserTest, AgreesWithGccOnRandomIntegerExpressions) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The script is found relative to this source file's path as the compiler saw it, so that path
    // must still be valid where the test runs.
    std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/')) + "/oracles/expression_cases.py";
    int status = -1;
    std::string log = RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.path()) +
                                   " 3000 136 2>&1 && g++ -std=c++17 -O0 -o " + ShellQuote(dir / "cases") + " " +
                                   ShellQuote(dir / "cases.cpp") + " 2>&1",
                               &status);
    ASSERT_EQ(status, 0) << log;
    const std::string results = RunShell(ShellQuote(dir / "cases"), &status);
    ASSERT_EQ(status, 0);

    TestContext context;
    // Removes the built-in names so that only those listed in the generated cases resolve. The
    // first two go together because one indexes the other.
    context.references.clear();
    context.values.clear();
    context.symbols.clear();
    std::istringstream cases(test_support::ReadFile(dir / "cases.txt"));
    std::istringstream expected(results);
    std::string line;
    int compared = 0, mismatches = 0;
    // Definitions and expressions share one file and are handled in order, so a name must be
    // defined before the expression that uses it. Only expression lines consume a g++ result,
    // which keeps the two streams in step.
    while (std::getline(cases, line)) {
        std::istringstream fields(line);
        std::string kind, name, value;
        fields >> kind >> name >> value;
        if (kind == "ref") {
            context.AddReference(name, static_cast<uint32_t>(std::stoul(value, nullptr, 16)),
                                 ExpressionValueType::Integer);
            continue;
        }
        if (kind == "sym") {
            context.symbols[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
            continue;
        }
        uint32_t want = 0;
        ASSERT_TRUE(expected >> want) << "g++ printed fewer results than there are cases";
        // The whole line is the expression; the three split fields matter only for definitions.
        Outcome out = Compute(line, context);
        ++compared;
        if (!out.ok || out.value != want) {
            ADD_FAILURE() << line << "\n  parser: " << (out.ok ? std::to_string(out.value) : out.error)
                          << "\n  g++:    " << want;
            // Stops after ten mismatches to keep the log readable. The count below then falls
            // short of 3000 and fails as well.
            if (++mismatches == 10) {
                break;
            }
        }
    }
    // Also catches a case file that is empty or cut short, where the loop would otherwise end
    // without a complaint.
    EXPECT_EQ(compared, 3000);
}

}  // namespace
