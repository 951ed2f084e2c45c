// LIKEDOS.COM, a test tool: a resident program that hooks int 21h so that
// DOSBox answers as MS-DOS does where its own DOS does not, and so that a
// test can make a chosen call fail as it fails on a real machine.
//
//   LIKEDOS                 installs it, or clears the faults of the copy
//                           already resident; the device's record is cleared
//   LIKEDOS FN AL LO HI SKIP COUNT ACTION CODE DI [FN ... DI]
//                           (hexadecimal) sets a fault, or two, the first
//                           tried first: calls with AH=FN, AL=AL (FF: any)
//                           and LO <= BX <= HI are counted;
//                           after SKIP of them, the next COUNT meet ACTION:
//                           1: the call fails with error CODE
//                           2: a critical error DI on drive D: is raised
//                              (int 24h); answered Fail, the call fails with
//                              CODE, the last code of its own list, as
//                              MS-DOS does; any other answer lets it run
//                           3: Ctrl-C (int 23h) is raised at the call's
//                              start; an IRET lets it run, as MS-DOS does
//                           4: a write writes half of what it was given
//                              (CX comes back halved)
//                           5: the call returns at once, as DOS 1 returns
//                              from a function it does not know
//                           6: Ctrl-C is raised at the call's end, once it
//                              has done its work
//                           7: the call fails with error CODE, and the
//                              extended error (59h) that follows is DI,
//                              as MS-DOS maps a cause into a call's list
//   LIKEDOS T TEXT          the device's input is TEXT
//   LIKEDOS K TEXT          types TEXT's keys into the BIOS's keyboard
//                           buffer, for a program that asks the user
//   LIKEDOS I               writes the device information of standard
//                           input (IOCTL 4400h), four hexadecimal digits
//                           and CR LF, to standard output
//   LIKEDOS S               writes what the device was given to standard
//                           output
//   LIKEDOS R               writes the calls made since the faults were
//                           last set or cleared, AH and AL of each, up to
//                           256 calls, to standard output
//   LIKEDOS C               writes the count of calls still to meet the
//                           faults, four hexadecimal digits and CR LF, so
//                           that a test sees that its faults were met
//
// Always, as on MS-DOS: the extended error (59h) after a call that a
// fault failed is that fault's, not what DOSBox last met; a handle of 5 or more on a character device other
// than NUL is in cooked mode until IOCTL 4401h sets bit 5 of its device
// information, and a write there stops at a Ctrl-Z. Such a device stands
// for one whose bytes can be seen: reads take the TEXT, and writes are
// recorded, up to 512 bytes, rather than sent on.
        .code16
        .section .text.start, "ax", @progbits
        .globl  _start
_start:
        jmp     main

old21:  .long   0
// Two faults of 16 bytes: FN, AL, then the words LO to DI.
        .equ    FN, 0
        .equ    AL, 1
        .equ    LO, 2
        .equ    HI, 4
        .equ    SKIP, 6
        .equ    COUNT, 8
        .equ    ACTION, 10
        .equ    CODE, 12
        .equ    DI, 14
        .equ    fault_words, 7  // after the two bytes
faults: .fill   32, 1, 0
// The fault being met.
f_action: .word 0
f_code: .word   0
f_di:   .word   0
binary: .fill   32, 1, 0        // per handle: set to binary mode
text:   .fill   128, 1, 0
text_length: .word 0
text_read: .word 0
record: .fill   512, 1, 0
record_length: .word 0
calls:  .fill   512, 1, 0
calls_length: .word 0
// The extended error of the call that a fault failed last, while valid.
extended: .word 0
extended_valid: .word 0
        // A device header for the critical error handler's BP:SI.
device_header:
        .long   -1
        .word   0x8000          // a block device would have bit 15 clear
        .word   0, 0
        .ascii  "LIKEDOS "

// Calls the int 21h that was there before.
dos:
        pushfw
        lcallw  *%cs:old21
        ret

// Whether the call meets the fault at CS:SI, which is then counted; the
// zero flag is set if it does.
match:
        cmpb    %cs:FN(%si), %ah
        jne     .Lno
        cmpb    $0xff, %cs:AL(%si)
        je      1f
        cmpb    %cs:AL(%si), %al
        jne     .Lno
1:      cmpw    %cs:LO(%si), %bx
        jb      .Lno
        cmpw    %cs:HI(%si), %bx
        ja      .Lno
        cmpw    $0, %cs:SKIP(%si)
        je      2f
        decw    %cs:SKIP(%si)
        jmp     .Lno
2:      cmpw    $0, %cs:COUNT(%si)
        je      .Lno
        decw    %cs:COUNT(%si)
        cmpb    %al, %al
        ret
.Lno:
        pushw   %ax
        movb    $1, %al
        orb     %al, %al
        popw    %ax
        ret

hook:
        cmpw    $0xfe51, %ax
        jne     .Lnot_query
        movw    $0x51fe, %ax
        pushw   %cs
        popw    %es
        iretw
.Lnot_query:
        cmpb    $0x59, %ah
        jne     .Lnot_extended
        cmpw    $0, %cs:extended_valid
        je      .Lnot_extended
        movw    %cs:extended, %ax
        iretw
.Lnot_extended:
        movw    $0, %cs:extended_valid
        pushw   %di
        movw    %cs:calls_length, %di
        cmpw    $512, %di
        jae     1f
        movb    %ah, %cs:calls(%di)
        movb    %al, %cs:calls+1(%di)
        addw    $2, %cs:calls_length
1:      popw    %di
        pushw   %bp
        movw    %sp, %bp        // 2(%bp): IP, CS, FLAGS
        pushw   %si
        movw    $faults, %si
        call    match
        je      .Lmet
        addw    $16, %si
        call    match
        je      .Lmet
        popw    %si
        jmp     .Ldevices
.Lmet:
        pushw   %ax
        movw    %cs:ACTION(%si), %ax
        movw    %ax, %cs:f_action
        movw    %cs:CODE(%si), %ax
        movw    %ax, %cs:f_code
        movw    %cs:DI(%si), %ax
        movw    %ax, %cs:f_di
        popw    %ax
        popw    %si
        cmpw    $1, %cs:f_action
        je      .Lfail
        cmpw    $2, %cs:f_action
        je      .Lcritical
        cmpw    $3, %cs:f_action
        je      .Lbreak
        cmpw    $4, %cs:f_action
        je      .Lhalf
        cmpw    $6, %cs:f_action
        je      .Lbreak_after
        cmpw    $7, %cs:f_action
        je      .Lfail_mapped
        cmpw    $5, %cs:f_action
        jne     .Ldevices
        popw    %bp
        iretw

.Lbreak_after:
        call    dos
        pushfw
        int     $0x23
        popfw
        jc      .Lfailed
        jmp     .Lsucceeded

.Lfail_mapped:
        movw    %cs:f_di, %ax
        jmp     1f
.Lfail:
        movw    %cs:f_code, %ax
1:      movw    %ax, %cs:extended
        movw    $1, %cs:extended_valid
        movw    %cs:f_code, %ax
.Lfailed:
        orw     $1, 6(%bp)
        popw    %bp
        iretw

.Lcritical:
        pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %dx
        pushw   %si
        pushw   %di
        pushw   %ds
        pushw   %es
        // A write error in the data area, with Fail, Retry and Ignore
        // allowed, as DOS 3.3 and later tell it.
        movw    $0x3f03, %ax
        movw    %cs:f_di, %di
        movw    $device_header, %si
        pushw   %bp
        pushw   %cs
        popw    %bp
        int     $0x24
        popw    %bp
        popw    %es
        popw    %ds
        popw    %di
        popw    %si
        popw    %dx
        popw    %cx
        popw    %bx
        cmpb    $3, %al
        popw    %ax
        je      .Lfail
        jmp     .Ldevices

.Lbreak:
        popw    %bp
        int     $0x23
        ljmpw   *%cs:old21

.Lhalf:
        // Half the count goes on, to a device's record or to DOS, and
        // comes back in CX.
        shrw    $1, %cx
        jmp     .Ldevices

.Lsucceeded:
        andw    $0xfffe, 6(%bp)
        popw    %bp
        iretw

.Ldevices:
        cmpb    $0x3d, %ah
        je      .Lopen
        cmpb    $0x3c, %ah
        je      .Lopen
        cmpb    $0x5b, %ah
        je      .Lopen
        cmpw    $0x4401, %ax
        je      .Lset
        cmpb    $0x40, %ah
        je      .Ldata
        cmpb    $0x3f, %ah
        je      .Ldata
.Lpass:
        popw    %bp
        ljmpw   *%cs:old21

.Lopen:
        call    dos
        jc      .Lfailed
        cmpw    $32, %ax
        jae     .Lsucceeded
        pushw   %bx
        movw    %ax, %bx
        movb    $0, %cs:binary(%bx)
        popw    %bx
        jmp     .Lsucceeded

.Lset:
        cmpw    $32, %bx
        jae     .Lpass
        pushw   %ax
        movb    %dl, %al
        andb    $0x20, %al
        movb    %al, %cs:binary(%bx)
        popw    %ax
        jmp     .Lpass

.Ldata:
        cmpw    $5, %bx
        jb      .Lpass
        cmpw    $32, %bx
        jae     .Lpass
        pushw   %ax
        pushw   %dx
        movw    $0x4400, %ax
        call    dos
        movw    %dx, %ax
        popw    %dx
        jc      .Lnot_device
        andw    $0x84, %ax
        cmpw    $0x80, %ax
        jne     .Lnot_device
        popw    %ax
        pushw   %cx
        pushw   %dx
        pushw   %si
        pushw   %di
        pushw   %ds
        pushw   %es
        cld
        cmpb    $0x3f, %ah
        je      .Lread
        // A write: up to a Ctrl-Z unless binary, into the record.
        movw    %dx, %si
        cmpb    $0, %cs:binary(%bx)
        jne     3f
        movw    %dx, %di
        pushw   %ds
        popw    %es
        pushw   %cx
        movb    $0x1a, %al
        jcxz    4f
        repne scasb
        jne     4f
        incw    %cx             // CX bytes from the Ctrl-Z on
4:      movw    %cx, %ax
        popw    %cx
        subw    %ax, %cx
3:      movw    %cx, %ax        // the count written
        pushw   %cs
        popw    %es
        movw    %cs:record_length, %di
        movw    $512, %dx
        subw    %di, %dx
        cmpw    %dx, %cx
        jbe     5f
        movw    %dx, %cx
5:      addw    %cx, %cs:record_length
        addw    $record, %di
        rep movsb
        jmp     .Ldone
.Lread:
        movw    %dx, %di
        pushw   %ds
        popw    %es
        pushw   %cs
        popw    %ds
        movw    text_length, %ax
        subw    text_read, %ax
        cmpw    %ax, %cx
        jae     6f
        movw    %cx, %ax
6:      movw    %ax, %cx
        movw    text_read, %si
        addw    %cx, text_read
        addw    $text, %si
        rep movsb
.Ldone:
        popw    %es
        popw    %ds
        popw    %di
        popw    %si
        popw    %dx
        popw    %cx
        jmp     .Lsucceeded
.Lnot_device:
        popw    %ax
        jmp     .Lpass

        .p2align 4
resident_end:

// The transient part: the command line, and installing. It ends with
// int 20h, so that a fault set on function 4Ch is not met by its own end.
main:
        cld
        movw    $0xfe51, %ax
        int     $0x21
        xorw    %bp, %bp        // 1: already resident
        cmpw    $0x51fe, %ax
        je      .Lresident
        pushw   %cs
        popw    %es
        incw    %bp
.Lresident:
        movw    $0x81, %si
        call    blanks
        cmpb    $'S', %al
        je      .Lshow
        cmpb    $'T', %al
        je      .Ltext
        cmpb    $'C', %al
        je      .Lcount
        cmpb    $'R', %al
        je      .Lcalls
        cmpb    $'K', %al
        je      .Lkeys
        cmpb    $'I', %al
        je      .Linformation
        // The faults: up to nine numbers each, the rest as they were
        // cleared.
        movw    $faults, %di
        movw    $16, %cx
        xorw    %ax, %ax
        rep stosw
        movb    $0xff, %es:faults + AL
        movw    $0xffff, %es:faults + HI
        movb    $0xff, %es:faults + 16 + AL
        movw    $0xffff, %es:faults + 16 + HI
        movw    $0, %es:record_length
        movw    $0, %es:calls_length
        movw    $0, %es:text_read
        movw    $faults, %di
16:     call    number
        jc      .Lset_up
        movb    %al, %es:FN(%di)
        call    number
        jc      .Lset_up
        movb    %al, %es:AL(%di)
        addw    $2, %di
        movw    $fault_words, %cx
7:      call    number
        jc      .Lset_up
        stosw
        loop    7b
        cmpw    $faults + 32, %di
        jb      16b
        jmp     .Lset_up

.Ltext:
        incw    %si
        call    blanks
        movw    $text, %di
        xorw    %cx, %cx
8:      lodsb
        cmpb    $0x0d, %al
        je      9f
        cmpw    $128, %cx
        jae     9f
        stosb
        incw    %cx
        jmp     8b
9:      movw    %cx, %es:text_length
        movw    $0, %es:text_read
        jmp     .Lset_up

.Lshow:
        movw    %es:record_length, %cx
        pushw   %es
        popw    %ds
        movw    $record, %dx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        int     $0x20

.Lcalls:
        movw    %es:calls_length, %cx
        pushw   %es
        popw    %ds
        movw    $calls, %dx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        int     $0x20

.Lkeys:
        incw    %si
        call    blanks
17:     lodsb
        cmpb    $0x0d, %al
        je      18f
        movb    %al, %cl
        xorb    %ch, %ch
        movb    $5, %ah
        int     $0x16
        jmp     17b
18:     int     $0x20

.Linformation:
        movw    $0x4400, %ax
        xorw    %bx, %bx
        int     $0x21
        jmp     .Lhex

.Lcount:
        movw    %es:faults + COUNT, %dx
        addw    %es:faults + 16 + COUNT, %dx
.Lhex:
        movw    $digits, %di
        pushw   %ds
        popw    %es
        movw    $4, %cx
14:     pushw   %cx
        movb    $4, %cl
        rolw    %cl, %dx
        popw    %cx
        movb    %dl, %al
        andb    $15, %al
        addb    $'0', %al
        cmpb    $'9', %al
        jbe     15f
        addb    $'A' - '9' - 1, %al
15:     stosb
        loop    14b
        movw    $6, %cx
        movw    $digits, %dx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        int     $0x20
digits: .ascii  "0000\r\n"

.Lset_up:
        testw   %bp, %bp
        jnz     .Linstall
        int     $0x20
.Linstall:
        movw    $0x3521, %ax
        int     $0x21
        movw    %bx, old21
        movw    %es, old21 + 2
        movw    $0x2521, %ax
        movw    $hook, %dx
        int     $0x21
        movw    $0x3100, %ax
        movw    $resident_end + 15, %dx
        movb    $4, %cl
        shrw    %cl, %dx
        int     $0x21

// Skips blanks at SI; AL is the byte after them.
blanks:
        movb    (%si), %al
        cmpb    $' ', %al
        je      10f
        cmpb    $'\t', %al
        je      10f
        ret
10:     incw    %si
        jmp     blanks

// Reads a hexadecimal number at SI into AX; the carry is set if there is
// none.
number:
        pushw   %bx
        pushw   %cx
        call    blanks
        xorw    %bx, %bx
        xorw    %cx, %cx        // digits read
11:     movb    (%si), %al
        subb    $'0', %al
        cmpb    $9, %al
        jbe     12f
        movb    (%si), %al
        orb     $0x20, %al
        subb    $'a' - 10, %al
        cmpb    $10, %al
        jb      13f
        cmpb    $15, %al
        ja      13f
12:     shlw    $4, %bx
        orb     %al, %bl
        incw    %si
        incw    %cx
        jmp     11b
13:     movw    %bx, %ax
        cmpw    $1, %cx         // the carry is set if CX is 0
        popw    %cx
        popw    %bx
        ret

        .section .note.GNU-stack, "", @progbits
