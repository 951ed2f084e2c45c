// The handlers that DOS calls on Ctrl-C or Ctrl-Break (int 23h) and on a
// critical error (int 24h). They are plain real-mode code: DOS enters them
// with a 16-bit interrupt frame, which compiled code cannot return from.
        .code16

// What the Ctrl-C handler must clean up, kept by the table's unit
// (os_dos.cpp).
// Phase 0: nothing; the program ends.
// Phase 1: the temporary table is being written, or was refused its place;
//   it is closed and removed.
// Phase 2: the old table is about to be renamed to a name of its own. If it
//   is still at the table's name, the temporary table is removed; if DOS
//   says it is not found, it was renamed, and phase 3 follows.
// Phase 3: the complete new table is about to take the table's name. Only
//   if DOS says that name is not found is the renaming finished (or, if
//   that is refused, the old table renamed back) and the old copy removed;
//   if the name is taken and the temporary file not found, the new table
//   has taken it, and the old copy is removed.
// Phase 4: the new table is in place; Ctrl-C is let pass, so that the run
//   ends as it would have without it.
        .section .data.nq_break, "aw", @progbits
        .globl  nq_break_phase, nq_break_handle
        .globl  nq_break_temporary, nq_break_target, nq_break_old
        .globl  nq_critical_code
        .p2align 2
nq_break_phase:
        .word   0
nq_break_handle:
        .word   0xffff
nq_break_temporary:
        .long   0
nq_break_target:
        .long   0
nq_break_old:
        .long   0
// 0, or the error code of the critical error that the last DOS call met,
// as DOS gave it in the low byte of DI, with 1 in the high byte.
nq_critical_code:
        .word   0

        .section .text.nq_handlers, "ax", @progbits
        .globl  nq_break_handler, nq_critical_handler

// Ctrl-C ends the program with exit code 130, as a POSIX shell reports a
// program that Ctrl-C ended, after the clean-up. DOS restores the vectors
// of int 22h to 24h from the PSP when the program ends. An IRET makes DOS
// carry on with the call it was making, so every register is kept then.
nq_break_handler:
        cmpw    $4, %cs:nq_break_phase
        jne     .Lclean_up
        iretw
.Lclean_up:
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
        cmpw    $1, nq_break_phase
        je      .Lremove
        // Phases 2 and 3: is the table's name taken?
        movw    $0x4300, %ax
        movw    nq_break_target, %dx
        int     $0x21
        jnc     .Ltaken
        cmpw    $2, %ax
        jne     .Lend
        // The name is free: the new table takes it.
        movb    $0x56, %ah
        movw    nq_break_temporary, %dx
        movw    nq_break_target, %di
        int     $0x21
        jnc     .Lremove_old
        movb    $0x56, %ah
        movw    nq_break_old, %dx
        movw    nq_break_target, %di
        int     $0x21
        jc      .Lend
        jmp     .Lremove
.Lremove_old:
        movb    $0x41, %ah
        movw    nq_break_old, %dx
        int     $0x21
        jmp     .Lend
.Ltaken:
        // Still the old table (phase 2): the new one goes.
        cmpw    $2, nq_break_phase
        je      .Lremove
        // Phase 3: if the temporary file is gone, the new table has taken
        // the name, and only the old copy is left to remove.
        movw    $0x4300, %ax
        movw    nq_break_temporary, %dx
        int     $0x21
        jnc     .Lend
        cmpw    $2, %ax
        je      .Lremove_old
        jmp     .Lend
.Lremove:
        movb    $0x41, %ah
        movw    nq_break_temporary, %dx
        int     $0x21
.Lend:
        movw    $0x4c82, %ax
        int     $0x21

// A critical error ("Abort, Retry, Fail?") is failed, so that the DOS call
// that met it returns an error, which the program reports. That DOS call
// returns a code of its own list, not this one: the error is kept here.
nq_critical_handler:
        movw    %di, %cs:nq_critical_code
        movb    $1, %cs:nq_critical_code+1
        movb    $3, %al
        iretw

        .section .note.GNU-stack, "", @progbits
