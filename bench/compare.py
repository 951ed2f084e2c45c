#!/usr/bin/env python3
"""Whole-process benchmark of nqpack and nqwpack against the floor and the
peers a user might reach for instead.

Makes the data (20 million numbers from a fixed seed, about 123 MB), builds
the Release programs, then runs nqpack, nqwpack, cksum (which only reads the
file: the floor), numpy, perl and awk in turn, run after run, so that a slow
spell of a shared machine falls on all of them alike. Every program's table
must be the same bytes. Prints one table of median wall times and ratios,
then start-up time and peak memory.

    python3 bench/compare.py [--count N] [--runs N] [--dir DIR]
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NUMPY_PEER = r"""
import sys
import numpy as np
data = open(sys.argv[1], "rb").read().replace(b"\r", b"")
values = np.fromstring(data, dtype=np.int64, sep=" ")
if sys.argv[3] == "1":
    (values & 0xFF).astype(np.uint8).tofile(sys.argv[2])
else:
    (values & 0xFFFF).astype("<u2").tofile(sys.argv[2])
"""


def run_once(argv, stdout_path=None, env=None):
    """Runs one command; returns (wall seconds, exit code)."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL,
                                 env=env)
        _, status = os.waitpid(child.pid, 0)
        wall = time.perf_counter() - start
    finally:
        if stdout_path:
            out.close()
    return wall, os.waitstatus_to_exitcode(status)


def peak_kib(argv, stdout_path):
    """Peak RSS of one run, in KiB, as GNU time reports it: Python's own
    wait4 would count the memory of the forked Python before the exec."""
    gnu_time = "/usr/bin/time"
    if not os.path.exists(gnu_time):
        return None
    with open(stdout_path, "wb") as out:
        done = subprocess.run([gnu_time, "-f", "%M", "-o", "peak.txt"] + argv,
                              stdout=out, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        return None
    with open("peak.txt") as f:
        return int(f.read().split()[-1])


def find_numpy_python():
    for python in ("python3", "/usr/bin/python3"):
        path = shutil.which(python)
        if path and subprocess.run([path, "-c", "import numpy"],
                                   capture_output=True).returncode == 0:
            return path
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing python3-numpy from Debian ...", flush=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "python3-numpy"],
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL)
        if subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                          capture_output=True).returncode == 0:
            return "/usr/bin/python3"
    return None


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-data"))
    args = parser.parse_args()

    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "bench"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(ROOT, "build", "bench")

    os.makedirs(args.dir, exist_ok=True)
    os.chdir(args.dir)
    data = f"TABLE{args.count}.NQT"
    if not os.path.exists(data):
        print(f"making {data} ...", flush=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "make_data.py"),
                        data, str(args.count)], check=True)
    for name in ("TABLE.NQT", "WTABLE.NQT"):
        if os.path.lexists(name):
            os.remove(name)
        os.symlink(data, name)
    size = os.path.getsize(data)

    plain_env = {k: v for k, v in os.environ.items()
                 if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    c_env = dict(os.environ, LC_ALL="C")
    numpy_python = find_numpy_python()

    # name, argv, standard output, table it writes, runs, environment
    commands = [
        ("nqpack", [os.path.join(bin_dir, "nqpack"), "TABLE"], "nqpack.log",
         "TABLE.NQB", args.runs, None),
        ("nqwpack", [os.path.join(bin_dir, "nqwpack"), "WTABLE"], "nqwpack.log",
         "WTABLE.NQB", args.runs, None),
        ("cksum (reads the file)", ["cksum", data], None, None, args.runs, None),
    ]
    if numpy_python:
        commands.append(("numpy", [numpy_python, "-c", NUMPY_PEER, data,
                                   "numpy.bin", "1"], None, "numpy.bin",
                         args.runs, plain_env))
    slow = max(1, min(3, args.runs))
    commands.append(("perl pack C*", ["perl", "-0777", "-ne",
                                      'tr/\\r//d; print pack "C*", map { $_ % 256 } split " "',
                                      data], "perl.bin", "perl.bin", slow, None))
    commands.append(("awk printf %c", ["awk",
                                       '{ for (i = 1; i <= NF; i++) printf "%c", ($i % 256 + 256) % 256 }',
                                       data], "awk.bin", "awk.bin", slow, c_env))

    times = {name: [] for name, *_ in commands}
    for command in commands:  # one warm-up each, which also fills the page cache
        run_once(command[1], command[2], command[5])
    for r in range(args.runs):
        for name, argv, out, _, runs, env in commands:
            if r < runs:
                wall, code = run_once(argv, out, env)
                if code != 0:
                    sys.exit(f"{name} failed with exit code {code}")
                times[name].append(wall)

    with open("TABLE.NQB", "rb") as f:
        reference = f.read()
    for name, _, _, table, _, _ in commands:
        if table and table not in ("TABLE.NQB", "WTABLE.NQB"):
            with open(table, "rb") as f:
                if f.read() != reference:
                    sys.exit(f"{name} wrote other bytes than nqpack")
    if numpy_python:
        subprocess.run([numpy_python, "-c", NUMPY_PEER, data, "numpy16.bin", "2"],
                       check=True, env=plain_env)
        with open("numpy16.bin", "rb") as a, open("WTABLE.NQB", "rb") as b:
            if a.read() != b.read():
                sys.exit("nqwpack wrote other bytes than numpy")
    if len(reference) != args.count:
        sys.exit("nqpack wrote a table of the wrong length")

    median = {name: statistics.median(t) for name, t in times.items()}
    floor = median["cksum (reads the file)"]
    ours = median["nqpack"]
    print()
    print(f"{args.count:,} numbers, {size / 1e6:.0f} MB; {machine()}; "
          f"{datetime.date.today().isoformat()}; median of {args.runs} runs "
          f"({slow} for perl and awk), interleaved")
    print()
    print("| program | wall s | × cksum | nqpack is × faster |")
    print("|---|---:|---:|---:|")
    for name, *_ in commands:
        m = median[name]
        speed = "" if name.startswith(("nq", "cksum")) else f"{m / ours:.1f}"
        print(f"| {name} | {m:.3f} | {m / floor:.1f} | {speed} |")
    if not numpy_python:
        print("| numpy | skipped: no numpy here | | |")

    # Start-up: a three-number table against /bin/true, many runs each.
    with open("SMALL.NQT", "wb") as f:
        f.write(b"1 2 3\r\n")
    small, true = [], []
    for _ in range(100):
        small.append(run_once([os.path.join(bin_dir, "nqpack"), "SMALL"])[0])
        true.append(run_once(["/bin/true"])[0])
    print()
    print(f"start-up: nqpack on three numbers {statistics.median(small) * 1e3:.2f} ms, "
          f"/bin/true {statistics.median(true) * 1e3:.2f} ms, ratio "
          f"{statistics.median(small) / statistics.median(true):.2f}")

    # Peak memory does not grow with the input.
    big = "BIG.NQT"
    if not os.path.exists(big):
        with open(big, "wb") as out:
            for _ in range(4):
                with open(data, "rb") as part:
                    shutil.copyfileobj(part, out, 1 << 20)
    nqpack = os.path.join(bin_dir, "nqpack")
    nqwpack = os.path.join(bin_dir, "nqwpack")
    peaks = [peak_kib([nqpack, "TABLE"], "nqpack.log"),
             peak_kib([nqpack, "BIG"], "big.log"),
             peak_kib([nqwpack, "WTABLE"], "nqwpack.log")]
    os.remove(big)
    os.remove("BIG.NQB")
    if None in peaks:
        print("peak memory: not measured (no GNU time at /usr/bin/time)")
    else:
        print(f"peak memory: nqpack {peaks[0] / 1024:.1f} MiB on "
              f"{size / 1e6:.0f} MB and {peaks[1] / 1024:.1f} MiB on "
              f"{4 * size / 1e6:.0f} MB; nqwpack {peaks[2] / 1024:.1f} MiB")

if __name__ == "__main__":
    main()
