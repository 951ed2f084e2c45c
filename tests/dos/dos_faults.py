"""The DOS unit under the faults that LIKEDOS makes, row by row: refused
and short writes, critical errors, Ctrl-C at each step, renamings refused,
a table put in its place in order, a prompt on the console, output on a
device."""
import os
import re

from dos_harness import (
    nqcases, LEVELS, fail, batch_for, exit_code, read, OLD, t_text,
    building, DosCase, check_run, left_in, check_files, THIRD_READ_BREAK,
    NEW, SPARSE, program_part, calls_from, IN_PLACE, fault_lines,
    check_fault)


# The cases of a fault that LIKEDOS makes (see likedos.S for its words):
# (name, LIKEDOS lines, command, input files, exit code, output, files
# afterwards). Each fault must be met. The output is None for Ctrl-C, which
# leaves what was printed before it; a line of LIKEDOS's that starts with
# VER is DOSBox's own command that sets the version DOS reports. The files
# afterwards are every file besides OUT.TXT and RC.TXT, with DEVICE.BIN,
# what a device was sent, when not empty; or a function of the files and
# the output that returns what is wrong.
WRITE = "40 FF 5 FFFF 0 1"     # the first write of the table


RENAME = "56 FF 0 FFFF"         # renamings


# What the Ctrl-C handler says when it must leave a table under the
# temporary name, after whatever output was written before Ctrl-C.
INTERRUPTED = rb"(Building file T\.NQT into file T\.NQB \.\.\.\r\n\.*)?\r\n" \
    rb"File T\.NQB cannot be written: Interrupted; "


def apart_after_break(files, output, calls):
    """Ctrl-C as the new table was to take the table's name, when DOS
    refuses both renamings and will not say which names are taken: both
    tables are kept under their own names, which the handler says, and
    the name is not taken."""
    if not re.fullmatch(INTERRUPTED + rb"the new table is T\.NQ\$, "
                        rb"the old one T\.NQ~\.\r\n", output):
        return f"output {output!r}"
    want = {"T.NQT": t_text, "T.NQ$": NEW, "T.NQ~": OLD}
    if files != want:
        return f"files {sorted(files)}, wanted {sorted(want)}"
    return None


def unfinished_after_break(files, output, calls):
    """Ctrl-C while the table is written, its removal refused: the
    handler says which file is left."""
    if not re.fullmatch(rb"(Building file B\.NQT into file B\.NQB \.\.\.\r\n"
                        rb"\.*)?\r\nFile B\.NQB cannot be written: "
                        rb"Interrupted; the unfinished table is B\.NQ\$\.\r\n",
                        output):
        return f"output {output!r}"
    if sorted(files) != ["B.NQ$", "B.NQB", "B.NQT"] or \
            files["B.NQB"] != OLD:
        return f"files {sorted(files)}"
    return None


def apart_random(files, output, calls):
    """As left_apart, with T.NQ$ taken: names of the programs' own, and
    T.NQ$ as it was."""
    m = re.fullmatch(
        rb"Building file T\.NQT into file T\.NQB \.\.\.\r\n\.\.\.\r\n"
        rb"File T\.NQB cannot be written: Permission denied; the new table is "
        rb"(NQ[0-9A-F]{6})\.TMP, the old one (NQ[0-9A-F]{6})\.OLD\.\r\n",
        output)
    if not m or m.group(1) != m.group(2):
        return f"output {output!r}"
    name = m.group(1).decode()
    want = {"T.NQT": t_text, "T.NQ$": b"stray", name + ".TMP": NEW,
            name + ".OLD": OLD}
    if files != want:
        return f"files {sorted(files)}, wanted {sorted(want)}"
    return None


def put_in_place_in_order(files, output, calls):
    if files != {"T.NQT": t_text, "T.NQB": NEW}:
        return f"files {sorted(files)}"
    got = calls_from(program_part(calls), 0x68, 0x40)
    if got != [0x68, *IN_PLACE]:
        return f"calls {bytes(got).hex(' ')}"
    return None


def committed_by_a_duplicate(files, output, calls):
    """DOS 3.2 has no commit: a duplicate of the handle is closed."""
    if files != {"T.NQT": t_text, "T.NQB": NEW}:
        return f"files {sorted(files)}"
    run = program_part(calls)
    got = calls_from(run, 0x45, 0x40)
    if got != [0x45, 0x3E, *IN_PLACE] or 0x68 in run[::2]:
        return f"calls {run[::2].hex(' ')}"
    return None


def refused_to_start(files, output, calls):
    """Too little memory: refused before anything is done. LOADFIX says
    what it takes and gives back, and keeps the exit code to itself."""
    if not re.fullmatch(rb"(.*\r\n)?Not enough memory for this program\.\r\n"
                        rb"(.*\r\n)?", output):
        return f"output {output!r}"
    if files != {"T.NQT": t_text, "T.NQB": OLD}:
        return f"files {sorted(files)}"
    return None


def fault_table():
    t = t_text
    done = building("T", 3) + "\nDone !"
    written = building("T", 3) + "\nFile T.NQB cannot be written: "
    kept = {"T.NQT": t, "T.NQB": OLD}
    replaced = {"T.NQT": t, "T.NQB": NEW}
    device_text = "T 10 26 13 0 300 9"
    big = b"1 2 3\r\n" * 8000            # 56 000 bytes, four blocks
    return [
        ("ctrl_c_at_the_third_read", [THIRD_READ_BREAK], "NQPACK B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None,
         {"B.NQT": big, "B.NQB": OLD}),
        # A critical error answered Fail, at once where no user can answer
        # (input from NUL or a file): DOS returns a code of the call's
        # own list, the handler's record tells the cause.
        ("write_protected_on_writing", [f"{WRITE} 2 5 0"], "NQPACK T < NUL",
         kept, 1, written + "Read-only file system.\n", kept),
        ("not_ready_on_writing", [f"{WRITE} 2 5 2"], "NQPACK T < NUL", kept,
         1, written + "No medium found.\n", kept),
        ("not_ready_on_writing_as_freedos_answers", [f"{WRITE} 2 C 2"],
         "NQPACK T < NUL", kept, 1, written + "No medium found.\n", kept),
        ("write_protected_on_creating", ["5B FF 0 FFFF 0 1 2 5 0"],
         "NQPACK T < NUL", kept, 1,
         "File T.NQB cannot be created: Read-only file system.\n", kept),
        ("not_ready_with_input_from_a_file", [f"{WRITE} 2 5 2", "K R"],
         "NQPACK T < T.NQT", kept, 1, written + "No medium found.\n", kept),
        # A user at the console is not asked while the output goes to a
        # file, which would hold the question.
        ("not_ready_with_output_to_a_file", [f"{WRITE} 2 5 2", "K R"],
         "NQPACK T", kept, 1, written + "No medium found.\n", kept),
        ("refused_with_no_critical_error", [f"{WRITE} 1 5 0"], "NQPACK T",
         kept, 1, written + "Permission denied.\n", kept),
        ("a_short_write_to_a_file", [f"{WRITE} 4 0 0"], "NQPACK T", kept, 1,
         written + "No space left on device.\n", kept),
        # A device is switched to binary: the Ctrl-Z and the tab go out.
        ("bytes_to_a_device", [device_text], "NQPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d002c09")}),
        ("words_to_a_device", [device_text], "NQWPACK COM1", {}, 0,
         building("COM1", 6) + "\nDone !",
         {"DEVICE.BIN": bytes.fromhex("0a001a000d0000002c010900")}),
        ("a_short_write_to_a_device", [device_text, f"{WRITE} 4 0 0"],
         "NQPACK COM1", {}, 1, building("COM1", 6) +
         "\nFile COM1.NQB cannot be written: Input/output error.\n",
         {"DEVICE.BIN": bytes.fromhex("0a1a0d")}),
        # Commit: 6 with no critical error is a redirector without it.
        ("commit_unknown_to_a_redirector", ["68 FF 0 FFFF 0 1 1 6 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("commit_not_ready", ["68 FF 0 FFFF 0 1 2 6 2"], "NQPACK T < NUL",
         kept, 1, written + "No medium found.\n", kept),
        # The renamings: old table aside, new table in, old copy removed.
        ("the_old_tables_renaming_refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        ("the_new_tables_renaming_refused", [f"{RENAME} 1 1 1 5 0"],
         "NQPACK T", kept, 1, written + "Permission denied.\n", kept),
        # Both under names made from the table's, which the message says.
        ("the_new_tables_renaming_refused_and_the_old_ones_back",
         [f"{RENAME} 1 2 1 5 0"], "NQPACK T", kept, 1,
         written + "Permission denied; the new table is T.NQ$, the old one "
         "T.NQ~.\n", {"T.NQT": t, "T.NQ$": NEW, "T.NQ~": OLD}),
        # Those names taken, say by what a reset left of an earlier run:
        # names of the programs' own, and the files left alone.
        ("the_names_from_the_stem_taken", [f"{RENAME} 1 2 1 5 0"],
         "NQPACK T", {**kept, "T.NQ$": b"stray"}, 1, None, apart_random),
        ("the_old_name_from_the_stem_taken", [], "NQPACK T",
         {**kept, "T.NQ~": b"stray"}, 0, done,
         {**replaced, "T.NQ~": b"stray"}),
        ("a_new_tables_renaming_refused", [f"{RENAME} 0 1 1 5 0"],
         "NQPACK T", {"T.NQT": t}, 1, written + "Permission denied.\n",
         {"T.NQT": t}),
        ("the_old_copys_removal_refused", ["41 FF 0 FFFF 0 1 1 5 0"],
         "NQPACK T", kept, 0, done, {**replaced, "T.NQ~": OLD}),
        # Ctrl-C at the start of a call, as MS-DOS checks with BREAK ON.
        ("ctrl_c_at_the_old_tables_renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", kept, 130, None, kept),
        ("ctrl_c_at_the_new_tables_renaming", [f"{RENAME} 1 1 3 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # Ctrl-C at a call's end, should DOS see it only then.
        ("ctrl_c_after_the_old_tables_renaming", [f"{RENAME} 0 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        ("ctrl_c_after_the_new_tables_renaming", [f"{RENAME} 1 1 6 0 0"],
         "NQPACK T", kept, 130, None, replaced),
        # The handler's own renamings are the third and fourth.
        ("ctrl_c_at_the_new_tables_renaming_the_handlers_renamings_refused",
         [f"{RENAME} 1 1 3 0 0 56 FF 0 FFFF 1 2 1 5 0"], "NQPACK T", kept,
         130, None, apart_after_break),
        ("ctrl_c_at_the_third_read_the_removal_refused",
         [THIRD_READ_BREAK + " 41 FF 0 FFFF 0 1 1 5 0"], "NQPACK B",
         {"B.NQT": big, "B.NQB": OLD}, 130, None, unfinished_after_break),
        ("ctrl_c_at_a_new_tables_renaming", [f"{RENAME} 0 1 3 0 0"],
         "NQPACK T", {"T.NQT": t}, 130, None, {"T.NQT": t, "T.NQB": NEW}),
        ("ctrl_c_at_the_old_copys_removal", ["41 FF 0 FFFF 0 1 3 0 0"],
         "NQPACK T", kept, 0, done, replaced),
        ("ctrl_c_as_done_is_written", ["40 FF 1 1 0 1 3 0 0"], "NQPACK T",
         kept, 0, done, replaced),
        # Redirected to a file, the dots of the first two blocks are still
        # waiting in the buffer at Ctrl-C, and so is the first line.
        ("ctrl_c_with_the_dots_still_buffered", [THIRD_READ_BREAK],
         "NQPACK B", {"B.NQT": SPARSE}, 130, "", {"B.NQT": SPARSE}),
        # DOS 2 is refused before anything is done.
        ("dos_2_11", ["VER SET 2 11"], "NQPACK T", {"T.NQT": b"1"}, 1,
         "This program needs DOS 3.0 or later.\n", {"T.NQT": b"1"}),
        # DOS 1 returns from function 4Ch; int 20h ends the program.
        ("dos_1", ["VER SET 1 0", "4C FF 0 FFFF 0 1 5 0 0"], "NQPACK T",
         {"T.NQT": t}, 0, "This program needs DOS 3.0 or later.\n",
         {"T.NQT": t}),
        # The second disk reset is met, and the calls are in order.
        ("the_table_is_on_the_disk_before_done", ["0D FF 0 FFFF 1 1 0 0 0"],
         "NQPACK T", kept, 0, done, put_in_place_in_order),
        ("dos_3_2", ["VER SET 3 20", "0D FF 0 FFFF 1 1 0 0 0"], "NQPACK T",
         kept, 0, done, committed_by_a_duplicate),
        # No handle left for the duplicate: the close writes the table out.
        ("dos_3_2_no_handle_for_the_duplicate",
         ["VER SET 3 20", "45 FF 0 FFFF 0 1 1 4 0"], "NQPACK T", kept, 0,
         done, replaced),
        # Where the block that the PSP claims is not DOS's to give.
        ("the_memory_block_not_resized", ["4A FF 0 FFFF 0 1 1 7 0"],
         "NQPACK T", kept, 1, "Not enough memory for this program.\n",
         kept),
        # The cause that MS-DOS maps into "access denied" of a call's own
        # list, as a full root directory, is asked for.
        ("a_full_root_directory", ["5B FF 0 FFFF 0 1 7 5 52"], "NQPACK T",
         kept, 1, "File T.NQB cannot be created: No space left on "
         "device.\n", kept),
        ("access_denied_as_it_is", ["5B FF 0 FFFF 0 2 7 5 5"], "NQPACK T",
         kept, 1, "File T.NQB cannot be created: Permission denied.\n",
         kept),
        # LOADFIX takes all but about 31 KiB.
        ("too_little_memory_to_start", [], "LOADFIX -600 NQPACK T", kept,
         None, None, refused_to_start),
    ]


def fault_case(name, fault, command, files, want_exit, want_output, after):
    def check(directory, work, image):
        output = check_run(name, directory, want_exit, want_output)
        if want_output is None and want_exit == 130 and \
                not callable(after) and not re.fullmatch(
                rb"(Building file \S+ into file \S+ \.\.\.\r\n\.*)?", output):
            fail(name, f"output ...{output[-120:]!r}")
        left = left_in(directory)
        calls = check_fault(name, fault, left)
        if callable(after):
            what = after(left, output, calls)
            if what:
                fail(name, what)
        else:
            check_files(name, left, after)
    return DosCase(files, batch_for("CASE", command, *fault_lines(fault)),
                   check)


# A critical error met by a run on the console, with a user there: LIKEDOS
# types the keys beforehand. An error that can be mended is asked about,
# Retry letting the call run, as a drive made ready does; Abort is taken
# as Fail, so that the clean-up runs; keys that answer nothing are passed
# over. (name, LIKEDOS lines, the screen's rows that are not blank, exit
# code, whether the new table is made).
BUILDING_T = "Building file T.NQT into file T.NQB ..."
PROMPT_CASES = [
    ("not_ready_then_ready_on_writing", [f"{WRITE} 2 5 2", "K xR"],
     [BUILDING_T, "...", "Drive D: not ready. Retry or Fail? R", "Done !"],
     0, True),
    ("not_ready_on_writing_answered_fail", [f"{WRITE} 2 5 2", "K f"],
     [BUILDING_T, "...", "Drive D: not ready. Retry or Fail? F",
      "File T.NQB cannot be written: No medium found."], 1, False),
    ("write_protected_on_creating_answered_abort",
     ["5B FF 0 FFFF 0 1 2 5 0", "K a"],
     ["Drive D: write-protected. Retry or Fail? A",
      "File T.NQB cannot be created: Read-only file system."], 1, False),
    ("a_changed_disk_on_writing_then_the_first_one_back",
     [f"{WRITE} 2 5 F", "K r"],
     [BUILDING_T, "...", "Drive D: changed disk; put the first one back. "
      "Retry or Fail? R", "Done !"], 0, True),
    ("an_empty_drive_then_a_disk", ["3D 00 0 FFFF 0 1 2 2 C", "K r"],
     ["Drive D: no disk, or one it cannot read. Retry or Fail? R",
      "Building file T.NQT into file T.NQB ...", "...", "Done !"], 0, True),
    # A data error, which no user can mend, is failed at once.
    ("a_data_error_is_not_asked", [f"{WRITE} 2 5 4", "K r"],
     [BUILDING_T, "...", "File T.NQB cannot be written: Input/output "
      "error."], 1, False),
]


def prompt_case(name, fault, rows, want_exit, made):
    before, after = fault_lines(fault)
    lines = ["CD \\CASE", "CLS", *before, "NQPACK T",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in LEVELS],
             "C:\\TESTS\\SCREEN > SCREEN.TXT", *after, "CD \\"]
    want = rows

    def check(directory, work, image):
        screen = read(os.path.join(directory, "SCREEN.TXT")).split(b"\r\n")
        shown = [r.decode("latin-1").rstrip() for r in screen if r.strip()]
        if shown != want:
            fail(name, f"screen {shown}, wanted {want}")
        got = exit_code(os.path.join(directory, "RC.TXT"))
        if got != want_exit:
            fail(name, f"exit {got}, wanted {want_exit}")
        left = nqcases.files_in(directory, ("RC.TXT", "SCREEN.TXT"))
        check_fault(name, fault, left)
        check_files(name, left, {"T.NQT": t_text, "T.NQB": NEW if made
                                 else OLD})
    return DosCase({"T.NQT": t_text, "T.NQB": OLD}, lines, check)


# Standard output on a character device other than the console, here
# COM1: binary mode for the run, and the device's own mode given back as
# it ends, however it ends (IOCTL 4401h, the last call before 4Ch):
# (name, LIKEDOS lines, stem, input files, exit code, files afterwards).
SECOND_RESET = "0D FF 0 FFFF 1 1 0 0 0"  # met, and lets the call pass
DEVICE_OUTPUT_CASES = [
    ("output_to_a_device_at_the_end", [SECOND_RESET], "T",
     {"T.NQT": t_text}, 0, {"T.NQT": t_text, "T.NQB": NEW}),
    ("output_to_a_device_at_a_failure", [f"{WRITE} 1 5 0"], "T",
     {"T.NQT": t_text}, 1, {"T.NQT": t_text}),
    ("output_to_a_device_at_ctrl_c", [THIRD_READ_BREAK], "B",
     {"B.NQT": SPARSE}, 130, {"B.NQT": SPARSE}),
]


def device_output_case(name, fault, stem, files, want_exit, after):
    before, after_run = fault_lines(fault)
    lines = ["CD \\CASE", *before, f"NQPACK {stem} > COM1",
             *[f"IF ERRORLEVEL {n} ECHO {n} >> RC.TXT" for n in LEVELS],
             *after_run, "CD \\"]

    def check(directory, work, image):
        got = exit_code(os.path.join(directory, "RC.TXT"))
        if got != want_exit:
            fail(name, f"exit {got}, wanted {want_exit}")
        left = nqcases.files_in(directory, ("RC.TXT",))
        calls = check_fault(name, fault, left)
        check_files(name, left, after)
        pairs = [bytes(calls[i:i + 2]) for i in range(0, len(calls), 2)]
        start = pairs.index(b"\x4a\x00") if b"\x4a\x00" in pairs else 0
        run = pairs[start:]
        run = run[:run.index(b"\x4c" + bytes([want_exit]))] \
            if b"\x4c" + bytes([want_exit]) in run else run
        modes = [p for p in run if p == b"\x44\x01"]
        if len(modes) != 2 or not run or run[-1] != b"\x44\x01":
            fail(name, f"calls {b''.join(run).hex(' ')}: wanted the mode "
                 "set, and given back just before the end")
    return DosCase(files, lines, check)
