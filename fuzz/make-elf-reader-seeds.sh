#!/usr/bin/env bash
# Writes the ELF reader fuzzer's seeds into fuzz/seeds/elf_reader/: a small program linked by the
# MIPS binutils as an executable and turned into the console's relocatable form, and two images of
# program headers only (8-byte relocation entries, the packed relocation stream). Each seed ends
# with the fuzzer's mode byte (bit 0: load at a fixed base, bit 1: from the top).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/seeds/elf_reader"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
rm -f "$out"/*.elf

cat >"$tmp/p.s" <<'EOF'
.set noreorder
.section .rodata.sceModuleInfo,"a"
.hword 0, 0x0101
.ascii "seed"
.space 24
.word 0, 0, 0, 0, 0
.text
.globl main
.type main,@function
main:
  jal helper
  nop
  la $t0, far
  jr $ra
  nop
.size main,.-main
.type helper,@function
helper:
  jr $ra
  nop
.size helper,.-helper
.data
table: .word main, far
.bss
.space 0x8000
far: .space 4
EOF
script() {
  cat <<EOF
PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS {
  . = $1;
  .text : { *(.text) } :text
  .rodata.sceModuleInfo : { *(.rodata.sceModuleInfo) } :text
  . = ALIGN(0x100);
  .data : { *(.data) } :data
  .bss : { *(.bss) } :data
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.MIPS.options) *(.comment) }
}
EOF
}
mipsel-linux-gnu-as -EL -non_shared -G0 -o "$tmp/p.o" "$tmp/p.s"
for base in 0 0x08804000; do
  script $base >"$tmp/$base.ld"
  mipsel-linux-gnu-ld -EL -G0 --emit-relocs -z max-page-size=0x10 -z common-page-size=0x10 -e main \
    -T "$tmp/$base.ld" -o "$tmp/$base.elf" "$tmp/p.o"
done

python3 - "$tmp" "$out" <<'EOF'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]

def console_module(image):
    # Standard relocation tables of allocated sections become PSP relocation sections whose
    # entries are relative to the segment holding the word, against segment 0.
    b = bytearray(image)
    phoff, shoff = struct.unpack_from('<II', b, 28)
    phnum, _, shnum = struct.unpack_from('<HHH', b, 44)
    struct.pack_into('<H', b, 16, 0xFFA0)
    segs = [struct.unpack_from('<8I', b, phoff + 32 * i) for i in range(phnum)]
    secs = [struct.unpack_from('<10I', b, shoff + 40 * i) for i in range(shnum)]
    for i, s in enumerate(secs):
        if s[1] != 9 or not (secs[s[7]][2] & 2):
            continue
        struct.pack_into('<I', b, shoff + 40 * i + 4, 0x700000A0)
        for at in range(s[4], s[4] + s[5], 8):
            offset, info = struct.unpack_from('<II', b, at)
            seg = next(n for n, p in enumerate(segs) if p[0] == 1 and p[2] <= offset < p[2] + p[5])
            struct.pack_into('<II', b, at, offset - segs[seg][2], (info & 0xFF) | seg << 8)
    return bytes(b)

def headers_only(segments):
    # segments: (type, vaddr, data, memsz); module information after the data, named by p_paddr.
    head = bytearray(52 + 32 * len(segments))
    head[0:7] = b'\x7fELF\x01\x01\x01'
    struct.pack_into('<HHIIII', head, 16, 0xFFA0, 8, 1, 0, 52, 0)
    struct.pack_into('<HHHHHH', head, 40, 52, 32, len(segments), 40, 0, 0)
    body = bytearray()
    offsets = []
    for _, _, data, _ in segments:
        offsets.append(len(head) + len(body))
        body += data
    info = len(head) + len(body)
    body += struct.pack('<HH', 0, 0x0101) + b'tiny'.ljust(28, b'\0') + bytes(20)
    for i, (kind, vaddr, data, memsz) in enumerate(segments):
        struct.pack_into('<8I', head, 52 + 32 * i, kind, offsets[i], vaddr, info if i == 0 else 0,
                         len(data), memsz, 5, 16)
    return bytes(head + body)

words = lambda *w: struct.pack('<%dI' % len(w), *w)
rel = lambda *e: b''.join(struct.pack('<II', o, i) for o, i in e)
code = words(0x0C000010, 0x3C010001, 0x24218000, 0x00000040, 0, 0, 0x3C010001, 0x10, 0x2421FFF0)
# Packed stream: 2 flag bits, 3 segment bits, 2 type bits; flag and type tables of 4 bytes.
stream = bytes([0, 0, 2, 2, 4, 0x00, 0x01, 0x11, 4, 2, 1, 7])
stream += struct.pack('<HI', 0x0000, 0x10) + struct.pack('<HHH', 0x0022, 0x0226, 0x0203) + struct.pack('<H', 0x8000)
stream += struct.pack('<HHH', 0x0262, 0x0246, 0xF822)

seeds = {
    'module.elf': (console_module(open(tmp + '/0.elf', 'rb').read()), 1),
    'module-free.elf': (console_module(open(tmp + '/0.elf', 'rb').read()), 2),
    'executable.elf': (open(tmp + '/0x08804000.elf', 'rb').read(), 0),
    'segment-relocations.elf': (headers_only([
        (1, 0, code, 0x40),
        (0x700000A0, 0, rel((0, 0x004), (4, 0x005), (8, 0x006), (12, 0x002), (16, 0x10002)), 0),
        (1, 0x100, words(7), 0x10)]), 1),
    'packed-relocations.elf': (headers_only([
        (1, 0, code, 0x40), (1, 0x100, words(0), 0x10), (0, 0, b'', 0), (0, 0, b'', 0), (0, 0, b'', 0),
        (0x700000A1, 0, stream, 0)]), 1),
}
for name, (image, mode) in seeds.items():
    open(out + '/' + name, 'wb').write(image + bytes([mode]))
EOF
ls -l "$out"
