/* Program flash at physical 0x1D000000, seen by the CPU at 0x9D000000 (KSEG0); data memory at
 * 0xA0000000, its initial values stored in flash after the code. */
ENTRY(main)
MEMORY {
    flash (rx) : ORIGIN = 0x9D000000, LENGTH = 512K
    ram (rw)   : ORIGIN = 0xA0000000, LENGTH = 64K
}
SECTIONS {
    .text : AT(0x1D000000) { *(.text*) *(.rodata*) } > flash
    .data : AT(0x1D000000 + SIZEOF(.text)) { *(.data*) *(.sdata*) } > ram
    .bss : { *(.bss*) *(.sbss*) *(COMMON) } > ram
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) }
}
