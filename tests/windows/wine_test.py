#!/usr/bin/env python3
"""The Windows programs under wine: the shared cases, what only Windows
does, the Windows unit under faults, and the differential run.

    wine_test.py prefix
    wine_test.py remove-prefix
    wine_test.py list
    wine_test.py case NQPACK.EXE NQWPACK.EXE VERSION NAME
    wine_test.py windows NQPACK.EXE NQWPACK.EXE WINDOWS_HELPER.EXE TEST
    wine_test.py faults NQPACK_FAULTS.EXE WINDOWS_HELPER.EXE TEST
    wine_test.py differential NQPACK.EXE NQWPACK.EXE HOST-NQPACK HOST-NQWPACK
                              EXAMPLES CORPUS...

Every run uses the wine configuration in the directory NQ_WINEPREFIX names,
which `prefix` makes and `remove-prefix` removes once its server has ended;
without NQ_WINEPREFIX, a run makes one of its own for itself.

A case of tests/cases/cases.txt runs in a fresh directory, through a pipe,
as a shell runs it, and is judged by nqcases.check(): exit code, what it
printed with CR LF line ends, and every file left.

`windows` runs TEST, one of the tests that only Windows has, named as
`list` names them: windows.NAME (the programs' own behaviour on Windows:
the system's reasons, attributes, links, devices, long paths, a killed
build, the console), or windows.faults.NAME, through the test build whose
Windows unit fails a chosen call or stops at a chosen step (`faults`).
Each runs in a fresh directory, and says every check that failed.

The differential run sends random texts, the fuzz corpus and the examples
through the Linux programs and the Windows ones, and compares messages with
their line ends aside, exit codes and tables. Starting wine is slow, so the
Windows runs are batch files of a few wine cmd sessions, side by side.
"""
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "cases"))
import nqcases  # noqa: E402

# The cmd sessions of the differential run, side by side.
SESSIONS = 4


def wine_env(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               # No offer to install .NET or a browser engine.
               WINEDLLOVERRIDES="mscoree,mshtml=",
               # Wine maps the Windows names to the Linux ones in UTF-8 only
               # in a UTF-8 locale, whatever the caller's.
               LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    return env


def make_prefix(prefix):
    env = wine_env(prefix)
    r = subprocess.run(["wineboot", "--init"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=240)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)
    if r.returncode != 0:
        sys.stdout.buffer.write(r.stdout)
        raise nqcases.CaseError(f"wineboot ended with {r.returncode}")


def remove_prefix(prefix):
    # The server outlives the last program a while, and writes the
    # configuration as it ends; the programs of a test that was stopped
    # may still hold it, and are ended.
    env = wine_env(prefix)
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    except subprocess.TimeoutExpired:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    shutil.rmtree(prefix, ignore_errors=True)


class Prefix:
    """The wine configuration that NQ_WINEPREFIX names, or one of this
    run's own."""

    def __enter__(self):
        self.given = os.environ.get("NQ_WINEPREFIX")
        if self.given:
            self.path = self.given
        else:
            self.work = tempfile.mkdtemp(prefix="nqwine-")
            self.path = os.path.join(self.work, "wine")
            make_prefix(self.path)
        if not os.path.isdir(self.path):
            raise nqcases.CaseError(f"no wine configuration at {self.path}")
        return wine_env(self.path)

    def __exit__(self, *_):
        if not self.given:
            remove_prefix(self.path)
            shutil.rmtree(self.work, ignore_errors=True)


def run_case(nqpack, nqwpack, version, name):
    run = nqcases.resolve(name, "windows", version)
    program = os.path.abspath({"nqpack": nqpack,
                               "nqwpack": nqwpack}[run.program])
    with Prefix() as env, tempfile.TemporaryDirectory() as work:
        nqcases.make_files(work, run.give)
        r = subprocess.run(["wine", program, *run.words], cwd=work, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        wrong = nqcases.check(run, r.returncode, r.stdout,
                              nqcases.files_in(work))
        if wrong and r.stderr:
            # The programs write nothing there; wine says there why it
            # could not run one.
            wrong.append(f"wine said {nqcases.shown(r.stderr, 400)}")
        return nqcases.report(run, wrong)


def windows_path(path):
    """A Linux path as Windows programs under wine see it: / is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def not_started(directory):
    """Whether cmd could not start the program of a run in `directory`."""
    try:
        with open(os.path.join(directory, "RC.TXT"), "rb") as f:
            code = f.read().strip()
        return code == b"9009" and \
            os.path.getsize(os.path.join(directory, "OUT.TXT")) == 0
    except OSError:
        return False


def many_blocks():
    """Words of every value far across the blocks, sixteen to a line, and
    the same with a word that is not a number after them."""
    text = b"".join(b"%d%s" % ((i * 7919) % 65536,
                               b"\r\n" if i % 16 == 15 else b" ")
                    for i in range(300000))
    return [("many blocks", text), ("many blocks, then x", text + b" x")]


def differential(nqpack, nqwpack, host_nqpack, host_nqwpack, examples,
                 corpora):
    nqpack, nqwpack, host_nqpack, host_nqwpack = map(
        os.path.abspath, (nqpack, nqwpack, host_nqpack, host_nqwpack))
    inputs = nqcases.differential_inputs(examples, corpora) + many_blocks()
    runs = (("B", nqpack, host_nqpack), ("W", nqwpack, host_nqwpack))
    failures = []
    with Prefix() as env, tempfile.TemporaryDirectory() as work:
        windows = os.path.join(work, "windows")
        linux = os.path.join(work, "linux")
        batches = [[] for _ in range(SESSIONS)]
        for number, (_, data) in enumerate(inputs):
            for stem, program, _ in runs:
                directory = f"D{number:03}{stem}"
                for side in (windows, linux):
                    nqcases.make_files(os.path.join(side, directory),
                                       {stem + ".NQT": data})
                batches[number % SESSIONS] += [
                    f"cd {directory}",
                    f'"{windows_path(program)}" {stem} > OUT.TXT',
                    "echo %ERRORLEVEL% > RC.TXT", "cd .."]
        for i, lines in enumerate(batches):
            with open(os.path.join(windows, f"RUN{i}.BAT"), "wb") as f:
                f.write(("\r\n".join(["@echo off", *lines]) + "\r\n")
                        .encode())
        start = time.monotonic()
        with ThreadPoolExecutor(SESSIONS) as pool:
            # cmd's exit code is the last program's; a run that did not
            # come about has no RC.TXT.
            list(pool.map(lambda i: subprocess.run(
                ["wine", "cmd", "/c", f"RUN{i}.BAT"], cwd=windows, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=280), range(SESSIONS)))
        took = time.monotonic() - start
        # Under load, wine's cmd now and then fails to start a program at
        # all, and says so with its own exit code for a command not found;
        # such a run is made again on its own.
        again = 0
        for number in range(len(inputs)):
            for stem, program, _ in runs:
                there = os.path.join(windows, f"D{number:03}{stem}")
                for _ in range(3):
                    if not not_started(there):
                        break
                    again += 1
                    with open(os.path.join(there, "OUT.TXT"), "wb") as out:
                        r = subprocess.run(["wine", program, stem], cwd=there,
                                           env=env, stdin=subprocess.DEVNULL,
                                           stdout=out,
                                           stderr=subprocess.DEVNULL,
                                           timeout=120)
                    with open(os.path.join(there, "RC.TXT"), "w") as f:
                        f.write(f"{r.returncode}\n")

        for number, (name, _) in enumerate(inputs):
            for stem, program, host in runs:
                where = f"{name}, {os.path.basename(program)}"
                directory = f"D{number:03}{stem}"
                there = os.path.join(windows, directory)
                try:
                    with open(os.path.join(there, "RC.TXT"), "rb") as f:
                        got_exit = int(f.read())
                    with open(os.path.join(there, "OUT.TXT"), "rb") as f:
                        output = f.read()
                except (OSError, ValueError) as e:
                    failures.append(f"{where}: not run: {e}")
                    continue
                failures += [f"{where}: {line}" for line in
                             nqcases.differences(
                                 "Windows", got_exit, output,
                                 nqcases.files_in(there, ("OUT.TXT", "RC.TXT")),
                                 host, stem, os.path.join(linux, directory))]
    for line in failures:
        print(f"FAILED: windows differential: {line}")
    print(f"{len(inputs)} inputs through both programs; the Windows runs "
          f"took {took:.1f} s in {SESSIONS} wine sessions, and {again} "
          "made again that cmd did not start")
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# What only the Windows programs do, each test in a fresh directory: the
# system's own reasons in the messages, the failures that must leave an
# existing table as it was, what a replaced table keeps, links, devices,
# long paths, a killed build, and the console; and the Windows unit under
# the failures that wine never produces, through its test build.

OLD = b"old table"


def crlf(text):
    """A message as the programs write it: `text` with CR LF line ends."""
    return text.replace("\n", "\r\n").encode()


def bytes_of(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return f"({e.strerror})".encode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def remove(directory, *patterns):
    """Removes what the glob patterns name in `directory`, folders too."""
    for pattern in patterns:
        for path in glob.glob(os.path.join(glob.escape(directory), pattern)):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)


class Windows:
    """One test's runs under wine, in the directory `here`, and what it
    found wrong."""

    def __init__(self, env, work, helper):
        self.env = env
        self.work = work
        self.helper = os.path.abspath(helper)
        self.here = os.path.join(work, "run")
        os.makedirs(self.here)
        self.failures = []
        self.reasons = {}

    def fail(self, what):
        print(f"FAILED: {what}")
        self.failures.append(what)

    def wine(self, *words, env=None, timeout=240, **options):
        """Runs wine WORDS... in `here`, and gives its exit code and
        output."""
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        r = subprocess.run(["wine", *words], cwd=self.here,
                           env=dict(self.env, **(env or {})),
                           stderr=subprocess.DEVNULL, timeout=timeout,
                           **options)
        return r.returncode, r.stdout

    def names(self, directory=None):
        """The names in a directory, in order; a space after each."""
        return "".join(f"{name} " for name in
                       sorted(os.listdir(directory or self.here)))

    def reason(self, code):
        """The system's words for an error code, as a message gives them:
        without the line end and the period that the system's text ends
        with."""
        if code not in self.reasons:
            _, out = self.wine(self.helper, "reason", str(code))
            text = out.decode().replace("\r", "").replace("\n", "").rstrip(" ")
            self.reasons[code] = text[:-1] if text.endswith(".") else text
        return self.reasons[code]

    def attributes(self, name):
        _, out = self.wine(self.helper, "attributes", name)
        return out.decode().replace("\r", "").rstrip("\n")

    def set_attributes(self, name, value):
        return self.wine(self.helper, "attributes", name, value)[0] == 0

    def run(self, name, want_exit, want_output, *words):
        """Runs wine WORDS... and checks its exit code and output (given
        with LF line ends, written with CR LF)."""
        got_exit, output = self.wine(*words)
        if got_exit != want_exit:
            self.fail(f"{name}: exit {got_exit}, wanted {want_exit}")
        want = crlf(want_output) if isinstance(want_output, str) \
            else want_output
        if output != want:
            self.fail(f"{name}: output {nqcases.shown(output, 300)}, wanted "
                      f"{nqcases.shown(want, 300)}")

    def on_console(self, *words):
        """Runs wine WORDS... on a console of its own, as in a terminal
        window, and gives its exit code; what it shows is dropped."""
        return subprocess.run(
            ["script", "-qec", shlex.join(["wine", *words]), "/dev/null"],
            cwd=self.here, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=240).returncode

    def path(self, *names):
        return os.path.join(self.here, *names)


def building(stem, dots, end="Done !"):
    return f"Building file {stem}.NQT into file {stem}.NQB ...\n{dots}\n{end}"


def t_read_only_table(w, nqpack, _nqwpack):
    write(w.path("R.NQT"), b"1 2")
    write(w.path("R.NQB"), b"read-only table")
    os.chmod(w.path("R.NQB"), 0o444)
    w.run("read-only table", 1,
          f"File R.NQB cannot be created: {w.reason(5)}.\n", nqpack, "R")
    if bytes_of(w.path("R.NQB")) != b"read-only table":
        w.fail("read-only table: changed")


def t_held_table(w, nqpack, _nqwpack):
    """Another program holds the table without sharing it for the whole
    run: it is tried again, and then the system's reason is given."""
    write(w.path("H.NQT"), b"1 2")
    write(w.path("H.NQB"), b"held table")
    w.run("held table", 1, f"File H.NQB cannot be created: {w.reason(32)}.\n",
          w.helper, "hold", "H.NQB", windows_path(nqpack), "H")
    if bytes_of(w.path("H.NQB")) != b"held table":
        w.fail("held table: changed")


def t_held_for_deleting(w, nqpack, _nqwpack):
    """Another program holds the number text file with the right to delete
    it, as editors and synchronising clients do: the build shares that
    right, and goes ahead. (An old table held so is replaced by a rename
    with POSIX semantics, which wine does not have.)"""
    write(w.path("H.NQT"), b"1 2")
    write(w.path("H.NQB"), OLD)
    got_exit, output = w.wine(w.helper, "hold-for-deleting", "H.NQT",
                              windows_path(nqpack), "H")
    if got_exit != 0:
        w.fail(f"H.NQT held for deleting: exit {got_exit}, output "
               f"{nqcases.shown(output)}")
    if bytes_of(w.path("H.NQB")) != b"\x01\x02":
        w.fail(f"H.NQT held for deleting: table "
               f"{nqcases.shown(bytes_of(w.path('H.NQB')))}")
    if w.names() != "H.NQB H.NQT ":
        w.fail(f"H.NQT held for deleting: files left: {w.names()}")


def t_full_disk(w, nqpack, _nqwpack):
    """A full disk, through a link to a device that is always full."""
    write(w.path("F.NQT"), b"1 2 3")
    os.symlink("/dev/full", w.path("F.NQB"))
    w.run("full disk", 1, building(
        "F", "...", f"File F.NQB cannot be written: {w.reason(112)}.\n"),
        nqpack, "F")


def t_attributes(w, nqpack, _nqwpack):
    """A replaced table keeps its hidden and system attributes; it has the
    archive attribute, as any file just written, whether the old one had it
    or had been backed up. A new table has the archive attribute alone."""
    for old, new in (("26", "26"), ("06", "26"), ("22", "22"), ("80", "20"),
                     (None, "20")):
        what = f"attributes {old or 'none'}"
        write(w.path("A.NQT"), b"5")
        if old is not None:
            write(w.path("A.NQB"), OLD)
            if not w.set_attributes("A.NQB", old):
                w.fail(f"{what}: cannot be set")
        w.run(what, 0, building("A", "."), nqpack, "A")
        if bytes_of(w.path("A.NQB")) != b"\x05":
            w.fail(f"{what}: table {nqcases.shown(bytes_of(w.path('A.NQB')))}")
        got = w.attributes("A.NQB")
        if got != new:
            w.fail(f"{what}: now {got}, wanted {new}")
        remove(w.here, "A.*")


def t_links(w, nqpack, _nqwpack):
    """A symbolic link at the table's name is followed: the file it points
    to is replaced, beside itself, and the link stays a link."""
    os.mkdir(w.path("sub"))
    for target in ("real.NQB", "sub/real.NQB"):
        what = f"link to {target}"
        write(w.path("L.NQT"), b"9")
        write(w.path(target), OLD)
        os.symlink(target, w.path("L.NQB"))
        w.run(what, 0, building("L", "."), nqpack, "L")
        if not os.path.islink(w.path("L.NQB")):
            w.fail(f"{what}: no longer a link")
        if bytes_of(w.path(target)) != b"\x09":
            w.fail(f"{what}: table {nqcases.shown(bytes_of(w.path(target)))}")
        remove(w.here, "L.*", target)
        if w.names() != "sub " or w.names(w.path("sub")):
            w.fail(f"{what}: files left: {w.names()}"
                   f"{w.names(w.path('sub'))}")
    os.rmdir(w.path("sub"))


def t_dangling_links(w, nqpack, _nqwpack):
    """A symbolic link to a file that does not exist: that file is made, and
    the link stays a link. Where the link leads nowhere at all, nothing is
    made."""
    for target in ("new.NQB", "sub/new.NQB", "nodir/new.NQB"):
        what = f"dangling link to {target}"
        os.makedirs(w.path("sub"), exist_ok=True)
        write(w.path("L.NQT"), b"9 8")
        os.symlink(target, w.path("L.NQB"))
        if target.startswith("nodir/"):
            w.run(what, 1, building(
                "L", "..", f"File L.NQB cannot be written: {w.reason(2)}.\n"),
                nqpack, "L")
        else:
            w.run(what, 0, building("L", ".."), nqpack, "L")
            if bytes_of(w.path(target)) != b"\x09\x08":
                w.fail(f"{what}: table "
                       f"{nqcases.shown(bytes_of(w.path(target)))}")
        if not os.path.islink(w.path("L.NQB")):
            w.fail(f"{what}: no longer a link")
        remove(w.here, "L.*", target)
        if w.names() != "sub " or w.names(w.path("sub")):
            w.fail(f"{what}: files left: {w.names()}"
                   f"{w.names(w.path('sub'))}")
        os.rmdir(w.path("sub"))


def t_devices(w, nqpack, _nqwpack):
    """Device names as stems: a device that would be waited on is no
    number text file."""
    for device in ("AUX", "COM1", "aux"):
        w.run(f"device {device}", 1, f"File {device}.NQT not found.\n",
              nqpack, device)
    if w.names():
        w.fail(f"devices: files made: {w.names()}")


def t_device_namespace_paths(w, nqpack, _nqwpack):
    """A drive's path in the device namespace, \\\\.\\Z:\\..., names an
    ordinary file: the table is replaced as any other, never written over
    in place, whether the run succeeds or fails after many numbers."""
    stem = "\\\\.\\" + windows_path(w.here) + "\\T"
    old = b"an old table, 19 b."
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), old)
    got_exit, _ = w.wine(nqpack, stem)
    if got_exit != 0:
        w.fail(f"device namespace path: exit {got_exit}")
    if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
        w.fail("device namespace path: table "
               f"{nqcases.shown(bytes_of(w.path('T.NQB')))}")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"device namespace path: files left: {w.names()}")
    write(w.path("T.NQB"), old)
    write(w.path("T.NQT"), b"1 " * 600000 + b"x")
    got_exit, _ = w.wine(nqpack, stem)
    if got_exit == 0:
        w.fail("device namespace path, bad number: exit 0")
    if bytes_of(w.path("T.NQB")) != old:
        w.fail("device namespace path, bad number: old table changed: "
               f"{nqcases.shown(bytes_of(w.path('T.NQB')), 64)}")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"device namespace path, bad number: files left: {w.names()}")


def t_leftovers(w, nqpack, _nqwpack):
    """What a killed run leaves hidden under the table's temporary name,
    .STEM.NQB.new, the next run of the table removes; anything else there
    is left alone (a file in sight, another user's file, a second name of
    another file, a folder, a link), and the run takes a name of its
    own."""
    new = w.path(".T.NQB.new")
    for kind in ("ours", "not-hidden", "second-link", "folder", "link",
                 "other-user"):
        if kind == "other-user" and os.getuid() != 0:
            continue
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("T.NQB"), OLD)
        if kind == "ours":
            write(new, b"left")
            w.set_attributes(".T.NQB.new", "22")
        elif kind == "not-hidden":
            write(new, b"kept")
            w.set_attributes(".T.NQB.new", "20")
        elif kind == "second-link":
            write(w.path("kept"), b"kept")
            os.link(w.path("kept"), new)
        elif kind == "folder":
            os.mkdir(new)
        elif kind == "link":
            write(w.path("kept"), b"kept")
            os.symlink("kept", new)
        else:
            write(new, b"kept")
            w.set_attributes(".T.NQB.new", "22")
            os.chown(new, 65534, 65534)
        w.run(f"leftover {kind}", 0, building("T", "..."), nqpack, "T")
        if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
            w.fail(f"leftover {kind}: table "
                   f"{nqcases.shown(bytes_of(w.path('T.NQB')))}")
        want = {"ours": "T.NQB T.NQT ",
                "second-link": ".T.NQB.new T.NQB T.NQT kept ",
                "link": ".T.NQB.new T.NQB T.NQT kept "}.get(
                    kind, ".T.NQB.new T.NQB T.NQT ")
        if w.names() != want:
            w.fail(f"leftover {kind}: files left: {w.names()}")
        remove(w.here, "T.*", ".T.NQB.new", "kept")


def t_stream_table(w, nqpack, _nqwpack):
    """A stem with a stream in it (T.NQT:s) names a stream as the table,
    which no temporary file beside it can become: it is refused before
    anything is made. (Wine keeps no streams, and takes the colon as part
    of a name, so the number text file is an ordinary file here.)"""
    write(w.path("T.NQT:s.NQT"), b"1 2")
    w.run("stream as the table", 1,
          f"File T.NQT:s.NQB cannot be created: {w.reason(123)}.\n",
          nqpack, "T.NQT:s")
    if w.names() != "T.NQT:s.NQT ":
        w.fail(f"stream as the table: files left: {w.names()}")


def t_long_paths(w, nqpack, _nqwpack):
    """Paths far beyond 260 characters, in the stem and in the directory of
    the temporary file."""
    deep = os.path.join(*["d" * 100] * 3)
    os.makedirs(w.path(deep))
    write(w.path(deep, "P.NQT"), b"4 5")
    write(w.path(deep, "P.NQB"), OLD)
    got_exit, _ = w.wine(nqpack, deep.replace("/", "\\") + "\\P")
    if got_exit != 0:
        w.fail(f"long path: exit {got_exit}")
    if bytes_of(w.path(deep, "P.NQB")) != b"\x04\x05":
        w.fail("long path: table "
               f"{nqcases.shown(bytes_of(w.path(deep, 'P.NQB')))}")
    if w.names(w.path(deep)) != "P.NQB P.NQT ":
        w.fail(f"long path: files left: {w.names(w.path(deep))}")


def t_manifests(w, nqpack, nqwpack):
    """Both programs carry their manifest."""
    for program in (nqpack, nqwpack):
        if w.wine(w.helper, "manifest", windows_path(program))[0] != 0:
            w.fail(f"manifest of {program}")


def t_windows_versions(w, nqpack, nqwpack):
    """Both programs are marked for Windows Vista (6.0) and later, whose
    calls they make: the subsystem and system versions in their headers."""
    for program in (nqpack, nqwpack):
        with open(program, "rb") as f:
            image = f.read()
        # The PE header's offset, and in its optional header the system's
        # version (at 40) and the subsystem's (at 48), each major then minor.
        header = int.from_bytes(image[60:64], "little")
        v = [int.from_bytes(image[at:at + 2], "little")
             for at in range(header + 24 + 40, header + 24 + 52, 2)]
        if (v[0], v[1]) != (6, 0) or (v[4], v[5]) != (6, 0):
            w.fail(f"versions of {program}: system {v[0]}.{v[1]}, "
                   f"subsystem {v[4]}.{v[5]}")


def t_reasons(w, _nqpack, _nqwpack):
    """REASON as the messages give it: the system's text without its
    period; a text with a place for a name that nobody fills (193, "Bad EXE
    format for %1") and a code with no text at all give the number
    instead."""
    for code, want in ((5, w.reason(5)), (32, w.reason(32)),
                       (193, "Error 193"), (99999, "Error 99999")):
        _, out = w.wine(w.helper, "message-reason", str(code))
        got = out.decode().rstrip("\n")
        if got != want:
            w.fail(f'REASON of {code}: "{got}", wanted "{want}"')


def t_japanese_reason(w, nqpack, _nqwpack):
    """The system's texts in Japanese end in an ideographic full stop,
    which the message drops as it drops a period; a generated locale gives
    wine its language."""
    locales = os.path.join(w.work, "locale")
    os.makedirs(locales)
    if not (shutil.which("localedef") and
            os.path.isdir("/usr/share/i18n/locales") and
            subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                            os.path.join(locales, "ja_JP.UTF-8")],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0):
        w.fail("Japanese reason: no ja_JP.UTF-8 locale can be made "
               "(package locales)")
        return
    japan = {"LOCPATH": locales, "LC_ALL": "ja_JP.UTF-8"}
    write(w.path("J.NQT"), b"1")
    write(w.path("J.NQB"), b"read-only table")
    os.chmod(w.path("J.NQB"), 0o444)
    _, out = w.wine(w.helper, "reason", "5", env=japan)
    japanese = out.decode().replace("\r", "").replace("\n", "").rstrip(" ")
    if not japanese.endswith("。"):
        w.fail(f"Japanese reason: not in Japanese: {japanese}")
    _, output = w.wine(nqpack, "J", env=japan)
    want = crlf(f"File J.NQB cannot be created: "
                f"{japanese.removesuffix('。')}.\n")
    if output != want:
        w.fail(f"Japanese reason: output {nqcases.shown(output, 300)}")


def t_killed_build(w, nqpack, _nqwpack):
    """A build ended by TerminateProcess, which no handler sees, while its
    temporary file is open: the system deletes it."""
    write(w.path("K.NQT"), b"7\n" * 1000000)
    write(w.path("K.NQB"), OLD)
    if w.wine(w.helper, "kill-while-building", windows_path(nqpack),
              "K")[0] != 0:
        w.fail("killed: not caught while building")
    if bytes_of(w.path("K.NQB")) != OLD:
        w.fail("killed: table changed")
    if names_once_closed(w, "K.NQB K.NQT ") != "K.NQB K.NQT ":
        w.fail(f"killed: files left: {w.names()}")


def t_console_code_page(w, nqpack, _nqwpack):
    """On a console, the console's code page is never changed, not even for
    a moment, so a killed build cannot leave it changed."""
    w.on_console(w.helper, "code-page", windows_path(w.path("cp.txt")),
                 windows_path(nqpack))
    got = bytes_of(w.path("cp.txt")).replace(b"\r", b"").rstrip(b"\n")
    if got != b"850 850 850":
        w.fail("console code page before, during and after a killed build: "
               f"{nqcases.shown(got)}")


def t_console_writes(w, _nqpack, _nqwpack):
    """On a console, the messages are shown right however they are cut into
    writes."""
    if w.on_console(w.helper, "console-writes",
                    windows_path(w.path("cw.txt"))) != 0:
        w.fail("console writes: "
               f"{nqcases.shown(bytes_of(w.path('cw.txt')), 300)}")


def t_non_ascii_stem(w, nqpack, _nqwpack):
    """A stem beyond ASCII names the files that Linux holds in UTF-8, and
    the message gives it as it was typed."""
    stem = "Tabla_ñü_表"
    write(w.path(f"{stem}.NQT"), b"7 -7\r\n")
    w.run("non-ASCII stem", 0, building(stem, ".."), nqpack, stem)
    if bytes_of(w.path(f"{stem}.NQB")) != b"\x07\xf9":
        w.fail("non-ASCII stem: table")


# The tests windows.NAME, in their order.
WINDOWS_TESTS = {name[2:]: test for name, test in list(globals().items())
                 if name.startswith("t_")}

# FAULT  TABLE-BEFORE  EXIT  MESSAGE  TABLE-AFTER
# The Windows unit's test build fails a chosen call with a chosen error
# (NQ_FAULT=STEP:ERROR, or STEP:ERROR:TIMES for the first TIMES calls only,
# several between commas). Whatever fails, and at whatever step, the table
# is the old one or the new one under its own name, nothing else is left in
# the directory, and the message is right. TABLE-BEFORE is "old" (a table
# is there; "old640", one that its owner's group may read too) or "none";
# MESSAGE is "done", or "created" or "written" with the REASON of the last
# fault's error, or "warned" with it after a table that has its name;
# TABLE-AFTER is "old", "new" or "none"; "link" is an old table reached
# through a symbolic link at the name, which stays a link. A real denial at the
# rename (rename:5:1, failing once) is reported at once, not tried again; a
# server that answers the newer rename with "invalid level" (124) gets the
# plain one; the table is flushed to the disk before it is renamed, and is
# shown (not hidden) once it has its name, and a failure then is only a
# warning; a temporary file that cannot be deleted at once (mark:5,
# delete:32) is deleted when it can be; where a link's target has no path
# (final-path; wine has no GUID path, which is tried first), a name that
# is the file itself is replaced, and a link is refused; wine shows no link
# as one, and link-at-name makes the name one.
# Every fault of a row must come about. A test, windows.faults.FAULT, runs
# every row of its fault.
FAULTS = """
input:32:2       old  0 done    new
look:5           old  1 created old
look:32          old  1 created old
look:33:3        old  0 done    new
security:5       old  1 created old
may-write:5      old  1 created old
create:5         none 1 created none
create:32:2      none 0 done    new
create:112       old  1 created old
streams:5        old  1 created old
mark:5           old  0 done    new
mark:5           none 0 done    new
dacl:5           old640 1 created old
write:112        old  1 written old
attributes:5     old  1 written old
unmark:5         old  1 written old
rename:5         old  1 written old
rename:32        old  1 written old
rename:32:3      old  0 done    new
rename:5:1       old  1 written old
rename:124       old  0 done    new
link:1,rename:124 none 0 done   new
disposition-posix:87 old 0 done new
disposition-posix:87 none 0 done new
flush:5          old  1 written old
flush:5          none 1 written none
shown:5          old  0 warned  new
shown:5          none 0 warned  new
final-path:1     old  0 done    new
final-path:1,link-at-name:1 link 1 created old
still-there:5    old  1 written old
mark:5,delete:32:3,write:112 old 1 written old
mark:5,delete:32:3,write:112 none 1 written none
rename:1175      old  1 written old
rename:1176      old  1 written old
rename:1177      old  1 written old
rename-plain:5   old  1 written old
rename-plain:17  old  1 written old
rename-plain:1177 old 1 written old
rename-plain:32:2 old 0 done    new
link:1           none 0 done    new
link:5           none 0 done    new
link:32:2        none 0 done    new
link:1177        none 0 done    new
unmark:5         none 1 written none
attributes:5     none 1 written none
close:5          old  0 warned  new
"""

# STEP  TABLE-BEFORE  TABLE-AFTER-THE-KILL
# The same build stops at a chosen step (NQ_PAUSE=STEP) to be killed there
# with TerminateProcess, at each step where its temporary file has a name
# and no mark for deletion (while the streams are copied, in the moment of
# the rename, once a new table has its second name) or just after the table
# has its name: the table is the old one or the new one, nothing is left in
# sight, and what is left hidden the next run of the table removes. A test,
# windows.faults.killed-at-STEP, runs every row of its step.
KILLS = """
created  old  old
streams  old  old
unmarked old  old
unmarked none none
linked   none new
named    old  new
named    none new
"""


def rows(table):
    return [line.split() for line in table.splitlines() if line.strip()]


def check_table(w, what, after):
    """The table at T.NQB, as TABLE-AFTER says."""
    table = w.path("T.NQB")
    if after == "old" and bytes_of(table) != OLD:
        w.fail(f"{what}: the old table is gone: "
               f"{nqcases.shown(bytes_of(table))}")
    elif after == "new" and bytes_of(table) != b"\x01\x02\x03":
        w.fail(f"{what}: no new table: {nqcases.shown(bytes_of(table))}")
    elif after == "none" and os.path.lexists(table):
        w.fail(f"{what}: a table was made")


def fault_rows(w, program, fault):
    for name, before, want_exit, message, after in rows(FAULTS):
        if name != fault:
            continue
        what = f"{fault} ({before})"
        write(w.path("T.NQT"), b"1 2 3")
        if before == "link":
            write(w.path("real.NQB"), OLD)
            os.symlink("real.NQB", w.path("T.NQB"))
        elif before.startswith("old"):
            write(w.path("T.NQB"), OLD)
            if before == "old640":
                os.chmod(w.path("T.NQB"), 0o640)
        log = os.path.join(w.work, "faults.log")
        got_exit, output = w.wine(program, "T", env={
            "NQ_FAULT": fault, "NQ_FAULT_LOG": windows_path(log)})
        fired = bytes_of(log).decode(errors="replace").split()
        for step in (f.split(":")[0] for f in fault.split(",")):
            if step not in fired:
                w.fail(f"{what}: the fault at {step} never came about")
        if os.path.exists(log):
            os.remove(log)
        code = fault.split(",")[-1].split(":")[1]
        want = {"done": building("T", "..."),
                "created": f"File T.NQB cannot be created: "
                           f"{w.reason(code)}.\n",
                "written": building("T", "...", "File T.NQB cannot be "
                                    f"written: {w.reason(code)}.\n"),
                "warned": building("T", "...", "Warning: file T.NQB is in "
                                   "place, but the system then said: "
                                   f"{w.reason(code)}.\nDone !")}[message]
        if got_exit != int(want_exit):
            w.fail(f"{what}: exit {got_exit}, wanted {want_exit}")
        if output != crlf(want):
            w.fail(f"{what}: output {nqcases.shown(output, 300)}")
        check_table(w, what, after)
        want_names = "T.NQT " if after == "none" else "T.NQB T.NQT "
        if before == "link":
            want_names += "real.NQB "
            if not os.path.islink(w.path("T.NQB")):
                w.fail(f"{what}: the link is no longer a link")
        if w.names() != want_names:
            w.fail(f"{what}: files left: {w.names()}")
        if os.path.exists(w.path("T.NQB")):
            os.chmod(w.path("T.NQB"), 0o644)
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*", "real.NQB")


def check_hidden(w, what, name):
    """What a killed run may leave in sight must be hidden."""
    attributes = w.attributes(name)
    try:
        hidden = int(attributes, 16) & 2
    except ValueError:
        hidden = 0
    if not hidden:
        w.fail(f"{what}: {name} is not hidden ({attributes})")


def names_once_closed(w, want):
    """The names in the directory once a killed run's handles are closed.
    A file marked for deletion, or deleted by the next run, keeps its name
    until its last handle closes, which wine does for a killed process
    some moments after the kill has been waited for: the names are looked
    at again for up to two seconds, until they are WANT."""
    for _ in range(40):
        names = w.names()
        if names == want:
            return names
        time.sleep(0.05)
    return w.names()


def killed_at(w, program, step):
    for name, before, after in rows(KILLS):
        if name != step:
            continue
        what = f"killed at {step} ({before})"
        write(w.path("T.NQT"), b"1 2 3")
        if before == "old":
            write(w.path("T.NQB"), OLD)
        if w.wine(w.helper, "pause", windows_path(program), "T",
                  env={"NQ_PAUSE": step})[0] != 0:
            w.fail(f"{what}: not caught there")
        check_table(w, what, after)
        for left in sorted(os.listdir(w.here)):
            if left in ("T.NQB", "T.NQT"):
                continue
            if left == ".T.NQB.new":
                check_hidden(w, what, left)
            else:
                w.fail(f"{what}: left {left}")
        next_exit, next_output = w.wine(program, "T")
        if next_exit != 0:
            w.fail(f"{what}: the next run failed ({next_exit}): "
                   f"{nqcases.shown(next_output, 300)}")
        if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
            w.fail(f"{what}: the next run made no table")
        if names_once_closed(w, "T.NQB T.NQT ") != "T.NQB T.NQT ":
            w.fail(f"{what}: files left after the next run: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def killed_in_commit(w, program):
    """A build ended by TerminateProcess while it waits to put the new table
    in place, as it waits on Windows while another program holds the old
    table without sharing its deletion (wine's rename replaces it all the
    same): the temporary file is marked for deletion, and goes, but for the
    moment of each try, in which a kill leaves it hidden under the table's
    temporary name, for the next run of the table to remove."""
    write(w.path("C.NQT"), b"7\n" * 1000)
    write(w.path("C.NQB"), OLD)
    if w.wine(w.helper, "kill-while-committing", windows_path(program), "C",
              "1000", env={"NQ_FAULT": "rename-plain:32"})[0] != 0:
        w.fail("killed in commit: not caught there")
    if bytes_of(w.path("C.NQB")) != OLD:
        w.fail("killed in commit: table changed")
    names = names_once_closed(w, "C.NQB C.NQT ")
    if names == ".C.NQB.new C.NQB C.NQT ":
        check_hidden(w, "killed in commit", ".C.NQB.new")
    elif names != "C.NQB C.NQT ":
        w.fail(f"killed in commit: files left: {names}")
    next_exit, next_output = w.wine(program, "C")
    if next_exit != 0:
        w.fail(f"killed in commit: the next run failed ({next_exit}): "
               f"{nqcases.shown(next_output, 300)}")
    if bytes_of(w.path("C.NQB")) != b"\x07" * 1000:
        w.fail("killed in commit: the next run made no table")
    if names_once_closed(w, "C.NQB C.NQT ") != "C.NQB C.NQT ":
        w.fail(f"killed in commit: files left after the next run: "
               f"{w.names()}")


def device_unopened(w, program):
    """A reserved device name as the stem is refused before anything is
    opened: opening a serial or printer port changes its lines. The build
    is told to stop just before it opens the number text file, and never
    gets there; with a file's name, it does."""
    pause = {"NQ_PAUSE": "input"}
    for device in ("COM1", "LPT1", "aux"):
        got_exit, output = w.wine(w.helper, "pause", windows_path(program),
                                  device, env=pause)
        if got_exit == 0:
            w.fail(f"device {device}: about to be opened")
        if output != crlf(f"File {device}.NQT not found.\n"):
            w.fail(f"device {device}: output {nqcases.shown(output)}")
    write(w.path("F.NQT"), b"1")
    if w.wine(w.helper, "pause", windows_path(program), "F",
              env=pause)[0] != 0:
        w.fail("devices: a file's opening is not caught")
    remove(w.here, "F.NQT")
    if w.names():
        w.fail(f"devices: files made: {w.names()}")


def temporary_access(w, program):
    """The temporary file of a table that its owner alone may read (0600)
    is made so: another user cannot open it at any moment, not even before
    it is the table (a file opened then would stay open to him). The
    directory is one that other users can reach, and the same user reads
    the number text file beside it to show it."""
    if os.getuid() != 0:
        print("skipped: temporary-access: another user can only be become "
              "as root")
        return
    shared = tempfile.mkdtemp(prefix="nqaccess.", dir="/tmp")
    try:
        os.chmod(shared, 0o755)
        write(os.path.join(shared, "T.NQT"), b"1 2 3")
        os.chmod(os.path.join(shared, "T.NQT"), 0o644)
        write(os.path.join(shared, "T.NQB"), OLD)
        os.chmod(os.path.join(shared, "T.NQB"), 0o600)
        said = os.path.join(w.work, "said")
        with open(said, "wb") as out:
            # The build stays stopped until its helper's input ends.
            build = subprocess.Popen(
                ["wine", w.helper, "pause", windows_path(program), "T"],
                cwd=shared, env=dict(w.env, NQ_PAUSE="created"),
                stdin=subprocess.PIPE, stdout=out,
                stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if b"paused" in bytes_of(said):
                    break
                time.sleep(0.1)

            def other(*words):
                return subprocess.run(
                    ["setpriv", "--reuid=65534", "--regid=65534",
                     "--clear-groups", *words], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode

            new = os.path.join(shared, ".T.NQB.new")
            if b"paused" not in bytes_of(said):
                w.fail("temporary access: the build did not stop once its "
                       "file was made")
            elif other("cat", os.path.join(shared, "T.NQT")) != 0:
                w.fail("temporary access: another user cannot reach the "
                       "directory")
            else:
                if not os.path.exists(new):
                    w.fail("temporary access: no .T.NQB.new: "
                           f"{w.names(shared)}")
                if other("cat", new) == 0:
                    w.fail("temporary access: another user opened the new "
                           f"table: {oct(os.stat(new).st_mode)}")
        finally:
            build.stdin.close()
            build.wait(timeout=240)
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def leftover_still_named(w, program):
    """A leftover that the next run deletes may keep its name while another
    handle to it closes, and nothing can be made there then (the create
    fails with access denied): the run takes a name of its own."""
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), OLD)
    write(w.path(".T.NQB.new"), b"left")
    w.set_attributes(".T.NQB.new", "22")
    got_exit, output = w.wine(program, "T", env={"NQ_FAULT": "recreate:5"})
    if got_exit != 0 or output != crlf(building("T", "...")):
        w.fail(f"leftover still named: exit {got_exit}, output "
               f"{nqcases.shown(output, 300)}")
    if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
        w.fail("leftover still named: no new table")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"leftover still named: files left: {w.names()}")
    remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def paused(w, program, stem, step, fault=None):
    """Starts the test build on STEM, told to stop at STEP, and gives the
    helper that holds it there once it has stopped: closing its input ends
    the build."""
    said = os.path.join(w.work, f"said-{step}-{len(os.listdir(w.work))}")
    env = dict(w.env, NQ_PAUSE=step)
    if fault:
        env["NQ_FAULT"] = fault
    with open(said, "wb") as out:
        build = subprocess.Popen(
            ["wine", w.helper, "pause", windows_path(program), stem],
            cwd=w.here, env=env, stdin=subprocess.PIPE, stdout=out,
            stderr=subprocess.DEVNULL)
    for _ in range(600):
        if b"paused" in bytes_of(said) or build.poll() is not None:
            break
        time.sleep(0.1)
    if b"paused" not in bytes_of(said):
        w.fail(f"{stem}: the build did not stop at {step}")
    return build


def end(build):
    build.stdin.close()
    build.wait(timeout=240)


def next_run_clears(w, program, what, stem, want):
    """The next run of the table succeeds and leaves nothing but WANT."""
    next_exit, next_output = w.wine(program, stem)
    if next_exit != 0:
        w.fail(f"{what}: the next run failed ({next_exit}): "
               f"{nqcases.shown(next_output, 300)}")
    if names_once_closed(w, want) != want:
        w.fail(f"{what}: files left after the next run: {w.names()}")


def leftovers_every_name(w, program):
    """Killed runs leave their hidden files under every temporary name that
    a run of the table takes: .T.NQB.new, .T.NQB.1 while a live run holds
    that, and for a name too long for those, .nqtable- and the digits that
    the name makes. The next run of the table clears them all, without a
    look through the folder."""
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), OLD)
    first = paused(w, program, "T", "created")
    second = paused(w, program, "T", "streams")
    names = w.names()
    end(second)
    end(first)
    if names != ".T.NQB.1 .T.NQB.new T.NQB T.NQT ":
        w.fail(f"two killed runs: they left {names}")
    next_run_clears(w, program, "two killed runs", "T", "T.NQB T.NQT ")
    remove(w.here, "T.NQB", "T.NQT")
    stem = "L" * 250
    write(w.path(f"{stem}.NQT"), b"1 2 3")
    write(w.path(f"{stem}.NQB"), OLD)
    end(paused(w, program, stem, "streams"))
    names = w.names()
    if not names.startswith(".nqtable-") or len(names.split()) != 3:
        w.fail(f"a long name's killed run: it left {names}")
    next_run_clears(w, program, "a long name's killed run", stem,
                    f"{stem}.NQB {stem}.NQT ")


def pending_deletion(w, program):
    """A name pending deletion (a failed run's file that a scanner still
    holds) refuses a create as a denial of access: that is the name's, not
    this run's, which takes the next name with every right it asked for
    (the access list of a table that others may not read), and leaves
    nothing there that the next run does not clear."""
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), OLD)
    os.chmod(w.path("T.NQB"), 0o640)
    build = paused(w, program, "T", "created", fault="create:5:1")
    names = w.names()
    end(build)
    if names != ".T.NQB.1 T.NQB T.NQT ":
        w.fail(f"pending deletion: the run took {names}")
    else:
        check_hidden(w, "pending deletion", ".T.NQB.1")
    next_run_clears(w, program, "pending deletion", "T", "T.NQB T.NQT ")
    # Wine maps the access list onto the permission bits as it can; others
    # must still get nothing.
    if os.stat(w.path("T.NQB")).st_mode & 0o007:
        w.fail("pending deletion: the table's access is now "
               f"{oct(os.stat(w.path('T.NQB')).st_mode)}")


def leftover_owner_untold(w, program):
    """Where the owner tells nothing (a volume without persistent ACLs, as
    FAT and exFAT are, or an owner that this machine does not know, as a
    share's server accounts are), a leftover is judged by the other signs
    alone: another user's hidden leftover is cleared there, and is kept
    where the owner tells (windows.leftovers)."""
    if os.getuid() != 0:
        print("skipped: leftover-owner-untold: another user's file can only "
              "be made as root")
        return
    for fault in ("volume-acls:1", "owner-lookup:1332"):
        what = f"another user's leftover, {fault}"
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("T.NQB"), OLD)
        write(w.path(".T.NQB.new"), b"left")
        w.set_attributes(".T.NQB.new", "22")
        os.chown(w.path(".T.NQB.new"), 65534, 65534)
        log = os.path.join(w.work, "faults.log")
        got_exit, output = w.wine(program, "T", env={
            "NQ_FAULT": fault, "NQ_FAULT_LOG": windows_path(log)})
        if fault.split(":")[0] not in bytes_of(log).decode().split():
            w.fail(f"{what}: the fault never came about")
        if os.path.exists(log):
            os.remove(log)
        if got_exit != 0 or output != crlf(building("T", "...")):
            w.fail(f"{what}: exit {got_exit}, output "
                   f"{nqcases.shown(output, 300)}")
        if names_once_closed(w, "T.NQB T.NQT ") != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def remote_table(w, program):
    """Another user's table that this user may write by the rules of the
    machine that holds it (here Linux's: the tests run as root) but not by
    its access list as this machine reads it: on a local volume the access
    list decides, and the table is refused; on a share (remote, which wine
    never answers) its server does, and the table is replaced."""
    if os.getuid() != 0:
        print("skipped: remote-table: another user's file can only be made "
              "as root")
        return
    for fault, want_exit in ((None, 1), ("remote:1", 0)):
        what = f"another user's table, {fault or 'local'}"
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("T.NQB"), OLD)
        os.chown(w.path("T.NQB"), 65534, 65534)
        log = os.path.join(w.work, "faults.log")
        env = {"NQ_FAULT_LOG": windows_path(log)}
        if fault:
            env["NQ_FAULT"] = fault
        got_exit, output = w.wine(program, "T", env=env)
        if fault and "remote" not in bytes_of(log).decode().split():
            w.fail(f"{what}: the fault never came about")
        if os.path.exists(log):
            os.remove(log)
        want = building("T", "...") if want_exit == 0 else \
            f"File T.NQB cannot be created: {w.reason(5)}.\n"
        if got_exit != want_exit or output != crlf(want):
            w.fail(f"{what}: exit {got_exit}, output "
                   f"{nqcases.shown(output, 300)}")
        check_table(w, what, "new" if want_exit == 0 else "old")
        if w.names() != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def others_link(w, program):
    """A symbolic link at the table's name that another user owns, in a
    folder where every user may add files, is refused, as Linux refuses it
    in a sticky folder; in a folder that others may not write, or where the
    link is this user's, it is followed. Wine shows a link only as what it
    leads to (whose owner it gives), and the fault symlink makes the name a
    link."""
    if os.getuid() != 0:
        print("skipped: others-link: another user's file can only be made "
              "as root")
        return
    for mode, theirs, want_exit in ((0o777, True, 1), (0o755, True, 0),
                                    (0o777, False, 0)):
        what = (f"{'another' if theirs else 'this'} user's link in a "
                f"{oct(mode)} folder")
        os.chmod(w.here, mode)
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("real.NQB"), OLD)
        os.chmod(w.path("real.NQB"), 0o666)
        os.symlink("real.NQB", w.path("T.NQB"))
        if theirs:
            os.chown(w.path("real.NQB"), 65534, 65534)
            os.lchown(w.path("T.NQB"), 65534, 65534)
        log = os.path.join(w.work, "faults.log")
        got_exit, output = w.wine(program, "T", env={
            "NQ_FAULT": "symlink:1", "NQ_FAULT_LOG": windows_path(log)})
        if theirs and "symlink" not in bytes_of(log).decode().split():
            w.fail(f"{what}: the fault never came about")
        if os.path.exists(log):
            os.remove(log)
        want = building("T", "...") if want_exit == 0 else \
            f"File T.NQB cannot be created: {w.reason(5)}.\n"
        if got_exit != want_exit or output != crlf(want):
            w.fail(f"{what}: exit {got_exit}, output "
                   f"{nqcases.shown(output, 300)}")
        want_table = b"\x01\x02\x03" if want_exit == 0 else OLD
        if bytes_of(w.path("real.NQB")) != want_table:
            w.fail(f"{what}: the link's target is "
                   f"{nqcases.shown(bytes_of(w.path('real.NQB')))}")
        if not os.path.islink(w.path("T.NQB")):
            w.fail(f"{what}: the link is no longer a link")
        if w.names() != "T.NQB T.NQT real.NQB ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", "real.NQB", ".T.NQB.*",
               ".real.NQB.*")
    os.chmod(w.here, 0o755)


def what_table_is(w, program):
    """An encrypted or compressed table is replaced by one that is so too,
    and a table that is not encrypted by one that is not, or it is refused
    before anything is converted. Wine encrypts and compresses nothing: the
    faults say that the old table is encrypted (encrypted) or compressed
    (compressed), or that the folder encrypts the new file (encrypts)."""
    # Wine answers the request to compress with 50, "not supported".
    for fault, reason in (
            ("encrypted:1", "The table is encrypted, and the file system "
                            "cannot encrypt its replacement"),
            ("encrypts:1", "The folder encrypts every new file, and the "
                           "table is not encrypted"),
            ("compressed:1", w.reason(50))):
        what = f"what the table is, {fault}"
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("T.NQB"), OLD)
        log = os.path.join(w.work, "faults.log")
        got_exit, output = w.wine(program, "T", env={
            "NQ_FAULT": fault, "NQ_FAULT_LOG": windows_path(log)})
        if fault.split(":")[0] not in bytes_of(log).decode().split():
            w.fail(f"{what}: the fault never came about")
        if os.path.exists(log):
            os.remove(log)
        if got_exit != 1 or output != crlf(
                f"File T.NQB cannot be created: {reason}.\n"):
            w.fail(f"{what}: exit {got_exit}, output "
                   f"{nqcases.shown(output, 300)}")
        check_table(w, what, "old")
        if w.names() != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def table_came(w, program):
    """While the build converts, another program makes a table at the name,
    replaces the old one by another file, or deletes it: a table that this
    run has not judged (may it be written, its attributes, its access list,
    its streams) is never replaced, and the run fails; where nothing has the
    name any more, the new table takes it."""
    for before, meanwhile in (("none", "made"), ("old", "made"),
                              ("old", "deleted")):
        what = f"table {meanwhile} meanwhile ({before})"
        write(w.path("T.NQT"), b"1 2 3")
        if before == "old":
            write(w.path("T.NQB"), OLD)
        said = os.path.join(w.work, "said")
        with open(said, "wb") as out:
            # Stopped just before its table takes the name, until its
            # helper's input ends, and then on its way.
            build = subprocess.Popen(
                ["wine", w.helper, "pause-resume", windows_path(program), "T"],
                cwd=w.here, env=dict(w.env, NQ_PAUSE="unmarked"),
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if b"paused" in bytes_of(said) or build.poll() is not None:
                    break
                time.sleep(0.1)
            if b"paused" not in bytes_of(said):
                w.fail(f"{what}: the build did not stop")
            elif meanwhile == "deleted":
                os.remove(w.path("T.NQB"))
            else:
                theirs = w.path("theirs")
                write(theirs, b"their table")
                os.chmod(theirs, 0o600)
                os.rename(theirs, w.path("T.NQB"))
                w.set_attributes("T.NQB", "26")
        finally:
            build.stdin.close()
            got_exit = build.wait(timeout=240)
        output = bytes_of(said).replace(b"paused\r\n", b"", 1)
        if meanwhile == "deleted":
            want_exit, want = 0, building("T", "...")
        else:
            want_exit, want = 1, building(
                "T", "...", f"File T.NQB cannot be written: {w.reason(80)}.\n")
        if got_exit != want_exit or output != crlf(want):
            w.fail(f"{what}: exit {got_exit}, output "
                   f"{nqcases.shown(output, 300)}")
        if meanwhile == "deleted":
            check_table(w, what, "new")
        else:
            if bytes_of(w.path("T.NQB")) != b"their table":
                w.fail(f"{what}: their table replaced: "
                       f"{nqcases.shown(bytes_of(w.path('T.NQB')))}")
            if w.attributes("T.NQB") != "26":
                w.fail(f"{what}: its attributes are now "
                       f"{w.attributes('T.NQB')}")
            if os.stat(w.path("T.NQB")).st_mode & 0o777 != 0o600:
                w.fail(f"{what}: its access is now "
                       f"{oct(os.stat(w.path('T.NQB')).st_mode)}")
        if names_once_closed(w, "T.NQB T.NQT ") != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


def fault_tests():
    """The tests windows.faults.NAME, in their order."""
    found = {}
    for row in rows(FAULTS):
        found.setdefault(row[0], lambda w, p, f=row[0]: fault_rows(w, p, f))
    for row in rows(KILLS):
        found.setdefault(f"killed-at-{row[0]}",
                         lambda w, p, s=row[0]: killed_at(w, p, s))
    found["killed-in-commit"] = killed_in_commit
    found["device-unopened"] = device_unopened
    found["temporary-access"] = temporary_access
    found["leftover-still-named"] = leftover_still_named
    found["table-came"] = table_came
    found["remote-table"] = remote_table
    found["others-link"] = others_link
    found["what-table-is"] = what_table_is
    found["leftovers-every-name"] = leftovers_every_name
    found["pending-deletion"] = pending_deletion
    found["leftover-owner-untold"] = leftover_owner_untold
    return found


def windows_only(test, helper, run):
    with Prefix() as env, tempfile.TemporaryDirectory() as work:
        w = Windows(env, work, helper)
        run(w)
        if w.failures:
            print(f"{test}: {len(w.failures)} check(s) failed")
            return 1
        print(f"{test}: passed")
        return 0


def windows_test(nqpack, nqwpack, helper, test):
    run = WINDOWS_TESTS.get(test.removeprefix("windows."))
    if not test.startswith("windows.") or run is None:
        raise nqcases.CaseError(f"no test {test}")
    nqpack, nqwpack = map(os.path.abspath, (nqpack, nqwpack))
    return windows_only(test, helper, lambda w: run(w, nqpack, nqwpack))


def faults_test(program, helper, test):
    run = fault_tests().get(test.removeprefix("windows.faults."))
    if not test.startswith("windows.faults.") or run is None:
        raise nqcases.CaseError(f"no test {test}")
    program = os.path.abspath(program)
    return windows_only(test, helper, lambda w: run(w, program))


def main(argv):
    prefix = os.environ.get("NQ_WINEPREFIX")
    if len(argv) == 2 and argv[1] in ("prefix", "remove-prefix") and prefix:
        remove_prefix(prefix)
        if argv[1] == "prefix":
            make_prefix(prefix)
        return 0
    if len(argv) == 2 and argv[1] == "list":
        for name in WINDOWS_TESTS:
            print(f"windows.{name}")
        for name in fault_tests():
            print(f"windows.faults.{name}")
        return 0
    if len(argv) == 6 and argv[1] == "case":
        return run_case(*argv[2:])
    if len(argv) == 6 and argv[1] == "windows":
        return windows_test(*argv[2:])
    if len(argv) == 5 and argv[1] == "faults":
        return faults_test(*argv[2:])
    if len(argv) >= 8 and argv[1] == "differential":
        return differential(*argv[2:7], argv[7:])
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except nqcases.CaseError as e:
        sys.exit(f"wine_test: {e}")
