/* The entry code first, at the load address the benchmark uses. */
SECTIONS {
  . = 0x08804000;
  .text : { *(.text.entry) *(.text .text.*) *(.rodata .rodata.*) }
  /DISCARD/ : { *(.data .data.* .bss .bss.* .sdata .sbss .MIPS.abiflags .reginfo .pdr .comment .gnu.attributes .mdebug.*) }
}
