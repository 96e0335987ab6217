/* Start-up of sfxstub.exe.
 *
 * DOS loads the image at PSP:0100h with CS = SS = the PSP (the header's
 * relative segments FFF0h) and SP at the top of the program's stack, so the
 * program runs as one 64 KB segment with CS = DS = ES = SS, code and data
 * at the offsets they were linked at, and the stack inside the 16 KB that
 * the program's block is shrunk to.
 *
 * Everything up to the processor check is 8086 code: on an 8086, 80186 or
 * 80286 the program prints one line and ends with exit code 7. The C++ code
 * behind it needs 32-bit registers and FS/GS, that is an 80386 or later.
 */
        .code16
        .section .startup, "ax"
        .globl  _start
_start:
        cld
        movw    %ds, %ax                /* DS = ES = PSP on entry */
        movw    %ax, %ss                /* SS:SP as the header set them, */
        movw    $__stack_top, %sp       /* made explicit for any loader */

        /* FLAGS bits 12..15: always set on an 8086/80186, always clear on
         * an 80286 in real mode; only an 80386 or later can change them. */
        pushfw
        popw    %ax
        movw    %ax, %cx
        andw    $0x0FFF, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      no_386
        movw    %cx, %ax
        orw     $0xF000, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        pushw   %cx
        popfw                           /* the original flags back */
        testw   $0xF000, %ax
        jz      no_386

        /* An 80386: clear the high halves the C++ code relies on. */
        cli
        movl    $__stack_top, %esp
        sti
        cld
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        movw    $__bss_start, %di
        movl    $__bss_end, %ecx
        subl    %edi, %ecx
        xorb    %al, %al
        rep stosb                       /* zero .bss */
        movw    %ds, dos_psp_segment
        calll   dos_start               /* -m16 code calls and returns 32-bit */
        movw    $0x4C07, %ax            /* not reached: dos_start exits */
        int     $0x21

no_386:
        movw    $cpu_message, %si
1:      lodsb
        testb   %al, %al
        jz      2f
        movb    %al, %dl
        movb    $0x02, %ah
        int     $0x21
        jmp     1b
2:      movw    $0x4C07, %ax
        int     $0x21

cpu_message:
        .asciz  "This program needs an 80386 or later.\r\n"
