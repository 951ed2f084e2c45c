#!/usr/bin/env python3
"""The DOS programs under DOSBox, each case in a DOSBox session of its own.

    dos_test.py list
    dos_test.py case DIRECTORY-OF-PROGRAMS DIRECTORY-OF-TEST-BUILDS VERSION
                     NAME
    dos_test.py dos DIRECTORY-OF-PROGRAMS DIRECTORY-OF-TEST-BUILDS TEST
    dos_test.py differential DIRECTORY-OF-PROGRAMS HOST-NQPACK HOST-NQWPACK
                             EXAMPLES CORPUS...
    dos_test.py kernel-list KERNEL
    dos_test.py skip REASON
    dos_test.py kernel-case KERNEL BOOT-FLOPPY DIRECTORY-OF-PROGRAMS
                            DIRECTORY-OF-TEST-BUILDS VERSION NAME
    dos_test.py kernel KERNEL BOOT-FLOPPY DIRECTORY-OF-PROGRAMS
                       DIRECTORY-OF-TEST-BUILDS NAME
    dos_test.py kernel-differential KERNEL BOOT-FLOPPY DIRECTORY-OF-PROGRAMS
                       DIRECTORY-OF-TEST-BUILDS N/PARTS HOST-NQPACK
                       HOST-NQWPACK EXAMPLES CORPUS...

`case` runs NAME, a case of the table that every system shares
(tests/cases/cases.txt); `dos` runs TEST, one of the cases that only DOS
has, named as `list` names them: dos.NAME, or dos.faults.NAME for those of
a fault that LIKEDOS makes. A case writes its inputs into C:\\CASE, a
directory on the drive that DOSBox mounts as C:, or onto a floppy image
made with mkfs.fat that it mounts as D:, runs from a batch file, and is
checked after the session: the output of its run (redirected to a file,
since DOSBox shows the console only on its screen), its exit code, and every
file that is left. Every run is under LIKEDOS.COM, which makes DOSBox
answer as MS-DOS does, and which fails a chosen call for the cases of faults
that DOSBox never has.
The differential run sends the same inputs through the Linux and the DOS
programs and compares messages (line ends aside), exit codes and tables.

The cases live by what they protect: dos_shared.py (the shared cases),
dos_programs.py (names, memory, help, the console), dos_disks.py (a disk
that fills up), dos_faults.py (LIKEDOS's faults, row by row),
dos_kernels.py (what only a real kernel makes) and dos_differential.py;
dos_harness.py holds what they share, dos_machine.py a real kernel's
machine under qemu.
"""
import os
import shutil
import sys

from dos_differential import differential, kernel_differential
from dos_disks import IMAGE_CASES, image_case, make_image
from dos_faults import (DEVICE_OUTPUT_CASES, PROMPT_CASES,
                        device_output_case, fault_case, fault_table,
                        prompt_case)
from dos_harness import failures, nqcases, run_dosbox, session
from dos_kernels import kernel_cases, kernel_fault
from dos_programs import CONSOLE_CASES, console_case, plain_case, plain_cases
from dos_shared import kernel_case, shared_case


def dos_cases():
    """The cases that only DOS has, by the names of their tests: each
    topic's rows, each made a case by its topic's function."""
    found = {}
    for prefix, rows, case in (
            ("dos.", plain_cases(), plain_case),
            ("dos.", IMAGE_CASES, image_case),
            ("dos.", CONSOLE_CASES, console_case),
            ("dos.faults.", fault_table(), fault_case),
            ("dos.faults.", PROMPT_CASES, prompt_case),
            ("dos.faults.", DEVICE_OUTPUT_CASES, device_output_case)):
        for row in rows:
            found[prefix + row[0]] = case(*row)
    return found


def dos_case(programs, tests, name):
    case = dos_cases().get(name)
    if case is None:
        raise nqcases.CaseError(f"no case {name}")
    work = session(programs, tests, case.files)
    image = make_image(work) if case.image else None
    run_dosbox(work, ["C:\\TESTS\\LIKEDOS", *case.lines], image)
    case.check(os.path.join(work, "c", "CASE"), work, image)
    return work


def main():
    mode = sys.argv[1]
    if mode == "list":
        for name in dos_cases():
            print(name)
        return 0
    if mode == "case":
        work = shared_case(*sys.argv[2:6])
    elif mode == "dos":
        work = dos_case(*sys.argv[2:5])
    elif mode == "skip":
        # The code that ctest takes as "skipped" (SKIP_RETURN_CODE).
        print(f"skipped: {sys.argv[2]}")
        return 77
    elif mode == "kernel-list":
        for name in kernel_cases(sys.argv[2]):
            print(name)
        return 0
    elif mode == "kernel":
        work = kernel_fault(*sys.argv[2:7])
    elif mode == "kernel-differential":
        work = kernel_differential(*sys.argv[2:10], sys.argv[10:])
    elif mode == "kernel-case":
        work = kernel_case(*sys.argv[2:8])
    elif mode == "differential":
        work = differential(*sys.argv[2:6], sys.argv[6:])
    else:
        sys.exit(__doc__)
    if failures:
        print(f"{len(failures)} check(s) failed; the session is in {work}")
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except nqcases.CaseError as e:
        sys.exit(f"dos_test: {e}")
