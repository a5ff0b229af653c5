#pragma once

// Guest code for the tests, assembled at test time by the binutils MIPS assembler
// (little-endian) and linked at its guest address.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace guest_test {

struct GuestProgram {
    std::vector<uint32_t> words;
    std::map<std::string, uint32_t> symbols;
    bool ok() const { return !words.empty(); }
};

// The text words and the symbols of the source linked at the address; empty when the tools
// failed, with their output in *toolLog when given. The source is assembled with noreorder and
// noat.
inline GuestProgram AssembleGuestProgram(const std::string &source, uint32_t address, std::string *toolLog = nullptr) {
    using test_support::RunShell;
    using test_support::ShellQuote;
    GuestProgram program;
    test_support::TempDir dir;
    if (!dir.ok())
        return program;
    const std::string src = dir.Write("code.s", ".set noreorder\n.set noat\n.text\n" + source + "\n");
    const std::string obj = dir / "code.o";
    const std::string elf = dir / "code.elf";
    const std::string bin = dir / "code.bin";
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", address);
    int status = -1;
    const std::string log =
        RunShell("mipsel-linux-gnu-as -EL -o " + ShellQuote(obj) + " " + ShellQuote(src) + " 2>&1 && " +
                     "mipsel-linux-gnu-ld -EL -e 0 -Ttext=" + text + " -o " + ShellQuote(elf) + " " + ShellQuote(obj) +
                     " 2>&1 && mipsel-linux-gnu-objcopy -O binary -j .text " + ShellQuote(elf) + " " + ShellQuote(bin),
                 &status);
    if (toolLog)
        *toolLog = log;
    if (status != 0)
        return program;
    const std::string bytes = test_support::ReadFile(bin);
    program.words.resize(bytes.size() / 4);
    memcpy(program.words.data(), bytes.data(), program.words.size() * 4);
    std::istringstream symbols(RunShell("mipsel-linux-gnu-nm " + ShellQuote(elf), &status));
    std::string line;
    while (std::getline(symbols, line)) {
        unsigned value = 0;
        char kind = 0;
        char name[128];
        if (sscanf(line.c_str(), "%x %c %127s", &value, &kind, name) == 3)
            program.symbols[name] = value;
    }
    return program;
}

// The text words alone.
inline std::vector<uint32_t> AssembleGuestCode(const std::string &source, uint32_t address) {
    return AssembleGuestProgram(source, address).words;
}

}  // namespace guest_test
