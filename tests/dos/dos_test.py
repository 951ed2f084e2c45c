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
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The table of the cases that every system shares, and its reader.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "cases"))
import nqcases

# Exit codes are read back with IF ERRORLEVEL, which is true for the code
# and every one above it: the last line written is the code. A case reads
# every code; the differential run, hundreds of runs in one session, reads
# only the codes that the programs give and the one above each, which tell
# every other code apart from them.
LEVELS = range(256)
FEW_LEVELS = (0, 1, 2, 3, 130, 131)
# What a run leaves besides the files of its case.
RUN_FILES = ("OUT.TXT", "RC.TXT")
# The bytes that the batch file cannot carry on a command's line as they
# are: the redirections, the pipe, the variables and the line's end; and
# the longest command tail that DOS passes whole.
UNSAFE = re.compile(rb"[<>|%\r\n\x00]")
LONGEST_TAIL = 126

failures = []


def fail(name, what):
    failures.append(f"{name}: {what}")
    print(f"FAILED: {name}: {what}")


def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def batch_for(directory, command, before=(), after=(), levels=LEVELS):
    """The lines that run `command` in C:\\directory, its output in
    OUT.TXT and its exit code in RC.TXT."""
    lines = [f"CD \\{directory}", *before, f"{command} > OUT.TXT"]
    lines += [f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in levels]
    lines += [*after, "CD \\"]
    return lines


def exit_code(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().split()
    except FileNotFoundError:
        return None
    return int(lines[-1]) if lines else None


def run_dosbox(work, lines, image=None, timeout=100):
    """Runs the batch file `lines` in one DOSBox session, with
    `work`/c as C: and `image` as floppy D:. A session has its own HOME
    and directory, so that sessions run side by side."""
    drive = os.path.join(work, "c")
    with open(os.path.join(drive, "RUN.BAT"), "wb") as f:
        f.write(crlf("\n".join(["@ECHO OFF", *lines]) + "\n"))
    mounts = [f'mount c "{drive}"']
    if image:
        mounts.append(f'imgmount d "{image}" -t floppy')
    conf = os.path.join(work, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(
            "[sdl]\nfullscreen=false\n"
            "[dosbox]\nmemsize=16\n"
            "[cpu]\ncore=normal\ncycles=max\n"
            "[mixer]\nnosound=true\n"
            "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
            "[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
            "[midi]\nmpu401=none\n[joystick]\njoysticktype=none\n"
            "[autoexec]\n" + "\n".join(mounts) +
            "\nc:\nSET PATH=C:\\;Z:\\\nCALL RUN.BAT\nexit\n")
    env = dict(os.environ, HOME=work, SDL_VIDEODRIVER="dummy",
               SDL_AUDIODRIVER="dummy")
    with open(os.path.join(work, "dosbox.log"), "wb") as log:
        r = subprocess.run(["timeout", str(timeout), "dosbox", "-conf", conf,
                            "-noconsole"], env=env, cwd=work, stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit(f"DOSBox ended with {r.returncode}; see {work}/dosbox.log")


def session(programs, tests, files):
    """A new session's directory: C: with the programs in its root, the
    test tools in C:\\TESTS, and `files` in C:\\CASE."""
    work = tempfile.mkdtemp(prefix="nqdos-")
    drive = os.path.join(work, "c")
    os.makedirs(os.path.join(drive, "TESTS"))
    os.makedirs(os.path.join(drive, "CASE"))
    for name in ("NQPACK.COM", "NQWPACK.COM"):
        shutil.copy(os.path.join(programs, name), drive)
    for name in ("LOWMEM.COM", "SCREEN.COM", "LIKEDOS.COM"):
        shutil.copy(os.path.join(tests, name), os.path.join(drive, "TESTS"))
    nqcases.make_files(os.path.join(drive, "CASE"), files)
    return work


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# The cases that every system shares.

def shared_case(programs, tests, version, name):
    run = nqcases.resolve(name, "dos", version)
    tail = b" ".join(run.words)
    if UNSAFE.search(tail) or len(tail) + 1 > LONGEST_TAIL:
        raise nqcases.CaseError(f"{name}: {tail!r} cannot be given to a "
                                "program in a DOS batch file")
    command = b" ".join([run.program.upper().encode(), *run.words])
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


# ---------------------------------------------------------------------------
# The cases that only DOS has, each in C:\CASE of a session of its own.

OLD = b"old table"
t_text = b"300 -1 256\r\n"


def building(stem, dots):
    return f"Building file {stem}.NQT into file {stem}.NQB ...\n" + "." * dots


class DosCase:
    """A case's files in C:\\CASE, the lines of its batch file, whether it
    needs the floppy image, and `check(directory, work, image)`, which
    fails what is wrong: `directory` is C:\\CASE on this machine."""

    def __init__(self, files, lines, check, image=False):
        self.files = files
        self.lines = lines
        self.check = check
        self.image = image


def check_run(name, directory, want_exit, want_output):
    got_exit = exit_code(os.path.join(directory, "RC.TXT"))
    if want_exit is not None and got_exit != want_exit:
        fail(name, f"exit {got_exit}, wanted {want_exit}")
    output = read(os.path.join(directory, "OUT.TXT"))
    if want_output is not None and output != crlf(want_output):
        fail(name, f"output ...{output[-120:]!r}, "
             f"wanted ...{crlf(want_output)[-120:]!r}")
    return output


def left_in(directory):
    """The files of a case afterwards, with their bytes: every one besides
    OUT.TXT and RC.TXT."""
    return nqcases.files_in(directory, RUN_FILES)


def check_files(name, left, want, where=""):
    """Fails each file of `left` and `want` that is in one and not in the
    other, or holds other bytes."""
    for file in sorted(set(left) | set(want)):
        if file not in want:
            fail(name, f"{file}{where} is left, and should not be")
        elif file not in left:
            fail(name, f"{file}{where} is not left, and should be")
        elif left[file] != want[file]:
            fail(name, f"{file}{where} holds {nqcases.shown(left[file])}, "
                 f"wanted {nqcases.shown(want[file])}")


def plain_case(name, command, files, want_exit, want_output, after):
    def check(directory, work, image):
        check_run(name, directory, want_exit, want_output)
        check_files(name, left_in(directory), after)
    return DosCase(files, batch_for("CASE", command), check)


def plain_cases():
    """(name, command, input files, exit code, output, files afterwards)."""
    t = t_text
    done = "\nDone !"
    return [
        ("lower_case_stem", "NQPACK t", {"T.NQT": t}, 0,
         "Building file t.NQT into file t.NQB ...\n..." + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2cff00")}),
        ("a_longer_name_as_dos_cuts_it", "NQPACK LONGNAME12",
         {"LONGNAME.NQT": b"1 2"}, 0, building("LONGNAME12", 2) + done,
         {"LONGNAME.NQT": b"1 2", "LONGNAME.NQB": bytes.fromhex("0102")}),
        ("no_memory_for_the_build", "C:\\TESTS\\LOWMEM T",
         {"T.NQT": t, "T.NQB": OLD}, 1,
         "File T.NQB cannot be created: Cannot allocate memory.\n",
         {"T.NQT": t, "T.NQB": OLD}),
        ("slash_question_mark_of_nqwpack", "NQWPACK /?", {"T.NQT": t}, 0,
         "nqwpack turns a DOS text file of decimal numbers, STEM.NQT, into a "
         "binary table\nSTEM.NQB of one 16-bit word for each number, least "
         "significant byte first.\nSyntax : nqwpack <name of .NQT file>\n"
         "The name is given without its extension, which is always added:\n"
         "  nqwpack SINE    reads SINE.NQT and writes SINE.NQB\n"
         "A table named like an option is built with its directory: "
         "nqwpack .\\--help\n"
         "nqwpack --version prints the version and the licence.\n"
         "The manual: README.TXT, which comes with the program.\n",
         {"T.NQT": t}),
    ]


# The cases of a fault that LIKEDOS makes (see likedos.S for its words):
# (name, LIKEDOS lines, command, input files, exit code, output, files
# afterwards). Each fault must be met. The output is None for Ctrl-C, which
# leaves what was printed before it; a line of LIKEDOS's that starts with
# VER is DOSBox's own command that sets the version DOS reports. The files
# afterwards are every file besides OUT.TXT and RC.TXT, with DEVICE.BIN,
# what a device was sent, when not empty; or a function of the files and
# the output that returns what is wrong.
WRITE = "40 FF 5 FFFF 0 1"     # the first write of the table
THIRD_READ_BREAK = "3F FF 5 FFFF 2 1 3 0 0"  # Ctrl-C at the third read
RENAME = "56 FF 0 FFFF"         # renamings
NEW = bytes.fromhex("2cff00")   # t_text's table
# 33 numbers in the first two blocks (32 768 bytes, a number every 1001).
SPARSE = b"".join(b"1" + b" " * 1000 for _ in range(60))


# What the Ctrl-C handler says when it must leave a table under the
# temporary name, after whatever output was written before Ctrl-C.
INTERRUPTED = rb"(Building file T\.NQT into file T\.NQB \.\.\.\r\n\.*)?\r\n" \
    rb"File T\.NQB cannot be written: Interrupted; "


def apart_after_break(files, output, calls):
    """Ctrl-C as the new table was to take the table's name, when DOS
    refuses both renamings and will not say which names are taken: both
    tables are kept under their own names, which the handler says, and
    the name is not taken."""
    if not re.fullmatch(INTERRUPTED + rb"the new table is T\.NQ\$, "
                        rb"the old one T\.NQ~\.\r\n", output):
        return f"output {output!r}"
    want = {"T.NQT": t_text, "T.NQ$": NEW, "T.NQ~": OLD}
    if files != want:
        return f"files {sorted(files)}, wanted {sorted(want)}"
    return None


def unfinished_after_break(files, output, calls):
    """Ctrl-C while the table is written, its removal refused: the
    handler says which file is left."""
    if not re.fullmatch(rb"(Building file B\.NQT into file B\.NQB \.\.\.\r\n"
                        rb"\.*)?\r\nFile B\.NQB cannot be written: "
                        rb"Interrupted; the unfinished table is B\.NQ\$\.\r\n",
                        output):
        return f"output {output!r}"
    if sorted(files) != ["B.NQ$", "B.NQB", "B.NQT"] or \
            files["B.NQB"] != OLD:
        return f"files {sorted(files)}"
    return None


def apart_random(files, output, calls):
    """As left_apart, with T.NQ$ taken: names of the programs' own, and
    T.NQ$ as it was."""
    m = re.fullmatch(
        rb"Building file T\.NQT into file T\.NQB \.\.\.\r\n\.\.\.\r\n"
        rb"File T\.NQB cannot be written: Permission denied; the new table is "
        rb"(NQ[0-9A-F]{6})\.TMP, the old one (NQ[0-9A-F]{6})\.OLD\.\r\n",
        output)
    if not m or m.group(1) != m.group(2):
        return f"output {output!r}"
    name = m.group(1).decode()
    want = {"T.NQT": t_text, "T.NQ$": b"stray", name + ".TMP": NEW,
            name + ".OLD": OLD}
    if files != want:
        return f"files {sorted(files)}, wanted {sorted(want)}"
    return None


def program_part(calls):
    """The calls of the program's run: from its first create-new (5Bh) to
    its end (4Ch), leaving out those of a command interpreter."""
    functions = calls[::2]
    if 0x5B not in functions or 0x4C not in functions:
        return calls
    start = functions.index(0x5B)
    end = functions.index(0x4C, start) if 0x4C in functions[start:] else \
        len(functions) - 1
    return calls[2 * start:2 * end + 2]


def calls_from(calls, first, last):
    """The functions (AH) called from the first call of `first` to the
    first call of `last` after it."""
    functions = list(calls[::2])
    if first not in functions:
        return []
    functions = functions[functions.index(first):]
    return functions[:functions.index(last) + 1] if last in functions \
        else functions


# How a table takes its place: committed and closed, the disks reset,
# the renamings and the old copy's removal, the disks reset again, the
# text closed, and only then "Done !" written.
IN_PLACE = [0x3E, 0x0D, 0x56, 0x56, 0x41, 0x0D, 0x3E, 0x40]


def put_in_place_in_order(files, output, calls):
    if files != {"T.NQT": t_text, "T.NQB": NEW}:
        return f"files {sorted(files)}"
    got = calls_from(program_part(calls), 0x68, 0x40)
    if got != [0x68, *IN_PLACE]:
        return f"calls {bytes(got).hex(' ')}"
    return None


def committed_by_a_duplicate(files, output, calls):
    """DOS 3.2 has no commit: a duplicate of the handle is closed."""
    if files != {"T.NQT": t_text, "T.NQB": NEW}:
        return f"files {sorted(files)}"
    run = program_part(calls)
    got = calls_from(run, 0x45, 0x40)
    if got != [0x45, 0x3E, *IN_PLACE] or 0x68 in run[::2]:
        return f"calls {run[::2].hex(' ')}"
    return None


def refused_to_start(files, output, calls):
    """Too little memory: refused before anything is done. LOADFIX says
    what it takes and gives back, and keeps the exit code to itself."""
    if not re.fullmatch(rb"(.*\r\n)?Not enough memory for this program\.\r\n"
                        rb"(.*\r\n)?", output):
        return f"output {output!r}"
    if files != {"T.NQT": t_text, "T.NQB": OLD}:
        return f"files {sorted(files)}"
    return None


def fault_table():
    t = t_text
    done = building("T", 3) + "\nDone !"
    written = building("T", 3) + "\nFile T.NQB cannot be written: "
    kept = {"T.NQT": t, "T.NQB": OLD}
    replaced = {"T.NQT": t, "T.NQB": NEW}
    device_text = "T 10 26 13 0 300 9"
    big = b"1 2 3\r\n" * 8000            # 56 000 bytes, four blocks
    return [
        ("ctrl_c_at_the_third_read", [THIRD_READ_BREAK], "NQPACK B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None,
         {"B.NQT": big, "B.NQB": OLD}),
        # A critical error answered Fail, at once where no user can answer
        # (input from NUL or a file): DOS returns a code of the call's
        # own list, the handler's record tells the cause.
        ("write_protected_on_writing", [f"{WRITE} 2 5 0"], "NQPACK T < NUL",
         kept, 1, written + "Read-only file system.\n", kept),
        ("not_ready_on_writing", [f"{WRITE} 2 5 2"], "NQPACK T < NUL", kept,
         1, written + "No medium found.\n", kept),
        ("not_ready_on_writing_as_freedos_answers", [f"{WRITE} 2 C 2"],
         "NQPACK T < NUL", kept, 1, written + "No medium found.\n", kept),
        ("write_protected_on_creating", ["5B FF 0 FFFF 0 1 2 5 0"],
         "NQPACK T < NUL", kept, 1,
         "File T.NQB cannot be created: Read-only file system.\n", kept),
        ("not_ready_with_input_from_a_file", [f"{WRITE} 2 5 2", "K R"],
         "NQPACK T < T.NQT", kept, 1, written + "No medium found.\n", kept),
        # A user at the console is not asked while the output goes to a
        # file, which would hold the question.
        ("not_ready_with_output_to_a_file", [f"{WRITE} 2 5 2", "K R"],
         "NQPACK T", kept, 1, written + "No medium found.\n", kept),
        ("refused_with_no_critical_error", [f"{WRITE} 1 5 0"], "NQPACK T",
         kept, 1, written + "Permission denied.\n", kept),
        ("a_short_write_to_a_file", [f"{WRITE} 4 0 0"], "NQPACK T", kept, 1,
         written + "No space left on device.\n", kept),
        # A device is switched to binary: the Ctrl-Z and the tab go out.
        ("bytes_to_a_device", [device_text], "NQPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d002c09")}),
        ("words_to_a_device", [device_text], "NQWPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a001a000d0000002c010900")}),
        ("a_short_write_to_a_device", [device_text, f"{WRITE} 4 0 0"],
         "NQPACK COM1", {}, 1, building("COM1", 6) +
         "\nFile COM1.NQB cannot be written: Input/output error.\n",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d")}),
        # Commit: 6 with no critical error is a redirector without it.
        ("commit_unknown_to_a_redirector", ["68 FF 0 FFFF 0 1 1 6 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("commit_not_ready", ["68 FF 0 FFFF 0 1 2 6 2"], "NQPACK T < NUL",
         kept, 1, written + "No medium found.\n", kept),
        # The renamings: old table aside, new table in, old copy removed.
        ("the_old_tables_renaming_refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        ("the_new_tables_renaming_refused", [f"{RENAME} 1 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        # Both under names made from the table's, which the message says.
        ("the_new_tables_renaming_refused_and_the_old_ones_back",
         [f"{RENAME} 1 2 1 5 0"], "NQPACK T", kept, 1,
         written + "Permission denied; the new table is T.NQ$, the old one "
         "T.NQ~.\n", {"T.NQT": t, "T.NQ$": NEW, "T.NQ~": OLD}),
        # Those names taken, say by what a reset left of an earlier run:
        # names of the programs' own, and the files left alone.
        ("the_names_from_the_stem_taken", [f"{RENAME} 1 2 1 5 0"],
         "NQPACK T", {**kept, "T.NQ$": b"stray"}, 1, None, apart_random),
        ("the_old_name_from_the_stem_taken", [], "NQPACK T",
         {**kept, "T.NQ~": b"stray"}, 0, done,
         {**replaced, "T.NQ~": b"stray"}),
        ("a_new_tables_renaming_refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", {"T.NQT": t}, 1, written + "Permission denied.\n",
         {"T.NQT": t}),
        ("the_old_copys_removal_refused", ["41 FF 0 FFFF 0 1 1 5 0"],
         "NQPACK T", kept, 0, done, {**replaced, "T.NQ~": OLD}),
        # Ctrl-C at the start of a call, as MS-DOS checks with BREAK ON.
        ("ctrl_c_at_the_old_tables_renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", kept, 130, None, kept),
        ("ctrl_c_at_the_new_tables_renaming", [f"{RENAME} 1 1 3 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # Ctrl-C at a call's end, should DOS see it only then.
        ("ctrl_c_after_the_old_tables_renaming", [f"{RENAME} 0 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        ("ctrl_c_after_the_new_tables_renaming", [f"{RENAME} 1 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # The handler's own renamings are the third and fourth.
        ("ctrl_c_at_the_new_tables_renaming_the_handlers_renamings_refused",
         [f"{RENAME} 1 1 3 0 0 56 FF 0 FFFF 1 2 1 5 0"], "NQPACK T", kept,
         130, None, apart_after_break),
        ("ctrl_c_at_the_third_read_the_removal_refused",
         [THIRD_READ_BREAK + " 41 FF 0 FFFF 0 1 1 5 0"], "NQPACK B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None, unfinished_after_break),
        ("ctrl_c_at_a_new_tables_renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", {"T.NQT": t}, 130, None, {"T.NQT": t, "T.NQB": NEW}),
        ("ctrl_c_at_the_old_copys_removal", ["41 FF 0 FFFF 0 1 3 0 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("ctrl_c_as_done_is_written", ["40 FF 1 1 0 1 3 0 0"], "NQPACK T",
         kept, 0, done, replaced),
        # Redirected to a file, the dots of the first two blocks are still
        # waiting in the buffer at Ctrl-C, and so is the first line.
        ("ctrl_c_with_the_dots_still_buffered", [THIRD_READ_BREAK],
         "NQPACK B", {"B.NQT": SPARSE}, 130, "", {"B.NQT": SPARSE}),
        # DOS 2 is refused before anything is done.
        ("dos_2_11", ["VER SET 2 11"], "NQPACK T", {"T.NQT": b"1"}, 1,
         "This program needs DOS 3.0 or later.\n", {"T.NQT": b"1"}),
        # DOS 1 returns from function 4Ch; int 20h ends the program.
        ("dos_1", ["VER SET 1 0", "4C FF 0 FFFF 0 1 5 0 0"], "NQPACK T",
         {"T.NQT": t}, 0, "This program needs DOS 3.0 or later.\n",
         {"T.NQT": t}),
        # The second disk reset is met, and the calls are in order.
        ("the_table_is_on_the_disk_before_done", ["0D FF 0 FFFF 1 1 0 0 0"],
         "NQPACK T", kept, 0, done, put_in_place_in_order),
        ("dos_3_2", ["VER SET 3 20", "0D FF 0 FFFF 1 1 0 0 0"], "NQPACK T",
         kept, 0, done, committed_by_a_duplicate),
        # No handle left for the duplicate: the close writes the table out.
        ("dos_3_2_no_handle_for_the_duplicate",
         ["VER SET 3 20", "45 FF 0 FFFF 0 1 1 4 0"], "NQPACK T", kept, 0,
         done, replaced),
        # Where the block that the PSP claims is not DOS's to give.
        ("the_memory_block_not_resized", ["4A FF 0 FFFF 0 1 1 7 0"],
         "NQPACK T", kept, 1, "Not enough memory for this program.\n",
         kept),
        # The cause that MS-DOS maps into "access denied" of a call's own
        # list, as a full root directory, is asked for.
        ("a_full_root_directory", ["5B FF 0 FFFF 0 1 7 5 52"], "NQPACK T",
         kept, 1, "File T.NQB cannot be created: No space left on "
         "device.\n", kept),
        ("access_denied_as_it_is", ["5B FF 0 FFFF 0 2 7 5 5"], "NQPACK T",
         kept, 1, "File T.NQB cannot be created: Permission denied.\n",
         kept),
        # LOADFIX takes all but about 31 KiB.
        ("too_little_memory_to_start", [], "LOADFIX -600 NQPACK T", kept,
         None, None, refused_to_start),
    ]


# The cases on the floppy image D:. A filler leaves too little room there
# for F's table, so that the disk fills up as it is written.
IMAGE_FILES = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": OLD,
    "G.NQT": b"5 6", "G.NQB": OLD, "K.NQT": b"3 4", "K.NQB": OLD,
    "F.NQT": b"1 2 3\r\n" * 4000, "F.NQB": OLD,
}
# F's table needs 12 000 bytes; 6 KiB stay free.
FREE_ON_IMAGE = 6144
IMAGE_ATTRIBUTES = {"R.NQB": "+r", "H.NQB": "+h", "G.NQB": "+h",
                    "K.NQB": "+h"}
# (name, command, exit code, output, LIKEDOS lines as in fault_table()).
# The hidden tables' attributes are set again once the new table is in
# place: neither Ctrl-C nor a refusal then fails the run.
IMAGE_CASES = [
    ("a_read_only_table", "NQPACK D:R", 1,
     "File D:R.NQB cannot be created: Permission denied.\n", []),
    ("a_hidden_table_replaced", "NQPACK D:H", 0,
     building("D:H", 2) + "\nDone !", []),
    ("a_full_disk", "NQPACK D:F", 1, None, []),
    ("ctrl_c_at_the_attributes", "NQPACK D:G", 0,
     building("D:G", 2) + "\nDone !", ["43 01 0 FFFF 0 1 3 0 0"]),
    ("the_attributes_refused", "NQPACK D:K", 0,
     building("D:K", 2) + "\nDone !", ["43 01 0 FFFF 0 1 1 5 0"]),
]
IMAGE_AFTER = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": bytes.fromhex("0708"),
    "G.NQT": b"5 6", "G.NQB": bytes.fromhex("0506"),
    "K.NQT": b"3 4", "K.NQB": bytes.fromhex("0304"),
    "F.NQT": b"1 2 3\r\n" * 4000, "F.NQB": OLD,
}


def mtools(*arguments):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(arguments, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(arguments[:4])} ... failed: {r.stderr.strip()}")
    return r.stdout


def free_bytes(image):
    listing = mtools("mdir", "-i", image, "::")
    return int(re.search(r"([\d ]+) bytes free", listing).group(1)
               .replace(" ", ""))


def make_image(work):
    image = os.path.join(work, "floppy.img")
    subprocess.run(["mkfs.fat", "-C", image, "360"], check=True,
                   stdout=subprocess.DEVNULL)
    source = os.path.join(work, "image")
    nqcases.make_files(source, IMAGE_FILES)
    for name in IMAGE_FILES:
        mtools("mcopy", "-i", image, os.path.join(source, name), "::" + name)
    for name, attribute in IMAGE_ATTRIBUTES.items():
        mtools("mattrib", "-i", image, attribute, "::" + name)
    filler = os.path.join(source, "FILLER")
    with open(filler, "wb") as f:
        f.write(b"\0" * (free_bytes(image) - FREE_ON_IMAGE))
    mtools("mcopy", "-i", image, filler, "::FILLER")
    return image


def image_files(image, work):
    out = os.path.join(work, "after")
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    mtools("mcopy", "-s", "-n", "-i", image, "::*", out)
    found = nqcases.files_in(out)
    found.pop("FILLER", None)
    return found


def attributes(image, name):
    line = mtools("mattrib", "-i", image, "::" + name)
    return line.split("::")[0]


def fault_lines(fault):
    """The lines before and after a run that set LIKEDOS's fault and read
    back whether it was met and what a device was sent."""
    if not fault:
        return [], []
    before = [line if line.startswith("VER ") else
              f"C:\\TESTS\\LIKEDOS {line}" for line in fault]
    after = ["C:\\TESTS\\LIKEDOS R > CALLS.BIN",
             "C:\\TESTS\\LIKEDOS C > FAULT.TXT",
             "C:\\TESTS\\LIKEDOS S > DEVICE.BIN", "C:\\TESTS\\LIKEDOS"]
    if any(line.startswith("VER ") for line in fault):
        after.append("VER SET 5 0")
    return before, after


def check_fault(name, fault, left):
    """That the fault was met; takes LIKEDOS's files out of `left`, and
    returns the calls that LIKEDOS saw."""
    if not fault:
        return b""
    if left.pop("FAULT.TXT", None) != b"0000\r\n":
        fail(name, "the fault was not met")
    if left.get("DEVICE.BIN") == b"":
        del left["DEVICE.BIN"]
    return left.pop("CALLS.BIN", b"")


def fault_case(name, fault, command, files, want_exit, want_output, after):
    def check(directory, work, image):
        output = check_run(name, directory, want_exit, want_output)
        if want_output is None and want_exit == 130 and \
                not callable(after) and not re.fullmatch(
                rb"(Building file \S+ into file \S+ \.\.\.\r\n\.*)?", output):
            fail(name, f"output ...{output[-120:]!r}")
        left = left_in(directory)
        calls = check_fault(name, fault, left)
        if callable(after):
            what = after(left, output, calls)
            if what:
                fail(name, what)
        else:
            check_files(name, left, after)
    return DosCase(files, batch_for("CASE", command, *fault_lines(fault)),
                   check)


def image_case(name, command, want_exit, want_output, fault):
    """A case on a floppy image of its own, made as IMAGE_FILES, which is
    checked whole afterwards: the case's own table as IMAGE_AFTER has it,
    every other file as it was, the space of every temporary file freed,
    and the read-only table still read-only."""
    stem = command.rpartition(":")[2]
    after = {file: (IMAGE_AFTER if file.partition(".")[0] == stem else
                    IMAGE_FILES)[file] for file in IMAGE_FILES}

    def check(directory, work, image):
        output = check_run(name, directory, want_exit, want_output)
        check_fault(name, fault, left_in(directory))
        if want_output is None and not re.fullmatch(
                rb"Building file D:F\.NQT into file D:F\.NQB \.\.\.\r\n\.+"
                rb"\r\nFile D:F\.NQB cannot be written: "
                rb"No space left on device\.\r\n", output):
            fail(name, f"output ...{output[-120:]!r}")
        check_files(name, image_files(image, work), after, " on D:")
        if free_bytes(image) != FREE_ON_IMAGE:
            fail(name, f"{free_bytes(image)} bytes free on the image, "
                 f"wanted {FREE_ON_IMAGE}")
        if "R" not in attributes(image, "R.NQB"):
            fail(name, "R.NQB is no longer read-only")
        # DOSBox's DOS does not set attributes (int 21h AX=4301h does
        # nothing there), so whether a replaced table keeps its hidden
        # attribute cannot be seen here; that it is replaced, and not
        # refused, can.
    return DosCase({}, batch_for("CASE", command, *fault_lines(fault)),
                   check, image=True)


# The console's screen after a run, read by SCREEN.COM:
# (name, LIKEDOS lines, command, the screen's rows that are not blank).
CONSOLE_CASES = [
    ("the_console_after_a_run", [], "NQPACK T",
     ["Building file T.NQT into file T.NQB ...", "...", "Done !"]),
    # The dots of the numbers in the blocks read are shown at Ctrl-C.
    ("the_console_at_ctrl_c", [THIRD_READ_BREAK], "NQPACK B",
     ["Building file B.NQT into file B.NQB ...", "." * 33]),
    # A name's escape byte is shown escaped; a byte of the code page's
    # upper half (\x9a is \u00dc in code page 437) as it is.
    ("a_name_on_the_console", [], "NQPACK \x9aBER\x1b[2J",
     ["File \x9aBER\\033[2J.NQT not found."]),
]


# A critical error met by a run on the console, with a user there: LIKEDOS
# types the keys beforehand. An error that can be mended is asked about,
# Retry letting the call run, as a drive made ready does; Abort is taken
# as Fail, so that the clean-up runs; keys that answer nothing are passed
# over. (name, LIKEDOS lines, the screen's rows that are not blank, exit
# code, whether the new table is made).
BUILDING_T = "Building file T.NQT into file T.NQB ..."
PROMPT_CASES = [
    ("not_ready_then_ready_on_writing", [f"{WRITE} 2 5 2", "K xR"],
     [BUILDING_T, "...", "Drive D: not ready. Retry or Fail? R", "Done !"],
     0, True),
    ("not_ready_on_writing_answered_fail", [f"{WRITE} 2 5 2", "K f"],
     [BUILDING_T, "...", "Drive D: not ready. Retry or Fail? F",
      "File T.NQB cannot be written: No medium found."], 1, False),
    ("write_protected_on_creating_answered_abort",
     ["5B FF 0 FFFF 0 1 2 5 0", "K a"],
     ["Drive D: write-protected. Retry or Fail? A",
      "File T.NQB cannot be created: Read-only file system."], 1, False),
    ("a_changed_disk_on_writing_then_the_first_one_back",
     [f"{WRITE} 2 5 F", "K r"],
     [BUILDING_T, "...", "Drive D: changed disk; put the first one back. "
      "Retry or Fail? R", "Done !"], 0, True),
    ("an_empty_drive_then_a_disk", ["3D 00 0 FFFF 0 1 2 2 C", "K r"],
     ["Drive D: no disk, or one it cannot read. Retry or Fail? R",
      "Building file T.NQT into file T.NQB ...", "...", "Done !"], 0, True),
    # A data error, which no user can mend, is failed at once.
    ("a_data_error_is_not_asked", [f"{WRITE} 2 5 4", "K r"],
     [BUILDING_T, "...", "File T.NQB cannot be written: Input/output "
      "error."], 1, False),
]


def prompt_case(name, fault, rows, want_exit, made):
    before, after = fault_lines(fault)
    lines = ["CD \\CASE", "CLS", *before, "NQPACK T",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in LEVELS],
             "C:\\TESTS\\SCREEN > SCREEN.TXT", *after, "CD \\"]
    want = rows

    def check(directory, work, image):
        screen = read(os.path.join(directory, "SCREEN.TXT")).split(b"\r\n")
        shown = [r.decode("latin-1").rstrip() for r in screen if r.strip()]
        if shown != want:
            fail(name, f"screen {shown}, wanted {want}")
        got = exit_code(os.path.join(directory, "RC.TXT"))
        if got != want_exit:
            fail(name, f"exit {got}, wanted {want_exit}")
        left = nqcases.files_in(directory, ("RC.TXT", "SCREEN.TXT"))
        check_fault(name, fault, left)
        check_files(name, left, {"T.NQT": t_text, "T.NQB": NEW if made
                                 else OLD})
    return DosCase({"T.NQT": t_text, "T.NQB": OLD}, lines, check)


def console_case(name, fault, command, want):
    before, after = fault_lines(fault)
    lines = ["CD \\CASE", "CLS", *before, command,
             "C:\\TESTS\\SCREEN > SCREEN.TXT", *after, "CD \\"]

    def check(directory, work, image):
        rows = read(os.path.join(directory, "SCREEN.TXT")).split(b"\r\n")
        shown = [r.decode("latin-1").rstrip() for r in rows if r.strip()]
        if shown != want:
            fail(name, f"screen {shown}, wanted {want}")
        check_fault(name, fault, left_in(directory))
    return DosCase({"T.NQT": t_text, "B.NQT": SPARSE}, lines, check)


# Standard output on a character device other than the console, here
# COM1: binary mode for the run, and the device's own mode given back as
# it ends, however it ends (IOCTL 4401h, the last call before 4Ch):
# (name, LIKEDOS lines, stem, input files, exit code, files afterwards).
SECOND_RESET = "0D FF 0 FFFF 1 1 0 0 0"  # met, and lets the call pass
DEVICE_OUTPUT_CASES = [
    ("output_to_a_device_at_the_end", [SECOND_RESET], "T",
     {"T.NQT": t_text}, 0, {"T.NQT": t_text, "T.NQB": NEW}),
    ("output_to_a_device_at_a_failure", [f"{WRITE} 1 5 0"], "T",
     {"T.NQT": t_text}, 1, {"T.NQT": t_text}),
    ("output_to_a_device_at_ctrl_c", [THIRD_READ_BREAK], "B",
     {"B.NQT": SPARSE}, 130, {"B.NQT": SPARSE}),
]


def device_output_case(name, fault, stem, files, want_exit, after):
    before, after_run = fault_lines(fault)
    lines = ["CD \\CASE", *before, f"NQPACK {stem} > COM1",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in LEVELS],
             *after_run, "CD \\"]

    def check(directory, work, image):
        got = exit_code(os.path.join(directory, "RC.TXT"))
        if got != want_exit:
            fail(name, f"exit {got}, wanted {want_exit}")
        left = nqcases.files_in(directory, ("RC.TXT",))
        calls = check_fault(name, fault, left)
        check_files(name, left, after)
        pairs = [bytes(calls[i:i + 2]) for i in range(0, len(calls), 2)]
        start = pairs.index(b"\x4a\x00") if b"\x4a\x00" in pairs else 0
        run = pairs[start:]
        run = run[:run.index(b"\x4c" + bytes([want_exit]))] \
            if b"\x4c" + bytes([want_exit]) in run else run
        modes = [p for p in run if p == b"\x44\x01"]
        if len(modes) != 2 or not run or run[-1] != b"\x44\x01":
            fail(name, f"calls {b''.join(run).hex(' ')}: wanted the mode "
                 "set, and given back just before the end")
    return DosCase(files, lines, check)


def dos_cases():
    """The cases that only DOS has, by the names of their tests."""
    found = {}
    for row in plain_cases():
        found[f"dos.{row[0]}"] = plain_case(*row)
    for row in IMAGE_CASES:
        found[f"dos.{row[0]}"] = image_case(*row)
    for row in CONSOLE_CASES:
        found[f"dos.{row[0]}"] = console_case(*row)
    for row in fault_table():
        found[f"dos.faults.{row[0]}"] = fault_case(*row)
    for row in PROMPT_CASES:
        found[f"dos.faults.{row[0]}"] = prompt_case(*row)
    for row in DEVICE_OUTPUT_CASES:
        found[f"dos.faults.{row[0]}"] = device_output_case(*row)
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

# ---------------------------------------------------------------------------
# Real DOS kernels: MS-DOS 4.00 and FreeDOS, booted from a copy of their
# boot floppy under qemu-system-i386, with the programs and the test tools
# on that floppy (A:) and a case's files on a floppy (B:) or a hard disk
# (C:) of their own. The batch file ends the machine through port 0F4h;
# the results are read back from the images with mtools.

# The sizes of floppies' images, 160 KiB to 2.88 MB.
FLOPPY_SIZES = (163840, 184320, 327680, 368640, 737280, 1228800, 1474560,
                2949120)
KERNEL_TOOLS = ("QUIT.COM", "DRAIN.COM", "LOWMEM.COM", "LIKEDOS.COM")
# A boot that runs its batch file ends at once; one that does not is
# stopped here.
BOOT_TIMEOUT = 100


class Machine:
    """A boot of `kernel` from a copy of the floppy `boot`: the programs
    and tools on A:, a data floppy B:, CONFIG.SYS as `config` lines (the
    kernel's own where None), and qemu's monitor, through which keys are
    typed, on a socket."""

    def __init__(self, kernel, boot, programs, tests, work):
        self.kernel = kernel
        self.work = work
        self.boot_floppy = boot
        with open(boot, "rb") as f:
            first = f.read(512)
        if os.path.getsize(boot) not in FLOPPY_SIZES or first[510:] != \
                b"\x55\xaa":
            sys.exit(f"{boot} is not a bootable floppy image")
        self.a = os.path.join(work, "A.img")
        shutil.copy(boot, self.a)
        os.chmod(self.a, 0o644)
        for name in ("NQPACK.COM", "NQWPACK.COM"):
            mtools("mcopy", "-o", "-i", self.a, os.path.join(programs, name),
                   "::" + name)
        for name in KERNEL_TOOLS:
            mtools("mcopy", "-o", "-i", self.a, os.path.join(tests, name),
                   "::" + name)
        self.b = os.path.join(work, "B.img")
        self.readonly = False
        self.hard_disk = None
        self.serial = os.path.join(work, "serial.txt")
        self.parallel = os.path.join(work, "parallel.txt")

    def data_floppy(self, files, kilobytes=1440, directory="CASE"):
        """B: made anew, with `files` in B:\\DIRECTORY."""
        if os.path.exists(self.b):
            os.remove(self.b)
        subprocess.run(["mkfs.fat", "-C", self.b, str(kilobytes)],
                       check=True, stdout=subprocess.DEVNULL)
        put_files(self.b, files, directory)

    def hard_disk_with(self, files, megabytes=20, directory=""):
        """C: made anew, a hard disk of one FAT16 partition, with `files`
        in its root, or in C:\\DIRECTORY. MS-DOS 4.00 takes the partition's layout from its
        boot sector only if the partition table gives its true place in
        qemu's geometry (16 heads, 63 sectors a track) and the boot
        sector has an OEM name that it trusts."""
        heads, sectors = 16, 63
        cylinders = megabytes * 1024 * 1024 // (heads * sectors * 512)
        total = cylinders * heads * sectors
        self.hard_disk = os.path.join(self.work, "C.img")
        with open(self.hard_disk, "wb") as f:
            f.truncate(total * 512)

        def chs(c, h, s):
            return bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])
        entry = bytes([0x80]) + chs(0, 1, 1) + bytes([0x04]) + \
            chs(cylinders - 1, heads - 1, sectors) + \
            (sectors).to_bytes(4, "little") + \
            (total - sectors).to_bytes(4, "little")
        with open(self.hard_disk, "r+b") as f:
            f.seek(446)
            f.write(entry)
            f.seek(510)
            f.write(b"\x55\xaa")
        self.c = f"{self.hard_disk}@@{sectors * 512}"
        mtools("mformat", "-i", self.c, "-T", str(total - sectors), "-h",
               str(heads), "-s", str(sectors), "-H", str(sectors), "::")
        with open(self.hard_disk, "r+b") as f:
            f.seek(sectors * 512 + 3)
            f.write(b"MSDOS4.0")
        put_files(self.c, files, directory)

    def config(self, lines):
        path = os.path.join(self.work, "CONFIG.SYS")
        if self.kernel == "freedos":
            # FreeDOS's own lines, its shell among them, with ours after.
            own = mtools_read(self.a, "CONFIG.SYS").decode("latin-1")
            kept = [line for line in own.splitlines()
                    if not any(line.upper().startswith(key + "=")
                               for key in ("FILES", "BREAK"))]
            lines = kept + lines
        with open(path, "wb") as f:
            f.write(crlf("\n".join(lines) + "\n"))
        mtools("mcopy", "-o", "-i", self.a, path, "::CONFIG.SYS")

    def boot(self, lines, keys=None, timeout=BOOT_TIMEOUT):
        """Runs the batch file `lines` as AUTOEXEC.BAT. `keys(machine)`,
        if given, runs beside the boot and types keys on the machine's
        keyboard through its monitor."""
        path = os.path.join(self.work, "AUTOEXEC.BAT")
        with open(path, "wb") as f:
            f.write(crlf("\n".join(["@ECHO OFF", "SET PATH=A:\\", *lines,
                                    "A:\\QUIT"]) + "\n"))
        mtools("mcopy", "-o", "-i", self.a, path, "::AUTOEXEC.BAT")
        # With no B: image, the drive is there, with no disk in it.
        second = f"file={self.b},format=raw," if self.b else ""
        drives = ["-drive", f"file={self.a},format=raw,if=floppy,index=0",
                  "-drive", f"{second}if=floppy,index=1" +
                  (",readonly=on" if self.readonly else "")]
        if self.hard_disk:
            drives += ["-drive",
                       f"file={self.hard_disk},format=raw,if=ide,index=0"]
        self.monitor = os.path.join(self.work, "monitor.sock")
        open(self.serial, "wb").close()
        command = ["qemu-system-i386", "-display", "none", "-m", "4",
                   "-no-reboot", "-serial", f"file:{self.serial}",
                   "-parallel", f"file:{self.parallel}",
                   "-monitor", f"unix:{self.monitor},server,nowait",
                   *drives, "-boot", "a",
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=1"]
        with open(os.path.join(self.work, "qemu.log"), "wb") as log:
            process = subprocess.Popen(command, cwd=self.work, stdout=log,
                                       stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
            try:
                if keys:
                    keys(self, process)
                code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                sys.exit(f"{self.kernel} did not end its boot in {timeout} "
                         f"s; see {self.work}")
        # QUIT writes 0 to the port: qemu ends with 2 x 0 + 1.
        if code != 1:
            sys.exit(f"qemu ended with {code}; see {self.work}/qemu.log")

    def wait_for_serial(self, text, process, timeout=60):
        """Waits until the batch file has written `text` to COM1."""
        for _ in range(timeout * 100):
            with open(self.serial, "rb") as f:
                if text in f.read():
                    return True
            if process.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def type_keys(self, *keys):
        self.monitor_commands(*[f"sendkey {key}" for key in keys])

    def monitor_commands(self, *commands):
        with socket.socket(socket.AF_UNIX) as monitor:
            try:
                monitor.connect(self.monitor)
            except OSError:
                fail(self.kernel, "the machine ended before "
                     f"{commands[0]!r} could be given")
                return
            for command in commands:
                monitor.sendall(f"{command}\n".encode())
            time.sleep(0.05)

    def files(self, image=None, directory="CASE"):
        """The files of DIRECTORY on B: (or `image`), with their bytes."""
        out = os.path.join(self.work, "after")
        if os.path.exists(out):
            shutil.rmtree(out)
        os.makedirs(out)
        source = "::" + (directory + "/*" if directory else "*")
        mtools("mcopy", "-s", "-n", "-i", image or self.b, source, out)
        return nqcases.files_in(out)


def mtools_read(image, name):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    return subprocess.run(["mtype", "-i", image, "::" + name], env=env,
                          check=True, capture_output=True).stdout


def put_files(image, files, directory):
    """Copies `files` (nqcases' form) into DIRECTORY of `image`, which is
    made; the names keep the case in which they are given."""
    source = tempfile.mkdtemp(prefix="nqfiles-")
    try:
        nqcases.make_files(source, files)
        target = "::" + directory if directory else "::"
        if directory:
            mtools("mmd", "-i", image, target)
        names = sorted(os.listdir(source))
        if names:
            mtools("mcopy", "-s", "-i", image,
                   *[os.path.join(source, n) for n in names], target)
    finally:
        shutil.rmtree(source)


# What a case may give on a 1.44 MB floppy, with room left for its table
# and the temporary file beside it.
FLOPPY_ROOM = 400 * 1024


def kernel_case(kernel, boot, programs, tests, version, name):
    """A case that every system shares, on a real kernel, in B:\\CASE."""
    run = nqcases.resolve(name, "dos", version)
    tail = b" ".join(run.words)
    if UNSAFE.search(tail) or len(tail) + 1 > LONGEST_TAIL:
        raise nqcases.CaseError(f"{name}: {tail!r} cannot be given to a "
                                "program in a DOS batch file")
    command = b" ".join([run.program.upper().encode(), *run.words])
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


def exit_code_of(data):
    lines = data.split() if data else []
    return int(lines[-1]) if lines else None


# The faults that a real kernel makes real, each a test KERNEL.NAME. A
# case's output and exit code go to A:, so that a floppy B: that cannot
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
