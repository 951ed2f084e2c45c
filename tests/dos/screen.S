// SCREEN.COM, a test tool: writes the 80 by 25 characters of the text
// screen to standard output, a CR LF after each row, so that a test can see
// what a program showed on the console, which DOSBox shows nowhere else.
        .code16
        .section .text.start, "ax", @progbits
        .globl  _start
_start:
        cld
        movw    $rows, %di
        pushw   %ds
        movw    $0xb800, %ax
        movw    %ax, %ds
        xorw    %si, %si
        movw    $25, %dx
.Lrow:
        movw    $80, %cx
.Lcharacter:
        lodsb
        stosb
        incw    %si             // the attribute byte
        loop    .Lcharacter
        movw    $0x0a0d, %ax
        stosw
        decw    %dx
        jnz     .Lrow
        popw    %ds
        movb    $0x40, %ah
        movw    $1, %bx
        movw    $25 * 82, %cx
        movw    $rows, %dx
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21

        .section .bss.rows, "aw", @nobits
rows:
        .skip   25 * 82

        .section .note.GNU-stack, "", @progbits
