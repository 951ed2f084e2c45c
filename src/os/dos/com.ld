/* The layout of a tiny-model .COM program: the program segment prefix
   (PSP) at 0, the image from 100h, then the zeroed data, the stack, and
   nothing past the one 64 KiB segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

nq_command_tail = 0x80;
__stack_size = 0x1800;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .data.rel.ro .data.rel.ro.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  . = ALIGN(16);
  . += __stack_size;
  __stack_top = .;
  __memory_paragraphs = __stack_top / 16;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

/* Stack addresses stay below 10000h, so that 32-bit stack arithmetic can
   never wrap the 16-bit stack pointer. */
ASSERT(__stack_top <= 0xFFF0, "the program does not fit one 64 KiB segment")
ASSERT(SIZEOF(.init_array) == 0, "the runtime runs no static constructors")
