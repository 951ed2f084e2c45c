"""Leftovers and interruption: what a killed build leaves, under every
temporary name a run takes, and how the next run of the table clears it;
what is left alone there."""
import os

from wine_harness import (
    nqcases, windows_path, OLD, bytes_of, write, remove, building, rows,
    rows_of, check_table, check_hidden, names_once_closed, paused, end,
    next_run_clears)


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


# STEP  TABLE-BEFORE  TABLE-AFTER-THE-KILL
# The same build stops at a chosen step (NQ_PAUSE=STEP) to be killed there
# with TerminateProcess, at each step where its temporary file has a name
# and no mark for deletion (while the streams are copied, in the moment of
# the rename, once a new table has its second name) or just after the table
# has its name, and before the number text file is opened: the table is the
# old one or the new one, nothing is left in sight, and what is left hidden
# the next run of the table removes. A test, windows.faults.killed-at-STEP,
# runs every row of its step.
KILLS = """
input    old  old
created  old  old
streams  old  old
unmarked old  old
unmarked none none
linked   none new
named    old  new
named    none new
"""


def killed_at(w, program, step):
    for before, after in rows_of(w, KILLS, step):
        what = f"killed at {step} ({before})"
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


def leftover_still_named(w, program):
    """A leftover that the next run deletes may keep its name while another
    handle to it closes, and nothing can be made there then (the create
    fails with access denied): the run takes a name of its own."""
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), OLD)
    write(w.path(".T.NQB.new"), b"left")
    w.set_attributes(".T.NQB.new", "22")
    got_exit, output = w.wine(program, "T", env={"NQ_FAULT": "recreate:5"})
    w.said("leftover still named", got_exit, output, 0, building("T", "..."))
    if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
        w.fail("leftover still named: no new table")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"leftover still named: files left: {w.names()}")
    remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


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
        got_exit, output = w.faulted(what, program, fault)
        w.said(what, got_exit, output, 0, building("T", "..."))
        if names_once_closed(w, "T.NQB T.NQT ") != "T.NQB T.NQT ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", ".T.NQB.*")


# The tests windows.faults.NAME of this file: killed-at-STEP for each step
# of the rows, then the others.
FAULT_TESTS = {
    f"killed-at-{row[0]}": lambda w, p, s=row[0]: killed_at(w, p, s)
    for row in rows(KILLS)}
FAULT_TESTS.update({
    "killed-in-commit": killed_in_commit,
    "leftover-still-named": leftover_still_named,
    "leftovers-every-name": leftovers_every_name,
    "pending-deletion": pending_deletion,
    "leftover-owner-untold": leftover_owner_untold,
})
