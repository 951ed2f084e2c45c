// The handlers that DOS calls on Ctrl-C or Ctrl-Break (int 23h) and on a
// critical error (int 24h). They are plain real-mode code: DOS enters them
// with a 16-bit interrupt frame, which compiled code cannot return from.
        .code16

#include "break_phases.hpp"

// What the Ctrl-C handler must clean up, kept by the table's unit
// (os_dos.cpp) in nq_break_phase (the phases of break_phases.hpp).
// NQ_BREAK_NOTHING: the program ends.
// NQ_BREAK_WRITING: the temporary table is closed and removed.
// NQ_BREAK_MOVING_OLD and NQ_BREAK_NAMING_NEW: the old table is about to be
//   renamed aside, or the complete new table about to take the table's
//   name. Renaming never takes a name that exists, so the new table is
//   simply renamed to the table's name: if that is done, or the temporary
//   file is no longer found (the new table took the name before Ctrl-C),
//   the old copy is removed. Otherwise the old copy is renamed back: if
//   that is done, or the old copy is not found (it never left, or there is
//   none), the temporary table is removed. Should DOS refuse all that, both
//   are left apart, and the handler says so in the words of the failure
//   path.
// NQ_BREAK_IN_PLACE: Ctrl-C is let pass.
        .section .data.nq_break, "aw", @progbits
        .globl  nq_break_phase, nq_break_handle
        .globl  nq_break_temporary, nq_break_target, nq_break_old
        .globl  nq_critical_code, nq_critical_asks, nq_output_mode
        .p2align 2
nq_break_phase:
        .word   NQ_BREAK_NOTHING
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
// Whether a user at the console answers a critical error that can be
// mended: standard input is a character device other than NUL.
nq_critical_asks:
        .word   0
// 0, or 100h plus the device information that standard output had before
// the run put it into binary mode, which is given back as the run ends.
nq_output_mode:
        .word   0

        .section .text.nq_handlers, "ax", @progbits
        .globl  nq_break_handler, nq_critical_handler
        .globl  nq_restore_output

// Ctrl-C ends the program with exit code 130, as a POSIX shell reports a
// program that Ctrl-C ended, after the clean-up. DOS restores the vectors
// of int 22h to 24h from the PSP when the program ends. An IRET makes DOS
// carry on with the call it was making, so every register is kept then.
nq_break_handler:
        cmpw    $NQ_BREAK_IN_PLACE, %cs:nq_break_phase
        jne     .Lclean_up
        iretw
.Lclean_up:
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        cld
        cmpw    $NQ_BREAK_NOTHING, nq_break_phase
        je      .Lend
        movw    nq_break_handle, %bx
        cmpw    $0xffff, %bx
        je      .Lclosed
        movb    $0x3e, %ah
        int     $0x21
.Lclosed:
        cmpw    $NQ_BREAK_WRITING, nq_break_phase
        je      .Lremove
        movb    $0x56, %ah
        movw    nq_break_temporary, %dx
        movw    nq_break_target, %di
        int     $0x21
        jnc     .Lremove_old
        movw    nq_break_temporary, %dx
        call    not_found
        je      .Lremove_old
        movb    $0x56, %ah
        movw    nq_break_old, %dx
        movw    nq_break_target, %di
        int     $0x21
        jnc     .Lremove
        movw    nq_break_old, %dx
        call    not_found
        je      .Lremove
        // Both are left apart: the new table and the old one.
        call    say_left
        movw    $.Lold_text, %dx
        call    say
        movw    nq_break_old, %dx
        call    say
        jmp     .Lsay_end
.Lremove_old:
        movb    $0x41, %ah
        movw    nq_break_old, %dx
        int     $0x21
        jmp     .Lend
.Lremove:
        movb    $0x41, %ah
        movw    nq_break_temporary, %dx
        int     $0x21
        jnc     .Lend
        // The temporary table could not be removed: it is left.
        call    say_left
.Lsay_end:
        movw    $.Lend_text, %dx
        call    say
.Lend:
        call    nq_restore_output
        movw    $0x4c82, %ax
        int     $0x21

// Gives standard output back the mode it had before the run, if the run
// changed it. Keeps every register but the flags.
nq_restore_output:
        cmpw    $0, %cs:nq_output_mode
        je      1f
        pushw   %ax
        pushw   %bx
        pushw   %dx
        movw    $0x4401, %ax
        movw    $1, %bx
        xorw    %dx, %dx
        movb    %cs:nq_output_mode, %dl
        int     $0x21
        movw    $0, %cs:nq_output_mode
        popw    %dx
        popw    %bx
        popw    %ax
1:      ret

// Whether DOS says that no file has the name at DX: the zero flag is
// then set. Not every DOS says so when a renaming's source is missing:
// DOSBox's first finds the new name taken.
not_found:
        movw    $0x4300, %ax
        int     $0x21
        jnc     1f
        cmpw    $2, %ax
        ret
1:      orb     $1, %al         // found: the zero flag is clear
        ret

// Writes the text at DX, ended by a null, to standard output.
say:
        movw    %dx, %di
        movw    $0xffff, %cx
        xorb    %al, %al
        repne scasb
        notw    %cx
        decw    %cx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        ret

// Says which table is left under the temporary name, complete or not.
say_left:
        movw    $.Lfile_text, %dx
        call    say
        movw    nq_break_target, %dx
        call    say
        movw    $.Lnew_text, %dx
        cmpw    $NQ_BREAK_WRITING, nq_break_phase
        jne     1f
        movw    $.Lunfinished_text, %dx
1:      call    say
        movw    nq_break_temporary, %dx
        jmp     say

.Lfile_text:
        .asciz  "\r\nFile "
.Lnew_text:
        .asciz  " cannot be written: Interrupted; the new table is "
.Lunfinished_text:
        .asciz  " cannot be written: Interrupted; the unfinished table is "
.Lold_text:
        .asciz  ", the old one "
.Lend_text:
        .asciz  ".\r\n"

// A critical error ("Abort, Retry, Fail?") that a user can mend on a disk
// (write-protected, not ready, changed, or the general failure that many
// machines give for an empty drive) is asked about, when a user is at
// the console: Retry, or Fail; Abort, which would end the program with no
// clean-up, is taken as Fail. Every other one, and every one when no user
// answers, is failed at once, so that the DOS call that met it returns an
// error, which the program reports. That DOS call returns a code of its
// own list, not this one: the error is kept here. Only functions 01h to
// 0Ch may be called here; DOS then writes to and reads from the console,
// whatever the redirections.
nq_critical_handler:
        movw    %di, %cs:nq_critical_code
        movb    $1, %cs:nq_critical_code+1
        cmpw    $0, %cs:nq_critical_asks
        je      .Lfail
        testb   $0x80, %ah      // not a disk
        jnz     .Lfail
        testb   $0x10, %ah      // no retry allowed
        jz      .Lfail
        pushw   %ds
        pushw   %dx
        pushw   %bx
        pushw   %cs
        popw    %ds
        movw    %di, %bx
        movw    $.Lprotected_text, %dx
        cmpb    $0, %bl
        je      .Lask
        movw    $.Lnot_ready_text, %dx
        cmpb    $2, %bl
        je      .Lask
        movw    $.Lchanged_text, %dx
        cmpb    $0x0f, %bl
        je      .Lask
        movw    $.Lno_disk_text, %dx
        cmpb    $0x0c, %bl
        jne     .Lasked_none
.Lask:
        addb    $'A', %al
        movb    %al, .Ldrive_letter
        pushw   %dx
        movw    $.Ldrive_text, %dx
        movb    $9, %ah
        int     $0x21
        popw    %dx
        int     $0x21
.Lkey:
        movb    $7, %ah
        int     $0x21
        andb    $0xdf, %al      // upper case
        movb    $1, %bl
        cmpb    $'R', %al
        je      .Lanswered
        movb    $3, %bl
        cmpb    $'F', %al
        je      .Lanswered
        cmpb    $'A', %al
        je      .Lanswered
        cmpb    $3 & 0xdf, %al  // Ctrl-C, which this call does not check
        jne     .Lkey
        movb    $'F', %al
.Lanswered:
        movb    %al, %dl
        movb    $2, %ah
        int     $0x21
        movw    $.Lline_end, %dx
        movb    $9, %ah
        int     $0x21
        movb    %bl, %al
        popw    %bx
        popw    %dx
        popw    %ds
        iretw
.Lasked_none:
        popw    %bx
        popw    %dx
        popw    %ds
.Lfail:
        movb    $3, %al
        iretw

.Ldrive_text:
        .ascii  "\r\nDrive "
.Ldrive_letter:
        .ascii  "A: $"
.Lnot_ready_text:
        .ascii  "not ready. Retry or Fail? $"
.Lprotected_text:
        .ascii  "write-protected. Retry or Fail? $"
.Lchanged_text:
        .ascii  "changed disk; put the first one back. Retry or Fail? $"
.Lno_disk_text:
        .ascii  "no disk, or one it cannot read. Retry or Fail? $"
.Lline_end:
        .ascii  "\r\n$"

        .section .note.GNU-stack, "", @progbits
