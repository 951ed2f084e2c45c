"""The cases that every system shares (tests/cases/cases.txt), in a DOSBox
session of their own or on a real kernel."""
import os
import tempfile

from dos_harness import (
    nqcases, RUN_FILES, UNSAFE, LONGEST_TAIL, fail, batch_for, exit_code,
    run_dosbox, session, read, exit_code_of)
from dos_machine import Machine


def resolved(name, version):
    """The case NAME and its command line in the batch file, which must
    carry its words as they are."""
    run = nqcases.resolve(name, "dos", version)
    tail = b" ".join(run.words)
    if UNSAFE.search(tail) or len(tail) + 1 > LONGEST_TAIL:
        raise nqcases.CaseError(f"{name}: {tail!r} cannot be given to a "
                                "program in a DOS batch file")
    return run, b" ".join([run.program.upper().encode(), *run.words])


def shared_case(programs, tests, version, name):
    run, command = resolved(name, version)
    work = session(programs, tests, run.give)
    run_dosbox(work, ["C:\\TESTS\\LIKEDOS",
                      *batch_for("CASE", command.decode("latin-1"))])
    directory = os.path.join(work, "c", "CASE")
    # DOS names on C: every file that a program makes in upper case; the
    # cases name theirs so already, and are compared as they are.
    wrong = nqcases.check(run, exit_code(os.path.join(directory, "RC.TXT")),
                          read(os.path.join(directory, "OUT.TXT")),
                          nqcases.files_in(directory, RUN_FILES))
    for line in wrong:
        fail(f"{run.system} {run.name}", line)
    return work


# What a case may give on a 1.44 MB floppy, with room left for its table
# and the temporary file beside it.
FLOPPY_ROOM = 400 * 1024


def kernel_case(kernel, boot, programs, tests, version, name):
    """A case that every system shares, on a real kernel, in B:\\CASE."""
    run, command = resolved(name, version)
    work = tempfile.mkdtemp(prefix=f"nq{kernel}-")
    machine = Machine(kernel, boot, programs, tests, work)
    # A case whose files and table would not fit a floppy runs on a hard
    # disk.
    size = sum(len(data) for data in run.give.values() if data is not None)
    if size > FLOPPY_ROOM:
        machine.data_floppy({})
        machine.hard_disk_with(run.give, directory="CASE")
        drive, image = "C:", machine.c
    else:
        machine.data_floppy(run.give)
        drive, image = "B:", None
    machine.boot([drive, *batch_for("CASE", command.decode("latin-1"))])
    left = machine.files(image)
    output = left.pop("OUT.TXT", b"")
    code = exit_code_of(left.pop("RC.TXT", None))
    for line in nqcases.check(run, code, output, left):
        fail(f"{kernel} {run.name}", line)
    return work
