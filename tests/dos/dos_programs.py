"""What the programs do on DOS that needs no fault: names as DOS cuts them,
too little memory, nqwpack's help, and the console's screen after a
run."""
import os

from dos_harness import (
    fail, batch_for, read, OLD, t_text, building, DosCase, check_run,
    left_in, check_files, THIRD_READ_BREAK, SPARSE, fault_lines,
    check_fault)


def plain_case(name, command, files, want_exit, want_output, after):
    def check(directory, work, image):
        check_run(name, directory, want_exit, want_output)
        check_files(name, left_in(directory), after)
    return DosCase(files, batch_for("CASE", command), check)


def plain_cases():
    """(name, command, input files, exit code, output, files afterwards)."""
    t = t_text
    done = "\nDone !"
    return [
        ("lower_case_stem", "NQPACK t", {"T.NQT": t}, 0,
         "Building file t.NQT into file t.NQB ...\n..." + done,
         {"T.NQT": t, "T.NQB": bytes.fromhex("2cff00")}),
        ("a_longer_name_as_dos_cuts_it", "NQPACK LONGNAME12",
         {"LONGNAME.NQT": b"1 2"}, 0, building("LONGNAME12", 2) + done,
         {"LONGNAME.NQT": b"1 2", "LONGNAME.NQB": bytes.fromhex("0102")}),
        ("no_memory_for_the_build", "C:\\TESTS\\LOWMEM T",
         {"T.NQT": t, "T.NQB": OLD}, 1,
         "File T.NQB cannot be created: Cannot allocate memory.\n",
         {"T.NQT": t, "T.NQB": OLD}),
        ("slash_question_mark_of_nqwpack", "NQWPACK /?", {"T.NQT": t}, 0,
         "nqwpack turns a DOS text file of decimal numbers, STEM.NQT, into a "
         "binary table\nSTEM.NQB of one 16-bit word for each number, least "
         "significant byte first.\nSyntax : nqwpack <name of .NQT file>\n"
         "The name is given without its extension, which is always added:\n"
         "  nqwpack SINE    reads SINE.NQT and writes SINE.NQB\n"
         "A table named like an option is built with its directory: "
         "nqwpack .\\--help\n"
         "nqwpack --version prints the version and the licence.\n"
         "The manual: README.TXT, which comes with the program.\n",
         {"T.NQT": t}),
    ]


# The console's screen after a run, read by SCREEN.COM:
# (name, LIKEDOS lines, command, the screen's rows that are not blank).
CONSOLE_CASES = [
    ("the_console_after_a_run", [], "NQPACK T",
     ["Building file T.NQT into file T.NQB ...", "...", "Done !"]),
    # The dots of the numbers in the blocks read are shown at Ctrl-C.
    ("the_console_at_ctrl_c", [THIRD_READ_BREAK], "NQPACK B",
     ["Building file B.NQT into file B.NQB ...", "." * 33]),
    # A name's escape byte is shown escaped; a byte of the code page's
    # upper half (\x9a is \u00dc in code page 437) as it is.
    ("a_name_on_the_console", [], "NQPACK \x9aBER\x1b[2J",
     ["File \x9aBER\\033[2J.NQT not found."]),
]


def console_case(name, fault, command, want):
    before, after = fault_lines(fault)
    lines = ["CD \\CASE", "CLS", *before, command,
             "C:\\TESTS\\SCREEN > SCREEN.TXT", *after, "CD \\"]

    def check(directory, work, image):
        rows = read(os.path.join(directory, "SCREEN.TXT")).split(b"\r\n")
        shown = [r.decode("latin-1").rstrip() for r in rows if r.strip()]
        if shown != want:
            fail(name, f"screen {shown}, wanted {want}")
        check_fault(name, fault, left_in(directory))
    return DosCase({"T.NQT": t_text, "B.NQT": SPARSE}, lines, check)
