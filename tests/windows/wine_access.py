"""Attributes and access: a table that may not be written or is held by
another program, a full disk, the attributes a replaced table keeps, who
may open the temporary file, another user's table, what a table is
(encrypted, compressed), and a table that comes or goes while the build
converts."""
import os
import shutil
import subprocess
import tempfile
import time

from wine_harness import (
    nqcases, windows_path, OLD, bytes_of, write, remove, building,
    check_table, names_once_closed, paused, end)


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
        got_exit, output = w.faulted(what, program, fault)
        w.said(what, got_exit, output, want_exit, building("T", "...")
               if want_exit == 0 else
               f"File T.NQB cannot be created: {w.reason(5)}.\n")
        check_table(w, what, "new" if want_exit == 0 else "old")
        if w.names() != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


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
        got_exit, output = w.faulted(what, program, fault)
        w.said(what, got_exit, output, 1,
               f"File T.NQB cannot be created: {reason}.\n")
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
        # Stopped just before its table takes the name, until its helper's
        # input ends, and then on its way.
        build = paused(w, program, "T", "unmarked", how="pause-resume",
                       what=what)
        try:
            if build.stopped and meanwhile == "deleted":
                os.remove(w.path("T.NQB"))
            elif build.stopped:
                theirs = w.path("theirs")
                write(theirs, b"their table")
                os.chmod(theirs, 0o600)
                os.rename(theirs, w.path("T.NQB"))
                w.set_attributes("T.NQB", "26")
        finally:
            got_exit = end(build)
        output = bytes_of(build.said).replace(b"paused\r\n", b"", 1)
        if meanwhile == "deleted":
            want_exit, want = 0, building("T", "...")
        else:
            want_exit, want = 1, building(
                "T", "...", f"File T.NQB cannot be written: {w.reason(80)}.\n")
        w.said(what, got_exit, output, want_exit, want)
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


# The tests windows.faults.NAME of this file.
FAULT_TESTS = {
    "temporary-access": temporary_access,
    "remote-table": remote_table,
    "what-table-is": what_table_is,
    "table-came": table_came,
}
