#pragma once

// Guest code for the kernel tests, assembled at test time by the binutils MIPS assembler
// (little-endian) and linked at its guest address.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace guest_test {

// The text words of the source linked at the address; empty when the tools failed. The source
// is assembled with noreorder and noat.
inline std::vector<uint32_t> AssembleGuestCode(const std::string &source, uint32_t address) {
    using test_support::ShellQuote;
    test_support::TempDir dir;
    if (!dir.ok())
        return {};
    const std::string src = dir.Write("code.s", ".set noreorder\n.set noat\n.text\n" + source + "\n");
    const std::string obj = dir / "code.o";
    const std::string elf = dir / "code.elf";
    const std::string bin = dir / "code.bin";
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", address);
    int status = -1;
    test_support::RunShell("mipsel-linux-gnu-as -EL -o " + ShellQuote(obj) + " " + ShellQuote(src) + " 2>&1 && " +
                               "mipsel-linux-gnu-ld -EL -e 0 -Ttext=" + text + " -o " + ShellQuote(elf) + " " +
                               ShellQuote(obj) + " 2>&1 && mipsel-linux-gnu-objcopy -O binary -j .text " +
                               ShellQuote(elf) + " " + ShellQuote(bin),
                           &status);
    if (status != 0)
        return {};
    const std::string bytes = test_support::ReadFile(bin);
    std::vector<uint32_t> words(bytes.size() / 4);
    memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

}  // namespace guest_test
