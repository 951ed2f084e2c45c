#!/bin/sh
# The Windows unit under failures that wine never produces, through the test
# build whose chosen call fails with a chosen error (NQ_FAULT=STEP:ERROR,
# or STEP:ERROR:TIMES for the first TIMES calls only). Whatever fails, and
# at whatever step, the table is the old one or the new one under its own
# name, nothing else is left in the directory, and the message is right.
#   faults_test.sh NQPACK_FAULTS.EXE WINDOWS_HELPER.EXE [CASE...]
# With CASE words (as in the first column below, or killed-in-commit), only
# those cases run.
set -u
nqpack=$(realpath "$1")
# The same path as a Windows program under wine sees it: / is drive Z:.
winprogram=$(printf 'Z:%s' "$nqpack" | tr / "\\\\")
helper=$(realpath "$2")
shift 2
work=$(mktemp -d)
# The wine configuration that NQ_WINEPREFIX names, which the tests share,
# or one for this run.
export WINEPREFIX="${NQ_WINEPREFIX:-$work/wine}" WINEDEBUG=-all LC_ALL=C.UTF-8
unset DISPLAY
# The wine server of a prefix made here outlives the programs a while.
if [ -n "${NQ_WINEPREFIX:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  trap 'wineserver -w; rm -rf "$work"' EXIT
fi
mkdir "$work/run"
cd "$work/run" || exit 1
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

bytes() { od -An -tx1 "$1" | tr -d ' \n'; }
names() { find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '; }
# The system's words for an error code, as a message gives them.
reason() { wine "$helper" reason "$1" 2>/dev/null | tr -d '\r\n' | sed 's/ *$//; s/\.$//'; }

# FAULT  TABLE-BEFORE  EXIT  MESSAGE  TABLE-AFTER
# TABLE-BEFORE is "old" (a table is there) or "none"; MESSAGE is "done", or
# "created" or "written" with the REASON of the fault's error; TABLE-AFTER
# is "old", "new" or "none".
cases='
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
close:5          old  1 written new
'

# chosen CASE WORD...: whether CASE is among the WORDs, or there are none.
chosen() {
  [ $# -eq 1 ] && return 0
  want=$1
  shift
  for c; do [ "$c" = "$want" ] && return 0; done
  return 1
}

echo "$cases" | while read -r fault before want_exit message after; do
  [ -n "$fault" ] || continue
  chosen "$fault" "$@" || continue
  printf '1 2 3' >T.NQT
  case $before in
  old*)
    printf 'old table' >T.NQB
    [ "$before" = old640 ] && chmod 640 T.NQB
    ;;
  esac
  NQ_FAULT=$fault wine "$nqpack" T >out.txt 2>/dev/null
  got_exit=$?
  code=$(printf '%s' "$fault" | cut -d: -f2)
  case $message in
  done) printf 'Building file T.NQT into file T.NQB ...\r\n...\r\nDone !' >want.txt ;;
  created) printf 'File T.NQB cannot be created: %s.\r\n' "$(reason "$code")" >want.txt ;;
  written) printf 'Building file T.NQT into file T.NQB ...\r\n...\r\nFile T.NQB cannot be written: %s.\r\n' "$(reason "$code")" >want.txt ;;
  esac
  [ "$got_exit" -eq "$want_exit" ] || fail "$fault: exit $got_exit, wanted $want_exit"
  cmp -s out.txt want.txt || fail "$fault: output $(od -c out.txt | head -4)"
  rm -f out.txt want.txt
  case $after in
  old) [ "$(cat T.NQB)" = "old table" ] || fail "$fault: the old table is gone: $(bytes T.NQB 2>&1)" ;;
  new) [ "$(bytes T.NQB)" = "010203" ] || fail "$fault: no new table: $(bytes T.NQB 2>&1)" ;;
  none) [ ! -e T.NQB ] || fail "$fault: a table was made" ;;
  esac
  want_names="T.NQB T.NQT "
  [ "$after" = none ] && want_names="T.NQT "
  [ "$(names)" = "$want_names" ] || fail "$fault: files left: $(names)"
  chmod u+w T.NQB 2>/dev/null
  rm -f T.NQB T.NQT .nqtable-*
done > "$work/report"
# A build ended by TerminateProcess while it waits to put the new table in
# place, as it waits on Windows while another program holds the old table
# without sharing its deletion (wine's rename replaces it all the same):
# the temporary file is still marked for deletion, and goes.
if chosen killed-in-commit "$@"; then
  yes 7 | head -n 1000 >C.NQT
  printf 'old table' >C.NQB
  NQ_FAULT=rename-plain:32 wine "$helper" kill-while-committing "$winprogram" C 1000 2>/dev/null ||
    echo "FAILED: killed in commit: not caught there" >>"$work/report"
  [ "$(cat C.NQB)" = "old table" ] || echo "FAILED: killed in commit: table changed" >>"$work/report"
  [ "$(names)" = "C.NQB C.NQT " ] || echo "FAILED: killed in commit: files left: $(names)" >>"$work/report"
  rm -f C.*
fi
for c; do
  echo "$cases" | grep -q "^$c " || [ "$c" = killed-in-commit ] ||
    echo "FAILED: no case $c" >>"$work/report"
done
cat "$work/report"
failures=$(grep -c '^FAILED' "$work/report")
if [ "$failures" -ne 0 ]; then
  echo "$failures fault case(s) failed"
  exit 1
fi
echo "all fault cases passed"
