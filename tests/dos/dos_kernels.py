"""The faults that a real kernel makes real, each a test KERNEL.NAME:
write-protected, full and missing disks, attributes, a full root
directory, FILES=, APPEND, CTTY, Ctrl-C with BREAK on and off, old DOS
versions."""
import os
import re
import subprocess
import sys
import tempfile
import time

from dos_harness import (
    nqcases, LEVELS, FEW_LEVELS, fail, crlf, batch_for, OLD, t_text,
    building, check_files, NEW, program_part, calls_from, IN_PLACE,
    mtools, free_bytes, attributes, exit_code_of)
from dos_machine import Machine, mtools_read, put_files


# A case's output and exit code go to A:, so that a floppy B: that cannot
# be written still tells them.
class KernelCase:
    """`prepare(machine)` makes the disks and the configuration, the batch
    file is `lines`, `keys` (if any) types keys during the boot, and
    `check(machine, output, code)` fails what is wrong."""

    def __init__(self, prepare, lines, check, keys=None):
        self.prepare = prepare
        self.lines = lines
        self.check = check
        self.keys = keys


def on_a(directory, command, before=()):
    """The lines that run `command` in `directory` (a drive and path), its
    output in A:\\OUT.TXT and its exit code in A:\\RC.TXT."""
    drive, _, path = directory.partition(":")
    lines = [f"{drive}:", f"CD {path}", *before, f"{command} > A:\\OUT.TXT"]
    lines += [f"IF ERRORLEVEL {n} ECHO {n} >> A:\\RC.TXT" for n in LEVELS]
    return lines + ["A:"]


def a_run(machine):
    """The output and exit code of a run of on_a(), from A:."""
    return (mtools_read(machine.a, "OUT.TXT"),
            exit_code_of(mtools_read(machine.a, "RC.TXT")))


def expect(name, machine, output, code, want_exit, want_output):
    if code != want_exit:
        fail(name, f"exit {code}, wanted {want_exit}")
    if want_output is not None and output != crlf(want_output):
        fail(name, f"output {output!r}, wanted {crlf(want_output)!r}")


def root_files(machine, image=None):
    found = machine.files(image, directory="")
    found.pop("FILLER", None)
    return found


def attribute_letters(image, name):
    return mtools("mattrib", "-i", image, "::" + name).split("::")[0]


def free_on(image):
    return free_bytes(image)


def floppy_case(files, command, want_exit, want_output, after,
                attributes=None, kilobytes=1440, readonly=False, fill=None,
                config=None, root_entries=None):
    """A case in B:\\ of a floppy of its own: `files` there (attributes set
    with mattrib), filled up to `fill` bytes free if given, made
    write-protected if `readonly`; afterwards B:'s files are `after`, each
    with its attributes as `attributes` gives them, and no space is lost."""
    def prepare(machine):
        if os.path.exists(machine.b):
            os.remove(machine.b)
        arguments = ["mkfs.fat", "-C", machine.b, str(kilobytes)]
        if root_entries:
            arguments[1:1] = ["-r", str(root_entries)]
        subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
        put_files(machine.b, files, "")
        for name, letters in (attributes or {}).items():
            mtools("mattrib", "-i", machine.b, letters, "::" + name)
        if fill is not None:
            filler = os.path.join(machine.work, "FILLER")
            with open(filler, "wb") as f:
                f.write(b"\0" * (free_bytes(machine.b) - fill))
            mtools("mcopy", "-i", machine.b, filler, "::FILLER")
        elif root_entries:
            # The root directory is filled up with empty files.
            empty = os.path.join(machine.work, "EMPTY")
            open(empty, "wb").close()
            for i in range(root_entries - len(files)):
                mtools("mcopy", "-i", machine.b, empty, f"::E{i:03}")
        machine.free = free_bytes(machine.b)
        machine.readonly = readonly
        if config:
            machine.config(config)

    def check(machine, name):
        output, code = a_run(machine)
        expect(name, machine, output, code, want_exit, want_output)
        found = root_files(machine)
        for entry in [f for f in found if re.fullmatch(r"E\d{3}", f)]:
            del found[entry]
        check_files(name, found, after, " on B:")
        for file, letters in (attributes or {}).items():
            got = attribute_letters(machine.b, file)
            for letter in letters.lstrip("+").upper():
                if letter not in got:
                    fail(name, f"{file} has lost its attribute {letter}")
        if free_bytes(machine.b) != machine.free:
            fail(name, f"{free_bytes(machine.b)} bytes free on B:, wanted "
                 f"{machine.free}")

    return KernelCase(prepare, on_a("B:\\", command), check)


def no_disk_case():
    def prepare(machine):
        machine.b = None

    def check(machine, name):
        output, code = a_run(machine)
        expect(name, machine, output, code, 1,
               "File B:T.NQT not found.\n")
    return KernelCase(prepare, on_a("A:\\", "NQPACK B:T < NUL"), check)


# A disk error met by a run on the console, which asks Retry or Fail: the
# batch file says on COM1 that the run starts; a moment later, while the
# run waits for the answer, qemu puts a disk in the empty drive B: and R
# is typed, or F for a write-protected disk. Answered Fail at once, the
# run would have failed before the disk came. The question is on the
# screen, which is not read here.
MEND_DELAY = 2


def asked_case(write_protected):
    kept = {"T.NQT": t_text, "T.NQB": OLD}

    def prepare(machine):
        machine.data_floppy(kept, directory="")
        if write_protected:
            machine.readonly = True
        else:
            machine.later_b, machine.b = machine.b, None

    def keys(machine, process):
        if not machine.wait_for_serial(b"RUN", process):
            return
        time.sleep(MEND_DELAY)
        if not write_protected:
            machine.monitor_commands(f"change floppy1 {machine.later_b} raw")
            time.sleep(0.5)
        machine.type_keys("f" if write_protected else "r")

    def check(machine, name):
        code = exit_code_of(mtools_read(machine.a, "RC.TXT"))
        want_exit = 1 if write_protected else 0
        if code != want_exit:
            fail(name, f"exit {code}, wanted {want_exit}")
        if not write_protected:
            machine.b = machine.later_b
        check_files(name, root_files(machine), kept if write_protected else
                    {"T.NQT": t_text, "T.NQB": NEW}, " on B:")
    lines = ["ECHO RUN > COM1", "NQPACK B:T",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> A:\\RC.TXT"
               for n in FEW_LEVELS]]
    return KernelCase(prepare, lines, check, keys)


# MS-DOS 4.00's APPEND, beside its boot floppy: B:\TABLES is appended, the
# runs are in B:\WORK. A table there is no old table of a run in WORK,
# whether it can be written (T) or not (R); a text found only there (U) is
# read, and its table made in WORK.
def append_case():
    tables = {"T.NQB": OLD, "R.NQB": OLD, "U.NQT": b"9 8"}
    work = {"T.NQT": t_text, "R.NQT": b"1 2"}

    def prepare(machine):
        append = os.path.join(os.path.dirname(machine.boot_floppy),
                              "APPEND.EXE")
        if not os.path.exists(append):
            sys.exit(f"no {append} beside the boot floppy")
        mtools("mcopy", "-o", "-i", machine.a, append, "::APPEND.EXE")
        machine.data_floppy(tables, directory="TABLES")
        put_files(machine.b, work, "WORK")
        mtools("mattrib", "-i", machine.b, "+r", "::TABLES/R.NQB")

    lines = ["A:\\APPEND B:\\TABLES", "B:", "CD \\WORK"]
    for stem in ("T", "R", "U"):
        lines += [f"NQPACK {stem} > A:\\OUT{stem}.TXT"]
        lines += [f"IF ERRORLEVEL {n} ECHO {n} >> A:\\RC{stem}.TXT"
                  for n in FEW_LEVELS]
    lines += ["A:"]

    def check(machine, name):
        for stem, dots in (("T", 3), ("R", 2), ("U", 2)):
            output = mtools_read(machine.a, f"OUT{stem}.TXT")
            code = exit_code_of(mtools_read(machine.a, f"RC{stem}.TXT"))
            expect(f"{name}, {stem}", machine, output, code, 0,
                   building(stem, dots) + "\nDone !")
        check_files(name, machine.files(directory="WORK"),
                    {**work, "T.NQB": NEW, "R.NQB": bytes.fromhex("0102"),
                     "U.NQB": bytes.fromhex("0908")}, " in B:\\WORK")
        check_files(name, machine.files(directory="TABLES"), tables,
                    " in B:\\TABLES")
    return KernelCase(prepare, lines, check)


# The console on COM1 (CTTY AUX): the run writes there, as a device in
# binary mode, and gives it back in cooked mode, in which COMMAND.COM
# goes on with the batch file.
def ctty_case():
    def prepare(machine):
        machine.data_floppy({"T.NQT": t_text}, directory="")

    lines = ["B:", "CTTY AUX", "NQPACK T",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> A:\\RC.TXT"
               for n in FEW_LEVELS],
             "A:\\LIKEDOS I > A:\\MODE.TXT", "CTTY CON", "ECHO END > COM1",
             "A:"]

    def check(machine, name):
        code = exit_code_of(mtools_read(machine.a, "RC.TXT"))
        if code != 0:
            fail(name, f"exit {code}, wanted 0")
        with open(machine.serial, "rb") as f:
            serial = f.read()
        if crlf(building("T", 3) + "\nDone !") not in serial or \
                not serial.endswith(b"END \r\n"):
            fail(name, f"COM1 was sent {serial!r}")
        mode = mtools_read(machine.a, "MODE.TXT").strip()
        if not re.fullmatch(rb"[0-9A-F]{4}", mode) or \
                int(mode, 16) & 0xA0 != 0x80:
            fail(name, f"AUX's device information after the run {mode!r}, "
                 "wanted a device in cooked mode")
        check_files(name, root_files(machine),
                    {"T.NQT": t_text, "T.NQB": NEW}, " on B:")
    return KernelCase(prepare, lines, check)


# A large table, for Ctrl-C typed while it is built: 600 000 numbers,
# some seconds of a run under qemu.
LARGE = b"1 2 300\r\n" * 200000
LARGE_TABLE = bytes.fromhex("01022c") * 200000
# The moments, after the batch file said that the run starts, at which
# Ctrl-C is typed, each in a run and a directory of its own.
BREAK_MOMENTS = (0.2, 0.6, 1.2)
# A printer or a serial port takes the dots far more slowly than a file:
# 90 000 numbers last some seconds there.
SLOW = b"1 2 300\r\n" * 30000
SLOW_TABLE = bytes.fromhex("01022c") * 30000


def ctrl_c_case(config, seen, output_to="OUT.TXT"):
    """Runs of the large table, Ctrl-C typed at each of BREAK_MOMENTS,
    the output sent to `output_to`. If `seen`, the kernel sees it: each
    run ends with 130, the old table as it was and nothing else left; else
    it waits in the keyboard buffer, and each run ends with the new table.
    DRAIN takes the key then, so that it does not stop the batch file."""
    text, table = (LARGE, LARGE_TABLE) if output_to == "OUT.TXT" else \
        (SLOW, SLOW_TABLE)

    def prepare(machine):
        files = {}
        for i, _ in enumerate(BREAK_MOMENTS):
            files[f"R{i}/"] = None
            files[f"R{i}/L.NQT"] = text
            files[f"R{i}/L.NQB"] = OLD
        machine.data_floppy({})
        machine.hard_disk_with(files)
        machine.config(config)

    lines = []
    for i, _ in enumerate(BREAK_MOMENTS):
        lines += ["C:", f"CD \\R{i}", f"ECHO RUN{i} > COM1",
                  f"NQPACK L > {output_to}"]
        lines += [f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT"
                  for n in FEW_LEVELS]
        lines += ["A:\\DRAIN", f"ECHO END{i} > COM1", "CD \\", "A:"]

    def keys(machine, process):
        for i, moment in enumerate(BREAK_MOMENTS):
            if not machine.wait_for_serial(f"RUN{i}".encode(), process):
                return
            time.sleep(moment)
            with open(machine.serial, "rb") as f:
                if f"END{i}".encode() in f.read():
                    machine.late = True
            machine.type_keys("ctrl-c")

    def check(machine, name):
        if getattr(machine, "late", False):
            fail(name, "a run ended before Ctrl-C was typed: make LARGE "
                 "or SLOW larger")
        for i, moment in enumerate(BREAK_MOMENTS):
            found = machine.files(machine.c, directory=f"R{i}")
            output = found.pop("OUT.TXT", b"")
            code = exit_code_of(found.pop("RC.TXT", None))
            where = f"Ctrl-C after {moment} s"
            if seen:
                want = {"L.NQT": text, "L.NQB": OLD}
                if code != 130:
                    fail(name, f"{where}: exit {code}, wanted 130")
            else:
                want = {"L.NQT": text, "L.NQB": table}
                if code != 0 or (output_to == "OUT.TXT" and
                                 not output.endswith(b"\r\nDone !")):
                    fail(name, f"{where}: exit {code}, output "
                         f"...{output[-40:]!r}")
            check_files(f"{name}, {where}", found, want)
    return KernelCase(prepare, lines, check, keys)


def config_case(config, command, files, want_exit, want_output, after,
                calls=None):
    """A case in B:\\CASE with CONFIG.SYS's `config` lines. With `calls`,
    a function of the calls that the run made as LIKEDOS records them on
    the real kernel, which returns what is wrong; LIKEDOS's fault, met by
    the second disk reset, lets every call pass."""
    def prepare(machine):
        machine.data_floppy(files)
        machine.config(config)

    def check(machine, name):
        found = machine.files()
        output = found.pop("OUT.TXT", b"")
        code = exit_code_of(found.pop("RC.TXT", None))
        expect(name, machine, output, code, want_exit, want_output)
        if calls:
            if found.pop("FAULT.TXT", None) != b"0000\r\n":
                fail(name, "the second disk reset was not made")
            what = calls(found.pop("CALLS.BIN", b""))
            if what:
                fail(name, what)
        check_files(name, found, after)
    before = after_run = ()
    if calls:
        before = ["A:\\LIKEDOS", "A:\\LIKEDOS 0D FF 0 FFFF 1 1 0 0 0"]
        after_run = ["A:\\LIKEDOS R > CALLS.BIN",
                     "A:\\LIKEDOS C > FAULT.TXT"]
    return KernelCase(prepare, ["B:", *batch_for("CASE", command, before,
                                                 after_run)], check)


def in_order(calls):
    got = calls_from(program_part(calls), 0x68, 0x40)
    if got != [0x68, *IN_PLACE]:
        return f"calls {bytes(got).hex(' ')}"
    return None


def in_order_by_a_duplicate(calls):
    run = program_part(calls)
    got = calls_from(run, 0x45, 0x40)
    if got != [0x45, 0x3E, *IN_PLACE] or 0x68 in run[::2]:
        return f"calls {run[::2].hex(' ')}"
    return None


def kernel_cases(kernel):
    """The cases that a real kernel makes real, by the names of their
    tests after KERNEL."""
    t = t_text
    done = building("T", 3) + "\nDone !"
    kept = {"T.NQT": t, "T.NQB": OLD}
    replaced = {"T.NQT": t, "T.NQB": NEW}
    full = b"1 2 3\r\n" * 4000
    cases = {
        # Input from NUL: no user answers, the critical error is failed.
        "write_protected_floppy": floppy_case(
            kept, "NQPACK T < NUL", 1,
            "File T.NQB cannot be created: Read-only file system.\n", kept,
            readonly=True),
        # F's table needs 12 000 bytes; 6 KiB stay free.
        "a_floppy_that_fills_up": floppy_case(
            {"F.NQT": full, "F.NQB": OLD}, "NQPACK F", 1, None,
            {"F.NQT": full, "F.NQB": OLD}, kilobytes=720, fill=6144),
        "no_disk_in_the_drive": no_disk_case(),
        "no_disk_in_the_drive_then_one_and_retry": asked_case(False),
        "write_protected_floppy_answered_fail": asked_case(True),
        "ctty_aux": ctty_case(),
        "a_read_only_table": floppy_case(
            kept, "NQPACK T", 1,
            "File T.NQB cannot be created: Permission denied.\n", kept,
            attributes={"T.NQB": "+r"}),
        "a_hidden_table": floppy_case(
            kept, "NQPACK T", 0, done, replaced, attributes={"T.NQB": "+h"}),
        "a_system_table": floppy_case(
            kept, "NQPACK T", 0, done, replaced, attributes={"T.NQB": "+s"}),
        # MS-DOS maps a full root directory into "access denied", and
        # tells the cause by its extended error; FreeDOS answers "too many
        # open files" itself.
        "a_full_root_directory": floppy_case(
            kept, "NQPACK T", 1, "File T.NQB cannot be created: " +
            ("Too many open files" if kernel == "freedos" else
             "No space left on device") + ".\n", kept, root_entries=16),
        "files_8": config_case(
            ["FILES=8"], "NQPACK T", kept, 0, done, replaced),
        # The calls in the order that the kernel is asked them, LIKEDOS
        # resident.
        "the_table_is_on_the_disk_before_done": config_case(
            [], "NQPACK T", kept, 0, done, replaced, in_order),
        "a_stem_longer_than_eight_letters": config_case(
            [], "NQPACK LONGNAME12", {"LONGNAME.NQT": b"1 2",
                                      "LONGNAME.NQB": OLD}, 0,
            building("LONGNAME12", 2) + "\nDone !",
            {"LONGNAME.NQT": b"1 2", "LONGNAME.NQB": bytes.fromhex("0102")}),
        # With BREAK OFF, neither kernel looks for Ctrl-C during a run
        # whose output goes to a file: it makes no call of the console.
        "ctrl_c_with_break_on": ctrl_c_case(["BREAK=ON"], True),
        "ctrl_c_with_break_off": ctrl_c_case(["BREAK=OFF"], False),
        # Output on a printer or a serial port, in binary mode: with BREAK
        # OFF, no call of the run looks for Ctrl-C.
        "ctrl_c_with_output_on_prn_break_on": ctrl_c_case(
            ["BREAK=ON"], True, "PRN"),
        "ctrl_c_with_output_on_prn_break_off": ctrl_c_case(
            ["BREAK=OFF"], False, "PRN"),
        "ctrl_c_with_output_on_aux_break_on": ctrl_c_case(
            ["BREAK=ON"], True, "AUX"),
        "ctrl_c_with_output_on_aux_break_off": ctrl_c_case(
            ["BREAK=OFF"], False, "AUX"),
    }
    if kernel == "msdos":
        cases["append"] = append_case()
    if kernel == "freedos":
        # FreeDOS reports the version that CONFIG.SYS sets.
        cases["dos_3_2"] = config_case(
            ["VERSION=3.20"], "NQPACK T", kept, 0, done, replaced,
            in_order_by_a_duplicate)
        cases["dos_2_11"] = config_case(
            ["VERSION=2.11"], "NQPACK T", kept, 1,
            "This program needs DOS 3.0 or later.\n", kept)
        cases["dos_1"] = config_case(
            ["VERSION=1.00"], "NQPACK T", kept, 1,
            "This program needs DOS 3.0 or later.\n", kept)
    return cases


def kernel_fault(kernel, boot, programs, tests, name):
    case = kernel_cases(kernel).get(name)
    if case is None:
        raise nqcases.CaseError(f"no case {kernel}.{name}")
    work = tempfile.mkdtemp(prefix=f"nq{kernel}-")
    machine = Machine(kernel, boot, programs, tests, work)
    case.prepare(machine)
    machine.boot(case.lines, case.keys)
    case.check(machine, f"{kernel}.{name}")
    return work
