"""The differential run: random texts, the fuzz corpus and the examples
through the Linux programs and the Windows ones, messages with their line
ends aside, exit codes and tables compared. Starting wine is slow, so the
Windows runs are batch files of a few wine cmd sessions, side by side."""
import os
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from wine_harness import nqcases, Prefix, windows_path


# The cmd sessions of the differential run, side by side.
SESSIONS = 4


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
