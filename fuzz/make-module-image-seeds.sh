#!/usr/bin/env bash
# Writes the module-image fuzzer's seeds into fuzz/seeds/module_image/: well-formed modules built
# by the tests' module builder (gcc and binutils for mipsel), with imports that bind to the
# fuzzer's system rows, to missing stubs and to the module's own exports, variable relocations,
# system exports, odd table entries, a "~SCE" header and the executable form.
# Needs a configured build tree (default build/, or $BUILD_DIR) for the common libraries.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build}
out="$here/seeds/module_image"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ninja -C "$build" common platform >/dev/null

cat >"$tmp/seeds.cpp" <<'CPP'
#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/GuestModuleBuilder.h"

using namespace guest_test;

namespace {

bool Write(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        return false;
    return fclose(f) == 0;
}

GuestModuleRecipe Linked() {
    GuestModuleRecipe recipe;
    recipe.name = "SeedModule";
    recipe.cSource = R"(
extern int rowA(int);
extern int ctrlMissing(int);
extern int otherMissing(int);
extern int selfAdd(int);
int shared = 3;
int zeroed[4];
int selfAddImpl(int x) { return x + shared; }
int module_start(int argc, void *argp) {
    (void)argp;
    return rowA(argc) + ctrlMissing(1) + otherMissing(2) + selfAdd(3) + zeroed[1];
}
int module_stop(int argc, void *argp) { (void)argp; return argc; }
)";
    recipe.asmSource = R"(
.globl use_hi
use_hi: lui $a0, 0
.globl use_lo
use_lo: addiu $a0, $a0, 0
    jr $ra
    nop
.data
.globl use_word
use_word: .word 4
.globl sdk_word
sdk_word: .word 0x06060010
)";
    recipe.imports = {
        {"FuzzLib", {{"rowA", 0xA0000001}}, {}},
        {"sceCtrl", {{"ctrlMissing", 0x0BADC0DE}}, {}},
        {"OtherLib", {{"otherMissing", 0x12345678}}, {}},
        {"SelfLib", {{"selfAdd", 0x50000001}}, {{0x50000002, {{"use_hi", 5}, {"use_lo", 6}, {"use_word", 2}}}}},
    };
    recipe.exports = {{"SelfLib", {{"selfAddImpl", 0x50000001}}, {{"shared", 0x50000002}, {"sdk_word", 0x11B97506}}}};
    recipe.stopSymbol = "module_stop";
    recipe.startThreadParams = true;
    recipe.startPriority = 0x20;
    recipe.startStackSize = 0x1000;
    return recipe;
}

// Entries written by hand: a size-0 and a size-7 import, a size-0, a null-name and a wide
// variable-count export.
GuestModuleRecipe Odd() {
    GuestModuleRecipe recipe;
    recipe.name = "SeedOdd";
    recipe.asmSource = R"(
.globl module_start
module_start:
    jr $ra
    nop
.data
v1: .word 1
v2: .word 2
params: .word 0, 0x20, 0x1000, 0
.section .lib.stub,"a",@progbits
.align 2
    .word lib_name
    .hword 0x0011, 0
    .byte 0, 0
    .hword 1
    .word nids
    .word lib_name
    .hword 0x0011, 0
    .byte 7, 0
    .hword 1
    .word nids, stubs, 0, 0x1234
.section .lib.ent,"a",@progbits
.align 2
    .word 0, 0, 0, 0
    .word 0
    .hword 0, 0
    .byte 4, 2
    .hword 1
    .word sys_resident
    .word wide_name
    .hword 0, 1
    .byte 5, 1
    .hword 0
    .word wide_resident
    .hword 2
    .byte 0, 0
.section .rodata
lib_name: .asciz "FuzzLib"
wide_name: .asciz "WideLib"
.align 2
nids: .word 0xA0000002
sys_resident: .word 0x70000001, 0x70000002, 0xCF0CC697, module_start, v1, params
wide_resident: .word 0x71000001, 0x71000002, v1, v2
.section .sceStub.text,"ax",@progbits
.align 3
stubs: jr $ra
    nop
)";
    return recipe;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::string log;
    const GuestModuleImage linked = BuildGuestModule(Linked(), &log);
    GuestModuleRecipe exe = Linked();
    exe.executable = true;
    const GuestModuleImage executable = BuildGuestModule(exe, &log);
    const GuestModuleImage odd = BuildGuestModule(Odd(), &log);
    GuestModuleRecipe faked = Linked();
    faked.name = "sceMpeg_library";
    const GuestModuleImage mpeg = BuildGuestModule(faked, &log);
    if (!linked.ok() || !executable.ok() || !odd.ok() || !mpeg.ok()) {
        fprintf(stderr, "%s", log.c_str());
        return 1;
    }
    return Write(dir, "linked.prx", linked.bytes) && Write(dir, "sce-header.prx", WrapInSceHeader(linked.bytes, 0x40)) &&
                   Write(dir, "executable.elf", executable.bytes) && Write(dir, "odd-entries.prx", odd.bytes) &&
                   Write(dir, "faked-mpeg.prx", mpeg.bytes)
               ? 0
               : 1;
}
CPP

g++ -std=c++20 -O1 -I"$root" "$tmp/seeds.cpp" "$root/tests/support/TestSupport.cpp" \
  "$build/libcommon.a" "$build/libplatform.a" -lgtest -lpthread -o "$tmp/seeds"
mkdir -p "$out"
rm -f "$out"/*
"$tmp/seeds" "$out"
ls -l "$out"
