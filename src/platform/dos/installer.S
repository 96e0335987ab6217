/* The installer services of the DOS build (platform_run_program,
 * platform_make_temp_directory, platform_remove_tree in dos_services.cpp)
 * as 16-bit code. They are DOS calls strung together with a little text
 * handling, which 16-bit C++ for an 80386 spells at about three times the
 * size (nearly every instruction carries an operand- or address-size
 * prefix), and the image has a size limit.
 *
 * The calling convention is the C++ code's (-m16 -mregparm=3): 32-bit calls
 * and returns, the first three arguments in EAX, EDX, ECX, the others on
 * the stack in 4-byte slots, EBX, ESI, EDI, EBP kept, DS = ES = SS = CS =
 * the PSP, the direction flag clear. Each returns the DOS error code with
 * bit 16 set on failure, else the result (a program's exit code, or 0).
 */
        .code16

        .set    PSP_ENVIRONMENT, 0x2C
        .set    PATH_SIZE, 128          /* a DOS path with room to spare */
        .set    TAIL_LIMIT, 126         /* characters of a command tail */
        .set    TREE_DEPTH, 64          /* each level adds "\\" and a name */
        .set    DTA_ATTRIBUTE, 0x15
        .set    DTA_NAME, 0x1E
        .set    FAILED, 0x10000

/* Their memory, in .bss (which costs the file nothing), used by one
 * service at a time. */
        .section .bss.dos_installer, "aw", @nobits
scratch:
        .space  744
        .set    run_path, scratch               /* the program, '/' made '\\' */
        .set    run_root, scratch + 128         /* the root as 3Bh takes it */
        .set    run_shell, scratch + 256        /* COMSPEC for a .BAT */
        .set    run_tail, scratch + 384         /* length, text, CR; 256 bytes */
        .set    run_tail_end, scratch + 639     /* room to see a tail too long */
        .set    run_fcbs, scratch + 640         /* two FCBs of 16 bytes */
        .set    run_saved_dir, scratch + 672    /* "X:\\..." of the root's drive */
        .set    run_saved_drive, scratch + 740
        .set    run_drive, scratch + 741        /* the root's drive */
        .set    temp_base, scratch              /* the new directory */
        .set    tree_path, scratch              /* the path walked */
        .set    tree_dta, scratch + 128         /* 43 bytes */
        .set    tree_passed, scratch + 176      /* per level: entries not removed */
        .set    tree_first, scratch + 304       /* the first failure's code */
        .set    tree_saved_dta, scratch + 306   /* offset, segment */

/* The stack pointer across EXEC, which on DOS 2 and 3 returns with every
 * register but CS:IP changed; reached through CS, the one that holds. */
        .globl  dos_exec_stack
dos_exec_stack:
        .space  4

/* The parameter block of EXEC: the environment (0: a copy of the stub's),
 * the tail and the two FCBs (copied to the new PSP at 5Ch and 6Ch) as
 * offset:segment; the segments are set at the call. */
        .section .data.dos_installer, "aw"
exec_block:
        .word   0
        .word   run_tail, 0
        .word   run_fcbs, 0
        .word   run_fcbs + 16, 0

        .section .rodata.dos_installer, "a"
comspec_name:   .asciz  "COMSPEC="
temp_name:      .asciz  "TEMP="
tmp_name:       .asciz  "TMP="
default_shell:  .asciz  "C:\\COMMAND.COM"
shell_switch:   .asciz  "/C"
temp_pattern:   .asciz  "SFX00000"

        .section .text.dos_installer, "ax"

/* Copies the text at SI with its NUL to DI; DI ends on the copy's NUL. */
copy_text:
        lodsb
        stosb
        testb   %al, %al
        jnz     copy_text
        decw    %di
        ret

/* The value of the variable named at SI ("NAME=") in the environment block
 * (PSP:2Ch: strings "NAME=value", closed by an empty one), copied to DI
 * (PATH_SIZE bytes, cut there). Carry set: no such variable. */
environment_value:
        pushw   %es
        movw    %di, %dx
        movw    %si, %bx
        movw    PSP_ENVIRONMENT, %ax
        testw   %ax, %ax
        jz      4f
        movw    %ax, %es
        xorw    %di, %di
1:      cmpb    $0, %es:(%di)           /* the empty string: the end */
        je      4f
        movw    %bx, %si
2:      lodsb
        testb   %al, %al
        jz      5f                      /* all of "NAME=" matched */
        scasb
        je      2b
        cmpb    $0, %es:-1(%di)         /* the string ended: the next one */
        je      1b
        xorb    %al, %al
        movw    $-1, %cx
        repne scasb
        jmp     1b
4:      stc
        popw    %es
        ret
5:      movw    %di, %si                /* DS:SI the value, ES:DI the buffer */
        movw    %dx, %di
        pushw   %ds
        pushw   %es
        pushw   %ds
        popw    %es
        popw    %ds
        movw    $PATH_SIZE, %cx
6:      lodsb
        stosb
        testb   %al, %al
        loopnz  6b
        movb    $0, %es:-1(%di)
        popw    %ds
        clc
        popw    %es
        ret

/* 47h: the current directory of the drive AL (0 for A) as "X:\\DIR" at SI
 * (3 + 64 bytes). Carry set: DOS refused (AX the code). */
drive_directory:
        movb    %al, %dl
        addb    $'A', %al
        movb    %al, (%si)
        movw    $0x5C3A, 1(%si)         /* ":\\" */
        addw    $3, %si
        incb    %dl
        movb    $0x47, %ah
        int     $0x21
        ret

/* Appends a blank and the text at SI, up to its NUL or the byte BL, to the
 * command tail at DI; SI ends behind the NUL. */
add_to_tail:
        movb    $' ', %al
1:      cmpw    $run_tail_end, %di
        je      2f
        stosb
        lodsb
        testb   %al, %al
        jz      2f
        cmpb    %bl, %al
        jne     1b
2:      ret

/* uint32_t dos_run_program(const char* root, const char* program,
 *                          const char* arguments, uint32_t count, uint32_t extra)
 *
 * 4B00h runs the program, 4Dh gives its exit code. The root becomes the
 * current directory of its drive (3Bh) and that drive the current drive
 * (0Eh); DOS keeps these for the whole system, so both are put back
 * afterwards (47h, 19h before). The tail: the stored arguments, then the
 * stub's own tail from PSP offset `extra` to its carriage return, each
 * behind a blank; a .BAT runs as COMSPEC (else C:\COMMAND.COM) with
 * " /C NAME.BAT" in front. The two FCBs are parsed from the tail (29h), as
 * COMMAND.COM does. A name without one of the three extensions fails
 * with 11 (invalid format). */
        .globl  dos_run_program
dos_run_program:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movw    %sp, %bp                /* count at 20(%bp), extra at 24(%bp) */
        pushw   %ax                     /* -2(%bp): root */
        pushw   %cx                     /* -4(%bp): arguments */

        movw    %dx, %si
        movw    $run_path, %di
        movw    $PATH_SIZE, %cx
1:      lodsb
        cmpb    $'/', %al
        jne     2f
        movb    $'\\', %al
2:      stosb
        testb   %al, %al
        loopnz  1b
        movw    $3, %ax                 /* path not found: too long */
        jnz     run_refused

        /* ".COM", ".EXE" or ".BAT" in any case (the name's last four bytes
         * as one word), as COMMAND.COM runs nothing else: EXEC would load
         * any other file as a .COM image and jump into it. */
        movw    $run_path, %dx
        leaw    -5(%di), %si
        movw    $11, %ax                /* invalid format: not a program */
        cmpw    %dx, %si
        jb      run_refused
        movl    (%si), %eax
        orl     $0x20202020, %eax
        cmpl    $0x6D6F632E, %eax       /* ".com" */
        je      3f
        cmpl    $0x6578652E, %eax       /* ".exe" */
        je      3f
        cmpl    $0x7461622E, %eax       /* ".bat" */
        movw    $11, %ax
        jne     run_refused
        movw    $comspec_name, %si
        movw    $run_shell, %di
        call    environment_value
        jnc     4f
        movw    $default_shell, %si
        movw    $run_shell, %di
        call    copy_text
4:      movw    $run_shell, %dx
3:      pushw   %dx                     /* -6(%bp): the file EXEC loads */

        movw    $run_tail + 1, %di
        xorb    %bl, %bl
        cmpw    $run_path, %dx
        je      5f
        movw    $shell_switch, %si
        call    add_to_tail
        movw    $run_path, %si
        call    add_to_tail
5:      movw    -4(%bp), %si
        movw    20(%bp), %cx
        jcxz    7f
6:      call    add_to_tail
        loop    6b
7:      movw    24(%bp), %si            /* the stub's tail lies in this segment */
        testw   %si, %si
        jz      8f
        movb    $0x0D, %bl
        call    add_to_tail
8:      movw    %di, %cx
        subw    $run_tail + 1, %cx
        movw    $87, %ax                /* invalid parameter: over 126 characters */
        cmpw    $TAIL_LIMIT, %cx
        ja      run_refused
        movb    %cl, run_tail
        movb    $0x0D, (%di)

        movw    $run_fcbs, %di
        movw    $32, %cx
        xorb    %al, %al
        rep stosb
        movw    $run_tail + 1, %si
        movw    $run_fcbs, %di
        movw    $0x2901, %ax            /* leading separators skipped */
        int     $0x21
        movw    $run_fcbs + 16, %di
        movw    $0x2901, %ax
        int     $0x21
        movw    %ds, %ax
        movw    %ax, exec_block + 4
        movw    %ax, exec_block + 8
        movw    %ax, exec_block + 12

        /* Into the root. */
        movb    $0x19, %ah
        int     $0x21
        movb    %al, run_saved_drive
        movb    %al, run_drive
        movb    $0, run_saved_dir
        movw    -2(%bp), %si
        cmpb    $0, (%si)
        je      run_exec
        movw    %si, %bx                /* BX: the root's directory part */
        cmpb    $':', 1(%si)
        jne     1f
        movb    (%si), %al
        orb     $0x20, %al
        subb    $'a', %al
        movb    %al, run_drive
        incw    %bx
        incw    %bx
1:      cmpb    $0, (%bx)
        je      3f
        /* "OUT\\" is entered as "OUT"; "\\" and "C:\\" stay as they are. */
        movw    $run_root, %di
        call    copy_text
        movw    %di, %ax
        subw    $run_root, %ax
        subw    %bx, %ax
        addw    -2(%bp), %ax            /* the directory part's length */
        cmpw    $1, %ax
        jbe     2f
        cmpb    $'\\', -1(%di)
        jne     2f
        movb    $0, -1(%di)
2:      movb    run_drive, %al
        movw    $run_saved_dir, %si
        call    drive_directory
        jnc     2f
        movb    $0, run_saved_dir
        jmp     run_failed
2:      movw    $run_root, %dx
        movb    $0x3B, %ah
        int     $0x21
        jc      run_failed
3:      movb    run_drive, %dl
        movb    $0x0E, %ah
        int     $0x21
        movb    $0x19, %ah
        int     $0x21
        cmpb    %dl, %al
        movw    $15, %ax                /* invalid drive */
        jne     run_failed

run_exec:
        movw    -6(%bp), %dx
        movw    $exec_block, %bx
        movw    $0x4B00, %ax
        pushl   %ebp
        movl    %esp, %cs:dos_exec_stack
        int     $0x21
        movw    %cs, %bp
        movw    %bp, %ss
        movl    %cs:dos_exec_stack, %esp
        movw    %bp, %ds
        movw    %bp, %es
        popl    %ebp
        sti                             /* as DOS 2 may not leave them */
        cld
        jc      run_failed
        movb    $0x4D, %ah              /* AL the exit code; AH how it ended */
        int     $0x21
        movzbl  %al, %eax
        jmp     run_leave
run_failed:
        movzwl  %ax, %eax
        orl     $FAILED, %eax
run_leave:
        /* Back where the stub was. */
        pushl   %eax
        cmpb    $0, run_saved_dir
        je      1f
        movw    $run_saved_dir, %dx
        movb    $0x3B, %ah
        int     $0x21
1:      movb    run_saved_drive, %dl
        movb    $0x0E, %ah
        int     $0x21
        popl    %eax
        jmp     run_return
run_refused:
        movzwl  %ax, %eax
        orl     $FAILED, %eax
run_return:
        movw    %bp, %sp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

/* uint32_t dos_make_temp_directory(char* path, uint32_t size)
 *
 * 39h makes SFXnnnnn, its digits from the clock (2Ch), under TEMP or TMP,
 * else in the current directory of the current drive (19h, 47h); it fails
 * with 5 when the name exists, and the next number is tried, at most 32
 * times. The path goes to `path` (`size` bytes) without a backslash at its
 * end. */
        .globl  dos_make_temp_directory
dos_make_temp_directory:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movw    %sp, %bp
        pushw   %ax                     /* -2(%bp): path */
        pushw   %dx                     /* -4(%bp): size */
        movw    $temp_name, %si
        movw    $temp_base, %di
        call    environment_value
        jnc     1f
        movw    $tmp_name, %si
        movw    $temp_base, %di
        call    environment_value
        jnc     1f
        movb    $0x19, %ah
        int     $0x21
        movw    $temp_base, %si
        call    drive_directory
        jnc     1f
        movb    $0, temp_base           /* relative to the current directory */
1:      movw    $temp_base, %di
        xorb    %al, %al
        movw    $-1, %cx
        repne scasb
        decw    %di
        cmpw    $temp_base, %di
        je      2f
        movb    -1(%di), %al
        cmpb    $'\\', %al
        je      2f
        cmpb    $':', %al
        je      2f
        movb    $'\\', %al
        stosb
2:      movw    %di, %cx
        subw    $temp_base - 9, %cx     /* with "SFXnnnnn" and the NUL */
        movw    $3, %ax                 /* path not found: too long */
        cmpw    -4(%bp), %cx
        ja      temp_failed
        movw    $temp_pattern, %si
        call    copy_text               /* DI: the end of the name */
        movb    $0x2C, %ah              /* CL minutes, DH seconds, DL hundredths */
        int     $0x21
        movb    $100, %al
        mulb    %dh
        xorb    %dh, %dh
        addw    %dx, %ax
        movw    %ax, %bx
        movw    $6000, %ax
        xorb    %ch, %ch
        mulw    %cx
        addw    %ax, %bx                /* BX: hundredths in the hour, cut to 16 bits */
        movw    $32, %si
3:      movw    %di, %bp                /* five digits, back to the "X" */
        movw    %bx, %ax
        movw    $10, %cx
4:      xorw    %dx, %dx
        divw    %cx
        addb    $'0', %dl
        decw    %bp
        movb    %dl, (%bp)
        cmpb    $'X', -1(%bp)
        jne     4b
        movw    %sp, %bp
        addw    $4, %bp                 /* the frame again */
        movw    $temp_base, %dx
        movb    $0x39, %ah
        int     $0x21
        jnc     5f
        cmpw    $5, %ax                 /* access denied: the name exists */
        jne     temp_failed
        incw    %bx
        decw    %si
        jnz     3b
        jmp     temp_failed
5:      movw    $temp_base, %si
        movw    -2(%bp), %di
        call    copy_text
        xorl    %eax, %eax
        jmp     temp_return
temp_failed:
        movzwl  %ax, %eax
        orl     $FAILED, %eax
temp_return:
        movw    %bp, %sp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

/* uint32_t dos_remove_tree(const char* path)
 *
 * Removes the directory `path` and all below it with one DTA and no
 * recursion: each directory is searched from its start again (4Eh, 4Fh;
 * hidden, system and directories included) after every removal, passing
 * over as many entries as could not be removed at that level, so what is
 * left of it is always those entries. Every entry loses its attributes
 * first (43h: read-only, hidden, system); then a file is deleted (41h), a
 * directory entered, and a directory with nothing left in it removed (3Ah).
 * The result: the first failure's code; everything else is removed. */
        .globl  dos_remove_tree
dos_remove_tree:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movw    %ax, %si
        movw    $tree_path, %di
        movw    $PATH_SIZE, %cx
1:      lodsb
        stosb
        testb   %al, %al
        loopnz  1b
        movl    $FAILED + 3, %eax       /* path not found: too long */
        jnz     tree_return
        decw    %di                     /* DI: the path's end, kept so */
        movw    %di, %ax
        subw    $tree_path, %ax
        cmpw    $1, %ax
        jbe     2f
        cmpb    $'\\', -1(%di)          /* "DIR\\" is walked as "DIR", "C:\\" not */
        jne     2f
        cmpb    $':', -2(%di)
        je      2f
        decw    %di
        movb    $0, (%di)
2:      pushw   %es
        movb    $0x2F, %ah
        int     $0x21
        movw    %bx, tree_saved_dta
        movw    %es, tree_saved_dta + 2
        popw    %es
        movw    $tree_dta, %dx
        movb    $0x1A, %ah
        int     $0x21
        movw    $0, tree_first
        xorw    %bp, %bp                /* BP: the level, times 2 */
        movw    $0, tree_passed

tree_loop:
        cmpw    $tree_path + PATH_SIZE - 5, %di
        ja      tree_empty              /* no room to search it */
        movl    $0x2A2E2A5C, (%di)      /* "\\*.*" */
        movb    $0, 4(%di)
        movw    $tree_path, %dx
        movw    $0x16, %cx              /* hidden, system, directories */
        movb    $0x4E, %ah
        int     $0x21
        movw    tree_passed(%bp), %cx
1:      jc      tree_empty
        cmpb    $'.', tree_dta + DTA_NAME       /* "." and ".." */
        je      2f
        jcxz    tree_entry
        decw    %cx
2:      movb    $0x4F, %ah
        int     $0x21
        jmp     1b

tree_entry:
        movb    $0, (%di)
        movw    $3, %ax
        cmpw    $tree_path + PATH_SIZE - 14, %di
        ja      tree_not_removed        /* no room for "\\NAME.EXT" */
        movw    %di, %bx
        movb    $'\\', %al
        stosb
        movw    $tree_dta + DTA_NAME, %si
        call    copy_text
        movw    $tree_path, %dx
        xorw    %cx, %cx
        movw    $0x4301, %ax
        int     $0x21
        testb   $0x10, tree_dta + DTA_ATTRIBUTE
        jz      3f
        cmpw    $2 * (TREE_DEPTH - 1), %bp
        jae     3f
        incw    %bp                     /* into the directory */
        incw    %bp
        movw    $0, tree_passed(%bp)
        jmp     tree_loop
3:      movb    $0x41, %ah
        int     $0x21
        movw    %bx, %di
        movb    $0, (%di)
        jnc     tree_loop

tree_not_removed:
        incw    tree_passed(%bp)
        call    tree_note
        jmp     tree_loop

tree_empty:
        movb    $0, (%di)
        movw    $tree_path, %dx
        movb    $0x3A, %ah
        int     $0x21
        sbbw    %cx, %cx                /* CX: FFFFh when it failed */
        testw   %bp, %bp
        jz      tree_top
        decw    %bp                     /* back to the directory above */
        decw    %bp
4:      decw    %di
        cmpb    $'\\', (%di)
        jne     4b
        movb    $0, (%di)
        testw   %cx, %cx
        jz      tree_loop
        jmp     tree_not_removed
tree_top:
        jcxz    5f
        call    tree_note
5:      pushw   %ds
        movw    tree_saved_dta, %dx
        movw    tree_saved_dta + 2, %ds
        movb    $0x1A, %ah
        int     $0x21
        popw    %ds
        movzwl  tree_first, %eax
        testw   %ax, %ax
        jz      tree_return
        orl     $FAILED, %eax
tree_return:
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

/* The failure AX, unless one came before. */
tree_note:
        cmpw    $0, tree_first
        jne     1f
        movw    %ax, tree_first
1:      ret
