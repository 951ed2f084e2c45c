"""The programs themselves and what they show: their manifests and
Windows versions, the system's reasons in the messages, in English and in
Japanese, and the console."""
import os
import shutil
import subprocess

from wine_harness import nqcases, windows_path, crlf, bytes_of, write


def t_manifests(w, nqpack, nqwpack):
    """Both programs carry their manifest."""
    for program in (nqpack, nqwpack):
        if w.wine(w.helper, "manifest", windows_path(program))[0] != 0:
            w.fail(f"manifest of {program}")


def t_windows_versions(w, nqpack, nqwpack):
    """Both programs are marked for Windows Vista (6.0) and later, whose
    calls they make: the subsystem and system versions in their headers."""
    for program in (nqpack, nqwpack):
        with open(program, "rb") as f:
            image = f.read()
        # The PE header's offset, and in its optional header the system's
        # version (at 40) and the subsystem's (at 48), each major then minor.
        header = int.from_bytes(image[60:64], "little")
        v = [int.from_bytes(image[at:at + 2], "little")
             for at in range(header + 24 + 40, header + 24 + 52, 2)]
        if (v[0], v[1]) != (6, 0) or (v[4], v[5]) != (6, 0):
            w.fail(f"versions of {program}: system {v[0]}.{v[1]}, "
                   f"subsystem {v[4]}.{v[5]}")


def t_reasons(w, _nqpack, _nqwpack):
    """REASON as the messages give it: the system's text without its
    period; a text with a place for a name that nobody fills (193, "Bad EXE
    format for %1") and a code with no text at all give the number
    instead."""
    for code, want in ((5, w.reason(5)), (32, w.reason(32)),
                       (193, "Error 193"), (99999, "Error 99999")):
        _, out = w.wine(w.helper, "message-reason", str(code))
        got = out.decode().rstrip("\n")
        if got != want:
            w.fail(f'REASON of {code}: "{got}", wanted "{want}"')


def t_japanese_reason(w, nqpack, _nqwpack):
    """The system's texts in Japanese end in an ideographic full stop,
    which the message drops as it drops a period; a generated locale gives
    wine its language."""
    locales = os.path.join(w.work, "locale")
    os.makedirs(locales)
    if not (shutil.which("localedef") and
            os.path.isdir("/usr/share/i18n/locales") and
            subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                            os.path.join(locales, "ja_JP.UTF-8")],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0):
        w.fail("Japanese reason: no ja_JP.UTF-8 locale can be made "
               "(package locales)")
        return
    japan = {"LOCPATH": locales, "LC_ALL": "ja_JP.UTF-8"}
    write(w.path("J.NQT"), b"1")
    write(w.path("J.NQB"), b"read-only table")
    os.chmod(w.path("J.NQB"), 0o444)
    _, out = w.wine(w.helper, "reason", "5", env=japan)
    japanese = out.decode().replace("\r", "").replace("\n", "").rstrip(" ")
    if not japanese.endswith("。"):
        w.fail(f"Japanese reason: not in Japanese: {japanese}")
    _, output = w.wine(nqpack, "J", env=japan)
    want = crlf(f"File J.NQB cannot be created: "
                f"{japanese.removesuffix('。')}.\n")
    if output != want:
        w.fail(f"Japanese reason: output {nqcases.shown(output, 300)}")


def t_console_code_page(w, nqpack, _nqwpack):
    """On a console, the console's code page is never changed, not even for
    a moment, so a killed build cannot leave it changed."""
    w.on_console(w.helper, "code-page", windows_path(w.path("cp.txt")),
                 windows_path(nqpack))
    got = bytes_of(w.path("cp.txt")).replace(b"\r", b"").rstrip(b"\n")
    if got != b"850 850 850":
        w.fail("console code page before, during and after a killed build: "
               f"{nqcases.shown(got)}")


def t_console_writes(w, _nqpack, _nqwpack):
    """On a console, the messages are shown right however they are cut into
    writes."""
    if w.on_console(w.helper, "console-writes",
                    windows_path(w.path("cw.txt"))) != 0:
        w.fail("console writes: "
               f"{nqcases.shown(bytes_of(w.path('cw.txt')), 300)}")
