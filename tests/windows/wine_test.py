#!/usr/bin/env python3
"""The Windows programs under wine: the shared cases, and the differential run.

    wine_test.py prefix
    wine_test.py remove-prefix
    wine_test.py case NQPACK.EXE NQWPACK.EXE VERSION NAME
    wine_test.py differential NQPACK.EXE NQWPACK.EXE HOST-NQPACK HOST-NQWPACK
                              EXAMPLES CORPUS...

Every run uses the wine configuration in the directory NQ_WINEPREFIX names,
which `prefix` makes and `remove-prefix` removes once its server has ended;
without NQ_WINEPREFIX, a run makes one of its own for itself.

A case of tests/cases/cases.txt runs in a fresh directory, through a pipe,
as a shell runs it, and is judged by nqcases.check(): exit code, what it
printed with CR LF line ends, and every file left.

The differential run sends random texts, the fuzz corpus and the examples
through the Linux programs and the Windows ones, and compares messages with
their line ends aside, exit codes and tables. Starting wine is slow, so the
Windows runs are batch files of a few wine cmd sessions, side by side.
"""
import os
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


def main(argv):
    prefix = os.environ.get("NQ_WINEPREFIX")
    if len(argv) == 2 and argv[1] in ("prefix", "remove-prefix") and prefix:
        remove_prefix(prefix)
        if argv[1] == "prefix":
            make_prefix(prefix)
        return 0
    if len(argv) == 6 and argv[1] == "case":
        return run_case(*argv[2:])
    if len(argv) >= 8 and argv[1] == "differential":
        return differential(*argv[2:7], argv[7:])
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except nqcases.CaseError as e:
        sys.exit(f"wine_test: {e}")
