#!/usr/bin/env python3
"""The end-to-end cases that every system shares, from cases.txt.

    nqcases.py list SYSTEM
    nqcases.py linux NQPACK NQWPACK VERSION [EMULATOR...] CASE

With NQ_TEST_KERNEL set, NQPACK and NQWPACK are the test builds that take
that kernel of the reader for every block (tests/pinned_program.cpp); a
kernel that the processor does not run skips the case (status 77).

A case is a run of one program in a directory of its own: the files it is
given, the words it is run with, and what must come of it: its exit code,
what it prints, and every file left in the directory afterwards. The
drivers of each system (the one below for Linux, tests/windows and
tests/dos for wine and DOSBox) read the same cases through load() and
resolve(), and judge what they saw with check(). The format is described at
the top of cases.txt.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

SYSTEMS = ("linux", "windows", "dos")
# The status of a case that does not run here, as ctest's SKIP_RETURN_CODE.
SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEYS = {"on", "run", "give", "exit", "say", "left"}
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "f": b"\f", "\\": b"\\",
           '"': b'"'}
TOKEN = re.compile(r'\s*(?:(x?)"((?:[^"\\]|\\.)*)"(?:\*(\d+))?'
                   r'|<([^>]+)>|(\S+))')


class CaseError(Exception):
    pass


def unescape(text, where):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i + 1] in ESCAPES:
            out += ESCAPES[text[i + 1]]
            i += 2
        else:
            raise CaseError(f"{where}: unknown escape \\{text[i + 1]}")
    return bytes(out)


def tokens(text, where):
    """The terms of a line, each as bytes: a bare word, a quoted string or
    x"hex bytes" (either repeated by *N), or <a file of the source tree>."""
    found = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise CaseError(f"{where}: cannot read {text[pos:]!r}")
        hexed, quoted, times, path, word = m.groups()
        if quoted is not None:
            data = bytes.fromhex(quoted) if hexed else unescape(quoted, where)
            found.append(data * int(times or 1))
        elif path is not None:
            with open(os.path.join(ROOT, path), "rb") as f:
                found.append(f.read())
        else:
            found.append(word.encode("utf-8"))
        pos = m.end()
    return found


class Case:
    def __init__(self, name, where):
        self.name = name
        self.where = where
        # key -> system (None for every system) -> the lines' terms
        self.fields = {key: {} for key in KEYS}

    def lines(self, key, system):
        given = self.fields[key]
        return given.get(system, given.get(None, []))

    def systems(self):
        on = self.lines("on", None)
        return [s.decode() for s in on[0]] if on else list(SYSTEMS)


def load(path=os.path.join(HERE, "cases.txt")):
    cases = []
    case = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = f"{os.path.basename(path)}:{number}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, _, rest = line.strip().partition(" ")
            if key == "case":
                if not re.fullmatch(r"[a-z0-9_]+", rest):
                    raise CaseError(f"{where}: a case is named in words "
                                    "joined by _")
                if any(c.name == rest for c in cases):
                    raise CaseError(f"{where}: a second case {rest}")
                case = Case(rest, where)
                cases.append(case)
                continue
            key, _, system = key.partition("@")
            if case is None or key not in KEYS or \
                    (system and system not in SYSTEMS):
                raise CaseError(f"{where}: unknown line {line.strip()!r}")
            case.fields[key].setdefault(system or None, []).append(
                tokens(rest, where))
    for c in cases:
        if not c.lines("run", None) and not all(
                c.lines("run", s) for s in c.systems()):
            raise CaseError(f"{c.where}: {c.name} has no run line")
    return cases


class Run:
    """A case as one system runs it."""

    def __init__(self, case, system, version):
        self.name = case.name
        self.system = system
        run = case.lines("run", system)
        if len(run) != 1:
            raise CaseError(f"{case.where}: {case.name} needs one run line")
        self.program = run[0][0].decode()
        if self.program not in ("nqpack", "nqwpack"):
            raise CaseError(f"{case.where}: no program {self.program}")
        # The words after the program's name, as bytes.
        self.words = run[0][1:]
        # Files by their path from the case's directory, "/" between
        # names; a directory's path ends in "/" and has no bytes.
        self.give = files_of(case.lines("give", system), case)
        exits = case.lines("exit", system)
        self.exit = int(exits[0][0]) if exits else 0
        # What it prints, its line ends as the system writes them.
        line_end = b"\n" if system == "linux" else b"\r\n"
        says = case.lines("say", system)
        self.say = b"".join(b"".join(terms) for terms in says) \
            .replace(b"{version}", version.encode()) \
            .replace(b"\n", line_end)
        self.left = files_of(case.lines("left", system), case)


def files_of(lines, case):
    files = {}
    for terms in lines:
        name = terms[0].decode("utf-8")
        if name in files:
            raise CaseError(f"{case.where}: {name} twice in {case.name}")
        files[name] = None if name.endswith("/") else b"".join(terms[1:])
    return files


def resolve(name, system, version="", path=os.path.join(HERE, "cases.txt")):
    for case in load(path):
        if case.name == name:
            if system not in case.systems():
                raise CaseError(f"{name} does not run on {system}")
            return Run(case, system, version)
    raise CaseError(f"no case {name}")


def make_files(directory, files):
    for name, data in files.items():
        path = os.path.join(directory, *name.rstrip("/").split("/"))
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def files_in(directory, leave_out=()):
    """Every file and directory under `directory`, as give and left name
    them, besides those named in `leave_out`."""
    found = {}
    for root, dirs, names in os.walk(directory):
        for name in dirs + names:
            path = os.path.join(root, name)
            key = os.path.relpath(path, directory).replace(os.sep, "/")
            if key in leave_out:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                found[key + "/"] = None
            else:
                with open(path, "rb") as f:
                    found[key] = f.read()
    return found


def shown(data, limit=120):
    text = repr(data)
    return text if len(text) <= limit else text[:limit // 2] + " ... " + \
        text[-limit // 2:]


def check(run, exit_code, output, files):
    """What is wrong with a run that ended with `exit_code`, printed
    `output` and left `files` (as files_in() gives them): a list of lines,
    empty when nothing is."""
    wrong = []
    if exit_code != run.exit:
        wrong.append(f"exit code {exit_code}, wanted {run.exit}")
    if output != run.say:
        at = next((i for i, (a, b) in enumerate(zip(output, run.say))
                   if a != b), min(len(output), len(run.say)))
        wrong.append(f"output differs at byte {at}:\n  got    "
                     f"{shown(output[max(0, at - 40):at + 40])}\n  wanted "
                     f"{shown(run.say[max(0, at - 40):at + 40])}")
    for name in sorted(set(files) | set(run.left)):
        if name not in run.left:
            wrong.append(f"{name} is left, and should not be")
        elif name not in files:
            wrong.append(f"{name} is not left, and should be")
        elif files[name] != run.left[name]:
            wrong.append(f"{name} holds {shown(files[name])}, wanted "
                         f"{shown(run.left[name])}")
    return wrong


def report(run, wrong):
    for line in wrong:
        print(f"FAILED: {run.system} {run.name}: {line}")
    return 1 if wrong else 0


def random_text(rng):
    """Number text of every kind the format has, and some it has not, from
    the random.Random `rng`."""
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


def fuzz_inputs(examples, corpora):
    """(name, bytes) of every file of the directories `corpora` (their
    notes aside) and of the examples' number texts, for a differential
    run."""
    inputs = []
    for corpus in corpora:
        for name in sorted(os.listdir(corpus)):
            path = os.path.join(corpus, name)
            if os.path.isfile(path) and not name.endswith(".md"):
                with open(path, "rb") as f:
                    inputs.append((f"{os.path.basename(corpus)}/{name}",
                                   f.read()))
    for name in ("SINE.NQT", "WSINE.NQT"):
        with open(os.path.join(examples, name), "rb") as f:
            inputs.append((name, f.read()))
    return inputs


def differential_inputs(examples, corpora):
    """(name, bytes) of every input of a differential run: those of
    fuzz_inputs() and 300 random texts, the same on every run."""
    rng = random.Random(20261222)
    return fuzz_inputs(examples, corpora) + \
        [(f"random {i}", random_text(rng)) for i in range(300)]


def differences(system, got_exit, output, files, host, stem, linux):
    """What differs between a run on `system` that ended with `got_exit`,
    printed `output` and left `files`, and the Linux program `host` run on
    STEM in the directory `linux`, which holds the same input: exit codes,
    messages with their line ends aside (every LF of the system's must be
    part of a CR LF), and the files left."""
    r = subprocess.run([host, stem], cwd=linux, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=120)
    wrong = []
    if got_exit != r.returncode:
        wrong.append(f"{system} exit {got_exit}, Linux {r.returncode}")
    if output.replace(b"\r\n", b"\n") != r.stdout or \
            output.count(b"\n") != output.count(b"\r\n"):
        wrong.append(f"{system} output {shown(output[-80:])}, Linux "
                     f"{shown(r.stdout[-80:])}")
    if files != files_in(linux):
        wrong.append("the tables differ")
    return wrong


def run_linux(nqpack, nqwpack, version, emulator, name):
    run = resolve(name, "linux", version)
    program = {"nqpack": nqpack, "nqwpack": nqwpack}[run.program]
    with tempfile.TemporaryDirectory() as work:
        make_files(work, run.give)
        # The program is named as a user names it, so that its messages
        # carry the name it was started by.
        r = subprocess.run([*emulator, program, *run.words], cwd=work,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        if r.returncode == SKIPPED and "NQ_TEST_KERNEL" in os.environ:
            print(f"skipped: {r.stdout.decode(errors='replace').strip()}")
            return SKIPPED
        return report(run, check(run, r.returncode, r.stdout,
                                 files_in(work)))


def main(argv):
    if len(argv) == 3 and argv[1] == "list":
        for case in load():
            if argv[2] in case.systems():
                print(case.name)
        return 0
    if len(argv) >= 6 and argv[1] == "linux":
        return run_linux(*argv[2:5], argv[5:-1], argv[-1])
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except CaseError as e:
        sys.exit(f"nqcases: {e}")
