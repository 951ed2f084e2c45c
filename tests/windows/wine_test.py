#!/usr/bin/env python3
"""The Windows programs under wine: the shared cases, what only Windows
does, the Windows unit under faults, and the differential run.

    wine_test.py prefix
    wine_test.py remove-prefix
    wine_test.py list
    wine_test.py case NQPACK.EXE NQWPACK.EXE VERSION NAME
    wine_test.py windows NQPACK.EXE NQWPACK.EXE WINDOWS_HELPER.EXE TEST
    wine_test.py faults NQPACK_FAULTS.EXE WINDOWS_HELPER.EXE TEST
    wine_test.py differential NQPACK.EXE NQWPACK.EXE HOST-NQPACK HOST-NQWPACK
                              EXAMPLES CORPUS...

Every run uses the wine configuration in the directory NQ_WINEPREFIX names,
which `prefix` makes and `remove-prefix` removes once its server has ended;
without NQ_WINEPREFIX, a run makes one of its own for itself.

A case of tests/cases/cases.txt runs in a fresh directory, through a pipe,
as a shell runs it, and is judged by nqcases.check(): exit code, what it
printed with CR LF line ends, and every file left.

`windows` runs TEST, one of the tests that only Windows has, named as
`list` names them: windows.NAME (the programs' own behaviour on Windows:
the system's reasons, attributes, links, devices, long paths, a killed
build, the console), or windows.faults.NAME, through the test build whose
Windows unit fails a chosen call or stops at a chosen step (`faults`).
Each runs in a fresh directory, and says every check that failed.

The tests live by what they protect: wine_access.py (attributes and
access), wine_names.py (names and links), wine_leftovers.py (leftovers and
interruption), wine_messages.py (the programs, their messages and the
console), wine_fault_rows.py (the unit's faults, row by row) and
wine_differential.py; wine_harness.py holds what they share. In a topic,
a function t_NAME is the test windows.NAME, and FAULT_TESTS names the tests
windows.faults.NAME.

The differential run sends random texts, the fuzz corpus and the examples
through the Linux programs and the Windows ones, and compares messages with
their line ends aside, exit codes and tables.
"""
import os
import sys

import wine_access
import wine_differential
import wine_fault_rows
import wine_leftovers
import wine_messages
import wine_names
from wine_harness import (nqcases, make_prefix, remove_prefix, run_case,
                          windows_only)

TOPICS = (wine_access, wine_names, wine_leftovers, wine_messages,
          wine_fault_rows)


def windows_tests():
    """The tests windows.NAME, topic by topic."""
    return {name[2:]: test for topic in TOPICS
            for name, test in vars(topic).items() if name.startswith("t_")}


def fault_tests():
    """The tests windows.faults.NAME, topic by topic."""
    found = {}
    for topic in TOPICS:
        for name, test in getattr(topic, "FAULT_TESTS", {}).items():
            if name in found:
                raise nqcases.CaseError(f"two tests windows.faults.{name}")
            found[name] = test
    return found


def windows_test(nqpack, nqwpack, helper, test):
    run = windows_tests().get(test.removeprefix("windows."))
    if not test.startswith("windows.") or run is None:
        raise nqcases.CaseError(f"no test {test}")
    nqpack, nqwpack = map(os.path.abspath, (nqpack, nqwpack))
    return windows_only(test, helper, lambda w: run(w, nqpack, nqwpack))


def faults_test(program, helper, test):
    run = fault_tests().get(test.removeprefix("windows.faults."))
    if not test.startswith("windows.faults.") or run is None:
        raise nqcases.CaseError(f"no test {test}")
    program = os.path.abspath(program)
    return windows_only(test, helper, lambda w: run(w, program))


def main(argv):
    prefix = os.environ.get("NQ_WINEPREFIX")
    if len(argv) == 2 and argv[1] in ("prefix", "remove-prefix") and prefix:
        remove_prefix(prefix)
        if argv[1] == "prefix":
            make_prefix(prefix)
        return 0
    if len(argv) == 2 and argv[1] == "list":
        for name in windows_tests():
            print(f"windows.{name}")
        for name in fault_tests():
            print(f"windows.faults.{name}")
        return 0
    if len(argv) == 6 and argv[1] == "case":
        return run_case(*argv[2:])
    if len(argv) == 6 and argv[1] == "windows":
        return windows_test(*argv[2:])
    if len(argv) == 5 and argv[1] == "faults":
        return faults_test(*argv[2:])
    if len(argv) >= 8 and argv[1] == "differential":
        return wine_differential.differential(*argv[2:7], argv[7:])
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except nqcases.CaseError as e:
        sys.exit(f"wine_test: {e}")
