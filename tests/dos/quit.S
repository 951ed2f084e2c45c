// QUIT.COM, a test tool: ends the qemu machine that the DOS kernels' tests
// boot, at once, through the debug-exit port 0F4h that qemu is given, so
// that a boot ends when its batch file does rather than at a time-out.
        .code16
        .section .text.start, "ax", @progbits
        .globl  _start
_start:
        xorb    %al, %al
        outb    %al, $0xf4
        // Without that port (not under qemu) the program simply ends.
        int     $0x20

        .section .note.GNU-stack, "", @progbits
