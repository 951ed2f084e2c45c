// The handlers that DOS calls on Ctrl-C or Ctrl-Break (int 23h) and on a
// critical error (int 24h). They are plain real-mode code: DOS enters them
// with a 16-bit interrupt frame, which compiled code cannot return from.
        .code16

// What the Ctrl-C handler must clean up, kept by the table's unit
// (os_dos.cpp). Phase 0: nothing. Phase 1: the temporary table file is
// being written; it is closed and removed. Phase 2: the old table is being
// deleted to make way for the complete new one; if the old one is already
// gone, the new one takes its name, since it is then the only table left.
        .section .data.nq_break, "aw", @progbits
        .globl  nq_break_phase, nq_break_handle
        .globl  nq_break_temporary, nq_break_target, nq_critical_code
        .p2align 2
nq_break_phase:
        .word   0
nq_break_handle:
        .word   0xffff
nq_break_temporary:
        .long   0
nq_break_target:
        .long   0
// The error code of the last critical error, as DOS gave it in DI.
nq_critical_code:
        .word   0

        .section .text.nq_handlers, "ax", @progbits
        .globl  nq_break_handler, nq_critical_handler

// Ctrl-C ends the program with exit code 130, as a POSIX shell reports a
// program that Ctrl-C ended, after the clean-up. DOS restores the vectors
// of int 22h to 24h from the PSP when the program ends.
nq_break_handler:
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        cld
        cmpw    $0, nq_break_phase
        je      .Lend
        movw    nq_break_handle, %bx
        cmpw    $0xffff, %bx
        je      .Lclosed
        movb    $0x3e, %ah
        int     $0x21
.Lclosed:
        cmpw    $2, nq_break_phase
        jne     .Lremove
        movw    $0x4300, %ax
        movw    nq_break_target, %dx
        int     $0x21
        jnc     .Lremove
        movb    $0x56, %ah
        movw    nq_break_temporary, %dx
        movw    nq_break_target, %di
        int     $0x21
        jmp     .Lend
.Lremove:
        movb    $0x41, %ah
        movw    nq_break_temporary, %dx
        int     $0x21
.Lend:
        movw    $0x4c82, %ax
        int     $0x21

// A critical error ("Abort, Retry, Fail?") is failed, so that the DOS call
// that met it returns an error, which the program reports.
nq_critical_handler:
        movw    %di, %cs:nq_critical_code
        movb    $3, %al
        iretw

        .section .note.GNU-stack, "", @progbits
