/* CHILD.COM, the program that the DOSBox suite's installer archives run:
 * it writes its command tail (PSP:81h, as many bytes as PSP:80h says) to
 * RESULT.TXT in the current directory and ends with the tail's first digit
 * as its exit code (0 without one; 9 when RESULT.TXT cannot be made).
 *
 *   as --32 -o child.o child.S
 *   ld -m elf_i386 -Ttext=0x100 -e _start --oformat binary -o CHILD.COM child.o
 */
        .code16
        .text
        .globl  _start
_start:
        movw    $0x3C00, %ax            /* create RESULT.TXT */
        xorw    %cx, %cx
        movw    $name, %dx
        int     $0x21
        jc      failed
        movw    %ax, %bx
        movw    $0x4000, %ax            /* write the tail */
        movb    0x80, %cl
        movw    $0x81, %dx
        int     $0x21
        movw    $0x3E00, %ax
        int     $0x21
        movw    $0x81, %si              /* the first digit */
        movb    0x80, %cl
        xorb    %dl, %dl
1:      jcxz    2f
        lodsb
        decw    %cx
        subb    $'0', %al
        cmpb    $9, %al
        ja      1b
        movb    %al, %dl
2:      movb    %dl, %al
        movb    $0x4C, %ah
        int     $0x21
failed: movw    $0x4C09, %ax
        int     $0x21
name:   .asciz  "RESULT.TXT"
