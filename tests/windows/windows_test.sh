#!/bin/sh
# The Windows programs, run under wine in a fresh directory: byte-exact
# tables, the exact messages with CR LF line ends, exit codes, and the
# failures that must leave an existing table as it was.
#   windows_test.sh NQPACK.EXE NQWPACK.EXE
set -u
nqpack=$(realpath "$1")
nqwpack=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One wine configuration for the whole run, made on first use.
export WINEPREFIX="${NQ_WINEPREFIX:-$work/wine}" WINEDEBUG=-all
unset DISPLAY
cd "$work"
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# run NAME EXPECTED-EXIT EXPECTED-OUTPUT PROGRAM [ARG...]: the output is
# given as printf reads it, with \n standing for the CR LF line end.
run() {
  name=$1 want_exit=$2 want_out=$3
  shift 3
  wine "$@" >out.txt 2>wine.log
  got_exit=$?
  printf "$(printf '%s' "$want_out" | sed 's/\\n/\\r\\n/g')" >want.txt
  [ "$got_exit" -eq "$want_exit" ] || fail "$name: exit $got_exit, wanted $want_exit"
  cmp -s out.txt want.txt || {
    fail "$name: output differs"
    od -c out.txt | head -5
    od -c want.txt | head -5
  }
}

bytes() { od -An -tx1 "$1" | tr -d ' \n'; }
names() { ls -A | grep -v -e '^out.txt$' -e '^want.txt$' -e '^wine.log$' -e '^wine$' | tr '\n' ' '; }

printf '300 -1 256\r\n' >T.NQT
run "bytes" 0 'Building file T.NQT into file T.NQB ...\n...\nDone !' "$nqpack" T
[ "$(bytes T.NQB)" = "2cff00" ] || fail "bytes: table $(bytes T.NQB)"
run "words" 0 'Building file T.NQT into file T.NQB ...\n...\nDone !' "$nqwpack" T
[ "$(bytes T.NQB)" = "2c01ffff0001" ] || fail "words: table $(bytes T.NQB)"
printf '10 13 26 0' >S.NQT
run "bytes as they are" 0 'Building file S.NQT into file S.NQB ...\n....\nDone !' "$nqpack" S
[ "$(bytes S.NQB)" = "0a0d1a00" ] || fail "bytes as they are: table $(bytes S.NQB)"
rm -f T.* S.*

: >E.NQT
run "empty" 0 'Building file E.NQT into file E.NQB ...\n\nDone !' "$nqpack" E
[ -f E.NQB ] && [ ! -s E.NQB ] || fail "empty: no empty table"
rm -f E.*

run "usage, none" 2 'Syntax : nqpack <name of .NQT file>\n' "$nqpack"
run "usage, two" 2 'Syntax : nqwpack <name of .NQT file>\n' "$nqwpack" A B
[ -z "$(names)" ] || fail "usage: files made: $(names)"

printf 'old table' >X.NQB
run "not found" 1 'File X.NQT not found.\n' "$nqpack" X
[ "$(cat X.NQB)" = "old table" ] || fail "not found: table changed"
rm -f X.*

printf '1 2\r\n 3 x\r\n' >N.NQT
printf 'old table' >N.NQB
run "not a number" 1 'Building file N.NQT into file N.NQB ...\n...\nFile N.NQT, line 2, column 4: not a number.\n' "$nqwpack" N
[ "$(cat N.NQB)" = "old table" ] || fail "not a number: table changed"
[ "$(names)" = "N.NQB N.NQT " ] || fail "not a number: files left: $(names)"
rm -f N.*

printf '1 2' >R.NQT
printf 'read-only table' >R.NQB
chmod a-w R.NQB
run "read-only table" 1 'File R.NQB cannot be created: Permission denied.\n' "$nqpack" R
[ "$(cat R.NQB)" = "read-only table" ] || fail "read-only table: changed"
chmod u+w R.NQB
rm -f R.*

stem='Tabla_ñü_表'
printf '7 -7\r\n' >"$stem.NQT"
run "non-ASCII stem" 0 "Building file $stem.NQT into file $stem.NQB ...\n..\nDone !" "$nqpack" "$stem"
[ "$(bytes "$stem.NQB")" = "07f9" ] || fail "non-ASCII stem: table"
rm -f "$stem".*

if [ "$failures" -ne 0 ]; then
  echo "$failures Windows case(s) failed"
  exit 1
fi
echo "all Windows cases passed"
