#!/usr/bin/env python3
"""Whole-process benchmark of nqpack and nqwpack against the floor and the
peers a user might reach for instead.

Makes the data (20 million numbers from a fixed seed, about 123 MB), builds
the Release programs, then runs nqpack, nqwpack, cksum (which only reads the
file: the floor), numpy, perl and awk in turn, run after run, so that a slow
spell of a shared machine falls on all of them alike. Every program's table
must be the same bytes. Prints one table of median wall times and ratios,
then start-up time and peak memory.

With --shapes, times nqpack against cksum instead on a file of each shape
of table that bench/make_data.py writes (all of them, or those named), and
checks each table against the one the generator computed. With --against
REV, the programs built from git revision REV run interleaved with ours in
either mode, so that a change is measured against what it changed.

With --reader, measures the reader alone instead, in memory, by its
micro-benchmark (bench/reader_bench.cpp) on every shape that it makes, with
the AVX2 kernel or the one named; with --against, REV's micro-benchmark runs
shape by shape in turn with ours.

With --startup, measures start-up instead, on a table of three numbers and
one of 256: the programs linked statically against a static `true` built
by the same compiler, and the programs as packaged (the C library shared)
against /bin/true; by instructions under valgrind's callgrind, where it is
there, which do not drift with the machine, and by wall time, pair by pair
(with farm-bench where it is on the PATH). Each program runs once before it
is measured, so that every measured run replaces a table, as a rebuild does.

    python3 bench/compare.py [--count N] [--runs N] [--dir DIR]
                             [--shapes [SHAPE,...] | --reader [KERNEL] |
                              --startup] [--against REV]
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import make_data  # noqa: E402  (the shapes, and how many numbers each gets)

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
        # Waits for the package lock rather than fail while another install
        # (a fresh machine's own set-up, say) still holds it.
        subprocess.run(["apt-get", "install", "-y", "-qq",
                        "-o", "DPkg::Lock::Timeout=600", "python3-numpy"],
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


def link(target, name):
    """Makes NAME a symbolic link to TARGET, whatever NAME was before."""
    if os.path.lexists(name):
        os.remove(name)
    os.symlink(target, name)


def interleaved(commands, runs):
    """Runs each command once to warm up (which also fills the page cache),
    then all of them in turn, run after run, so that a slow spell of a
    shared machine falls on all of them alike. COMMANDS are (name, argv,
    standard output, runs, environment); returns each name's wall times."""
    times = {name: [] for name, *_ in commands}
    for _, argv, out, _, env in commands:
        run_once(argv, out, env)
    for r in range(runs):
        for name, argv, out, own_runs, env in commands:
            if r < own_runs:
                wall, code = run_once(argv, out, env)
                if code != 0:
                    sys.exit(f"{name} failed with exit code {code}")
                times[name].append(wall)
    return times


def build_revision(rev, static=False, reader_bench=False):
    """Builds nqpack and nqwpack from git revision REV in a source tree of
    its own, build/against-HASH, with the Release flags that the bench
    preset gives ours, or linked statically where STATIC, or its reader's
    micro-benchmark where READER_BENCH. The tree comes from git archive,
    which leaves the repository and its worktrees as they are. Returns the
    build directory and the revision's short hash."""
    commit = subprocess.run(["git", "rev-parse", "--short", "--verify",
                             rev + "^{commit}"], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.strip()
    source = os.path.join(ROOT, "build", f"against-{commit}")
    if not os.path.exists(source):
        # Unpacked under another name until complete, so that an interrupted
        # run leaves nothing that looks like a whole tree.
        partial = source + ".part"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        archive = subprocess.Popen(["git", "archive", commit], cwd=ROOT,
                                   stdout=subprocess.PIPE)
        untar = subprocess.run(["tar", "-x", "-C", partial], stdin=archive.stdout)
        archive.stdout.close()
        if archive.wait() != 0 or untar.returncode != 0:
            sys.exit(f"could not unpack revision {commit}")
        os.rename(partial, source)
    binary = os.path.join(source, "build-static" if static
                          else "build-reader" if reader_bench else "build")
    subprocess.run(["cmake", "-S", source, "-B", binary, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                    f"-DNQ_STATIC={'ON' if static else 'OFF'}",
                    f"-DNQ_BENCHMARKS={'ON' if reader_bench else 'OFF'}"],
                   check=True, stdout=subprocess.DEVNULL)
    targets = ["reader_bench"] if reader_bench else ["nqpack", "nqwpack"]
    subprocess.run(["cmake", "--build", binary, "--target"] + targets,
                   check=True, stdout=subprocess.DEVNULL)
    return binary, commit


def make_shape_files(names, count):
    """Makes the number text and the reference table of each shape that is
    not there yet, all at once, since each generator keeps one core busy for
    half a minute. Returns each shape's stem and count of numbers."""
    files, making = {}, []
    for name in names:
        n = make_data.count_for(name, count)
        stem = f"{name}-{n}"
        files[name] = (stem, n)
        if os.path.exists(stem + ".NQT") and os.path.exists(stem + ".REF"):
            continue
        print(f"making {stem}.NQT ...", flush=True)
        # Written under other names until complete, so that an interrupted
        # run leaves no file that looks finished.
        making.append((stem, subprocess.Popen(
            [sys.executable, make_data.__file__, stem + ".NQT.part", str(n),
             "--shape", name, "--table", stem + ".REF.part"])))
    for stem, child in making:
        if child.wait() != 0:
            sys.exit(f"making {stem}.NQT failed")
        os.replace(stem + ".REF.part", stem + ".REF")
        os.replace(stem + ".NQT.part", stem + ".NQT")
    return files


def shape_names(shapes):
    """The shapes that --shapes names, checked before anything is built."""
    if shapes == "all":
        return list(make_data.SHAPES)
    names = shapes.split(",")
    unknown = [name for name in names if name not in make_data.SHAPES]
    if unknown:
        sys.exit(f"no shape {', '.join(unknown)}; the shapes are "
                 f"{', '.join(make_data.SHAPES)}")
    return names


def run_shapes(args, names, bin_dir, against):
    """Times nqpack against cksum (and nqpack at the other revision) on a
    file of each shape, and checks every table it wrote."""
    os.makedirs("shapes", exist_ok=True)
    os.chdir("shapes")
    files = make_shape_files(names, args.count)
    commit = against[1] if against else None

    rows = []
    for name in names:
        stem, _ = files[name]
        data = stem + ".NQT"
        commands = [("nqpack", [os.path.join(bin_dir, "nqpack"), stem],
                     "nqpack.log", args.runs, None),
                    ("cksum", ["cksum", data], None, args.runs, None)]
        tables = {"nqpack": stem + ".NQB"}
        if against:
            # A stem of its own, so that the table of each program's last
            # run is there to be checked.
            other = f"{stem}-{commit}"
            link(data, other + ".NQT")
            commands.append((commit, [os.path.join(against[0], "nqpack"), other],
                             "against.log", args.runs, None))
            tables[commit] = other + ".NQB"
        times = interleaved(commands, args.runs)

        with open(stem + ".REF", "rb") as f:
            reference = f.read()
        for who, table in tables.items():
            with open(table, "rb") as f:
                if f.read() != reference:
                    sys.exit(f"nqpack{'' if who == 'nqpack' else ' at ' + who} "
                             f"wrote other bytes than the reference for {name}")
        median = {who: statistics.median(t) for who, t in times.items()}
        rows.append((name, os.path.getsize(data), median))

    print()
    note = (f"{args.count:,} numbers to a shape; {machine()}; "
            f"{datetime.date.today().isoformat()}; median of {args.runs} runs, "
            f"nqpack interleaved with cksum"
            + (f" and nqpack at {commit}" if against else ""))
    fewer = [f"{name} {n:,}" for name, (_, n) in files.items() if n < args.count]
    if fewer:
        note += (f"; fewer numbers where {args.count:,} could pass "
                 f"{make_data.MAX_BYTES / 1e6:.0f} MB: {', '.join(fewer)}")
    print(note)
    print()
    header = "| shape | MB | nqpack s | × cksum | MB/s |"
    rule = "|---|---:|---:|---:|---:|"
    if against:
        header += f" {commit} s | {commit} × cksum | {commit} MB/s | ours vs {commit} |"
        rule += "---:|---:|---:|---:|"
    print(header)
    print(rule)
    for name, size, median in rows:
        mb = size / 1e6
        ours, floor = median["nqpack"], median["cksum"]
        cells = [name, f"{mb:.1f}", f"{ours:.3f}", f"{ours / floor:.1f}",
                 f"{mb / ours:.0f}"]
        if against:
            theirs = median[commit]
            cells += [f"{theirs:.3f}", f"{theirs / floor:.1f}",
                      f"{mb / theirs:.0f}", f"{theirs / ours:.2f}"]
        print("| " + " | ".join(cells) + " |")


def static_build():
    """Our programs linked fully statically, beside the bench preset's
    build, with its Release flags."""
    binary = os.path.join(ROOT, "build", "bench-static")
    subprocess.run(["cmake", "-S", ROOT, "-B", binary, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                    "-DNQ_STATIC=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", binary, "--target", "nqpack"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def static_true(bin_dir):
    """A `true` linked statically by the compiler that built ours, so that
    the two start-ups differ only by what our programs do."""
    compiler = "c++"
    with open(os.path.join(bin_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
    with open("true.cpp", "w") as f:
        f.write("int main() { return 0; }\n")
    subprocess.run([compiler, "-O2", "-static", "-o", "true-static",
                    "true.cpp"], check=True)
    return os.path.abspath("true-static")


def instructions(argv):
    """The instructions that ARGV runs, start-up and exit included, as
    callgrind counts them."""
    done = subprocess.run(["valgrind", "--tool=callgrind",
                           "--callgrind-out-file=/dev/null"] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    sys.exit(f"callgrind counted nothing for {' '.join(argv)}")


def paired_ratio(argv, baseline, runs):
    """The median of ARGV's wall time over BASELINE's, pair by pair, run
    alternately: by farm-bench where it is there, else by ours."""
    farm = shutil.which("farm-bench")
    if farm:
        done = subprocess.run([farm, "-n", str(min(runs, 100)), "--warmup", "3",
                               "--vs", " ".join(baseline), "--"] + argv,
                              capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            if line.startswith("A/B wall"):
                low, median, high = (float(x) for x in line.split()[2:5])
                return median, low, high
        sys.exit("farm-bench gave no ratio of wall times")
    ratios = []
    for _ in range(runs):
        ours, _ = run_once(argv)
        theirs, _ = run_once(baseline)
        ratios.append(ours / theirs)
    return statistics.median(ratios), min(ratios), max(ratios)


def run_startup(args, bin_dir, against):
    """Start-up on a small table, static and as packaged, against `true`."""
    os.makedirs("startup", exist_ok=True)
    os.chdir("startup")
    with open("THREE.NQT", "wb") as f:
        f.write(b"1 2 3\r\n")
    subprocess.run([sys.executable, make_data.__file__, "T256.NQT", "256"],
                   check=True)
    static_dir = static_build()
    builds = [("static", static_dir, static_true(bin_dir)),
              ("packaged", bin_dir, "/bin/true")]
    if against:
        builds.insert(1, (f"static {against[1]}",
                          build_revision(args.against, static=True)[0],
                          builds[0][2]))
        builds.append((f"packaged {against[1]}", against[0], "/bin/true"))
    counting = shutil.which("valgrind") is not None
    rows = []
    for build, programs, true in builds:
        true_count = instructions([true]) if counting else None
        for stem in ("THREE", "T256"):
            # Each build has tables of its own, which its warm-up writes.
            own = f"{stem}-{build.replace(' ', '-')}"
            link(stem + ".NQT", own + ".NQT")
            argv = [os.path.join(programs, "nqpack"), own]
            if run_once(argv)[1] != 0:
                sys.exit(f"nqpack ({build}) failed on {stem}.NQT")
            count = instructions(argv) if counting else None
            ratio = paired_ratio(argv, [true], max(args.runs, 100))
            rows.append((build, stem, count, true_count, true, ratio))
    print()
    print(f"start-up; {machine()}; {datetime.date.today().isoformat()}; "
          f"wall time pair by pair, "
          f"{'farm-bench' if shutil.which('farm-bench') else 'our own runs'}")
    print()
    print("| build | table | instructions | true's | × true | wall × true (median, range) |")
    print("|---|---|---:|---:|---:|---:|")
    for build, stem, count, true_count, true, (median, low, high) in rows:
        counted = ([f"{count:,}", f"{true_count:,}", f"{count / true_count:.2f}"]
                   if counting else ["", "", ""])
        table = "3 numbers" if stem == "THREE" else "256 numbers"
        print(f"| {build} | {table} | " + " | ".join(counted)
              + f" | {median:.2f} ({low:.2f} to {high:.2f}) |")


def reader_speed(program, shape, kernel):
    """The reader's speed in memory, in bytes a second, by one run of the
    micro-benchmark PROGRAM on one shape with one kernel."""
    done = subprocess.run([program, f"--benchmark_filter=^{shape}/{kernel}$",
                           "--benchmark_min_time=0.2",
                           "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    runs = json.loads(done.stdout)["benchmarks"]
    if not runs or "bytes_per_second" not in runs[0]:
        sys.exit(f"reader_bench measured nothing for {shape}/{kernel}")
    return runs[0]["bytes_per_second"]


def run_reader(args, kernel, against):
    """The reader alone, in memory, on every shape of the micro-benchmark:
    ours and REV's run shape by shape in turn, run after run."""
    ours = os.path.join(ROOT, "build", "bench", "bench", "reader_bench")
    programs = [("ours", ours)]
    if against:
        theirs = os.path.join(build_revision(args.against, reader_bench=True)[0],
                              "bench", "reader_bench")
        programs.append((against[1], theirs))
    listed = subprocess.run([ours, "--benchmark_list_tests"], check=True,
                            capture_output=True, text=True).stdout.split()
    shapes = [name.split("/")[0] for name in listed
              if name.endswith("/" + kernel)]
    if not shapes:
        sys.exit(f"reader_bench has no kernel {kernel} here")
    speeds = {(who, shape): [] for who, _ in programs for shape in shapes}
    for _ in range(args.runs):
        for shape in shapes:
            for who, program in programs:
                speeds[(who, shape)].append(reader_speed(program, shape, kernel))
    print()
    print(f"the reader in memory, kernel {kernel}; {machine()}; "
          f"{datetime.date.today().isoformat()}; median of {args.runs} runs"
          + (f", interleaved with {against[1]}'s" if against else "")
          + "; MB/s of 10^6 bytes")
    print()
    header = "| shape | ours MB/s |"
    rule = "|---|---:|"
    if against:
        header += f" {against[1]} MB/s | ours vs {against[1]} |"
        rule += "---:|---:|"
    print(header)
    print(rule)
    for shape in shapes:
        mine = statistics.median(speeds[("ours", shape)])
        cells = [shape, f"{mine / 1e6:.0f}"]
        if against:
            theirs = statistics.median(speeds[(against[1], shape)])
            cells += [f"{theirs / 1e6:.0f}", f"{mine / theirs:.2f}"]
        print("| " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--shapes", nargs="?", const="all", metavar="SHAPE,...",
                        help="time nqpack on every shape of table, or on those "
                             "named: " + ", ".join(make_data.SHAPES))
    parser.add_argument("--reader", nargs="?", const="avx2", metavar="KERNEL",
                        help="measure the reader alone, in memory, on every "
                             "shape, with one kernel (avx2 unless named)")
    parser.add_argument("--startup", action="store_true",
                        help="measure start-up on small tables against true")
    parser.add_argument("--against", metavar="REV",
                        help="also time the programs built from git revision REV")
    args = parser.parse_args()
    names = shape_names(args.shapes) if args.shapes else None

    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "bench"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(ROOT, "build", "bench")
    against = build_revision(args.against) if args.against else None

    os.makedirs(args.dir, exist_ok=True)
    os.chdir(args.dir)
    if names:
        run_shapes(args, names, bin_dir, against)
        return
    if args.startup:
        run_startup(args, bin_dir, against)
        return
    if args.reader:
        run_reader(args, args.reader, against)
        return

    data = f"TABLE{args.count}.NQT"
    if not os.path.exists(data):
        print(f"making {data} ...", flush=True)
        subprocess.run([sys.executable, make_data.__file__, data, str(args.count)],
                       check=True)
    for name in ("TABLE.NQT", "WTABLE.NQT"):
        link(data, name)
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
    if against:
        against_dir, commit = against
        for name in ("RTABLE.NQT", "RWTABLE.NQT"):
            link(data, name)
        commands[2:2] = [
            (f"nqpack at {commit}", [os.path.join(against_dir, "nqpack"), "RTABLE"],
             "against.log", "RTABLE.NQB", args.runs, None),
            (f"nqwpack at {commit}", [os.path.join(against_dir, "nqwpack"), "RWTABLE"],
             "against.log", "RWTABLE.NQB", args.runs, None),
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

    times = interleaved([(name, argv, out, runs, env)
                         for name, argv, out, _, runs, env in commands], args.runs)

    word_tables = ("WTABLE.NQB", "RWTABLE.NQB")
    with open("TABLE.NQB", "rb") as f:
        reference = f.read()
    for name, _, _, table, _, _ in commands:
        if table and table != "TABLE.NQB" and table not in word_tables:
            with open(table, "rb") as f:
                if f.read() != reference:
                    sys.exit(f"{name} wrote other bytes than nqpack")
    if numpy_python:
        subprocess.run([numpy_python, "-c", NUMPY_PEER, data, "numpy16.bin", "2"],
                       check=True, env=plain_env)
        with open("numpy16.bin", "rb") as a, open("WTABLE.NQB", "rb") as b:
            if a.read() != b.read():
                sys.exit("nqwpack wrote other bytes than numpy")
    if against:
        with open("RWTABLE.NQB", "rb") as a, open("WTABLE.NQB", "rb") as b:
            if a.read() != b.read():
                sys.exit(f"nqwpack at {commit} wrote other bytes than nqwpack")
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
    if against:
        print()
        print(f"ours vs {commit} (its time / ours): nqpack "
              f"{median[f'nqpack at {commit}'] / ours:.2f}, nqwpack "
              f"{median[f'nqwpack at {commit}'] / median['nqwpack']:.2f}")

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
