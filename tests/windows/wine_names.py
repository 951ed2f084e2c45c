"""Names and links: symbolic links at the table's name, whether they lead
somewhere or not and whoever owns them, device names, the device
namespace, streams, long paths and names beyond ASCII."""
import os

from wine_harness import (
    nqcases, windows_path, OLD, crlf, bytes_of, write, remove, building)


def links_cleared(w, what, target):
    """Removes a link test's table, link and target: nothing may be left
    but the empty folder sub."""
    remove(w.here, "L.*", target)
    if w.names() != "sub " or w.names(w.path("sub")):
        w.fail(f"{what}: files left: {w.names()}{w.names(w.path('sub'))}")


def t_links(w, nqpack, _nqwpack):
    """A symbolic link at the table's name is followed: the file it points
    to is replaced, beside itself, and the link stays a link."""
    os.mkdir(w.path("sub"))
    for target in ("real.NQB", "sub/real.NQB"):
        what = f"link to {target}"
        write(w.path("L.NQT"), b"9")
        write(w.path(target), OLD)
        os.symlink(target, w.path("L.NQB"))
        w.run(what, 0, building("L", "."), nqpack, "L")
        if not os.path.islink(w.path("L.NQB")):
            w.fail(f"{what}: no longer a link")
        if bytes_of(w.path(target)) != b"\x09":
            w.fail(f"{what}: table {nqcases.shown(bytes_of(w.path(target)))}")
        links_cleared(w, what, target)
    os.rmdir(w.path("sub"))


def t_dangling_links(w, nqpack, _nqwpack):
    """A symbolic link to a file that does not exist: that file is made, and
    the link stays a link. Where the link leads nowhere at all, nothing is
    made."""
    for target in ("new.NQB", "sub/new.NQB", "nodir/new.NQB"):
        what = f"dangling link to {target}"
        os.makedirs(w.path("sub"), exist_ok=True)
        write(w.path("L.NQT"), b"9 8")
        os.symlink(target, w.path("L.NQB"))
        if target.startswith("nodir/"):
            w.run(what, 1, building(
                "L", "..", f"File L.NQB cannot be written: {w.reason(2)}.\n"),
                nqpack, "L")
        else:
            w.run(what, 0, building("L", ".."), nqpack, "L")
            if bytes_of(w.path(target)) != b"\x09\x08":
                w.fail(f"{what}: table "
                       f"{nqcases.shown(bytes_of(w.path(target)))}")
        if not os.path.islink(w.path("L.NQB")):
            w.fail(f"{what}: no longer a link")
        links_cleared(w, what, target)
        os.rmdir(w.path("sub"))


def t_devices(w, nqpack, _nqwpack):
    """Device names as stems: a device that would be waited on is no
    number text file."""
    for device in ("AUX", "COM1", "aux"):
        w.run(f"device {device}", 1, f"File {device}.NQT not found.\n",
              nqpack, device)
    if w.names():
        w.fail(f"devices: files made: {w.names()}")


def t_device_namespace_paths(w, nqpack, _nqwpack):
    """A drive's path in the device namespace, \\\\.\\Z:\\..., names an
    ordinary file: the table is replaced as any other, never written over
    in place, whether the run succeeds or fails after many numbers."""
    stem = "\\\\.\\" + windows_path(w.here) + "\\T"
    old = b"an old table, 19 b."
    write(w.path("T.NQT"), b"1 2 3")
    write(w.path("T.NQB"), old)
    got_exit, _ = w.wine(nqpack, stem)
    if got_exit != 0:
        w.fail(f"device namespace path: exit {got_exit}")
    if bytes_of(w.path("T.NQB")) != b"\x01\x02\x03":
        w.fail("device namespace path: table "
               f"{nqcases.shown(bytes_of(w.path('T.NQB')))}")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"device namespace path: files left: {w.names()}")
    write(w.path("T.NQB"), old)
    write(w.path("T.NQT"), b"1 " * 600000 + b"x")
    got_exit, _ = w.wine(nqpack, stem)
    if got_exit == 0:
        w.fail("device namespace path, bad number: exit 0")
    if bytes_of(w.path("T.NQB")) != old:
        w.fail("device namespace path, bad number: old table changed: "
               f"{nqcases.shown(bytes_of(w.path('T.NQB')), 64)}")
    if w.names() != "T.NQB T.NQT ":
        w.fail(f"device namespace path, bad number: files left: {w.names()}")


def t_stream_table(w, nqpack, _nqwpack):
    """A stem with a stream in it (T.NQT:s) names a stream as the table,
    which no temporary file beside it can become: it is refused before
    anything is made. (Wine keeps no streams, and takes the colon as part
    of a name, so the number text file is an ordinary file here.)"""
    write(w.path("T.NQT:s.NQT"), b"1 2")
    w.run("stream as the table", 1,
          f"File T.NQT:s.NQB cannot be created: {w.reason(123)}.\n",
          nqpack, "T.NQT:s")
    if w.names() != "T.NQT:s.NQT ":
        w.fail(f"stream as the table: files left: {w.names()}")


def t_long_paths(w, nqpack, _nqwpack):
    """Paths far beyond 260 characters, in the stem and in the directory of
    the temporary file."""
    deep = os.path.join(*["d" * 100] * 3)
    os.makedirs(w.path(deep))
    write(w.path(deep, "P.NQT"), b"4 5")
    write(w.path(deep, "P.NQB"), OLD)
    got_exit, _ = w.wine(nqpack, deep.replace("/", "\\") + "\\P")
    if got_exit != 0:
        w.fail(f"long path: exit {got_exit}")
    if bytes_of(w.path(deep, "P.NQB")) != b"\x04\x05":
        w.fail("long path: table "
               f"{nqcases.shown(bytes_of(w.path(deep, 'P.NQB')))}")
    if w.names(w.path(deep)) != "P.NQB P.NQT ":
        w.fail(f"long path: files left: {w.names(w.path(deep))}")


def t_non_ascii_stem(w, nqpack, _nqwpack):
    """A stem beyond ASCII names the files that Linux holds in UTF-8, and
    the message gives it as it was typed."""
    stem = "Tabla_ñü_表"
    write(w.path(f"{stem}.NQT"), b"7 -7\r\n")
    w.run("non-ASCII stem", 0, building(stem, ".."), nqpack, stem)
    if bytes_of(w.path(f"{stem}.NQB")) != b"\x07\xf9":
        w.fail("non-ASCII stem: table")


def device_unopened(w, program):
    """A reserved device name as the stem is refused before anything is
    opened: opening a serial or printer port changes its lines. The build
    is told to stop just before it opens the number text file, and never
    gets there; with a file's name, it does."""
    pause = {"NQ_PAUSE": "input"}
    for device in ("COM1", "LPT1", "aux"):
        got_exit, output = w.wine(w.helper, "pause", windows_path(program),
                                  device, env=pause)
        if got_exit == 0:
            w.fail(f"device {device}: about to be opened")
        if output != crlf(f"File {device}.NQT not found.\n"):
            w.fail(f"device {device}: output {nqcases.shown(output)}")
    write(w.path("F.NQT"), b"1")
    if w.wine(w.helper, "pause", windows_path(program), "F",
              env=pause)[0] != 0:
        w.fail("devices: a file's opening is not caught")
    remove(w.here, "F.NQT")
    if w.names():
        w.fail(f"devices: files made: {w.names()}")


def others_link(w, program):
    """A symbolic link at the table's name that another user owns, in a
    folder where every user may add files, is refused, as Linux refuses it
    in a sticky folder; in a folder that others may not write, or where the
    link is this user's, it is followed. Wine shows a link only as what it
    leads to (whose owner it gives), and the fault symlink makes the name a
    link."""
    if os.getuid() != 0:
        print("skipped: others-link: another user's file can only be made "
              "as root")
        return
    for mode, theirs, want_exit in ((0o777, True, 1), (0o755, True, 0),
                                    (0o777, False, 0)):
        what = (f"{'another' if theirs else 'this'} user's link in a "
                f"{oct(mode)} folder")
        os.chmod(w.here, mode)
        write(w.path("T.NQT"), b"1 2 3")
        write(w.path("real.NQB"), OLD)
        os.chmod(w.path("real.NQB"), 0o666)
        os.symlink("real.NQB", w.path("T.NQB"))
        if theirs:
            os.chown(w.path("real.NQB"), 65534, 65534)
            os.lchown(w.path("T.NQB"), 65534, 65534)
        got_exit, output = w.faulted(what, program, "symlink:1")
        w.said(what, got_exit, output, want_exit, building("T", "...")
               if want_exit == 0 else
               f"File T.NQB cannot be created: {w.reason(5)}.\n")
        want_table = b"\x01\x02\x03" if want_exit == 0 else OLD
        if bytes_of(w.path("real.NQB")) != want_table:
            w.fail(f"{what}: the link's target is "
                   f"{nqcases.shown(bytes_of(w.path('real.NQB')))}")
        if not os.path.islink(w.path("T.NQB")):
            w.fail(f"{what}: the link is no longer a link")
        if w.names() != "T.NQB T.NQT real.NQB ":
            w.fail(f"{what}: files left: {w.names()}")
        remove(w.here, "T.NQB", "T.NQT", "real.NQB", ".T.NQB.*",
               ".real.NQB.*")
    os.chmod(w.here, 0o755)


# The tests windows.faults.NAME of this file.
FAULT_TESTS = {
    "device-unopened": device_unopened,
    "others-link": others_link,
}
