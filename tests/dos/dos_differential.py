"""The differential run: the same inputs through the Linux and the DOS
programs, under DOSBox and on a real kernel, messages (line ends aside),
exit codes and tables compared."""
import os
import shutil
import tempfile

from dos_harness import (
    nqcases, FEW_LEVELS, fail, crlf, batch_for, exit_code, run_dosbox,
    read, left_in, exit_code_of)
from dos_machine import Machine


def kernel_differential(kernel, boot, programs, tests, part, host_nqpack,
                        host_nqwpack, examples, corpora):
    """The differential run on a real kernel: PART (N/PARTS) of the inputs,
    every PARTS-th from the N-th on, through both programs in one boot,
    each run in a directory of its own on C:. The parts run side by side:
    a run on FreeDOS takes half a second."""
    number, parts = (int(n) for n in part.split("/"))
    inputs = nqcases.differential_inputs(examples, corpora)
    inputs = inputs[number - 1::parts]
    work = tempfile.mkdtemp(prefix=f"nq{kernel}-")
    machine = Machine(kernel, boot, programs, tests, work)
    machine.data_floppy({})
    runs = (("B", "NQPACK", host_nqpack), ("W", "NQWPACK", host_nqwpack))
    # In C:\\RUNS, since a root directory holds only 512 names. Each run
    # has a batch file of its own, which goes on to the next run's: FreeCOM
    # reads a long batch file ever more slowly.
    files = {"RUNS/": None}
    directories = [f"D{number:03}{stem}" for number in range(len(inputs))
                   for stem, _, _ in runs]
    for i, directory in enumerate(directories):
        number, stem = int(directory[1:4]), directory[4]
        program = "NQPACK" if stem == "B" else "NQWPACK"
        following = (f"C:\\RUNS\\{directories[i + 1]}\\RUN.BAT"
                     if i + 1 < len(directories) else "A:\\QUIT")
        lines = ["@ECHO OFF", *batch_for(f"RUNS\\{directory}",
                                         f"{program} {stem}",
                                         levels=FEW_LEVELS), following]
        files[f"RUNS/{directory}/"] = None
        files[f"RUNS/{directory}/{stem}.NQT"] = inputs[number][1]
        files[f"RUNS/{directory}/RUN.BAT"] = crlf("\n".join(lines) + "\n")
    machine.hard_disk_with(files)
    machine.boot(["C:", f"C:\\RUNS\\{directories[0]}\\RUN.BAT"],
                 timeout=500)
    every = machine.files(machine.c, directory="RUNS")
    for number, (name, data) in enumerate(inputs):
        for stem, program, host in runs:
            directory = f"D{number:03}{stem}"
            found = {key.partition("/")[2]: value
                     for key, value in every.items()
                     if key.startswith(directory + "/") and
                     key != directory + "/"}
            found.pop("RUN.BAT", None)
            output = found.pop("OUT.TXT", b"")
            code = exit_code_of(found.pop("RC.TXT", None))
            linux = os.path.join(work, "linux", directory)
            nqcases.make_files(linux, {stem + ".NQT": data})
            for line in nqcases.differences(kernel, code, output, found,
                                            host, stem, linux):
                fail(f"{name}, {program}", line)
    print(f"{len(inputs)} inputs through both programs on {kernel}")
    return work


# ---------------------------------------------------------------------------
# The differential run.

def differential(programs, host_nqpack, host_nqwpack, examples, corpora):
    inputs = nqcases.differential_inputs(examples, corpora)

    work = tempfile.mkdtemp(prefix="nqdos-")
    drive = os.path.join(work, "c")
    os.makedirs(drive)
    for name in ("NQPACK.COM", "NQWPACK.COM"):
        shutil.copy(os.path.join(programs, name), drive)
    lines = []
    runs = (("B", "NQPACK", host_nqpack), ("W", "NQWPACK", host_nqwpack))
    for number, (_, data) in enumerate(inputs):
        for stem, program, _ in runs:
            directory = f"D{number:03}{stem}"
            nqcases.make_files(os.path.join(drive, directory),
                               {stem + ".NQT": data})
            lines += batch_for(directory, f"{program} {stem}",
                               levels=FEW_LEVELS)
    run_dosbox(work, lines, timeout=280)

    for number, (name, data) in enumerate(inputs):
        for stem, program, host in runs:
            directory = os.path.join(drive, f"D{number:03}{stem}")
            linux = os.path.join(work, "linux", f"D{number:03}{stem}")
            nqcases.make_files(linux, {stem + ".NQT": data})
            for line in nqcases.differences(
                    "DOS", exit_code(os.path.join(directory, "RC.TXT")),
                    read(os.path.join(directory, "OUT.TXT")),
                    left_in(directory), host, stem, linux):
                fail(f"{name}, {program}", line)
    print(f"{len(inputs)} inputs through both programs")
    return work
