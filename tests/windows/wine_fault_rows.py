"""The Windows unit under the failures that wine never produces, row by
row: its test build fails a chosen call with a chosen error."""
import os

from wine_harness import (
    nqcases, crlf, building, rows, rows_of, check_table)
import wine_leftovers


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
# through a symbolic link at the name, which stays a link, and "dangling" a
# link that leads nowhere, which a failed run leaves so. A real denial at the
# rename (rename:5:1, failing once) is reported at once, not tried again; a
# server that answers the newer rename with "invalid level" (124) gets the
# plain one; the table is flushed to the disk before it is renamed, and is
# shown (not hidden) once it has its name, and a failure then is only a
# warning; a temporary file that cannot be deleted at once (mark:5,
# delete:32) is deleted when it can be; where a link's target has no path
# (final-path; wine has no GUID path, which is tried first), a name that
# is the file itself is replaced, and a link is refused; wine shows no link
# as one, and link-at-name makes the name one. The faults that stand for
# an answer wine never gives: the table is on a share (remote), which the
# server lets this user write; the name is a link (symlink), this user's;
# the old table is encrypted (encrypted) or compressed (compressed), and
# the new one cannot be compressed; the folder encrypts every new file
# (encrypts). Where the last fault is one of those, the message gives the
# reason that the unit says for it, in REASONS.
# Every fault of a row must come about, or the test build fails the run
# (src/os/faults.hpp). A test, windows.faults.FAULT, runs every row of its
# fault; windows.faults.every-step-has-a-row, that each step of the build
# has a row.
FAULTS = """
remote:1         old  0 done    new
symlink:1        old  0 done    new
encrypted:1      old  1 created old
encrypts:1       old  1 created old
compressed:1,compress:5 old 1 created old
through-link:5   dangling 1 written dangling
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


REASONS = {
    "encrypted": "The table is encrypted, and the file system cannot "
                 "encrypt its replacement",
    "encrypts": "The folder encrypts every new file, and the table is not "
                "encrypted",
}

# The steps whose faults need what no row here makes (a leftover of
# another run, a link that leads nowhere), with the test that fails each.
ELSEWHERE = {
    "volume-acls": "leftover-owner-untold",
    "owner-lookup": "leftover-owner-untold",
    "recreate": "leftover-still-named",
}


def fault_rows(w, program, fault):
    for before, want_exit, message, after in rows_of(w, FAULTS, fault):
        what = f"{fault} ({before})"
        got_exit, output = w.faulted(what, program, fault)
        step, code = fault.split(",")[-1].split(":")[:2]
        reason = REASONS.get(step) or w.reason(code)
        want = {"done": building("T", "..."),
                "created": f"File T.NQB cannot be created: {reason}.\n",
                "written": building("T", "...", "File T.NQB cannot be "
                                    f"written: {reason}.\n"),
                "warned": building("T", "...", "Warning: file T.NQB is in "
                                   "place, but the system then said: "
                                   f"{reason}.\nDone !")}[message]
        if got_exit != int(want_exit):
            w.fail(f"{what}: exit {got_exit}, wanted {want_exit}")
        if output != crlf(want):
            w.fail(f"{what}: output {nqcases.shown(output, 300)}")
        check_table(w, what, after)
        want_names = "T.NQT " if after == "none" else "T.NQB T.NQT "
        if before == "dangling":
            want_names = "T.NQB T.NQT "
        elif before == "link":
            want_names += "real.NQB "
            if not os.path.islink(w.path("T.NQB")):
                w.fail(f"{what}: the link is no longer a link")
        if w.names() != want_names:
            w.fail(f"{what}: files left: {w.names()}")


def every_step_has_a_row(w, program):
    """Each step that the test build lists has a row of FAULTS (or a test
    in ELSEWHERE), and each place where it stops a row of
    wine_leftovers.KILLS: a step renamed or added without its row fails
    here, and a row of a step that the build no longer has fails its own
    test."""
    faulted = {f.split(":")[0] for row in rows(FAULTS)
               for f in row[0].split(",")}
    for step in w.steps(program, "NQ_FAULT"):
        if step not in faulted and step not in ELSEWHERE:
            w.fail(f"the step {step} has no row")
    killed = {row[0] for row in rows(wine_leftovers.KILLS)}
    for stop in w.steps(program, "NQ_PAUSE"):
        if stop not in killed:
            w.fail(f"the stop {stop} has no row")


# The tests windows.faults.FAULT, one for each fault of the rows.
FAULT_TESTS = {row[0]: lambda w, p, f=row[0]: fault_rows(w, p, f)
               for row in rows(FAULTS)}
FAULT_TESTS["every-step-has-a-row"] = every_step_has_a_row
