#!/bin/sh
# The Windows unit under failures that wine never produces, through the test
# build whose chosen call fails with a chosen error (NQ_FAULT=STEP:ERROR,
# or STEP:ERROR:TIMES for the first TIMES calls only, several between
# commas). Whatever fails, and at whatever step, the table is the old one
# or the new one under its own name, nothing else is left in the directory,
# and the message is right. The same build stops at a chosen step
# (NQ_PAUSE=STEP) to be killed there, or looked at.
#   faults_test.sh NQPACK_FAULTS.EXE WINDOWS_HELPER.EXE [CASE...]
# With CASE words (as in the first column below, or one of the cases after
# the table), only those cases run.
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
# "created" or "written" with the REASON of the last fault's error;
# TABLE-AFTER is "old", "new" or "none". A real denial at the rename
# (rename:5:1, failing once) is reported at once, not tried again; a
# server that answers the newer rename with "invalid level" (124) gets the
# plain one; the table is flushed to the disk before it is renamed, and is
# shown (not hidden) once it has its name; a temporary file that cannot be
# deleted at once (mark:5, delete:32) is deleted when it can be.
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
rename:5:1       old  1 written old
rename:124       old  0 done    new
rename:124       none 0 done    new
flush:5          old  1 written old
flush:5          none 1 written none
shown:5          old  1 written new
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
  code=$(printf '%s' "${fault##*,}" | cut -d: -f2)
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
  rm -f T.NQB T.NQT .T.NQB.*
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
# A reserved device name as the stem is refused before anything is opened:
# opening a serial or printer port changes its lines. The build is told to
# stop just before it opens the number text file, and never gets there;
# with a file's name, it does.
if chosen device-unopened "$@"; then
  for device in COM1 LPT1 aux; do
    NQ_PAUSE=input wine "$helper" pause "$winprogram" "$device" </dev/null >out.txt 2>/dev/null &&
      echo "FAILED: device $device: about to be opened" >>"$work/report"
    printf 'File %s.NQT not found.\r\n' "$device" >want.txt
    cmp -s out.txt want.txt ||
      echo "FAILED: device $device: output $(od -c out.txt | head -3)" >>"$work/report"
  done
  printf '1' >F.NQT
  NQ_PAUSE=input wine "$helper" pause "$winprogram" F </dev/null >/dev/null 2>&1 ||
    echo "FAILED: devices: a file's opening is not caught" >>"$work/report"
  rm -f out.txt want.txt F.NQT
  [ -z "$(names)" ] || echo "FAILED: devices: files made: $(names)" >>"$work/report"
fi
# A build killed with TerminateProcess at each step where its temporary
# file has a name and no mark for deletion (while the streams are copied,
# in the moment of the rename, once a new table has its second name) or
# just after the table has its name: the table is the old one or the new
# one, nothing is left in sight, and what is left hidden the next run of
# the table removes.
# STEP  TABLE-BEFORE  TABLE-AFTER-THE-KILL
kills='
created  old  old
streams  old  old
unmarked old  old
unmarked none none
linked   none new
named    old  new
named    none new
'
echo "$kills" | while read -r step before after; do
  [ -n "$step" ] || continue
  chosen "killed-at-$step" "$@" || continue
  what="killed at $step ($before)"
  printf '1 2 3' >T.NQT
  [ "$before" = old ] && printf 'old table' >T.NQB
  NQ_PAUSE=$step wine "$helper" pause "$winprogram" T </dev/null >/dev/null 2>&1 ||
    echo "FAILED: $what: not caught there" >>"$work/report"
  case $after in
  old) [ "$(cat T.NQB)" = "old table" ] || echo "FAILED: $what: the old table is gone: $(bytes T.NQB 2>&1)" >>"$work/report" ;;
  new) [ "$(bytes T.NQB)" = "010203" ] || echo "FAILED: $what: no new table: $(bytes T.NQB 2>&1)" >>"$work/report" ;;
  none) [ ! -e T.NQB ] || echo "FAILED: $what: a table was made" >>"$work/report" ;;
  esac
  for left in $(names); do
    case $left in
    T.NQB | T.NQT) ;;
    .T.NQB.new)
      hidden=$(($(printf '0x%s' "$(wine "$helper" attributes "$left" 2>/dev/null | tr -d '\r')") & 2))
      [ "$hidden" -ne 0 ] || echo "FAILED: $what: $left is not hidden" >>"$work/report"
      ;;
    *) echo "FAILED: $what: left $left" >>"$work/report" ;;
    esac
  done
  wine "$nqpack" T >/dev/null 2>&1 || echo "FAILED: $what: the next run failed" >>"$work/report"
  [ "$(bytes T.NQB)" = "010203" ] || echo "FAILED: $what: the next run made no table" >>"$work/report"
  [ "$(names)" = "T.NQB T.NQT " ] || echo "FAILED: $what: files left after the next run: $(names)" >>"$work/report"
  rm -f T.NQB T.NQT .T.NQB.*
done
# The temporary file of a table that its owner alone may read (0600) is
# made so: another user cannot open it at any moment, not even before it
# is the table (a file opened then would stay open to him). The directory
# is one that other users can reach, and the same user reads the number
# text file beside it to show it.
if chosen temporary-access "$@"; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: temporary-access: another user can only be become as root"
  else
    shared=$(mktemp -d /tmp/nqaccess.XXXXXX)
    chmod 755 "$shared"
    printf '1 2 3' >"$shared/T.NQT"
    chmod 644 "$shared/T.NQT"
    printf 'old table' >"$shared/T.NQB"
    chmod 600 "$shared/T.NQB"
    mkfifo "$work/go"
    (cd "$shared" && NQ_PAUSE=created exec wine "$helper" pause "$winprogram" T <"$work/go" >"$work/said" 2>/dev/null) &
    exec 3>"$work/go"
    tries=0
    until grep -q paused "$work/said" 2>/dev/null || [ "$tries" -ge 600 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    if ! grep -q paused "$work/said"; then
      echo "FAILED: temporary access: the build did not stop once its file was made" >>"$work/report"
    elif ! other cat "$shared/T.NQT" >/dev/null 2>&1; then
      echo "FAILED: temporary access: another user cannot reach the directory" >>"$work/report"
    else
      [ -e "$shared/.T.NQB.new" ] || echo "FAILED: temporary access: no .T.NQB.new: $(ls -A "$shared")" >>"$work/report"
      ! other cat "$shared/.T.NQB.new" >/dev/null 2>&1 ||
        echo "FAILED: temporary access: another user opened the new table: $(stat -c %A "$shared/.T.NQB.new")" >>"$work/report"
    fi
    exec 3>&-
    wait
    rm -rf "$shared" "$work/go" "$work/said"
  fi
fi
for c; do
  case $c in
  killed-in-commit | device-unopened | temporary-access) continue ;;
  esac
  echo "$cases" | grep -q "^$c " || echo "$kills" | grep -q "^${c#killed-at-} " ||
    echo "FAILED: no case $c" >>"$work/report"
done
cat "$work/report"
failures=$(grep -c '^FAILED' "$work/report")
if [ "$failures" -ne 0 ]; then
  echo "$failures fault case(s) failed"
  exit 1
fi
echo "all fault cases passed"
