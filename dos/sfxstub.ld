/* sfxstub.exe: an MZ executable without relocations whose header is written
 * by this script. The image is linked at offset 100h of the PSP's segment
 * and runs with CS = DS = ES = SS = the PSP.
 *
 * The driver shrinks the program's memory block to 400h paragraphs (16 KB
 * from the PSP). 16-bit code for an 80386 is larger than that allows: code,
 * data, bss and stack end above offset 4000h, so the DOS layer shrinks the
 * block to __program_paragraphs instead, never below the program itself
 * (src/platform/dos/dos_services.cpp). The link fails when the program
 * does not fit its one 64 KB segment.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 2048;
HEADER_SIZE = 32;
SEGMENT_END = 0x10000;

SECTIONS
{
  /* The MZ header. Sizes count the header and the load image; the archive
   * attached behind the file is not loaded. CS and SS are FFF0h relative
   * to the load segment (PSP + 10h), which is the PSP itself. */
  .mzhdr 0 : AT(0) {
    SHORT(0x5A4D)                                   /* "MZ" */
    SHORT(__file_size % 512)                        /* bytes in the last page */
    SHORT((__file_size + 511) / 512)                /* pages, the last one partial */
    SHORT(0)                                        /* relocations */
    SHORT(HEADER_SIZE / 16)                         /* header paragraphs */
    SHORT((__stack_top - __image_end + 15) / 16)    /* extra paragraphs needed */
    SHORT(0xFFFF)                                   /* extra paragraphs wanted */
    SHORT(0xFFF0)                                   /* SS */
    SHORT(__stack_top)                              /* SP */
    SHORT(0)                                        /* checksum */
    SHORT(_start)                                   /* IP */
    SHORT(0xFFF0)                                   /* CS */
    SHORT(0x1C)                                     /* relocation table */
    SHORT(0)                                        /* overlay */
    . = HEADER_SIZE;
  }

  .text 0x100 : AT(HEADER_SIZE) { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* No global constructors: nothing would run them. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "global constructors are not supported")
  __image_end = .;
  __file_size = HEADER_SIZE + __image_end - 0x100;

  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); __bss_end = .; }
  . = ALIGN(16);
  __stack_bottom = .;
  . += STACK_SIZE;
  __stack_top = .;
  ASSERT(__stack_top <= SEGMENT_END, "code, data, bss and stack exceed the 64 KB segment")
  __program_paragraphs = (__stack_top + 15) / 16;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) *(.llvm_addrsig) }
}
