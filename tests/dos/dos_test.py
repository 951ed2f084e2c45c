#!/usr/bin/env python3
"""The DOS programs under DOSBox, each run of cases in one DOSBox session.

    dos_test.py cases DIRECTORY-OF-PROGRAMS DIRECTORY-OF-TEST-BUILDS EXAMPLES
                      [NAME]
    dos_test.py differential DIRECTORY-OF-PROGRAMS HOST-NQPACK HOST-NQWPACK
                             EXAMPLES CORPUS...

The cases write their inputs into a directory of their own under a
directory that DOSBox mounts as C:, and a floppy image made with mkfs.fat
that it mounts as D:, run from one batch file, and are checked after the
session: the output of each run (redirected to a file, since DOSBox shows
the console only on its screen), its exit code, and every file that is left.
They run under LIKEDOS.COM, which makes DOSBox answer as MS-DOS does, and
which fails a chosen call for the cases of faults that DOSBox never has.
Given a NAME, only the cases whose names hold it run, and the checks of
the whole floppy image are left out.
The differential run sends the same inputs through the Linux and the DOS
programs and compares messages (line ends aside), exit codes and tables.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

# Exit codes are read back with IF ERRORLEVEL, which is true for the code
# and every one above it: the last line written is the code, among these.
LEVELS = [0, 1, 2, 3, 130, 131]
KNOWN = {0, 1, 2, 130}

failures = []


def fail(name, what):
    failures.append(f"{name}: {what}")
    print(f"FAILED: {name}: {what}")


def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def batch_for(directory, command, before=(), after=()):
    """The lines that run `command` in C:\\directory, its output in
    OUT.TXT and its exit code in RC.TXT."""
    lines = [f"CD \\{directory}", *before, f"{command} > OUT.TXT"]
    lines += [f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in LEVELS]
    lines += [*after, "CD \\"]
    return lines


def exit_code(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().split()
    except FileNotFoundError:
        return None
    return int(lines[-1]) if lines else None


def run_dosbox(work, lines, image=None, timeout=240):
    """Runs the batch file `lines` in one DOSBox session, with
    `work`/c as C: and `image` as floppy D:."""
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
                            "-noconsole"], env=env, stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit(f"DOSBox ended with {r.returncode}; see {work}/dosbox.log")


def files_in(directory):
    """Every file under `directory`, by its path from there, with its bytes."""
    found = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, directory).replace(os.sep, "/")] = \
                open(path, "rb").read()
    return found


def write_files(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name, data in files.items():
        path = os.path.join(directory, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


# ---------------------------------------------------------------------------
# The cases on C:, each in its own directory.

OLD = b"old table"
t_text = b"300 -1 256\r\n"


def building(stem, dots):
    return f"Building file {stem}.NQT into file {stem}.NQB ...\n" + "." * dots


def case_table(examples):
    """(name, command, input files, exit code, output, files afterwards).
    The output is None where it is checked apart; the files afterwards are
    every file in the directory besides OUT.TXT and RC.TXT."""
    sine = open(os.path.join(examples, "SINE.NQT"), "rb").read()
    wsine = open(os.path.join(examples, "WSINE.NQT"), "rb").read()
    sine_table = open(os.path.join(examples, "SINE.NQB"), "rb").read()
    wsine_table = open(os.path.join(examples, "WSINE.NQB"), "rb").read()
    t = t_text
    across = b" " * 16382 + b"12345 7"  # 12345 spans the first block's end
    late = b"1\r\n" * 6000 + b"  x"      # past the first block
    big = b"1 2 3\r\n" * 8000            # 56 000 bytes, four blocks
    done = "\nDone !"
    return [
        ("bytes", "NQPACK T", {"T.NQT": t}, 0, building("T", 3) + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2cff00")}),
        ("words", "NQWPACK T", {"T.NQT": t}, 0, building("T", 3) + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2c01ffff0001")}),
        ("bytes as they are", "NQPACK S", {"S.NQT": b"10 13 26 0"}, 0,
         building("S", 4) + done,
         {"S.NQT": b"10 13 26 0", "S.NQB": bytes.fromhex("0a0d1a00")}),
        ("old table replaced", "NQWPACK T", {"T.NQT": t, "T.NQB": OLD}, 0,
         building("T", 3) + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2c01ffff0001")}),
        ("example bytes", "NQPACK SINE", {"SINE.NQT": sine}, 0,
         building("SINE", len(sine_table)) + done,
         {"SINE.NQT": sine, "SINE.NQB": sine_table}),
        ("example words", "NQWPACK WSINE", {"WSINE.NQT": wsine}, 0,
         building("WSINE", len(wsine_table) // 2) + done,
         {"WSINE.NQT": wsine, "WSINE.NQB": wsine_table}),
        ("empty", "NQPACK E", {"E.NQT": b""}, 0, building("E", 0) + done,
         {"E.NQT": b"", "E.NQB": b""}),
        ("usage, none", "NQPACK", {}, 2,
         "Syntax : nqpack <name of .NQT file>\n", {}),
        ("usage, two", "NQWPACK A B", {}, 2,
         "Syntax : nqwpack <name of .NQT file>\n", {}),
        ("not found", "NQPACK X", {"X.NQB": OLD}, 1,
         "File X.NQT not found.\n", {"X.NQB": OLD}),
        ("not a number", "NQWPACK N",
         {"N.NQT": b"1 2\r\n 3 x\r\n", "N.NQB": OLD}, 1,
         building("N", 3) + "\nFile N.NQT, line 2, column 4: not a number.\n",
         {"N.NQT": b"1 2\r\n 3 x\r\n", "N.NQB": OLD}),
        ("a number across a block", "NQWPACK B", {"B.NQT": across}, 0,
         building("B", 2) + done,
         {"B.NQT": across, "B.NQB": bytes.fromhex("39300700")}),
        ("not a number after a block", "NQPACK L", {"L.NQT": late, "L.NQB": OLD},
         1, building("L", 6000) +
         "\nFile L.NQT, line 6001, column 3: not a number.\n",
         {"L.NQT": late, "L.NQB": OLD}),
        ("a table of many blocks", "NQWPACK M", {"M.NQT": big}, 0,
         building("M", 24000) + done,
         {"M.NQT": big, "M.NQB": bytes.fromhex("010002000300") * 8000}),
        ("lower-case stem", "NQPACK t", {"T.NQT": t}, 0,
         "Building file t.NQT into file t.NQB ...\n..." + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2cff00")}),
        ("a longer name, as DOS cuts it", "NQPACK LONGNAME12",
         {"LONGNAME.NQT": b"1 2"}, 0, building("LONGNAME12", 2) + done,
         {"LONGNAME.NQT": b"1 2", "LONGNAME.NQB": bytes.fromhex("0102")}),
        ("a stem in a directory", "NQPACK SUB\\T",
         {"SUB/T.NQT": t, "SUB/T.NQB": OLD}, 0, building("SUB\\T", 3) + done,
         {"SUB/T.NQT": t, "SUB/T.NQB": bytes.fromhex("2cff00")}),
        ("the NUL device", "NQPACK NUL", {}, 0, building("NUL", 0) + done, {}),
        ("no memory for the build", "C:\\TESTS\\LOWMEM T",
         {"T.NQT": t, "T.NQB": OLD}, 1,
         "File T.NQB cannot be created: Cannot allocate memory.\n",
         {"T.NQT": t, "T.NQB": OLD}),
        ("help", "NQWPACK /?", {"T.NQT": t}, 0,
         "nqwpack turns a DOS text file of decimal numbers, STEM.NQT, into a "
         "binary table\nSTEM.NQB of one 16-bit word for each number, least "
         "significant byte first.\nSyntax : nqwpack <name of .NQT file>\n"
         "The name is given without its extension, which is always added:\n"
         "  nqwpack SINE    reads SINE.NQT and writes SINE.NQB\n"
         "A table named like an option is built with its directory: "
         "nqwpack .\\--help\n"
         "The manual: README.TXT, which comes with the program.\n",
         {"T.NQT": t}),
    ]


# The cases of a fault that LIKEDOS makes (see likedos.S for its words):
# (name, LIKEDOS lines, command, input files, exit code, output, files
# afterwards). Each fault must be met. The output is None for Ctrl-C, as in
# case_table(). The files afterwards are every file besides OUT.TXT and
# RC.TXT, with DEVICE.BIN, what a device was sent, when not empty; or a
# function of the files and the output that returns what is wrong.
WRITE = "40 FF 5 FFFF 0 1"     # the first write of the table
THIRD_READ_BREAK = "3F FF 5 FFFF 2 1 3 0 0"  # Ctrl-C at the third read
RENAME = "56 FF 0 FFFF"         # renamings
NEW = bytes.fromhex("2cff00")   # t_text's table


def left_apart(files, output):
    """Both renamings refused: each table under a name of its own, which
    the message names."""
    m = re.fullmatch(
        rb"Building file T\.NQT into file T\.NQB \.\.\.\r\n\.\.\.\r\n"
        rb"File T\.NQB cannot be written: Permission denied; the new table is "
        rb"(NQ[0-9A-F]{6})\.TMP, the old one (NQ[0-9A-F]{6})\.OLD\.\r\n",
        output)
    if not m or m.group(1) != m.group(2):
        return f"output {output!r}"
    name = m.group(1).decode()
    want = {"T.NQT": t_text, name + ".TMP": NEW, name + ".OLD": OLD}
    if files != want:
        return f"files {sorted(files)}, wanted {sorted(want)}"
    return None


def stray_old(files, output):
    """The old copy's removal refused: the table is in place all the
    same, and the old one stays under its own name."""
    if output != crlf(building("T", 3) + "\nDone !"):
        return f"output {output!r}"
    names = sorted(files)
    if len(names) != 3 or names[1:] != ["T.NQB", "T.NQT"] or \
            not re.fullmatch(r"NQ[0-9A-F]{6}\.OLD", names[0]) or \
            files["T.NQB"] != NEW or files[names[0]] != OLD:
        return f"files {names}"
    return None


def apart_after_break(files, output):
    """Ctrl-C as the new table was to take the table's name, when DOS
    would not say whether the name is free: both tables are kept under
    their own names, and the name is not taken."""
    names = sorted(files)
    if len(names) != 3 or names[2] != "T.NQT" or \
            not re.fullmatch(r"NQ[0-9A-F]{6}\.OLD", names[0]) or \
            names[1] != names[0][:-3] + "TMP" or \
            files[names[0]] != OLD or files[names[1]] != NEW:
        return f"files {names}"
    return None


def refused_to_start(files, output):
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
        ("Ctrl-C at the third read", [THIRD_READ_BREAK], "NQPACK B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None,
         {"B.NQT": big, "B.NQB": OLD}),
        # A critical error answered Fail: DOS returns a code of the call's
        # own list, the handler's record tells the cause.
        ("write-protected, on writing", [f"{WRITE} 2 5 0"], "NQPACK T", kept,
         1, written + "Read-only file system.\n", kept),
        ("not ready, on writing", [f"{WRITE} 2 5 2"], "NQPACK T", kept, 1,
         written + "No medium found.\n", kept),
        ("not ready, on writing, as FreeDOS answers", [f"{WRITE} 2 C 2"],
         "NQPACK T", kept, 1, written + "No medium found.\n", kept),
        ("write-protected, on creating", ["5B FF 0 FFFF 0 1 2 5 0"],
         "NQPACK T", kept, 1,
         "File T.NQB cannot be created: Read-only file system.\n", kept),
        ("refused, with no critical error", [f"{WRITE} 1 5 0"], "NQPACK T",
         kept, 1, written + "Permission denied.\n", kept),
        ("a short write to a file", [f"{WRITE} 4 0 0"], "NQPACK T", kept, 1,
         written + "No space left on device.\n", kept),
        # A device is switched to binary: the Ctrl-Z and the tab go out.
        ("bytes to a device", [device_text], "NQPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d002c09")}),
        ("words to a device", [device_text], "NQWPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a001a000d0000002c010900")}),
        ("a short write to a device", [device_text, f"{WRITE} 4 0 0"],
         "NQPACK COM1", {}, 1, building("COM1", 6) +
         "\nFile COM1.NQB cannot be written: Input/output error.\n",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d")}),
        # Commit: 6 with no critical error is a redirector without it.
        ("commit unknown to a redirector", ["68 FF 0 FFFF 0 1 1 6 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("commit, not ready", ["68 FF 0 FFFF 0 1 2 6 2"], "NQPACK T", kept,
         1, written + "No medium found.\n", kept),
        # The renamings: old table aside, new table in, old copy removed.
        ("the old table's renaming refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        ("the new table's renaming refused", [f"{RENAME} 1 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        ("the new table's renaming refused, and the old one's back",
         [f"{RENAME} 1 2 1 5 0"], "NQPACK T", kept, 1, None, left_apart),
        ("a new table's renaming refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", {"T.NQT": t}, 1, written + "Permission denied.\n",
         {"T.NQT": t}),
        ("the old copy's removal refused", ["41 FF 0 FFFF 0 1 1 5 0"],
         "NQPACK T", kept, 0, None, stray_old),
        # Ctrl-C at the start of a call, as MS-DOS checks with BREAK ON.
        ("Ctrl-C at the old table's renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", kept, 130, None, kept),
        ("Ctrl-C at the new table's renaming", [f"{RENAME} 1 1 3 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # Ctrl-C at a call's end, should DOS see it only then.
        ("Ctrl-C after the old table's renaming", [f"{RENAME} 0 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        ("Ctrl-C after the new table's renaming", [f"{RENAME} 1 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # The handler's own check of the name is the third call of 4300h.
        ("Ctrl-C at the new table's renaming, the name's check refused",
         [f"{RENAME} 1 1 3 0 0 43 00 0 FFFF 2 1 1 5 0"], "NQPACK T", kept, 130,
         None, apart_after_break),
        ("Ctrl-C at a new table's renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", {"T.NQT": t}, 130, None, {"T.NQT": t, "T.NQB": NEW}),
        ("Ctrl-C at the old copy's removal", ["41 FF 0 FFFF 0 1 3 0 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("Ctrl-C as Done ! is written", ["40 FF 1 1 0 1 3 0 0"], "NQPACK T",
         kept, 0, done, replaced),
        # DOS 1 returns from function 4Ch; int 20h ends the program.
        ("DOS 1", ["VER SET 1 0", "4C FF 0 FFFF 0 1 5 0 0"], "NQPACK T",
         {"T.NQT": t}, 0, "This program needs DOS 3.3 or later.\n",
         {"T.NQT": t}),
        # LOADFIX takes all but about 31 KiB.
        ("too little memory to start", [], "LOADFIX -600 NQPACK T", kept,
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
IMAGE_ATTRIBUTES = {"R.NQB": "+r", "H.NQB": "+h", "G.NQB": "+h",
                    "K.NQB": "+h"}
# (name, command, exit code, output, LIKEDOS lines as in fault_table()).
# The hidden tables' attributes are set again once the new table is in
# place: neither Ctrl-C nor a refusal then fails the run.
IMAGE_CASES = [
    ("a read-only table", "NQPACK D:R", 1,
     "File D:R.NQB cannot be created: Permission denied.\n", []),
    ("a hidden table, replaced", "NQPACK D:H", 0,
     building("D:H", 2) + "\nDone !", []),
    ("a full disk", "NQPACK D:F", 1, None, []),
    ("Ctrl-C at the attributes", "NQPACK D:G", 0,
     building("D:G", 2) + "\nDone !", ["43 01 0 FFFF 0 1 3 0 0"]),
    ("the attributes refused", "NQPACK D:K", 0,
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
    return subprocess.run(arguments, env=env, check=True, capture_output=True,
                          text=True).stdout


def free_bytes(image):
    listing = mtools("mdir", "-i", image, "::")
    return int(re.search(r"([\d ]+) bytes free", listing).group(1)
               .replace(" ", ""))


def make_image(work):
    image = os.path.join(work, "floppy.img")
    subprocess.run(["mkfs.fat", "-C", image, "360"], check=True,
                   stdout=subprocess.DEVNULL)
    source = os.path.join(work, "image")
    write_files(source, IMAGE_FILES)
    for name in IMAGE_FILES:
        mtools("mcopy", "-i", image, os.path.join(source, name), "::" + name)
    for name, attribute in IMAGE_ATTRIBUTES.items():
        mtools("mattrib", "-i", image, attribute, "::" + name)
    # F's table needs 12 000 bytes; 6 KiB stay free.
    filler = os.path.join(source, "FILLER")
    with open(filler, "wb") as f:
        f.write(b"\0" * (free_bytes(image) - 6144))
    mtools("mcopy", "-i", image, filler, "::FILLER")
    return image


def image_files(image, work):
    out = os.path.join(work, "after")
    os.makedirs(out)
    mtools("mcopy", "-s", "-n", "-i", image, "::*", out)
    found = files_in(out)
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
    after = ["C:\\TESTS\\LIKEDOS C > FAULT.TXT",
             "C:\\TESTS\\LIKEDOS S > DEVICE.BIN", "C:\\TESTS\\LIKEDOS"]
    if any(line.startswith("VER ") for line in fault):
        after.append("VER SET 5 0")
    return before, after


def check_fault(name, fault, left):
    """That the fault was met; takes LIKEDOS's files out of `left`."""
    if not fault:
        return
    if left.pop("FAULT.TXT", None) != b"0000\r\n":
        fail(name, "the fault was not met")
    if left.get("DEVICE.BIN") == b"":
        del left["DEVICE.BIN"]


def check_run(name, directory, want_exit, want_output):
    got_exit = exit_code(os.path.join(directory, "RC.TXT"))
    if want_exit is not None and got_exit != want_exit:
        fail(name, f"exit {got_exit}, wanted {want_exit}")
    output = open(os.path.join(directory, "OUT.TXT"), "rb").read()
    if want_output is not None and output != crlf(want_output):
        fail(name, f"output ...{output[-120:]!r}, "
             f"wanted ...{crlf(want_output)[-120:]!r}")
    return output


def cases(programs, tests, examples, only=None):
    work = tempfile.mkdtemp(prefix="nqdos-")
    drive = os.path.join(work, "c")
    os.makedirs(os.path.join(drive, "TESTS"))
    for name in ("NQPACK.COM", "NQWPACK.COM"):
        shutil.copy(os.path.join(programs, name), drive)
    for name in ("LOWMEM.COM", "SCREEN.COM", "LIKEDOS.COM"):
        shutil.copy(os.path.join(tests, name), os.path.join(drive, "TESTS"))
    image = make_image(work)
    free_before = free_bytes(image)

    def chosen(cases):
        return [c for c in cases if only is None or only in c[0]]
    table = chosen(case_table(examples))
    faults = chosen(fault_table())
    image_cases = chosen(IMAGE_CASES)
    extras = chosen([("DOS 3.2",), ("console",)])
    if not (table or faults or image_cases or extras):
        fail(f"cases holding {only!r}", "there are none")
        return work
    lines = ["C:\\TESTS\\LIKEDOS"]
    for number, (_, command, files, _, _, _) in enumerate(table):
        directory = f"C{number:03}"
        write_files(os.path.join(drive, directory), files)
        lines += batch_for(directory, command)
    for number, (_, command, _, _, fault) in enumerate(image_cases):
        directory = f"I{number:03}"
        os.makedirs(os.path.join(drive, directory))
        lines += batch_for(directory, command, *fault_lines(fault))
    for number, (_, fault, command, files, _, _, _) in enumerate(faults):
        directory = f"F{number:03}"
        write_files(os.path.join(drive, directory), files)
        lines += batch_for(directory, command, *fault_lines(fault))
    if ("DOS 3.2",) in extras:
        # DOS 3.2 is refused before anything is done.
        os.makedirs(os.path.join(drive, "OLDDOS"))
        write_files(os.path.join(drive, "OLDDOS"), {"T.NQT": b"1"})
        lines += batch_for("OLDDOS", "NQPACK T", before=["VER SET 3 20"],
                           after=["VER SET 5 0"])
    if ("console",) in extras:
        # On the console: the screen after a run, and after Ctrl-C at the
        # third read, which shows the dots of the first two blocks' 33
        # numbers (32 768 bytes, a number every 1001); redirected to a
        # file, those are still waiting in the buffer then.
        sparse = b"".join(b"1" + b" " * 1000 for _ in range(60))
        write_files(os.path.join(drive, "CONSOLE"), {"T.NQT": t_text,
                                                     "B.NQT": sparse})
        lines += ["CD \\CONSOLE", "CLS", "NQPACK T",
                  "C:\\TESTS\\SCREEN > DONE.TXT", "CLS",
                  f"C:\\TESTS\\LIKEDOS {THIRD_READ_BREAK}", "NQPACK B",
                  "C:\\TESTS\\SCREEN > BREAK.TXT",
                  f"C:\\TESTS\\LIKEDOS {THIRD_READ_BREAK}",
                  "NQPACK B > FILE.TXT", "C:\\TESTS\\LIKEDOS",
                  # A name's escape byte is shown escaped; a byte of the code
                  # page's upper half (\x9a is \u00dc in code page 437) as
                  # it is.
                  "CLS", "NQPACK \x9aBER\x1b[2J",
                  "C:\\TESTS\\SCREEN > NAME.TXT", "CD \\"]
    run_dosbox(work, lines, image)

    for number, (name, _, _, want_exit, want_output, after) in \
            enumerate(table):
        directory = os.path.join(drive, f"C{number:03}")
        output = check_run(name, directory, want_exit, want_output)
        # Ctrl-C ends the program with what was still buffered unwritten.
        if want_output is None and not re.fullmatch(
                rb"(Building file \S+ into file \S+ \.\.\.\r\n\.*)?", output):
            fail(name, f"output ...{output[-120:]!r}")
        left = files_in(directory)
        del left["OUT.TXT"], left["RC.TXT"]
        if left != after:
            fail(name, f"files {sorted(left)} {[len(v) for v in left.values()]}"
                 f", wanted {sorted(after)}")

    for number, (name, fault, command, files, want_exit, want_output,
                 after) in enumerate(faults):
        directory = os.path.join(drive, f"F{number:03}")
        output = check_run(name, directory, want_exit, want_output)
        if want_output is None and want_exit == 130 and not re.fullmatch(
                rb"(Building file \S+ into file \S+ \.\.\.\r\n\.*)?", output):
            fail(name, f"output ...{output[-120:]!r}")
        left = files_in(directory)
        left.pop("OUT.TXT")
        left.pop("RC.TXT", None)
        check_fault(name, fault, left)
        if callable(after):
            what = after(left, output)
            if what:
                fail(name, what)
        elif left != after:
            fail(name, f"files {sorted(left)} "
                 f"{[len(v) for v in left.values()]}, wanted {sorted(after)}")

    for number, (name, _, want_exit, want_output, fault) in \
            enumerate(image_cases):
        directory = os.path.join(drive, f"I{number:03}")
        output = check_run(name, directory, want_exit, want_output)
        check_fault(name, fault, files_in(directory))
        if want_output is None and not re.fullmatch(
                rb"Building file D:F\.NQT into file D:F\.NQB \.\.\.\r\n\.+"
                rb"\r\nFile D:F\.NQB cannot be written: "
                rb"No space left on device\.\r\n", output):
            fail(name, f"output ...{output[-120:]!r}")
    if only is None:
        left = image_files(image, work)
        if left != IMAGE_AFTER:
            fail("image",
                 f"files {sorted(left)}, wanted {sorted(IMAGE_AFTER)}")
        if free_bytes(image) != free_before:
            fail("a full disk",
                 "the space of the temporary file was not freed")
        if "R" not in attributes(image, "R.NQB"):
            fail("a read-only table", "no longer read-only")
        # DOSBox's DOS does not set attributes (int 21h AX=4301h does nothing
        # there), so whether a replaced table keeps its hidden attribute cannot
        # be seen here; that it is replaced, and not refused, can.

    if ("console",) in extras:
        console = os.path.join(drive, "CONSOLE")
        for name, want in (
                ("DONE.TXT", ["Building file T.NQT into file T.NQB ...", "...",
                              "Done !"]),
                ("BREAK.TXT", ["Building file B.NQT into file B.NQB ...",
                               "." * 33]),
                ("NAME.TXT", ["File \x9aBER\\033[2J.NQT not found."])):
            rows = open(os.path.join(console, name),
                        "rb").read().split(b"\r\n")
            shown = [r.decode("latin-1").rstrip() for r in rows if r.strip()]
            if shown != want:
                fail(f"console, {name}", f"screen {shown}, wanted {want}")
        if open(os.path.join(console, "FILE.TXT"), "rb").read() != b"":
            fail("console",
                 "dots written to a file before the buffer was full")

    if ("DOS 3.2",) in extras:
        check_run("DOS 3.2", os.path.join(drive, "OLDDOS"), 1,
                  "This program needs DOS 3.3 or later.\n")
        if sorted(os.listdir(os.path.join(drive, "OLDDOS"))) != \
                ["OUT.TXT", "RC.TXT", "T.NQT"]:
            fail("DOS 3.2", "files made")
    return work


# ---------------------------------------------------------------------------
# The differential run.

def random_text(rng):
    """Number text of every kind the format has, and some it has not."""
    pieces = []
    size = rng.choice([rng.randrange(0, 60), rng.randrange(0, 3000),
                       rng.randrange(16000, 40000)])
    spaces = [b" ", b"  ", b"\t", b"\r\n", b"\n", b"\x0b", b"\x0c", b"\r\r\n"]
    total = 0
    while total < size:
        roll = rng.random()
        if roll < 0.75:
            digits = str(rng.choice([rng.randrange(0, 300),
                                     rng.randrange(0, 70000),
                                     rng.randrange(0, 10 ** 25)]))
            if rng.random() < 0.05:
                digits = "0" * rng.randrange(1, 5) + digits
            if rng.random() < 0.05:
                cut = rng.randrange(0, len(digits) + 1)
                digits = digits[:cut] + "\r" + digits[cut:]
            piece = rng.choice(["", "", "", "-", "+"]) + digits
        elif roll < 0.97:
            piece = rng.choice(spaces).decode()
        else:
            piece = rng.choice(["x", ",", "0x1F", "-", "+ 1", "\x1a", "\x80",
                                "\x00", "--1", "1-2+3"])
        pieces.append(piece.encode("latin-1"))
        pieces.append(rng.choice(spaces))
        total += len(pieces[-1]) + len(pieces[-2])
    if rng.random() < 0.1:
        pieces.append(rng.choice([b"-", b"+", b"\x1agarbage x", b"7"]))
    return b"".join(pieces)


def differential(programs, host_nqpack, host_nqwpack, examples, corpora):
    inputs = []
    for corpus in corpora:
        for name in sorted(os.listdir(corpus)):
            path = os.path.join(corpus, name)
            if os.path.isfile(path) and not name.endswith(".md"):
                inputs.append((f"{os.path.basename(corpus)}/{name}",
                               open(path, "rb").read()))
    for name in ("SINE.NQT", "WSINE.NQT"):
        inputs.append((name, open(os.path.join(examples, name), "rb").read()))
    rng = random.Random(20261222)
    inputs += [(f"random {i}", random_text(rng)) for i in range(300)]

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
            write_files(os.path.join(drive, directory), {stem + ".NQT": data})
            lines += batch_for(directory, f"{program} {stem}")
    run_dosbox(work, lines, timeout=280)

    for number, (name, data) in enumerate(inputs):
        for stem, program, host in runs:
            where = f"{name}, {program}"
            directory = os.path.join(drive, f"D{number:03}{stem}")
            linux = os.path.join(work, "linux", f"D{number:03}{stem}")
            write_files(linux, {stem + ".NQT": data})
            r = subprocess.run([host, stem], cwd=linux, capture_output=True)
            got_exit = exit_code(os.path.join(directory, "RC.TXT"))
            if got_exit != r.returncode:
                fail(where, f"DOS exit {got_exit}, Linux {r.returncode}")
            output = open(os.path.join(directory, "OUT.TXT"), "rb").read()
            if output.replace(b"\r\n", b"\n") != r.stdout or \
                    output.count(b"\n") != output.count(b"\r\n"):
                fail(where, f"DOS output {output[-80:]!r}, "
                     f"Linux {r.stdout[-80:]!r}")
            dos_files = files_in(directory)
            del dos_files["OUT.TXT"], dos_files["RC.TXT"]
            if dos_files != files_in(linux):
                fail(where, "the tables differ")
    print(f"{len(inputs)} inputs through both programs")
    return work


def main():
    mode = sys.argv[1]
    if mode == "cases":
        work = cases(*sys.argv[2:6])
    elif mode == "differential":
        work = differential(*sys.argv[2:6], sys.argv[6:])
    else:
        sys.exit(__doc__)
    if failures:
        print(f"{len(failures)} DOS case(s) failed; the session is in {work}")
        return 1
    shutil.rmtree(work)
    print("all DOS cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
