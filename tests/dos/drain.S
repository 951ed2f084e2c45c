// DRAIN.COM, a test tool: takes from the BIOS's keyboard buffer every key
// typed so far, through the BIOS, so that no DOS call sees them. After a
// run at which Ctrl-C was typed and which DOS did not look for it (MS-DOS
// with BREAK OFF), the key would otherwise stop the batch file.
        .code16
        .section .text.start, "ax", @progbits
        .globl  _start
_start:
        movb    $1, %ah
        int     $0x16
        jz      .Lempty
        xorb    %ah, %ah
        int     $0x16
        jmp     _start
.Lempty:
        int     $0x20

        .section .note.GNU-stack, "", @progbits
