#pragma once

// The debugger's expression language: numbers (hexadecimal unless marked otherwise), register
// references and symbols through a caller's context, C-like operators, memory reads in
// brackets ("[addr]" or "[addr, size]") and a float mode that starts at the first float value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The error text holds 255 characters and a NUL; longer messages are cut, keeping the closing
// quote of a quoted part. A name or number longer than 255 characters is refused as invalid.
constexpr size_t kExpressionErrorSize = 256;
constexpr size_t kExpressionMaxTokenLength = 255;

enum class ExpressionValueType : uint32_t {
    Integer = 0,
    Float = 2,
};

// Resolves names and reads values for the parser; the CPU debugger provides one.
class ExpressionContext {
public:
    // True when the name is a reference (a register); `reference` is the context's number.
    virtual bool ParseReference(const char *name, uint32_t &reference) = 0;
    // True when the name is a symbol; `value` is its value.
    virtual bool ParseSymbol(const char *name, uint32_t &value) = 0;
    virtual uint32_t GetReferenceValue(uint32_t reference) = 0;
    virtual ExpressionValueType GetReferenceType(uint32_t reference) = 0;
    // Reads `size` bytes at `address`. On failure writes its own message, NUL-terminated, into
    // `error` (capacity `errorSize`) and returns false.
    virtual bool GetMemoryValue(uint32_t address, uint32_t size, uint32_t &value, char *error,
                                size_t errorSize) = 0;

protected:
    // Contexts are never destroyed through this interface.
    ~ExpressionContext() = default;
};

enum class ExpressionTokenKind : uint32_t {
    Integer = 0,    // a number or a symbol's value
    Float = 1,      // a float literal; the value is its bits
    Reference = 2,  // the value is the context's reference number
    Operator = 3,   // the value is an operator number
};

struct ExpressionToken {
    ExpressionTokenKind kind;
    uint32_t value;

    bool operator==(const ExpressionToken &) const = default;
};

// Postfix order.
using CompiledExpression = std::vector<ExpressionToken>;

// Operator numbers: the rows of the operator table.
enum ExpressionOp : uint32_t {
    ExprOpParenOpen = 0,
    ExprOpParenClose = 1,
    ExprOpBracketOpen = 2,
    ExprOpBracketClose = 3,
    ExprOpComma = 4,
    ExprOpUnaryPlus = 5,
    ExprOpUnaryMinus = 6,
    ExprOpBitNot = 7,
    ExprOpLogicalNot = 8,
    ExprOpMul = 9,
    ExprOpDiv = 10,
    ExprOpMod = 11,
    ExprOpAdd = 12,
    ExprOpSub = 13,
    ExprOpShiftLeft = 14,
    ExprOpShiftRight = 15,
    ExprOpGreaterEqual = 16,
    ExprOpGreater = 17,
    ExprOpLessEqual = 18,
    ExprOpLess = 19,
    ExprOpEqual = 20,
    ExprOpNotEqual = 21,
    ExprOpBitAnd = 22,
    ExprOpBitXor = 23,
    ExprOpBitOr = 24,
    ExprOpLogicalAnd = 25,
    ExprOpLogicalOr = 26,
    ExprOpQuestion = 27,
    ExprOpColon = 28,
    ExprOpOperand = 29,     // marks that the last token was an operand
    ExprOpMemoryRead = 30,  // produced by a closing bracket
    ExprOpNone = 31,
    ExprOpCount = 31,
};

struct ExpressionOperator {
    char text[4];
    uint8_t priority;  // higher binds tighter
    uint8_t length;
    uint8_t arguments;
    uint8_t sign;  // the unary plus and minus
};

extern const ExpressionOperator kExpressionOperators[ExprOpCount];

// The longest operator (earliest row among equally long ones) whose text starts `text`, with
// its length; ExprOpNone and length 0 when nothing matches. After a closing parenthesis or an
// operand, '+' and '-' are the binary operators.
uint32_t FindExpressionOperator(const char *text, size_t &length, uint32_t previousOp);

// Turns the text into postfix tokens, resolving names through the context. `dest` is emptied
// first and may hold a partial list after a failure. Empties the error text first.
bool CompileExpression(const char *text, ExpressionContext &context, CompiledExpression &dest);

// Runs a compiled expression to one value; `dest` is untouched on failure.
bool EvaluateExpression(const CompiledExpression &expression, ExpressionContext &context, uint32_t &dest);

// The message of the last failure of either call, on any thread (one process-wide text).
std::string GetExpressionError();
