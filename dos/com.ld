/* VEXMARL.COM: code, data and BSS in one segment, loaded at 100h, with
   the stack at the segment's top. The BSS is not in the file. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
SECTIONS {
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  /* The program's name of its release and commit, which no code reads,
     is kept for a search of the file to find. */
  .rodata : { KEEP(*(.rodata.vexmarlident)) *(.rodata .rodata.*) }
  .init_array : {
    initstart = .;
    KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array))
    initend = .;
  }
  .data : { *(.data .data.*) }
  bssstart = .;
  .bss : { *(.bss .bss.* COMMON) }
  bssend = .;
  /* What is left must leave the stack room below the top. */
  ASSERT(bssend < 0xE000, "VEXMARL.COM leaves too little room for its stack")
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) }
}
