#!/usr/bin/env python3
"""The DOS programs under DOSBox, each run of cases in one DOSBox session.

    dos_test.py cases DIRECTORY-OF-PROGRAMS DIRECTORY-OF-TEST-BUILDS EXAMPLES
    dos_test.py differential DIRECTORY-OF-PROGRAMS HOST-NQPACK HOST-NQWPACK
                             EXAMPLES CORPUS...

The cases write their inputs into a directory of their own under a
directory that DOSBox mounts as C:, and a floppy image made with mkfs.fat
that it mounts as D:, run from one batch file, and are checked after the
session: the output of each run (redirected to a file, since DOSBox shows
the console only on its screen), its exit code, and every file that is left.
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
        ("Ctrl-C at the third read", "C:\\TESTS\\BREAKRD B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None,
         {"B.NQT": big, "B.NQB": OLD}),
        ("Ctrl-C with the old table deleted", "C:\\TESTS\\BREAKCM T",
         {"T.NQT": t, "T.NQB": OLD}, 130, None,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2cff00")}),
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


# The cases on the floppy image D:. A filler leaves too little room there
# for F's table, so that the disk fills up as it is written.
IMAGE_FILES = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": OLD,
    "F.NQT": b"1 2 3\r\n" * 4000, "F.NQB": OLD,
}
IMAGE_ATTRIBUTES = {"R.NQB": "+r", "H.NQB": "+h"}
IMAGE_CASES = [
    ("a read-only table", "NQPACK D:R", 1,
     "File D:R.NQB cannot be created: Permission denied.\n"),
    ("a hidden table, replaced", "NQPACK D:H", 0,
     building("D:H", 2) + "\nDone !"),
    ("a full disk", "NQPACK D:F", 1, None),
]
IMAGE_AFTER = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": bytes.fromhex("0708"),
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


def check_run(name, directory, want_exit, want_output):
    got_exit = exit_code(os.path.join(directory, "RC.TXT"))
    if got_exit != want_exit:
        fail(name, f"exit {got_exit}, wanted {want_exit}")
    output = open(os.path.join(directory, "OUT.TXT"), "rb").read()
    if want_output is not None and output != crlf(want_output):
        fail(name, f"output ...{output[-120:]!r}, "
             f"wanted ...{crlf(want_output)[-120:]!r}")
    return output


def cases(programs, tests, examples):
    work = tempfile.mkdtemp(prefix="nqdos-")
    drive = os.path.join(work, "c")
    os.makedirs(os.path.join(drive, "TESTS"))
    for name in ("NQPACK.COM", "NQWPACK.COM"):
        shutil.copy(os.path.join(programs, name), drive)
    for name in ("BREAKRD.COM", "BREAKCM.COM", "LOWMEM.COM", "SCREEN.COM"):
        shutil.copy(os.path.join(tests, name), os.path.join(drive, "TESTS"))
    image = make_image(work)
    free_before = free_bytes(image)

    table = case_table(examples)
    lines = []
    for number, (_, command, files, _, _, _) in enumerate(table):
        directory = f"C{number:03}"
        write_files(os.path.join(drive, directory), files)
        lines += batch_for(directory, command)
    for number, (_, command, _, _) in enumerate(IMAGE_CASES):
        directory = f"I{number:03}"
        os.makedirs(os.path.join(drive, directory))
        lines += batch_for(directory, command)
    # DOS 3.2 is refused before anything is done.
    os.makedirs(os.path.join(drive, "OLDDOS"))
    write_files(os.path.join(drive, "OLDDOS"), {"T.NQT": b"1"})
    lines += batch_for("OLDDOS", "NQPACK T", before=["VER SET 3 20"],
                       after=["VER SET 5 0"])
    # On the console: the screen after a run, and after Ctrl-C at the third
    # read, which shows the dots of the first two blocks' 33 numbers (32 768
    # bytes, a number every 1001); redirected to a file, those are still
    # waiting in the buffer then.
    sparse = b"".join(b"1" + b" " * 1000 for _ in range(60))
    write_files(os.path.join(drive, "CONSOLE"), {"T.NQT": t_text,
                                                 "B.NQT": sparse})
    lines += ["CD \\CONSOLE", "CLS", "NQPACK T", "C:\\TESTS\\SCREEN > DONE.TXT",
              "CLS", "C:\\TESTS\\BREAKRD B", "C:\\TESTS\\SCREEN > BREAK.TXT",
              "C:\\TESTS\\BREAKRD B > FILE.TXT", "CD \\"]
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

    for number, (name, _, want_exit, want_output) in enumerate(IMAGE_CASES):
        output = check_run(name, os.path.join(drive, f"I{number:03}"),
                           want_exit, want_output)
        if want_output is None and not re.fullmatch(
                rb"Building file D:F\.NQT into file D:F\.NQB \.\.\.\r\n\.+"
                rb"\r\nFile D:F\.NQB cannot be written: "
                rb"No space left on device\.\r\n", output):
            fail(name, f"output ...{output[-120:]!r}")
    left = image_files(image, work)
    if left != IMAGE_AFTER:
        fail("image", f"files {sorted(left)}, wanted {sorted(IMAGE_AFTER)}")
    if free_bytes(image) != free_before:
        fail("a full disk", "the space of the temporary file was not freed")
    if "R" not in attributes(image, "R.NQB"):
        fail("a read-only table", "no longer read-only")
    # DOSBox's DOS does not set attributes (int 21h AX=4301h does nothing
    # there), so whether a replaced table keeps its hidden attribute cannot
    # be seen here; that it is replaced, and not refused, can.

    console = os.path.join(drive, "CONSOLE")
    for name, want in (
            ("DONE.TXT", ["Building file T.NQT into file T.NQB ...", "...",
                          "Done !"]),
            ("BREAK.TXT", ["Building file B.NQT into file B.NQB ...",
                           "." * 33])):
        rows = open(os.path.join(console, name), "rb").read().split(b"\r\n")
        shown = [r.decode("latin-1").rstrip() for r in rows if r.strip()]
        if shown != want:
            fail(f"console, {name}", f"screen {shown}, wanted {want}")
    if open(os.path.join(console, "FILE.TXT"), "rb").read() != b"":
        fail("console", "dots written to a file before the buffer was full")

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
        work = cases(*sys.argv[2:5])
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
