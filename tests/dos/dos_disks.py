"""A floppy image of its own (D:) that fills up: the case's table, every
other file as it was, the space of every temporary file freed."""
import os
import re
import shutil
import subprocess

from dos_harness import (
    nqcases, fail, batch_for, OLD, building, DosCase, check_run, left_in,
    check_files, mtools, free_bytes, attributes, fault_lines, check_fault)


# The cases on the floppy image D:. A filler leaves too little room there
# for F's table, so that the disk fills up as it is written.
IMAGE_FILES = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": OLD,
    "G.NQT": b"5 6", "G.NQB": OLD, "K.NQT": b"3 4", "K.NQB": OLD,
    "F.NQT": b"1 2 3\r\n" * 4000, "F.NQB": OLD,
}
# F's table needs 12 000 bytes; 6 KiB stay free.
FREE_ON_IMAGE = 6144
IMAGE_ATTRIBUTES = {"R.NQB": "+r", "H.NQB": "+h", "G.NQB": "+h",
                    "K.NQB": "+h"}
# (name, command, exit code, output, LIKEDOS lines as in fault_table()).
# The hidden tables' attributes are set again once the new table is in
# place: neither Ctrl-C nor a refusal then fails the run.
IMAGE_CASES = [
    ("a_read_only_table", "NQPACK D:R", 1,
     "File D:R.NQB cannot be created: Permission denied.\n", []),
    ("a_hidden_table_replaced", "NQPACK D:H", 0,
     building("D:H", 2) + "\nDone !", []),
    ("a_full_disk", "NQPACK D:F", 1, None, []),
    ("ctrl_c_at_the_attributes", "NQPACK D:G", 0,
     building("D:G", 2) + "\nDone !", ["43 01 0 FFFF 0 1 3 0 0"]),
    ("the_attributes_refused", "NQPACK D:K", 0,
     building("D:K", 2) + "\nDone !", ["43 01 0 FFFF 0 1 1 5 0"]),
]
IMAGE_AFTER = {
    "R.NQT": b"1 2", "R.NQB": b"read-only table",
    "H.NQT": b"7 8", "H.NQB": bytes.fromhex("0708"),
    "G.NQT": b"5 6", "G.NQB": bytes.fromhex("0506"),
    "K.NQT": b"3 4", "K.NQB": bytes.fromhex("0304"),
    "F.NQT": b"1 2 3\r\n" * 4000, "F.NQB": OLD,
}


def make_image(work):
    image = os.path.join(work, "floppy.img")
    subprocess.run(["mkfs.fat", "-C", image, "360"], check=True,
                   stdout=subprocess.DEVNULL)
    source = os.path.join(work, "image")
    nqcases.make_files(source, IMAGE_FILES)
    for name in IMAGE_FILES:
        mtools("mcopy", "-i", image, os.path.join(source, name), "::" + name)
    for name, attribute in IMAGE_ATTRIBUTES.items():
        mtools("mattrib", "-i", image, attribute, "::" + name)
    filler = os.path.join(source, "FILLER")
    with open(filler, "wb") as f:
        f.write(b"\0" * (free_bytes(image) - FREE_ON_IMAGE))
    mtools("mcopy", "-i", image, filler, "::FILLER")
    return image


def image_files(image, work):
    out = os.path.join(work, "after")
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    mtools("mcopy", "-s", "-n", "-i", image, "::*", out)
    found = nqcases.files_in(out)
    found.pop("FILLER", None)
    return found


def image_case(name, command, want_exit, want_output, fault):
    """A case on a floppy image of its own, made as IMAGE_FILES, which is
    checked whole afterwards: the case's own table as IMAGE_AFTER has it,
    every other file as it was, the space of every temporary file freed,
    and the read-only table still read-only."""
    stem = command.rpartition(":")[2]
    after = {file: (IMAGE_AFTER if file.partition(".")[0] == stem else
                    IMAGE_FILES)[file] for file in IMAGE_FILES}

    def check(directory, work, image):
        output = check_run(name, directory, want_exit, want_output)
        check_fault(name, fault, left_in(directory))
        if want_output is None and not re.fullmatch(
                rb"Building file D:F\.NQT into file D:F\.NQB \.\.\.\r\n\.+"
                rb"\r\nFile D:F\.NQB cannot be written: "
                rb"No space left on device\.\r\n", output):
            fail(name, f"output ...{output[-120:]!r}")
        check_files(name, image_files(image, work), after, " on D:")
        if free_bytes(image) != FREE_ON_IMAGE:
            fail(name, f"{free_bytes(image)} bytes free on the image, "
                 f"wanted {FREE_ON_IMAGE}")
        if "R" not in attributes(image, "R.NQB"):
            fail(name, "R.NQB is no longer read-only")
        # DOSBox's DOS does not set attributes (int 21h AX=4301h does
        # nothing there), so whether a replaced table keeps its hidden
        # attribute cannot be seen here; that it is replaced, and not
        # refused, can.
    return DosCase({}, batch_for("CASE", command, *fault_lines(fault)),
                   check, image=True)
