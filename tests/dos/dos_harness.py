"""What every DOS test stands on: the batch file of a run and how its exit
code is read back, a DOSBox session, a case's checks, floppy images through
mtools, and LIKEDOS's fault lines. The driver is dos_test.py; the real
kernels' machine is dos_machine.py."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The table of the cases that every system shares, and its reader.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "cases"))
import nqcases  # noqa: E402  (the topics take it from here)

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


THIRD_READ_BREAK = "3F FF 5 FFFF 2 1 3 0 0"  # Ctrl-C at the third read


NEW = bytes.fromhex("2cff00")   # t_text's table
# 33 numbers in the first two blocks (32 768 bytes, a number every 1001).
SPARSE = b"".join(b"1" + b" " * 1000 for _ in range(60))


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


def exit_code_of(data):
    lines = data.split() if data else []
    return int(lines[-1]) if lines else None
