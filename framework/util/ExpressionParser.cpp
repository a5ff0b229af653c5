/*
 * Compiles infix debugger expressions into a postfix token list and evaluates that list on a stack
 * of 32-bit words. CompileExpression sends operands straight to the list and holds operators on a
 * stack until priorities or closers release them; the last operator seen tells
 * FindExpressionOperator whether a plus or minus is a sign. EvaluateExpression then pops arguments
 * and pushes results, asking the context for reference values and memory, so a compiled list can
 * be evaluated again against newer values. Failure messages go to one process-wide text, to be
 * read with GetExpressionError before another expression replaces it.
 */
#include "framework/util/ExpressionParser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

// Columns are text, priority, text length, argument count and whether the row is a sign. The row
// index is the operator's ExprOp value, so rows and constants must keep the same order. A higher
// priority binds tighter: "2+3*4" becomes 2 3 4 * +, as 21 beats 20.
const ExpressionOperator kExpressionOperators[ExprOpCount] = {
    {"(", 25, 1, 0, 0},  {")", 25, 1, 0, 0},  {"[", 4, 1, 0, 0},   {"]", 4, 1, 0, 0},   {",", 5, 1, 2, 0},
    {"+", 22, 1, 1, 1},  {"-", 22, 1, 1, 1},  {"~", 22, 1, 1, 0},  {"!", 22, 1, 1, 0},  {"*", 21, 1, 2, 0},
    {"/", 21, 1, 2, 0},  {"%", 21, 1, 2, 0},  {"+", 20, 1, 2, 0},  {"-", 20, 1, 2, 0},  {"<<", 19, 2, 2, 0},
    {">>", 19, 2, 2, 0}, {">=", 18, 2, 2, 0}, {">", 18, 1, 2, 0},  {"<=", 18, 2, 2, 0}, {"<", 18, 1, 2, 0},
    {"==", 17, 2, 2, 0}, {"!=", 17, 2, 2, 0}, {"&", 16, 1, 2, 0},  {"^", 15, 1, 2, 0},  {"|", 14, 1, 2, 0},
    {"&&", 13, 2, 2, 0}, {"||", 12, 2, 2, 0}, {"?", 10, 1, 0, 0},  {":", 11, 1, 3, 0},  {"", 0, 0, 0, 0},
    {"[]", 0, 0, 1, 0},
};

namespace {

// One text for the whole process, as the debugger front end expects; the lock only keeps
// concurrent writers from tearing it.
std::mutex g_errorLock;
char g_errorText[kExpressionErrorSize];

void SetError(const char *message) {
    std::lock_guard<std::mutex> guard(g_errorLock);
    snprintf(g_errorText, sizeof(g_errorText), "%s", message);
}

// prefix "quoted": the quoted part is cut so that the closing quote always fits.
void SetQuotedError(const char *prefix, const char *quoted) {
    std::lock_guard<std::mutex> guard(g_errorLock);
    const int room = static_cast<int>(sizeof(g_errorText)) - 1 - static_cast<int>(strlen(prefix)) - 2;
    snprintf(g_errorText, sizeof(g_errorText), "%s\"%.*s\"", prefix, room > 0 ? room : 0, quoted);
}

// ASCII only, whatever the locale; bytes above 0x7F are never digits or letters.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsTokenChar(char c) {
    return IsDigit(c) || IsLetter(c) || c == '$' || c == '.' || c == '@' || c == '_';
}

char ToLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int DigitValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    c = ToLower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 99;
}

// Numbers are hexadecimal unless marked: "10" gives 16, "0x1F" and "1Fh" give 31, "0o17" and "17o"
// give 15, and "1.5" is a float. The token must not be empty, because its last character is
// inspected.
bool ParseNumber(const std::string &token, ExpressionToken &out) {
    size_t dots = 0;
    bool digitsAndDots = true;
    for (char c : token) {
        dots += c == '.';
        digitsAndDots = digitsAndDots && (IsDigit(c) || c == '.');
    }
    // One dot among decimal digits makes a float. Other tokens with a dot fall through to the
    // digit loop, which rejects the dot.
    if (digitsAndDots && dots == 1) {
        double value = 0;
        std::from_chars_result r = std::from_chars(token.data(), token.data() + token.size(), value);
        if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
            return false;
        }
        float narrowed = static_cast<float>(value);
        uint32_t bits;
        memcpy(&bits, &narrowed, sizeof(bits));
        out = {ExpressionTokenKind::Float, bits};
        return true;
    }

    const char *digits = token.c_str();
    size_t count = token.size();
    uint32_t base = 16;
    if (count >= 2 && token[0] == '0' && ToLower(token[1]) == 'x') {
        digits += 2;
        count -= 2;
    } else if (count >= 2 && token[0] == '0' && token[1] == 'o') {
        base = 8;
        digits += 2;
        count -= 2;
    } else if (ToLower(token.back()) == 'o') {
        base = 8;
        count -= 1;
    } else if (token.back() == 'h') {
        count -= 1;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        int digit = DigitValue(digits[i]);
        if (digit >= static_cast<int>(base)) {
            return false;
        }
        // Unsigned arithmetic wraps, so a long number keeps its low 32 bits: "123456789" becomes
        // 0x23456789.
        value = value * base + static_cast<uint32_t>(digit);
    }
    out = {ExpressionTokenKind::Integer, value};
    return true;
}

ExpressionToken OperatorToken(uint32_t op) {
    return {ExpressionTokenKind::Operator, op};
}

float AsFloat(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// A float result goes back on the stack as the low 32 bits of its value truncated to a 64-bit
// integer. NaN gives 0; values beyond the 64-bit range saturate instead of being undefined.
uint32_t FloatResult(float f) {
    if (std::isnan(f)) {
        return 0;
    }
    // The limit is 2 to the power 63, since INT64_MAX itself has no exact float. Saturating leaves
    // 0xFFFFFFFF at the top and 0 at the bottom once the low 32 bits are taken.
    if (f >= 9223372036854775808.0f) {
        return static_cast<uint32_t>(INT64_MAX);
    }
    if (f < -9223372036854775808.0f) {
        return static_cast<uint32_t>(INT64_MIN);
    }
    // The 64-bit step keeps negative results defined: -1.5 truncates to -1 and comes back as
    // 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<int64_t>(f));
}

// The bounds check makes a comma or colon at the end of the list fail instead of reading past it.
bool NextTokenIs(const CompiledExpression &expression, size_t index, uint32_t op) {
    return index + 1 < expression.size() && expression[index + 1].kind == ExpressionTokenKind::Operator &&
           expression[index + 1].value == op;
}

// Reads memory through the context; its message replaces the error text.
bool ReadMemory(ExpressionContext &context, uint32_t address, uint32_t size, uint32_t &value) {
    char message[kExpressionErrorSize];
    {
        // The buffer starts with the current text, so a context that fails without writing a
        // message leaves the text as it was. The lock is released before the call, because a
        // context that asked for the error text would deadlock on it.
        std::lock_guard<std::mutex> guard(g_errorLock);
        memcpy(message, g_errorText, sizeof(message));
    }
    bool ok = context.GetMemoryValue(address, size, value, message, sizeof(message));
    message[sizeof(message) - 1] = '\0';
    if (!ok) {
        SetError(message);
    }
    return ok;
}

}  // namespace

// Picks the longest operator that starts the text, so "<<" beats "<"; on equal length the earlier
// row wins. That puts the sign rows ahead of binary plus and minus, and after an operand they are
// skipped: in "5-3" the minus subtracts, in "(-3" it negates. No match gives ExprOpNone and length
// 0.
uint32_t FindExpressionOperator(const char *text, size_t &length, uint32_t previousOp) {
    const bool afterOperand = previousOp == ExprOpParenClose || previousOp == ExprOpOperand;
    uint32_t best = ExprOpNone;
    size_t bestLength = 0;
    for (uint32_t op = 0; op <= ExprOpColon; ++op) {
        const ExpressionOperator &row = kExpressionOperators[op];
        if (row.sign && afterOperand) {
            continue;
        }
        if (row.length > bestLength && strncmp(text, row.text, row.length) == 0) {
            best = op;
            bestLength = row.length;
        }
    }
    length = bestLength;
    return best;
}

bool CompileExpression(const char *text, ExpressionContext &context, CompiledExpression &dest) {
    SetError("");
    dest.clear();
    std::vector<uint32_t> stack;
    uint32_t lastOp = ExprOpNone;
    size_t p = 0;
    while (text[p] != '\0') {
        const char c = text[p];
        if (c == ' ' || c == '\t') {
            ++p;
            continue;
        }

        if (IsDigit(c) || IsLetter(c) || c == '@') {
            size_t length = 0;
            while (IsTokenChar(text[p + length])) {
                ++length;
            }
            const std::string token(text + p, length);
            const bool number = IsDigit(c);
            ExpressionToken parsed{};
            if (number) {
                if (length > kExpressionMaxTokenLength || !ParseNumber(token, parsed)) {
                    SetQuotedError("Invalid number ", token.c_str());
                    return false;
                }
            } else {
                uint32_t value = 0;
                if (length > kExpressionMaxTokenLength) {
                    SetQuotedError("Invalid symbol ", token.c_str());
                    return false;
                }
                // References win over symbols of the same name. Their value is fetched at each
                // evaluation, whereas a symbol's value is fixed in the list here.
                if (context.ParseReference(token.c_str(), value)) {
                    parsed = {ExpressionTokenKind::Reference, value};
                } else if (context.ParseSymbol(token.c_str(), value)) {
                    parsed = {ExpressionTokenKind::Integer, value};
                } else {
                    SetQuotedError("Invalid symbol ", token.c_str());
                    return false;
                }
            }
            dest.push_back(parsed);
            lastOp = ExprOpOperand;
            p += length;
            continue;
        }

        size_t length = 0;
        const uint32_t op = FindExpressionOperator(text + p, length, lastOp);
        if (op == ExprOpNone) {
            SetQuotedError("Invalid operator at ", text + p);
            return false;
        }
        switch (op) {
        case ExprOpParenOpen:
        case ExprOpBracketOpen:
            stack.push_back(op);
            break;
        case ExprOpParenClose:
        case ExprOpBracketClose: {
            // A closer pairs only with its own kind: one that meets the other kind's opener
            // first has no opener of its own in reach.
            const bool paren = op == ExprOpParenClose;
            const uint32_t opener = paren ? ExprOpParenOpen : ExprOpBracketOpen;
            const uint32_t other = paren ? ExprOpBracketOpen : ExprOpParenOpen;
            // Operators waiting above the opener go to the list first, and the opener itself is
            // dropped: "(1+2)*3" gives 1 2 + 3 *.
            for (;;) {
                if (stack.empty() || stack.back() == other) {
                    SetError(paren ? "Closing parenthesis without opening one" : "Closing bracket without opening one");
                    return false;
                }
                const uint32_t top = stack.back();
                stack.pop_back();
                if (top == opener) {
                    break;
                }
                dest.push_back(OperatorToken(top));
            }
            if (!paren) {
                // A closed bracket reads memory at what it enclosed: "[100+4]" becomes 100 4 + [].
                dest.push_back(OperatorToken(ExprOpMemoryRead));
            }
            break;
        }
        default:
            // Waiting operators of equal or higher priority go out first, which groups binary ones
            // from the left: "8-3-2" becomes 8 3 - 2 -. The openers are tested by name because the
            // parenthesis has the highest priority in the table and would otherwise be popped.
            while (!stack.empty()) {
                const uint32_t top = stack.back();
                if (top == ExprOpParenOpen || top == ExprOpBracketOpen ||
                    kExpressionOperators[top].priority < kExpressionOperators[op].priority) {
                    break;
                }
                stack.pop_back();
                dest.push_back(OperatorToken(top));
            }
            stack.push_back(op);
            break;
        }
        p += length;
        // A bracket's result counts as an operand, so "[100]-4" subtracts; FindExpressionOperator
        // handles the closing parenthesis itself.
        lastOp = op == ExprOpBracketClose ? ExprOpOperand : op;
    }

    while (!stack.empty()) {
        const uint32_t top = stack.back();
        stack.pop_back();
        if (top == ExprOpParenOpen) {
            SetError("Parenthesis not closed");
            return false;
        }
        if (top == ExprOpBracketOpen) {
            SetError("Bracket not closed");
            return false;
        }
        dest.push_back(OperatorToken(top));
    }
    return true;
}

bool EvaluateExpression(const CompiledExpression &expression, ExpressionContext &context, uint32_t &dest) {
    std::vector<uint32_t> stack;
    // Turns on at the first float constant or float reference and stays on for the rest of the
    // list. Arithmetic and ordering then read both words as floats, while remainder, shifts,
    // bitwise, logical and equality operators keep working on the raw words.
    bool floatMode = false;
    for (size_t i = 0; i < expression.size(); ++i) {
        const ExpressionToken &token = expression[i];
        switch (token.kind) {
        case ExpressionTokenKind::Integer:
            stack.push_back(token.value);
            continue;
        case ExpressionTokenKind::Float:
            floatMode = true;
            stack.push_back(token.value);
            continue;
        case ExpressionTokenKind::Reference:
            if (!floatMode && context.GetReferenceType(token.value) == ExpressionValueType::Float) {
                floatMode = true;
            }
            stack.push_back(context.GetReferenceValue(token.value));
            continue;
        case ExpressionTokenKind::Operator:
            break;
        default:
            SetError("Invalid token in expression");
            return false;
        }

        const uint32_t op = token.value;
        // Grouping operators never reach a compiled list; a list built elsewhere may hold them.
        if (op >= ExprOpCount || op <= ExprOpBracketClose || op == ExprOpOperand) {
            SetError("Invalid token in expression");
            return false;
        }
        const size_t arguments = kExpressionOperators[op].arguments;
        // Checked before popping, as an input such as "2+" compiles but leaves one word for two
        // arguments.
        if (stack.size() < arguments) {
            SetError("Not enough arguments");
            return false;
        }
        uint32_t right = 0, left = 0, cond = 0;
        if (arguments >= 1) {
            right = stack.back();
            stack.pop_back();
        }
        if (arguments >= 2) {
            left = stack.back();
            stack.pop_back();
        }
        if (arguments >= 3) {
            cond = stack.back();
            stack.pop_back();
        }
        const float fl = AsFloat(left), fr = AsFloat(right);

        uint32_t result = 0;
        switch (op) {
        case ExprOpComma:
            // "[100,2]" compiles to 100 2 , [], so the comma does the sized read itself, with left
            // as address and right as size, and then steps over the memory read that follows.
            // Without that step the value just read would be used as an address.
            if (!NextTokenIs(expression, i, ExprOpMemoryRead)) {
                SetError("Invalid memsize operator");
                return false;
            }
            ++i;
            if (!ReadMemory(context, left, right, result)) {
                return false;
            }
            break;
        case ExprOpMemoryRead:
            if (!ReadMemory(context, right, 4, result)) {
                return false;
            }
            break;
        case ExprOpUnaryPlus:
            result = right;
            break;
        case ExprOpUnaryMinus:
            result = floatMode ? FloatResult(-fr) : 0u - right;
            break;
        case ExprOpBitNot:
            result = ~right;
            break;
        case ExprOpLogicalNot:
            result = right == 0;
            break;
        case ExprOpMul:
            result = floatMode ? FloatResult(fl * fr) : left * right;
            break;
        case ExprOpDiv:
            // Tests the word, which is zero for integer 0 and for float 0.0 alike.
            if (right == 0) {
                SetError("Division by zero");
                return false;
            }
            result = floatMode ? FloatResult(fl / fr) : left / right;
            break;
        case ExprOpMod:
            if (right == 0) {
                SetError("Modulo by zero");
                return false;
            }
            result = left % right;
            break;
        case ExprOpAdd:
            result = floatMode ? FloatResult(fl + fr) : left + right;
            break;
        case ExprOpSub:
            result = floatMode ? FloatResult(fl - fr) : left - right;
            break;
        case ExprOpShiftLeft:
            // Shifting a 32-bit word by 32 or more is undefined, so the count is taken modulo 32:
            // 33 shifts by 1.
            result = left << (right & 31);
            break;
        case ExprOpShiftRight:
            result = left >> (right & 31);
            break;
        case ExprOpGreaterEqual:
            result = floatMode ? fl >= fr : left >= right;
            break;
        case ExprOpGreater:
            result = floatMode ? fl > fr : left > right;
            break;
        case ExprOpLessEqual:
            result = floatMode ? fl <= fr : left <= right;
            break;
        case ExprOpLess:
            result = floatMode ? fl < fr : left < right;
            break;
        case ExprOpEqual:
            result = left == right;
            break;
        case ExprOpNotEqual:
            result = left != right;
            break;
        case ExprOpBitAnd:
            result = left & right;
            break;
        case ExprOpBitXor:
            result = left ^ right;
            break;
        case ExprOpBitOr:
            result = left | right;
            break;
        case ExprOpLogicalAnd:
            // Both sides have been evaluated by now, so a failing memory read on the right fails
            // the expression even when the left is 0.
            result = left != 0 && right != 0;
            break;
        case ExprOpLogicalOr:
            result = left != 0 || right != 0;
            break;
        case ExprOpColon:
            // "1?2:3" compiles to 1 2 3 : ?, so the colon gathers all three words, makes the
            // choice and steps over the question mark. Both branches have already been evaluated.
            if (!NextTokenIs(expression, i, ExprOpQuestion)) {
                SetError("Invalid tertiary operator");
                return false;
            }
            ++i;
            result = cond != 0 ? left : right;
            break;
        default:
            // A question mark without its colon.
            return false;
        }
        stack.push_back(result);
    }

    // One word must remain. An empty list leaves none and "1 2" leaves two; dest then stays
    // unchanged.
    if (stack.size() != 1) {
        return false;
    }
    dest = stack.back();
    return true;
}

std::string GetExpressionError() {
    std::lock_guard<std::mutex> guard(g_errorLock);
    return g_errorText;
}
