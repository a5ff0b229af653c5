// The emitter's bytes against GNU as (byte-exact, with {load}/{store}/{disp8} to pin the
// choices the emitter makes) and their meaning against two independent disassemblers, objdump
// and llvm-mc. Generated code also runs natively from the code space.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "GPU/Common/x64Emitter.h"
#include "GPU/GPUState.h"
#include "common/CPUDetect.h"
#include "tests/support/TestSupport.h"

using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

namespace {

// Writes two lower-case digits per byte with no separators, so 0x0f comes out as "0f". The fixed
// width lets FromHex split the string again, and byte mismatches print as readable hex. The 4-byte
// buffer holds the two digits and the terminator.
std::string Hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// The inverse of Hex. It reads whole pairs only: an empty string gives an empty vector and an odd
// last digit is ignored. std::stoul throws when a pair does not start with a hex digit.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes GNU as makes of one Intel-syntax line, as hex; empty when it fails.
std::string GasBytes(const TempDir &dir, const std::string &line) {
    // Each call overwrites the same row.s, row.o and row.bin in the directory, so calls that share
    // a directory must not overlap.
    std::string src = dir.Write("row.s", ".intel_syntax noprefix\n" + line + "\n");
    int code = 0;
    // objcopy strips the object file down to the raw contents of .text, which are the instruction
    // bytes alone. The && makes a failure of either tool show up in the exit code.
    RunShell("as --64 -o " + ShellQuote(dir / "row.o") + " " + ShellQuote(src) + " 2>&1 && objcopy -O binary -j .text " +
                 ShellQuote(dir / "row.o") + " " + ShellQuote(dir / "row.bin"),
             &code);
    // Callers take the empty string as failure. That is unambiguous because each row in the table
    // assembles to at least one byte.
    if (code != 0)
        return "";
    std::string bin = test_support::ReadFile(dir / "row.bin");
    return Hex(reinterpret_cast<const uint8_t *>(bin.data()), bin.size());
}

// One canonical spelling for both disassemblers: lower case, no blanks, pseudo-prefixes or
// comments, numbers in decimal, scale after its register, no zero displacement or unit scale.
std::string Canon(const std::string &text) {
    // First pass: strip the text down to what carries meaning. "{load} add eax, ecx" becomes
    // "addeax,ecx". Everything from '#' or '<' on is an annotation, such as the resolved address
    // objdump adds to RIP-relative operands, and is cut off.
    std::string s;
    int braces = 0;
    for (char c : text) {
        if (c == '#' || c == '<')
            break;
        // Counting the braces drops the whole pseudo-prefix with its contents. The assembler needs
        // {load}, {store} and {disp8}, but they would only make the comparison with disassembler
        // output fail.
        if (c == '{')
            braces++;
        else if (c == '}')
            braces--;
        else if (braces == 0 && !isspace(static_cast<unsigned char>(c)))
            s += char(tolower(static_cast<unsigned char>(c)));
    }
    // Tells digits that belong to a name from digits that start a number. In "xmm12" or "cvtdq2ps"
    // the character before the digit is a letter or another digit of the name, so the second pass
    // copies it unchanged.
    auto word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (!isdigit(static_cast<unsigned char>(s[i])) || (i > 0 && word(s[i - 1]))) {
            out += s[i++];
            continue;
        }
        size_t used = 0;
        // Base 0 accepts both spellings in use, so "0x10" and "16" both yield 16. `used` is the
        // number of characters consumed, prefix included, and moves the cursor past the number.
        uint64_t value = std::stoull(s.substr(i), &used, 0);
        i += used;
        // objdump shows a negative displacement as a huge one.
        if (!out.empty() && out.back() == '+' && value >= (uint64_t(1) << 63)) {
            // The plus sign already copied turns into a minus and the value is negated modulo
            // 2^64: "+0xffffffffffffff00" becomes "-256", which is also what "-0x100" in a row's
            // text gives.
            out.back() = '-';
            value = 0 - value;
        }
        std::string number = std::to_string(value);
        // A number followed by '*' and a letter is a scale written before its register. It is
        // swapped, so llvm-mc's "4*r8" becomes "r8*4", the order used by the rows and objdump.
        if (i + 1 < s.size() && s[i] == '*' && isalpha(static_cast<unsigned char>(s[i + 1]))) {
            size_t j = i + 1;
            while (j < s.size() && word(s[j]))
                j++;
            out += s.substr(i + 1, j - i - 1) + "*" + number;
            // Jumps over the register name, which has just been written out in front of its scale.
            i = j;
        } else if (number == "0" && !out.empty() && out.back() == '+' && i < s.size() && s[i] == ']') {
            // Drops the plus as well, so "[rsp+0x0]" and "[rsp]" compare equal. Only a zero right
            // before the closing bracket goes; a zero immediate such as the one in "shufps xmm3,
            // xmm3, 0x0" is kept.
            out.pop_back();
        } else {
            out += number;
        }
    }
    // Removes unit scales, so "[rbx+r14*1+4096]" becomes "[rbx+r14+4096]". The digit check keeps a
    // longer number that merely starts with 1 from being cut in half.
    for (size_t at; (at = out.find("*1")) != std::string::npos &&
                    (at + 2 == out.size() || !isdigit(static_cast<unsigned char>(out[at + 2])));)
        out.erase(at, 2);
    return out;
}

// Instruction texts objdump finds in the bytes (continuation lines of long instructions carry
// no text).
std::vector<std::string> ObjdumpTexts(const TempDir &dir, const std::vector<uint8_t> &bytes) {
    // The bytes go to objdump as a bare file without headers, which is why the command below has
    // to name the format and the architecture itself.
    test_support::WriteFile(dir / "d.bin", std::string(bytes.begin(), bytes.end()));
    std::string out = RunShell("objdump -D -b binary -mi386:x86-64 -M intel " + ShellQuote(dir / "d.bin"));
    std::vector<std::string> texts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "   0:\t48 01 c8             \tadd    rax,rcx"
        size_t colon = line.find(":\t");
        // Accepts a line only if nothing but blanks and hex digits stands before the colon, which
        // is the shape of an address column. Headings and blank lines fail this test.
        if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon)
            continue;
        // The first tab ends the address and the second ends the byte column. objdump prints seven
        // bytes per line by default, so the 10-byte movabs spills three onto a second line that
        // has no second tab and adds no entry.
        size_t tab = line.find('\t', colon + 2);
        if (tab != std::string::npos)
            texts.push_back(line.substr(tab + 1));
    }
    return texts;
}

// Disassembles with llvm-mc, which reads the bytes as "0x48 0x01 " text on standard input, and
// returns one entry per output line that is neither blank nor a directive. Standard error is
// merged in, so a decoding warning becomes an extra entry and trips the caller's check for exactly
// one.
std::vector<std::string> LlvmTexts(const std::vector<uint8_t> &bytes) {
    std::string input;
    char b[8];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "0x%02x ", v);
        input += b;
    }
    std::string out = RunShell("echo " + ShellQuote(input) +
                               " | llvm-mc --disassemble -triple=x86_64-unknown-linux-gnu --output-asm-variant=1 2>&1");
    std::vector<std::string> texts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string t = line;
        // For a line of blanks only, the search returns npos and the erase empties the string,
        // which the next check then skips.
        t.erase(0, t.find_first_not_of(" \t"));
        if (t.empty() || t[0] == '.')
            continue;
        texts.push_back(t);
    }
    return texts;
}

// One instruction in two forms that must agree. `text` is used twice: GNU as assembles it to get
// the expected bytes, and Canon turns it into the expected disassembly. The two optional fields
// replace one of those uses each and stay null when the text serves for both.
struct Row {
    const char *text;  // Intel syntax as GNU as takes it
    // Writes the instruction; `end` is where it must end (for RIP-relative targets).
    std::function<void(X64Emitter &, const uint8_t *end)> emit;
    // Bytes when GNU as cannot be told to pick the emitter's form.
    const char *hex = nullptr;
    // What llvm-mc prints when it spells the same instruction differently.
    const char *llvmText = nullptr;
};

// Wraps one emitter call in a capture-free lambda that can use the names `e` and `end`. The commas
// in the call stand inside its own parentheses, so they do not split the macro argument. The cast
// to void silences the unused-parameter warning in rows that ignore `end`.
#define E(body) [](X64Emitter &e, const uint8_t *end) { (void)end; body; }

// Every row is one instruction.
const std::vector<Row> &Rows() {
    // Built once, on the first call. Values sit on both sides of encoding limits: displacements
    // -0x80 and 0x7f fit a signed byte, while 0x80 and -0x81 need four. A new row must be a single
    // instruction, because the test expects exactly one text from each disassembler, and it needs
    // `hex` or `llvmText` only where a tool's choice or spelling differs.
    static const std::vector<Row> rows = {
        // Register to register uses the reg <- r/m direction.
        {"{load} add eax, ecx", E(e.ADD(32, R(RAX), R(RCX)))},
        {"{load} add r9, r10", E(e.ADD(64, R(R9), R(R10)))},
        {"{load} sub r8d, eax", E(e.SUB(32, R(R8), R(RAX)))},
        {"{load} and ax, r11w", E(e.AND(16, R(RAX), R(R11)))},
        {"{load} or sil, dil", E(e.OR(8, R(RSI), R(RDI)))},
        {"{load} xor al, cl", E(e.XOR(8, R(RAX), R(RCX)))},
        {"{load} cmp ah, bh", E(e.CMP(8, R(AH), R(BH)))},
        {"{load} mov rdx, r15", E(e.MOV(64, R(RDX), R(R15)))},
        {"{load} mov r12b, spl", E(e.MOV(8, R(R12), R(RSP)))},
        // Memory operands in both directions.
        {"mov eax, DWORD PTR [rcx+0x8]", E(e.MOV(32, R(RAX), MDisp(RCX, 8)))},
        {"mov DWORD PTR [rdx+0x10], eax", E(e.MOV(32, MDisp(RDX, 16), R(RAX)))},
        {"mov WORD PTR [rdx-0x80], r9w", E(e.MOV(16, MDisp(RDX, -128), R(R9)))},
        {"mov BYTE PTR [rdx+0x7f], sil", E(e.MOV(8, MDisp(RDX, 127), R(RSI)))},
        {"add rax, QWORD PTR [r8+0x80]", E(e.ADD(64, R(RAX), MDisp(R8, 128)))},
        {"or DWORD PTR [r10-0x81], ecx", E(e.OR(32, MDisp(R10, -129), R(RCX)))},
        {"mov eax, DWORD PTR [rcx]", E(e.MOV(32, R(RAX), MDisp(RCX, 0)))},
        {"mov eax, DWORD PTR [r11]", E(e.MOV(32, R(RAX), MDisp(R11, 0)))},
        // RSP, RBP, R12, R13 bases always carry a displacement.
        {"{disp8} mov eax, DWORD PTR [rsp]", E(e.MOV(32, R(RAX), MDisp(RSP, 0)))},
        {"{disp8} mov eax, DWORD PTR [rbp]", E(e.MOV(32, R(RAX), MDisp(RBP, 0)))},
        {"{disp8} mov r9d, DWORD PTR [r12]", E(e.MOV(32, R(R9), MDisp(R12, 0)))},
        {"{disp8} mov eax, DWORD PTR [r13]", E(e.MOV(32, R(RAX), MDisp(R13, 0)))},
        {"mov eax, DWORD PTR [rsp+0x40]", E(e.MOV(32, R(RAX), MDisp(RSP, 64)))},
        {"mov eax, DWORD PTR [r12+0x400]", E(e.MOV(32, R(RAX), MDisp(R12, 1024)))},
        // Scaled index forms.
        {"{disp8} mov eax, DWORD PTR [rax+rcx*4]", E(e.MOV(32, R(RAX), MComplex(RAX, RCX, 4, 0)))},
        {"mov eax, DWORD PTR [r8+r9*8+0x10]", E(e.MOV(32, R(RAX), MComplex(R8, R9, 8, 16)))},
        {"mov eax, DWORD PTR [rbx+r14*1+0x1000]", E(e.MOV(32, R(RAX), MComplex(RBX, R14, 1, 4096)))},
        {"mov r10d, DWORD PTR [rdx*2+0x10]", E(e.MOV(32, R(R10), MScaled(RDX, 2, 16)))},
        {"mov eax, DWORD PTR [r15*4+0x0]", E(e.MOV(32, R(RAX), MScaled(R15, 4, 0)))},
        // Immediates.
        {"add eax, 0x1", E(e.ADD(32, R(RAX), Imm32(1)))},
        {"add eax, 0x12345", E(e.ADD(32, R(RAX), Imm32(0x12345)))},
        {"add ecx, 0x12345", E(e.ADD(32, R(RCX), Imm32(0x12345)))},
        {"sub r8d, 0x1", E(e.SUB(32, R(R8), Imm8(1)))},
        {"add rdx, 0x24", E(e.ADD(64, R(RDX), Imm32(36)))},
        {"add rsp, 0x100", E(e.ADD(64, R(RSP), Imm32(256)))},
        {"and eax, 0xffffff", E(e.AND(32, R(RAX), Imm32(0xFFFFFF)))},
        {"or eax, 0xff000000", E(e.OR(32, R(RAX), Imm32(0xFF000000)))},
        {"cmp eax, 0xff000000", E(e.CMP(32, R(RAX), Imm32(0xFF000000)))},
        {"cmp ax, 0x7f", E(e.CMP(16, R(RAX), Imm16(0x7F)))},
        {"cmp ax, 0x1234", E(e.CMP(16, R(RAX), Imm16(0x1234)))},
        {"and r9w, 0x1234", E(e.AND(16, R(R9), Imm16(0x1234)))},
        {"xor al, 0x80", E(e.XOR(8, R(RAX), Imm8(0x80))), nullptr, "xor al, -128"},
        {"add dil, 0x5", E(e.ADD(8, R(RDI), Imm8(5)))},
        {"cmp BYTE PTR [rcx+0x3], 0xff", E(e.CMP(8, MDisp(RCX, 3), Imm8(0xFF))), nullptr, "cmp byte ptr [rcx + 3], -1"},
        {"sub DWORD PTR [rsp+0x8], 0xfffffff0", E(e.SUB(32, MDisp(RSP, 8), Imm32(0xFFFFFFF0))), nullptr,
         "sub dword ptr [rsp + 8], -16"},
        {"add eax, 0xffffff80", E(e.ADD(32, R(RAX), Imm32(0xFFFFFF80))), nullptr, "add eax, -128"},
        {"mov ecx, 0x12345678", E(e.MOV(32, R(RCX), Imm32(0x12345678)))},
        {"mov r9d, 0x1", E(e.MOV(32, R(R9), Imm32(1)))},
        {"mov ax, 0x1", E(e.MOV(16, R(RAX), Imm16(1)))},
        {"mov al, 0x7", E(e.MOV(8, R(RAX), Imm8(7)))},
        {"mov sil, 0x7", E(e.MOV(8, R(RSI), Imm8(7)))},
        {"mov r10b, 0x7", E(e.MOV(8, R(R10), Imm8(7)))},
        {"mov ah, 0x7", E(e.MOV(8, R(AH), Imm8(7)))},
        {"mov rax, 0x1000", E(e.MOV(64, R(RAX), Imm32(0x1000)))},
        {"mov BYTE PTR [rdx+0x4], 0x0", E(e.MOV(8, MDisp(RDX, 4), Imm8(0)))},
        {"mov DWORD PTR [rdx], 0x12345678", E(e.MOV(32, MDisp(RDX, 0), Imm32(0x12345678)))},
        {"movabs rax, 0x1122334455667788", E(e.MOV(64, R(RAX), Imm64(0x1122334455667788ull)))},
        {"movabs r9, 0x8000000000000000", E(e.MOV(64, R(R9), Imm64(0x8000000000000000ull))), nullptr,
         "movabs r9, -9223372036854775808"},
        // Sign and zero extension.
        {"movzx eax, BYTE PTR [rcx+0x2]", E(e.MOVZX(32, 8, RAX, MDisp(RCX, 2)))},
        {"movzx eax, WORD PTR [rcx+0x2]", E(e.MOVZX(32, 16, RAX, MDisp(RCX, 2)))},
        {"movzx r9d, WORD PTR [rcx+0x2]", E(e.MOVZX(64, 16, R9, MDisp(RCX, 2)))},
        {"movzx ax, BYTE PTR [rcx]", E(e.MOVZX(16, 8, RAX, MDisp(RCX, 0)))},
        {"movzx eax, sil", E(e.MOVZX(32, 8, RAX, R(RSI)))},
        {"movzx r10d, r11b", E(e.MOVZX(32, 8, R10, R(R11)))},
        {"{load} mov eax, DWORD PTR [rcx+0x4]", E(e.MOVZX(64, 32, RAX, MDisp(RCX, 4)))},
        {"movsx eax, BYTE PTR [rcx+0x1]", E(e.MOVSX(32, 8, RAX, MDisp(RCX, 1)))},
        {"movsx eax, WORD PTR [rcx+0x2]", E(e.MOVSX(32, 16, RAX, MDisp(RCX, 2)))},
        {"movsx r9, WORD PTR [rcx]", E(e.MOVSX(64, 16, R9, MDisp(RCX, 0)))},
        {"movsx ax, dil", E(e.MOVSX(16, 8, RAX, R(RDI)))},
        {"movsxd rax, DWORD PTR [rcx+0x4]", E(e.MOVSX(64, 32, RAX, MDisp(RCX, 4)))},
        {"movsxd r8, r9d", E(e.MOVSX(64, 32, R8, R(R9)))},
        // Shifts.
        {"shl eax, 1", E(e.SHL(32, R(RAX), Imm8(1))), nullptr, "shl eax"},
        {"shl r9d, 0x11", E(e.SHL(32, R(R9), Imm8(17)))},
        {"shr r9d, 0x10", E(e.SHR(32, R(R9), Imm8(16)))},
        {"shl ax, 0x4", E(e.SHL(16, R(RAX), Imm8(4)))},
        {"shr sil, 0x3", E(e.SHR(8, R(RSI), Imm8(3)))},
        {"shr rax, cl", E(e.SHR(64, R(RAX), R(RCX)))},
        {"shl DWORD PTR [rdx+0x8], 0x2", E(e.SHL(32, MDisp(RDX, 8), Imm8(2)))},
        {"ret", E(e.RET())},
        // SSE moves: loads, stores and register forms.
        {"movaps xmm4, XMMWORD PTR [rax]", E(e.MOVAPS(XMM4, MDisp(RAX, 0)))},
        {"movaps XMMWORD PTR [r9+0x10], xmm12", E(e.MOVAPS(MDisp(R9, 16), XMM12))},
        {"movaps xmm1, xmm2", E(e.MOVAPS(XMM1, R(XMM2)))},
        {"{store} movaps xmm2, xmm1", E(e.MOVAPS(R(XMM2), XMM1))},
        {"{disp8} movups XMMWORD PTR [rsp], xmm4", E(e.MOVUPS(MDisp(RSP, 0), XMM4))},
        {"movups XMMWORD PTR [rsp+0x40], xmm8", E(e.MOVUPS(MDisp(RSP, 64), XMM8))},
        {"movups xmm9, XMMWORD PTR [rsp+0x50]", E(e.MOVUPS(XMM9, MDisp(RSP, 80)))},
        {"movups xmm3, XMMWORD PTR [rcx+r8*4+0x8]", E(e.MOVUPS(XMM3, MComplex(RCX, R8, 4, 8)))},
        {"movdqa xmm5, XMMWORD PTR [r13+0x20]", E(e.MOVDQA(XMM5, MDisp(R13, 32)))},
        {"movss xmm0, DWORD PTR [rax]", E(e.MOVSS(XMM0, MDisp(RAX, 0)))},
        {"movss xmm1, DWORD PTR [rax+0x4]", E(e.MOVSS(XMM1, MDisp(RAX, 4)))},
        {"movss DWORD PTR [rdx+0x8], xmm1", E(e.MOVSS(MDisp(RDX, 8), XMM1))},
        {"movss xmm3, xmm2", E(e.MOVSS(XMM3, R(XMM2)))},
        {"movd xmm1, DWORD PTR [rcx+0x4]", E(e.MOVD_xmm(XMM1, MDisp(RCX, 4)))},
        {"movd xmm1, eax", E(e.MOVD_xmm(XMM1, R(RAX)))},
        {"movd xmm10, r9d", E(e.MOVD_xmm(XMM10, R(R9)))},
        {"movd eax, xmm1", E(e.MOVD_xmm(R(RAX), XMM1))},
        {"movd DWORD PTR [rdx+0xc], xmm9", E(e.MOVD_xmm(MDisp(RDX, 12), XMM9))},
        {"movq xmm1, rax", E(e.MOVQ_xmm(XMM1, R(RAX)))},
        {"movq xmm1, QWORD PTR [rcx+0x8]", E(e.MOVQ_xmm(XMM1, MDisp(RCX, 8))), "66480f6e4908"},
        {"movq xmm8, QWORD PTR [rcx]", E(e.MOVQ_xmm(XMM8, MDisp(RCX, 0))), "664c0f6e01"},
        {"movq rax, xmm1", E(e.MOVQ_xmm(R(RAX), XMM1))},
        {"movq r10, xmm11", E(e.MOVQ_xmm(R(R10), XMM11))},
        {"movq QWORD PTR [rdx+0x8], xmm3", E(e.MOVQ_xmm(MDisp(RDX, 8), XMM3))},
        {"movq QWORD PTR [r9], xmm3", E(e.MOVQ_xmm(MDisp(R9, 0), XMM3))},
        {"movq QWORD PTR [rdx], xmm9", E(e.MOVQ_xmm(MDisp(RDX, 0), XMM9)), "664c0f7e0a"},
        // Arithmetic, conversions, shuffles.
        {"addps xmm1, xmm2", E(e.ADDPS(XMM1, R(XMM2)))},
        {"mulps xmm3, xmm15", E(e.MULPS(XMM3, R(XMM15)))},
        {"mulss xmm3, xmm5", E(e.MULSS(XMM3, R(XMM5)))},
        {"andps xmm0, xmm4", E(e.ANDPS(XMM0, R(XMM4)))},
        {"orps xmm3, XMMWORD PTR [rax+0x10]", E(e.ORPS(XMM3, MDisp(RAX, 16)))},
        {"cvtdq2ps xmm3, xmm1", E(e.CVTDQ2PS(XMM3, R(XMM1)))},
        {"cvtps2dq xmm1, xmm1", E(e.CVTPS2DQ(XMM1, R(XMM1)))},
        {"cvtsi2ss xmm1, eax", E(e.CVTSI2SS(XMM1, R(RAX)))},
        {"cvtsi2ss xmm2, r9d", E(e.CVTSI2SS(XMM2, R(R9)))},
        {"cvtsi2ss xmm1, DWORD PTR [rcx]", E(e.CVTSI2SS(XMM1, MDisp(RCX, 0)))},
        {"shufps xmm3, xmm3, 0x0", E(e.SHUFPS(XMM3, R(XMM3), 0))},
        {"shufps xmm0, xmm0, 0x4e", E(e.SHUFPS(XMM0, R(XMM0), 0x4E))},
        {"shufps xmm9, xmm9, 0xff", E(e.SHUFPS(XMM9, R(XMM9), 0xFF))},
        {"pshufd xmm9, xmm8, 0x55", E(e.PSHUFD(XMM9, R(XMM8), 0x55))},
        {"pinsrw xmm1, WORD PTR [rcx+0x4], 0x2", E(e.PINSRW(XMM1, MDisp(RCX, 4), 2))},
        {"pinsrw xmm1, eax, 0x2", E(e.PINSRW(XMM1, R(RAX), 2))},
        {"unpcklps xmm0, xmm1", E(e.UNPCKLPS(XMM0, R(XMM1)))},
        {"unpcklpd xmm0, xmm1", E(e.UNPCKLPD(XMM0, R(XMM1)))},
        {"punpcklbw xmm1, xmm3", E(e.PUNPCKLBW(XMM1, R(XMM3)))},
        {"punpcklwd xmm1, xmm12", E(e.PUNPCKLWD(XMM1, R(XMM12)))},
        {"pand xmm2, xmm5", E(e.PAND(XMM2, R(XMM5)))},
        {"por xmm2, xmm3", E(e.POR(XMM2, R(XMM3)))},
        {"pxor xmm4, xmm4", E(e.PXOR(XMM4, R(XMM4)))},
        {"packssdw xmm1, xmm1", E(e.PACKSSDW(XMM1, R(XMM1)))},
        {"packuswb xmm1, xmm1", E(e.PACKUSWB(XMM1, R(XMM1)))},
        {"psllw xmm3, 0x4", E(e.PSLLW(XMM3, 4))},
        {"psrlw xmm2, 0x4", E(e.PSRLW(XMM2, 4))},
        {"pslld xmm1, 0x18", E(e.PSLLD(XMM1, 24))},
        {"psrld xmm11, 0x5", E(e.PSRLD(XMM11, 5))},
        {"psrad xmm1, 0x18", E(e.PSRAD(XMM1, 24))},
        {"psrldq xmm2, 0x4", E(e.PSRLDQ(XMM2, 4))},
        {"pmovsxbd xmm1, xmm1", E(e.PMOVSXBD(XMM1, R(XMM1)))},
        {"pmovsxwd xmm1, QWORD PTR [rcx+0x8]", E(e.PMOVSXWD(XMM1, MDisp(RCX, 8)))},
        {"pmovzxbd xmm8, xmm8", E(e.PMOVZXBD(XMM8, R(XMM8)))},
        {"pmovzxwd xmm2, xmm10", E(e.PMOVZXWD(XMM2, R(XMM10)))},
        // RIP-relative targets: the displacement counts from the end, immediates included.
        {"mov eax, DWORD PTR [rip+0x40]", E(e.MOV(32, R(RAX), M(end + 0x40)))},
        {"mov DWORD PTR [rip-0x100], r9d", E(e.MOV(32, M(end - 0x100), R(R9)))},
        {"cmp DWORD PTR [rip+0x40], 0x12345678", E(e.CMP(32, M(end + 0x40), Imm32(0x12345678)))},
        {"mov BYTE PTR [rip+0x40], 0x0", E(e.MOV(8, M(end + 0x40), Imm8(0)))},
        {"movaps xmm4, XMMWORD PTR [rip+0x40]", E(e.MOVAPS(XMM4, M(end + 0x40)))},
        {"mulps xmm11, XMMWORD PTR [rip+0x40]", E(e.MULPS(XMM11, M(end + 0x40)))},
        {"shufps xmm0, XMMWORD PTR [rip+0x40], 0x1b", E(e.SHUFPS(XMM0, M(end + 0x40), 0x1B))},
        {"pinsrw xmm1, WORD PTR [rip+0x40], 0x2", E(e.PINSRW(XMM1, M(end + 0x40), 2))},
        {"shl DWORD PTR [rip+0x40], 0x3", E(e.SHL(32, M(end + 0x40), Imm8(3)))},
    };
    return rows;
}

// Gives each test a plain buffer to emit into. Its bytes are compared and never run, so forcing
// the SSE4.1 flag on is harmless on a processor that lacks it.
class X64EmitterTest : public ::testing::Test {
protected:
    // Whatever the host, the SSE4.1 rows write their bytes without alerts.
    void SetUp() override {
        // The flag is global to the process, and the X64CodeSpaceTest cases read it to decide
        // which instructions they really execute. The host's value is therefore kept here and put
        // back in TearDown.
        savedSse41_ = g_ProcessorInfo.bSSE4_1;
        g_ProcessorInfo.bSSE4_1 = true;
    }
    void TearDown() override { g_ProcessorInfo.bSSE4_1 = savedSse41_; }

    // Runs `f` on a new emitter at the start of buf_ and returns what it wrote, measured by how
    // far e.code moved. Each call overwrites the bytes of the one before, and code emitted here
    // begins at the same address each time.
    std::vector<uint8_t> Emit(const std::function<void(X64Emitter &)> &f) {
        X64Emitter e(buf_);
        f(e);
        return std::vector<uint8_t>(buf_, e.code);
    }

    // The tests rely on this size themselves. The highest write is a six-byte jump at offset 500.
    alignas(16) uint8_t buf_[1024] = {};
    bool savedSse41_ = false;
};

// The expected bytes are found first, because their count gives the `end` address that
// RIP-relative rows aim from. The emitter then has to reproduce those bytes, and both
// disassemblers have to read the result as the row's text.
TEST_F(X64EmitterTest, EveryFormMatchesGnuAsAndBothDisassemblers) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    LogCapture log(test_support::Alerts::Silenced);
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.text);
        std::vector<uint8_t> want;
        // A fixed encoding takes the place of the assembler where GNU as prefers another opcode
        // for the same instruction, as with the movq loads from memory.
        if (row.hex) {
            want = FromHex(row.hex);
        } else {
            std::string gas = GasBytes(dir, row.text);
            ASSERT_FALSE(gas.empty()) << "GNU as refused the line";
            want = FromHex(gas);
        }
        uint8_t *start = buf_;
        // "mov eax, DWORD PTR [rip+0x40]" takes 6 bytes, so its target is start + 6 + 0x40 and the
        // encoded displacement must come out as 0x40. For the cmp row with a 32-bit immediate the
        // end also lies past those four bytes. Leaving them out of the count would show up as a
        // displacement 4 too large.
        std::vector<uint8_t> got = Emit([&](X64Emitter &e) { row.emit(e, start + want.size()); });
        EXPECT_EQ(Hex(got.data(), got.size()), Hex(want.data(), want.size()));

        // Both decoders read the emitter's bytes as exactly the intended instruction.
        std::vector<std::string> od = ObjdumpTexts(dir, got);
        // Fatal, because the next check reads od[0]. It also catches bytes that decode as two
        // instructions.
        ASSERT_EQ(od.size(), 1u);
        std::string intended = Canon(row.text);
        EXPECT_EQ(Canon(od[0]), intended) << "objdump: " << od[0];
        std::vector<std::string> lm = LlvmTexts(got);
        ASSERT_EQ(lm.size(), 1u);
        EXPECT_EQ(Canon(lm[0]), row.llvmText ? Canon(row.llvmText) : intended) << "llvm-mc: " << lm[0];
    }
    // The legal forms in the table must not raise any alert, the SSE4.1 ones included, since SetUp
    // turned that flag on.
    EXPECT_EQ(log.Count("Warning:"), 0);
}

// Compares against literal bytes, so these encoding choices stay fixed without any external tool.
TEST_F(X64EmitterTest, ChoosesTheShortestFormsTheRulesAllow) {
    // The sign-extended 8-bit immediate beats the accumulator form.
    EXPECT_EQ(Hex(Emit([](X64Emitter &e) { e.ADD(32, R(RAX), Imm32(1)); }).data(), 3), "83c001");
    // A 32-bit register load puts the register number into the opcode, 0xB8 + 1 for ECX, and needs
    // no ModRM byte. The immediate keeps its full four bytes even for 5.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOV(32, R(RCX), Imm32(5)); }),
              (std::vector<uint8_t>{0xB9, 5, 0, 0, 0}));
    // The operand's type decides the form, not its value: an Imm64 of 5 still takes the ten-byte
    // encoding with eight immediate bytes.
    std::vector<uint8_t> abs = Emit([](X64Emitter &e) { e.MOV(64, R(RAX), Imm64(5)); });
    EXPECT_EQ(abs, (std::vector<uint8_t>{0x48, 0xB8, 5, 0, 0, 0, 0, 0, 0, 0}));
    // A bare REX is needed only for SPL..DIL.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.ADD(8, R(RSI), Imm8(1)); }), (std::vector<uint8_t>{0x40, 0x80, 0xC6, 1}));
    // AL has an accumulator form with an 8-bit immediate, which is one byte shorter than the
    // general 80 C0 01.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.ADD(8, R(RAX), Imm8(1)); }), (std::vector<uint8_t>{0x04, 1}));
    // DIL is register 7. Without the 0x40 prefix the same register number would mean BH.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOV(8, MDisp(RAX, 0), R(RDI)); }), (std::vector<uint8_t>{0x40, 0x88, 0x38}));
    // No REX.W for a zero-extension to 64 bits.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOVZX(64, 16, RAX, R(RCX)); }), (std::vector<uint8_t>{0x0F, 0xB7, 0xC1}));
    // An RSP base needs a SIB byte (0x24), and the zero displacement is still written as the final
    // 00.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOVUPS(MDisp(RSP, 0), XMM4); }),
              (std::vector<uint8_t>{0x0F, 0x11, 0x64, 0x24, 0x00}));
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOVSS(XMM0, MDisp(RAX, 0)); }), (std::vector<uint8_t>{0xF3, 0x0F, 0x10, 0x00}));
}

// A displacement counts from the end of the jump, which is what patchEnd holds. The short form
// takes 2 bytes and the long one 6, so these two jumps end at offsets 2 and 8.
TEST_F(X64EmitterTest, ForwardBranchesLandWhereResolved) {
    X64Emitter e(buf_);
    BranchFixup shortJump = e.JumpIf(CC_AE, false);
    BranchFixup longJump = e.JumpIf(CC_NE, true);
    EXPECT_EQ(shortJump.patchEnd, buf_ + 2);
    EXPECT_EQ(shortJump.longForm, 0);
    EXPECT_EQ(longJump.patchEnd, buf_ + 8);
    EXPECT_EQ(longJump.longForm, 1);
    // This store takes three bytes and ends at offset 11, so the short jump resolved next gets a
    // displacement of 11 - 2 = 9.
    e.MOV(8, MDisp(RDX, 0), Imm8(0));
    e.ResolveBranch(shortJump);
    // The 200 one-byte returns move the target to offset 211. The long jump then needs 211 - 8 =
    // 203, or 0xCB, which is beyond a signed byte.
    for (int i = 0; i < 200; i++)
        e.RET();
    e.ResolveBranch(longJump);
    // The literals join into one string: the short jump with its 09, the long jump with 0xCB
    // stored low byte first, then the store.
    EXPECT_EQ(Hex(buf_, 11), "73090f85" "cb000000" "c60200");
    EXPECT_EQ(longJump.patchEnd + 0xCB, e.code);

    // Backward jumps: short while rel8 holds, long from 127 bytes back.
    X64Emitter b(buf_ + 200);
    // From 126 bytes back the displacement is -126 - 2 = -128, the lowest value a signed byte
    // holds. This overwrites the tail of the returns above, whose checks are already done.
    b.JumpIfTo(CC_NE, buf_ + 200 - 126, false);
    EXPECT_EQ(Hex(buf_ + 200, 2), "7580");
    X64Emitter c(buf_ + 300);
    // One byte further back the short form would need -129, so the long form is chosen although it
    // was not asked for: -127 - 6 = -133, or 0xFFFFFF7B.
    c.JumpIfTo(CC_NE, buf_ + 300 - 127, false);
    EXPECT_EQ(Hex(buf_ + 300, 6), "0f857bffffff");
    X64Emitter d(buf_ + 400);
    // The forward limit of the short form: 129 - 2 = 127.
    d.JumpIfTo(CC_E, buf_ + 400 + 129, false);
    EXPECT_EQ(Hex(buf_ + 400, 2), "747f");
    X64Emitter f(buf_ + 500);
    // Passing true forces six bytes even for a near target, here with -2 - 6 = -8.
    f.JumpIfTo(CC_E, buf_ + 500 - 2, true);
    EXPECT_EQ(Hex(buf_ + 500, 6), "0f84f8ffffff");
}

// A call the emitter should complain about and the text it should give. The message is stored
// without the "Warning: " in front, which the test adds.
struct MisuseCase {
    const char *message;
    std::function<void(X64Emitter &)> emit;
};

// Each misuse must raise its alert exactly once and then return to the caller, so the test can run
// on to the next case in the same process.
TEST_F(X64EmitterTest, MisuseAlertsAndGoesOn) {
    const std::vector<MisuseCase> cases = {
        {"Attempt to modify flags while flags locked!", [](X64Emitter &e) { e.flagsLocked = true; e.ADD(32, R(RAX), R(RCX)); }},
        {"Attempt to modify flags while flags locked!", [](X64Emitter &e) { e.flagsLocked = true; e.SHL(32, R(RAX), Imm8(1)); }},
        {"WriteNormalOp - a1 cannot be imm", [](X64Emitter &e) { e.ADD(32, Imm32(1), R(RAX)); }},
        {"WriteNormalOp - a1 and a2 cannot both be memory", [](X64Emitter &e) { e.MOV(32, MDisp(RAX, 0), MDisp(RCX, 0)); }},
        {"WriteNormalOp - MOV with 64-bit imm requres register destination",
         [](X64Emitter &e) { e.MOV(64, MDisp(RAX, 0), Imm64(1)); }},
        {"WriteNormalOp - Only MOV can take 64-bit imm", [](X64Emitter &e) { e.ADD(64, R(RAX), Imm64(1)); }},
        {"WriteNormalOp - Unhandled case", [](X64Emitter &e) { e.ADD(16, R(RAX), Imm32(1)); }},
        // MOV has no sign-extended 8-bit immediate form.
        {"WriteNormalOp - Unhandled case", [](X64Emitter &e) { e.MOV(32, R(RAX), Imm8(1)); }},
        {"MOVSX - Imm argument", [](X64Emitter &e) { e.MOVSX(32, 8, RAX, Imm8(1)); }},
        {"MOVZX - Imm argument", [](X64Emitter &e) { e.MOVZX(32, 8, RAX, Imm8(1)); }},
        {"MOVZX - Invalid size", [](X64Emitter &e) { e.MOVZX(16, 32, RAX, R(RCX)); }},
        {"WriteShift - can't shift imms", [](X64Emitter &e) { e.SHL(32, Imm32(1), Imm8(1)); }},
        {"WriteShift - illegal argument", [](X64Emitter &e) { e.SHL(32, R(RAX), R(RDX)); }},
        {"WriteShift - illegal argument", [](X64Emitter &e) { e.SHR(32, R(RAX), Imm32(3)); }},
        {"Invalid scale for SIB byte", [](X64Emitter &e) { e.MOV(32, R(RAX), MComplex(RCX, RDX, 3, 0)); }},
        {"Jump target too far away, needs force5Bytes = true",
         [](X64Emitter &e) {
             // The 128 returns put the target one byte past the 127 that a short jump can span.
             BranchFixup j = e.JumpIf(CC_E, false);
             for (int i = 0; i < 128; i++)
                 e.RET();
             e.ResolveBranch(j);
         }},
        {"WriteRest: op out of range", [](X64Emitter &e) {
             // Aims 8 GiB ahead, while a signed 32-bit displacement spans only about 2 GiB either
             // way.
             e.MOV(32, R(RAX), M(reinterpret_cast<const void *>(uintptr_t(e.code) + (uint64_t(1) << 33))));
         }},
        {"*** Assertion (see log)***", [](X64Emitter &e) { e.MOV(8, R(R8), R(AH)); }},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log(test_support::Alerts::Silenced);
        // A new emitter for each case keeps a flagsLocked set by one of them from leaking into the
        // next, and the new capture above keeps the counts apart.
        X64Emitter e(buf_);
        c.emit(e);
        EXPECT_EQ(log.Count(std::string("Warning: ") + c.message), 1);
    }
    // The REX assertions name their line: a high-byte base, then a high-byte reg field.
    {
        // Encodings 4 to 7 mean AH to BH only without a REX prefix, and R8 or R9 forces one, so
        // these operand pairs cannot be encoded. The expected texts contain line numbers of the
        // emitter's source and have to follow when that source shifts.
        LogCapture log(test_support::Alerts::Silenced);
        X64Emitter e(buf_);
        e.MOV(8, R(R8), R(AH));
        EXPECT_TRUE(log.Contains("x64Emitter:183 E[JIT]: Error..."));
        // Forgets the first message. Otherwise the check that 183 is absent after the second store
        // would see the old entry.
        log.Clear();
        e.MOV(8, MDisp(R9, 0), R(BH));
        EXPECT_TRUE(log.Contains("x64Emitter:184 E[JIT]: Error..."));
        EXPECT_FALSE(log.Contains("x64Emitter:183"));
    }
    // Moves, extensions and SSE operations leave the flags alone, so the lock lets them through.
    {
        // The lock is set once and stays on through all the calls in this block, so the alert
        // count covers every one of them.
        LogCapture log(test_support::Alerts::Silenced);
        X64Emitter e(buf_);
        e.flagsLocked = true;
        e.MOV(32, R(RAX), Imm32(1));
        e.MOVZX(32, 8, RAX, R(RCX));
        e.MOVSX(64, 32, RAX, R(RCX));
        e.MOVAPS(XMM0, R(XMM1));
        e.PXOR(XMM0, R(XMM0));
        EXPECT_EQ(log.Count("Warning:"), 0);
        // CMP writes no register but does set the flags, so it must still trip the same lock.
        e.CMP(32, R(RAX), Imm8(1));
        EXPECT_EQ(log.Count("Warning: Attempt to modify flags while flags locked!"), 1);
    }
    // A branch 127 bytes ahead still fits.
    LogCapture log(test_support::Alerts::Silenced);
    // The counterpart of the 128-return case above: with 127 returns the displacement is exactly
    // 127, the largest a signed byte holds.
    X64Emitter e(buf_);
    BranchFixup j = e.JumpIf(CC_E, false);
    for (int i = 0; i < 127; i++)
        e.RET();
    e.ResolveBranch(j);
    // The second byte of a short jump is its displacement, filled in by ResolveBranch.
    EXPECT_EQ(buf_[1], 127);
    EXPECT_EQ(log.Count("Warning:"), 0);
}

// A register moved onto itself is reported in the log but still encoded, so the length of the
// generated code does not depend on the check.
TEST_F(X64EmitterTest, RedundantMoveIsWrittenAndLogged) {
    LogCapture log(test_support::Alerts::Silenced);
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOV(64, R(RAX), R(RAX)); }), (std::vector<uint8_t>{0x48, 0x8B, 0xC0}));
    // Extending from 32 to 32 bits is encoded as a plain MOV, so it passes through the same
    // redundancy check.
    EXPECT_EQ(Emit([](X64Emitter &e) { e.MOVZX(32, 32, RCX, R(RCX)); }), (std::vector<uint8_t>{0x8B, 0xC9}));
    char text[96];
    // Both instructions start at buf_, so both log entries show the same address and the same text
    // is counted twice. The number after the file name is a line in the emitter's source.
    snprintf(text, sizeof(text), "x64Emitter:1294 E[JIT]: Redundant MOV @ %p - bug in JIT?", static_cast<void *>(buf_));
    EXPECT_EQ(log.Count(text), 2) << text;
    EXPECT_EQ(log.Count("Warning:"), 0);
}

TEST_F(X64EmitterTest, Sse41WithoutSupportAlertsButWrites) {
    // Overrides what SetUp has just set. TearDown restores the host's own value, so nothing needs
    // to be undone here.
    g_ProcessorInfo.bSSE4_1 = false;
    LogCapture log(test_support::Alerts::Silenced);
    EXPECT_EQ(Emit([](X64Emitter &e) { e.PMOVZXBD(XMM1, R(XMM2)); }),
              (std::vector<uint8_t>{0x66, 0x0F, 0x38, 0x31, 0xCA}));
    EXPECT_EQ(log.Count("Trying to use SSE4.1 on a system that doesn't support it. Bad programmer."), 1);
}

// Read by generated code RIP-relatively.
alignas(16) const float kBy128[4] = {1.0f / 128, 1.0f / 128, 1.0f / 128, 1.0f / 128};

// The permissions /proc/self/maps shows for the mapping that holds the address.
std::string MapPermissions(const void *address) {
    // Read anew on each call, because the callers compare the permissions before and after they
    // change.
    std::istringstream maps(test_support::ReadFile("/proc/self/maps"));
    std::string line;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        // The upper bound is exclusive: an address equal to `hi` belongs to the next mapping, if
        // there is one. The %7s leaves room for the terminator in the 8-byte array.
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
            return perms;
    }
    // An empty result means that no mapping holds the address, which is how the release test sees
    // that the memory is gone.
    return "";
}

using ScaleBytes = void (*)(const uint8_t *src, float *dst, int count);
using MaxInt = int (*)(int a, int b);

// System V arguments: RDI, RSI, EDX. Bytes to floats / 128, four per step, with a loop, a
// skipped empty count and a constant read RIP-relatively.
ScaleBytes EmitScaleBytes(X64Emitter &e) {
    // Kept before anything is written, because e.code moves with each instruction. This is the
    // entry point handed back as a function pointer.
    uint8_t *start = e.code;
    e.CMP(32, R(RDX), Imm8(0));
    // LE is a signed test, so a negative count is skipped along with zero. Without it the loop
    // body would run once before its counter is looked at.
    BranchFixup none = e.JumpIf(CC_LE, false);
    const uint8_t *loop = e.code;
    // Reads exactly four bytes, so the last step does not touch memory past the end of the source.
    e.MOVD_xmm(XMM1, MDisp(RDI, 0));
    // The choice is made while emitting. The generated routine contains one of the two sequences
    // and no test of its own.
    if (g_ProcessorInfo.bSSE4_1) {
        e.PMOVZXBD(XMM1, R(XMM1));
    } else {
        // Interleaving with a zeroed register widens without a sign: byte 200 becomes the word
        // 0x00C8 and then the dword 0x000000C8. This matches what PMOVZXBD does in one step.
        e.PXOR(XMM3, R(XMM3));
        e.PUNPCKLBW(XMM1, R(XMM3));
        e.PUNPCKLWD(XMM1, R(XMM3));
    }
    e.CVTDQ2PS(XMM1, R(XMM1));
    // MULPS requires its memory operand to be 16-byte aligned, which is why kBy128 is declared
    // with alignas(16). The code space must also lie within RIP reach of it.
    e.MULPS(XMM1, M(kBy128));
    // The unaligned store puts no alignment demand on the caller's float array.
    e.MOVUPS(MDisp(RSI, 0), XMM1);
    // One step consumes four bytes and produces four floats, hence 4 and 16.
    e.ADD(64, R(RDI), Imm32(4));
    e.ADD(64, R(RSI), Imm32(16));
    // Has to come after the two pointer additions: they set the flags too, and the jump below
    // tests the result of this subtraction.
    e.SUB(32, R(RDX), Imm8(1));
    e.JumpIfTo(CC_NE, loop, true);
    // The skip for an empty count lands on the return. It was emitted in the short form, so the
    // loop must stay within 127 bytes if it grows.
    e.ResolveBranch(none);
    e.RET();
    return reinterpret_cast<ScaleBytes>(start);
}

// Emits the larger of two signed ints, which arrive in EDI and ESI, with the result in EAX. The
// first argument is taken as the answer, and the second replaces it only if the comparison shows
// the first to be smaller.
MaxInt EmitMax(X64Emitter &e) {
    uint8_t *start = e.code;
    e.MOV(32, R(RAX), R(RDI));
    e.CMP(32, R(RAX), R(RSI));
    // GE compares signed values. An unsigned condition would rank INT32_MIN above 0 and return the
    // wrong one for that pair in RunGenerated.
    BranchFixup done = e.JumpIf(CC_GE, false);
    e.MOV(32, R(RAX), R(RSI));
    e.ResolveBranch(done);
    e.RET();
    return reinterpret_cast<MaxInt>(start);
}

// Takes one code space through its life under the given protection: allocate, write, seal, run,
// then clear and write again. It returns void because the ASSERT macros return from the function
// they stand in.
void RunGenerated(X64CodeSpace::Protection protection) {
    X64CodeSpace space;
    ASSERT_TRUE(space.Allocate(64 * 1024, protection));
    EXPECT_EQ(space.Size(), 64u * 1024);
    EXPECT_EQ(space.SpaceLeft(), 64u * 1024);
    // Generated code addresses globals with a signed 32-bit displacement from RIP, so the space
    // has to be placed near the program's own data. The checks below cover other globals as well
    // as the constant used here.
    EXPECT_TRUE(space.InRipReach(kBy128));
    EXPECT_TRUE(space.InRipReach(&g_ProcessorInfo));
    EXPECT_TRUE(space.InRipReach(&geRegisters));
    EXPECT_TRUE(space.InRipReach(&geDerived));
    space.BeginWrite();
    // Only the first two letters are compared, because the execute permission during writing may
    // differ between the two protections.
    EXPECT_EQ(MapPermissions(space.Base()).substr(0, 2), "rw");
    // Both routines share the space's emitter, so the second begins right where the first ended.
    ScaleBytes scale = EmitScaleBytes(space.emit);
    MaxInt maxInt = EmitMax(space.emit);
    EXPECT_EQ(space.SpaceLeft(), 64u * 1024 - size_t(space.CodePointer() - space.Base()));
    // Must come before the first call into the routines. Under write-xor-execute the pages are
    // executable only once writing has ended, as the permissions checked next show.
    space.EndWrite();
    EXPECT_EQ(MapPermissions(space.Base()), space.WriteXorExecute() ? "r-xp" : "rwxp");

    // Bytes from 128 up are included because they would turn negative if the widening treated them
    // as signed.
    const uint8_t src[12] = {0, 1, 64, 128, 255, 7, 9, 200, 3, 2, 1, 0};
    // One element more than the twelve that three steps write. The thirteenth keeps its -1 and so
    // shows that nothing was stored past the end.
    float dst[13];
    for (float &f : dst)
        f = -1.0f;
    scale(src, dst, 3);
    // Dividing by 128 is exact in binary floating point, so plain equality is the right comparison
    // here.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(dst[i], src[i] / 128.0f) << i;
    EXPECT_EQ(dst[12], -1.0f);
    // Puts the marker back, so that a run with a count of 0 can be seen to write nothing.
    dst[0] = -1.0f;
    scale(src, dst, 0);
    EXPECT_EQ(dst[0], -1.0f);

    EXPECT_EQ(maxInt(3, 9), 9);
    EXPECT_EQ(maxInt(-3, -9), -3);
    EXPECT_EQ(maxInt(INT32_MIN, 0), 0);
    EXPECT_EQ(maxInt(7, 7), 7);

    // Discarding and rewriting: the new routine runs where the old one was.
    space.BeginWrite();
    // Moves the write position back to the base. From here on `scale` and `maxInt` point into
    // bytes that are being replaced and must not be called again.
    space.Clear();
    EXPECT_EQ(space.SpaceLeft(), 64u * 1024);
    MaxInt again = EmitMax(space.emit);
    space.EndWrite();
    EXPECT_EQ(reinterpret_cast<void *>(again), static_cast<void *>(space.Base()));
    EXPECT_EQ(again(1, 2), 2);
}

TEST(X64CodeSpaceTest, GeneratedCodeRunsFromReadWriteExecutePages) {
    // Here the pages must show as rwxp even after writing has ended.
    RunGenerated(X64CodeSpace::Protection::ReadWriteExecute);
}

TEST(X64CodeSpaceTest, GeneratedCodeRunsFromWriteXorExecutePages) {
    // The same steps, but the pages must lose their write permission once writing has ended and
    // get it back for the rewrite.
    RunGenerated(X64CodeSpace::Protection::WriteXorExecute);
}

using Unary = uint32_t (*)(const void *src, void *dst);

// The operations the vertex decoders build on give the architecture's results when run:
// 4444 colours widened with integer shifts and masks, floats saturated to bytes, signed bytes
// widened with and without SSE4.1.
TEST(X64CodeSpaceTest, GeneratedSequencesComputeWhatTheyMean) {
    X64CodeSpace space;
    ASSERT_TRUE(space.Allocate(4096, X64CodeSpace::Protection::ReadWriteExecute));
    // A reference to the space's own emitter, so the routines below are laid out one after another
    // and each entry point is just the current e.code.
    X64Emitter &e = space.emit;

    // RDI: u16 colour; returns the 8888 colour.
    auto color4444 = reinterpret_cast<Unary>(e.code);
    // Traced with 0xABCD: R9 collects the digits from the top, one byte apart, as 0xA0000, then
    // 0xA0B000, then 0xA0B0C00, and finally 0xA0B0C0D.
    e.MOVZX(32, 16, RAX, MDisp(RDI, 0));
    e.MOV(32, R(R9), R(RAX));
    e.AND(32, R(R9), Imm32(0xF000));
    e.SHL(32, R(R9), Imm8(4));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0xF00));
    e.OR(32, R(R9), R(R10));
    e.SHL(32, R(R9), Imm8(4));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0xF0));
    e.OR(32, R(R9), R(R10));
    e.SHL(32, R(R9), Imm8(4));
    // The source value in RAX is masked in place, since this is its last use. The earlier digits
    // were taken from copies in R10.
    e.AND(32, R(RAX), Imm32(0xF));
    e.OR(32, R(R9), R(RAX));
    // Repeats each digit in the upper half of its byte: 0xA0B0C0D0 | 0x0A0B0C0D = 0xAABBCCDD.
    e.MOV(32, R(RAX), R(R9));
    e.SHL(32, R(RAX), Imm8(4));
    e.OR(32, R(RAX), R(R9));
    e.RET();

    // RDI: four floats; returns them rounded and saturated to bytes.
    auto pack = reinterpret_cast<Unary>(e.code);
    e.MOVUPS(XMM1, MDisp(RDI, 0));
    // Rounds by the processor's current mode, which by default takes ties to the even number. The
    // two packs that follow clamp first to signed 16 bits and then to 0..255, so 300 ends as 255
    // and -3 as 0.
    e.CVTPS2DQ(XMM1, R(XMM1));
    e.PACKSSDW(XMM1, R(XMM1));
    e.PACKUSWB(XMM1, R(XMM1));
    e.MOVD_xmm(R(RAX), XMM1);
    e.RET();

    // RDI: four signed bytes, RSI: four floats out.
    auto s8Plain = reinterpret_cast<Unary>(e.code);
    e.MOVD_xmm(XMM1, MDisp(RDI, 0));
    // XMM3 is not cleared first, because whatever it holds lands above the low byte of each dword
    // and the left shift by 24 pushes it out.
    e.PUNPCKLBW(XMM1, R(XMM3));
    e.PUNPCKLWD(XMM1, R(XMM3));
    e.PSLLD(XMM1, 24);
    // The arithmetic shift brings the byte back down with its sign: 0x80 moved up is 0x80000000,
    // and moved down it is 0xFFFFFF80, which is -128.
    e.PSRAD(XMM1, 24);
    e.CVTDQ2PS(XMM1, R(XMM1));
    e.MOVUPS(MDisp(RSI, 0), XMM1);
    e.RET();
    // Stays null on a host without SSE4.1, and the loop that runs the routines skips it. This test
    // does not use the fixture, so the flag has its real value.
    Unary s8Sse41 = nullptr;
    if (g_ProcessorInfo.bSSE4_1) {
        s8Sse41 = reinterpret_cast<Unary>(e.code);
        e.MOVD_xmm(XMM10, MDisp(RDI, 0));
        e.PMOVSXBD(XMM10, R(XMM10));
        e.CVTDQ2PS(XMM10, R(XMM10));
        e.MOVUPS(MDisp(RSI, 0), XMM10);
        e.RET();
    }
    space.EndWrite();

    // Covers every 16-bit colour. The counter is 32 bits wide because a uint16_t would wrap to 0
    // before reaching the limit and never end the loop.
    for (uint32_t v = 0; v < 0x10000; v++) {
        uint16_t c = uint16_t(v);
        uint32_t want = 0;
        // Computes the expected value another way: digit i times 0x11 gives the doubled byte,
        // shifted to byte i. For 0xABCD this also gives 0xAABBCCDD.
        for (int i = 0; i < 4; i++)
            want |= ((v >> (4 * i)) & 0xF) * 0x11u << (8 * i);
        ASSERT_EQ(color4444(&c, nullptr), want) << v;
    }

    const float in[3][4] = {{0.4f, 0.6f, 254.5f, 255.49f}, {-3.0f, 300.0f, 1e9f, 127.0f}, {2.5f, 3.5f, 0.0f, 256.0f}};
    // The first float lands in the lowest byte. In the first row 0.4, 0.6, 254.5 and 255.49 become
    // 0, 1, 254 and 255, which read from the top is 0xFFFE0100.
    const uint32_t packed[3] = {0xFFFE0100u, 0x7FFFFF00u, 0xFF000402u};  // round half to even
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pack(in[i], nullptr), packed[i]) << i;

    // Both ends of the signed range, with -1 and 0 where the sign changes.
    const int8_t bytes[4] = {-128, -1, 0, 127};
    for (Unary f : {s8Plain, s8Sse41}) {
        if (!f)
            continue;
        // Cleared for each routine, so the second cannot pass on results left by the first. The
        // return value is ignored because these routines do not set EAX.
        float out[4] = {};
        f(bytes, out);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(out[i], float(bytes[i])) << i;
    }
}

TEST(X64CodeSpaceTest, AutoProtectionAndRelease) {
    X64CodeSpace space;
    // A request for 100 bytes is rounded up to a whole page, as the size check shows.
    ASSERT_TRUE(space.Allocate(100, X64CodeSpace::Protection::Auto));
    EXPECT_EQ(space.Size(), 4096u);
    // Saved before the release, because Base() is null afterwards and the address is still needed
    // to look up the mapping.
    uint8_t *base = space.Base();
    space.Release();
    EXPECT_EQ(space.Base(), nullptr);
    EXPECT_EQ(space.SpaceLeft(), 0u);
    EXPECT_FALSE(space.InRipReach(kBy128));
    EXPECT_EQ(MapPermissions(base), "");

    LogCapture log(test_support::Alerts::Silenced);
    // A size of zero is turned down with a log entry and a false result, and is not rounded up to
    // a page.
    EXPECT_FALSE(space.Allocate(0));
    EXPECT_EQ(log.Count("Code space of 0 bytes refused"), 1);
}

}  // namespace
