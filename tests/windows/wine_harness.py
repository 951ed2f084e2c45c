"""What every Windows test stands on: the wine configuration, the shared
cases' runs, and one test's runs in a fresh directory (Windows), with the
checks that the topics share. The driver is wine_test.py."""
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "cases"))
import nqcases  # noqa: E402  (the topics take it from here)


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


# What a test puts at the table's name to see whether it stays.
OLD = b"old table"
# The status of the test build whose chosen fault or stop never came about,
# or is not one of its own (src/os/faults.hpp).
UNMET = 98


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
        r = self.wine_run(*words, env=env, timeout=timeout, **options)
        return r.returncode, r.stdout

    def wine_run(self, *words, env=None, timeout=240, **options):
        """Runs wine WORDS... in `here`, and gives what subprocess.run
        does."""
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.run(["wine", *words], cwd=self.here,
                              env=dict(self.env, **(env or {})),
                              timeout=timeout, **options)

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

    def faulted(self, what, program, fault, stem="T"):
        """Runs the test build on STEM with the faults FAULT (STEP:ERROR,
        several between commas; none where None), and gives its exit code
        and output. A fault that never came about, or a step that the
        build does not have, the build names on standard error, with the
        status UNMET: that fails the test."""
        r = self.wine_run(program, stem, env={"NQ_FAULT": fault} if fault
                          else {}, stderr=subprocess.PIPE)
        if r.returncode == UNMET:
            for line in r.stderr.decode(errors="replace").splitlines():
                if line.startswith(("NQ_FAULT:", "NQ_PAUSE:")):
                    self.fail(f"{what}: {line}")
        return r.returncode, r.stdout

    def steps(self, program, variable):
        """The steps (NQ_FAULT) or stops (NQ_PAUSE) that the test build
        has, as it lists them."""
        r = self.wine_run(program, env={variable: "?"})
        if r.returncode != 0:
            self.fail(f"{variable}=? exits with {r.returncode}")
        return r.stdout.decode().split()

    def said(self, what, got_exit, output, want_exit, want_output):
        """Fails a run whose exit code or output (given with LF line ends)
        is not the one wanted."""
        if got_exit != want_exit or output != crlf(want_output):
            self.fail(f"{what}: exit {got_exit}, output "
                      f"{nqcases.shown(output, 300)}")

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


def rows(table):
    return [line.split() for line in table.splitlines() if line.strip()]


def rows_of(w, table, name):
    """The rows of TABLE whose first word is NAME, each given without it
    once the directory holds the number text file T.NQT (1 2 3) and, as
    the row's TABLE-BEFORE (its next word) says, the table T.NQB: "old"
    (the old table; "old640", one that its owner's group may read too),
    "link" (a symbolic link to real.NQB, the old table), "dangling" (a
    symbolic link to real.NQB, which is not there) or "none". The
    directory is emptied after each row."""
    for row in rows(table):
        if row[0] != name:
            continue
        before = row[1]
        write(w.path("T.NQT"), b"1 2 3")
        if before in ("link", "dangling"):
            if before == "link":
                write(w.path("real.NQB"), OLD)
            os.symlink("real.NQB", w.path("T.NQB"))
        elif before.startswith("old"):
            write(w.path("T.NQB"), OLD)
            if before == "old640":
                os.chmod(w.path("T.NQB"), 0o640)
        yield row[1:]
        if os.path.exists(w.path("T.NQB")):
            os.chmod(w.path("T.NQB"), 0o644)
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*", "real.NQB")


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
    elif after == "dangling" and (not os.path.islink(table)
                                  or os.path.exists(table)):
        w.fail(f"{what}: the link that led nowhere is gone, or leads to "
               f"{nqcases.shown(bytes_of(table))}")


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


def paused(w, program, stem, step, fault=None, how="pause", what=None):
    """Starts the test build on STEM, told to stop at STEP, and gives the
    helper that holds it there once it has stopped: closing its input ends
    the build (`end`), which HOW "pause" kills and "pause-resume" lets go
    on its way. What the helper printed is in the file `build.said`;
    `build.stopped` says whether the build stopped."""
    said = os.path.join(w.work, f"said-{step}-{len(os.listdir(w.work))}")
    env = dict(w.env, NQ_PAUSE=step)
    if fault:
        env["NQ_FAULT"] = fault
    with open(said, "wb") as out:
        build = subprocess.Popen(
            ["wine", w.helper, how, windows_path(program), stem],
            cwd=w.here, env=env, stdin=subprocess.PIPE, stdout=out,
            stderr=subprocess.DEVNULL)
    for _ in range(600):
        if b"paused" in bytes_of(said) or build.poll() is not None:
            break
        time.sleep(0.1)
    build.said = said
    build.stopped = b"paused" in bytes_of(said)
    if not build.stopped:
        w.fail(f"{what or stem}: the build did not stop at {step}")
    return build


def end(build):
    """Lets a paused build go, and gives its exit code once it has ended."""
    build.stdin.close()
    return build.wait(timeout=240)


def next_run_clears(w, program, what, stem, want):
    """The next run of the table succeeds and leaves nothing but WANT."""
    next_exit, next_output = w.wine(program, stem)
    if next_exit != 0:
        w.fail(f"{what}: the next run failed ({next_exit}): "
               f"{nqcases.shown(next_output, 300)}")
    if names_once_closed(w, want) != want:
        w.fail(f"{what}: files left after the next run: {w.names()}")


def windows_only(test, helper, run):
    """Runs one test in a fresh directory; it passes when no check failed."""
    with Prefix() as env, tempfile.TemporaryDirectory() as work:
        w = Windows(env, work, helper)
        run(w)
        if w.failures:
            print(f"{test}: {len(w.failures)} check(s) failed")
            return 1
        print(f"{test}: passed")
        return 0
