// Start-up of a tiny-model .COM program: DOS has loaded the image at
// offset 100h of one segment, with CS, DS, ES and SS all pointing at the
// program segment prefix. The compiled code is 32-bit code with operand and
// address size prefixes, so the high halves of the registers it uses as
// addresses must stay zero, and the stack must never wrap.
        .code16
        .section .text.start, "ax", @progbits
        .globl  _start
_start:
        // Until the processor is known, only 8086 instructions, and short
        // jumps, up to nq_8086_end: the build checks its disassembly. On
        // an 8086 or 80186 the top four bits of FLAGS cannot be cleared; on
        // an 80286 in real mode they cannot be set.
        pushfw
        popw    %ax
        movw    %ax, %cx
        andw    $0x0fff, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xf000, %ax
        cmpw    $0xf000, %ax
        je      .Lno_386
        orw     $0xf000, %cx
        pushw   %cx
        popfw
        pushfw
        popw    %ax
        testw   $0xf000, %ax
        jz      .Lno_386
        andw    $0x0fff, %cx
        pushw   %cx
        popfw
        jmp     .L386

.Lno_386:
        movw    $.Lno_386_text, %dx
.Lrefuse:
        movb    $9, %ah
        int     $0x21
        movw    $0x4c01, %ax
        int     $0x21
        // DOS 1 knows no function 4Ch, and returns from it.
        int     $0x20
        .globl  nq_8086_end
nq_8086_end:

.L386:
        // DOS 3.0 or later: creating a new file without truncating an old
        // one and failing a critical error need it. DOS 3.0 to 3.2 lack
        // only the commit, which the table's unit makes another way there.
        movb    $0x30, %ah
        int     $0x21
        cmpb    $3, %al
        jb      .Lold_dos
        xchgb   %al, %ah
        movw    %ax, nq_dos_version
        // The image, its data and its stack must fit what DOS gave us:
        // word 2 of the PSP is the first paragraph past the block.
        movw    2, %ax
        movw    %cs, %bx
        subw    %bx, %ax
        cmpw    $__memory_paragraphs, %ax
        jb      .Lno_memory

        cli
        movl    $__stack_top, %esp
        sti
        // The block is cut to what the program needs, on the program's own
        // stack, inside it: DOS then knows the real size, and says so if
        // its memory chain does not hold the block that the PSP claims.
        movb    $0x4a, %ah
        movw    $__memory_paragraphs, %bx
        int     $0x21
        jc      .Lno_memory
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp

        calll   nq_command_line
        pushl   $nq_argv
        pushl   %eax
        // A freestanding compiler gives main no name of its own: it is
        // the ordinary function main(int, char **).
        calll   _Z4mainiPPc
        call    nq_restore_output
        movb    $0x4c, %ah
        int     $0x21

.Lold_dos:
        movw    $.Lold_dos_text, %dx
        jmp     .Lrefuse
.Lno_memory:
        movw    $.Lno_memory_text, %dx
        jmp     .Lrefuse

.Lno_386_text:
        .ascii  "This program needs a 386 or later.\r\n$"
.Lold_dos_text:
        .ascii  "This program needs DOS 3.0 or later.\r\n$"
.Lno_memory_text:
        .ascii  "Not enough memory for this program.\r\n$"

// int nq_int21(nq_registers *r): calls int 21h with AX, BX, CX, DX, SI and
// DI taken from *r, stores them back as DOS left them, and returns the
// carry flag, which DOS sets on a failure. DS and ES are the program's.
        .section .text.nq_int21, "ax", @progbits
        .globl  nq_dos_version
        .globl  nq_int21
nq_int21:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    8(%ebp), %esi
        pushw   %si
        movw    (%si), %ax
        movw    2(%si), %bx
        movw    4(%si), %cx
        movw    6(%si), %dx
        movw    10(%si), %di
        movw    8(%si), %si
        // Some calls (59h) leave DS and ES changed.
        pushw   %ds
        pushw   %es
        int     $0x21
        popw    %es
        popw    %ds
        cld
        pushfw
        pushw   %si
        movw    %sp, %bp
        movw    4(%bp), %si
        movw    %ax, (%si)
        movw    %bx, 2(%si)
        movw    %cx, 4(%si)
        movw    %dx, 6(%si)
        movw    %di, 10(%si)
        popw    %ax
        movw    %ax, 8(%si)
        popw    %ax
        addw    $2, %sp
        andl    $1, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

// The DOS version, its major number in the high byte, as function 30h
// gave it; set before main.
        .section .data.nq_dos_version, "aw", @progbits
        .p2align 1
nq_dos_version:
        .word   0

        .section .note.GNU-stack, "", @progbits
