#!/bin/sh
# The Windows programs, run under wine in a fresh directory: byte-exact
# tables, the exact messages with CR LF line ends and the system's own
# reasons, exit codes, the failures that must leave an existing table as it
# was, what a replaced table keeps, a killed build, and the console.
#   windows_test.sh NQPACK.EXE NQWPACK.EXE WINDOWS_HELPER.EXE
set -u
nqpack=$(realpath "$1")
nqwpack=$(realpath "$2")
helper=$(realpath "$3")
work=$(mktemp -d)
# One wine configuration for the whole run, made on first use; its server
# outlives the programs a while, and is waited for before it is removed.
export WINEPREFIX="${NQ_WINEPREFIX:-$work/wine}" WINEDEBUG=-all
if [ -n "${NQ_WINEPREFIX:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  trap 'wineserver -w; rm -rf "$work"' EXIT
fi
# Wine maps Windows names to the Linux names that this script makes in UTF-8
# only in a UTF-8 locale, whatever the caller's.
export LC_ALL=C.UTF-8
unset DISPLAY
cd "$work" || exit 1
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
  printf '%b' "$(printf '%s' "$want_out" | sed 's/\\n/\\r\\n/g')" >want.txt
  [ "$got_exit" -eq "$want_exit" ] || fail "$name: exit $got_exit, wanted $want_exit"
  cmp -s out.txt want.txt || {
    fail "$name: output differs"
    od -c out.txt | head -5
    od -c want.txt | head -5
  }
}

bytes() { od -An -tx1 "$1" | tr -d ' \n'; }
names() { find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | grep -v -e '^out.txt$' -e '^want.txt$' -e '^wine.log$' -e '^wine$' -e '^locale$' | tr '\n' ' '; }
# A path as Windows programs under wine see it: / is drive Z:.
winpath() { printf 'Z:%s' "$(realpath "$1")" | tr / "\\\\"; }
# The system's words for an error code, as a message gives them: without
# the line end and the period that the system's text ends with.
reason() { wine "$helper" reason "$1" 2>>wine.log | tr -d '\r\n' | sed 's/ *$//; s/\.$//'; }
attributes() { wine "$helper" attributes "$1" 2>>wine.log | tr -d '\r'; }
set_attributes() { wine "$helper" attributes "$1" "$2" 2>>wine.log; }
# on_console COMMAND...: runs wine COMMAND... on a console of its own, as in
# a terminal window; what it shows is dropped.
on_console() {
  command=wine
  for word; do
    command="$command '$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'"
  done
  script -qec "$command" /dev/null </dev/null >/dev/null 2>>wine.log
}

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
{ [ -f E.NQB ] && [ ! -s E.NQB ]; } || fail "empty: no empty table"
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
run "read-only table" 1 "File R.NQB cannot be created: $(reason 5).\n" "$nqpack" R
[ "$(cat R.NQB)" = "read-only table" ] || fail "read-only table: changed"
chmod u+w R.NQB
rm -f R.*

# Another program holds the table without sharing it for the whole run: it
# is tried again, and then the system's reason is given.
printf '1 2' >H.NQT
printf 'held table' >H.NQB
wine "$helper" hold H.NQB "$(winpath "$nqpack")" H >out.txt 2>>wine.log
got_exit=$?
[ "$got_exit" -eq 1 ] || fail "held table: exit $got_exit, wanted 1"
printf 'File H.NQB cannot be created: %s.\r\n' "$(reason 32)" >want.txt
cmp -s out.txt want.txt || fail "held table: output $(od -c out.txt | head -3)"
[ "$(cat H.NQB)" = "held table" ] || fail "held table: changed"
rm -f H.*

# Another program holds the number text file with the right to delete it,
# as editors and synchronising clients do: the build shares that right, and
# goes ahead. (An old table held so is replaced by a rename with POSIX
# semantics, which wine does not have.)
held=H.NQT
printf '1 2' >H.NQT
printf 'old table' >H.NQB
wine "$helper" hold-for-deleting "$held" "$(winpath "$nqpack")" H >out.txt 2>>wine.log
got_exit=$?
[ "$got_exit" -eq 0 ] || fail "$held held for deleting: exit $got_exit, output $(od -c out.txt | head -3)"
[ "$(bytes H.NQB)" = "0102" ] || fail "$held held for deleting: table $(bytes H.NQB)"
[ "$(names)" = "H.NQB H.NQT " ] || fail "$held held for deleting: files left: $(names)"
rm -f H.*

# A full disk, through a link to a device that is always full.
printf '1 2 3' >F.NQT
ln -s /dev/full F.NQB
run "full disk" 1 "Building file F.NQT into file F.NQB ...\n...\nFile F.NQB cannot be written: $(reason 112).\n" "$nqpack" F
rm -f F.*

# A replaced table keeps its hidden and system attributes; it has the
# archive attribute, as any file just written, whether the old one had it
# or had been backed up. A new table has the archive attribute alone.
for pair in 26:26 06:26 22:22 80:20 none:20; do
  old=${pair%:*} new=${pair#*:}
  printf '5' >A.NQT
  if [ "$old" != none ]; then
    printf 'old table' >A.NQB
    set_attributes A.NQB "$old" || fail "attributes $old: cannot be set"
  fi
  run "attributes $old" 0 'Building file A.NQT into file A.NQB ...\n.\nDone !' "$nqpack" A
  [ "$(bytes A.NQB)" = "05" ] || fail "attributes $old: table $(bytes A.NQB)"
  got=$(attributes A.NQB)
  [ "$got" = "$new" ] || fail "attributes $old: now $got, wanted $new"
  rm -f A.*
done

# A symbolic link at the table's name is followed: the file it points to is
# replaced, beside itself, and the link stays a link.
mkdir sub
for target in real.NQB sub/real.NQB; do
  printf '9' >L.NQT
  printf 'old table' >"$target"
  ln -s "$target" L.NQB
  run "link to $target" 0 'Building file L.NQT into file L.NQB ...\n.\nDone !' "$nqpack" L
  [ -L L.NQB ] || fail "link to $target: no longer a link"
  [ "$(bytes "$target")" = "09" ] || fail "link to $target: table $(bytes "$target")"
  rm -f L.* "$target"
  { [ -z "$(names | sed 's/^sub //')" ] && [ -z "$(ls -A sub)" ]; } || fail "link to $target: files left: $(names) $(ls -A sub)"
done
rmdir sub

# A symbolic link to a file that does not exist: that file is made, and
# the link stays a link. Where the link leads nowhere at all, nothing is
# made.
for target in new.NQB sub/new.NQB nodir/new.NQB; do
  mkdir -p sub
  printf '9 8' >L.NQT
  ln -s "$target" L.NQB
  case $target in
  nodir/*)
    run "dangling link to $target" 1 "Building file L.NQT into file L.NQB ...\n..\nFile L.NQB cannot be written: $(reason 2).\n" "$nqpack" L
    ;;
  *)
    run "dangling link to $target" 0 'Building file L.NQT into file L.NQB ...\n..\nDone !' "$nqpack" L
    [ "$(bytes "$target")" = "0908" ] || fail "dangling link to $target: table $(bytes "$target" 2>&1)"
    ;;
  esac
  [ -L L.NQB ] || fail "dangling link to $target: no longer a link"
  rm -f L.* "$target"
  { [ -z "$(names | sed 's/^sub //')" ] && [ -z "$(ls -A sub)" ]; } || fail "dangling link to $target: files left: $(names) $(ls -A sub)"
  rmdir sub
done

# Device names as stems: a device that would be waited on is no number
# text file; NUL reads as an empty table and takes it, as on DOS.
for device in AUX COM1 aux; do
  run "device $device" 1 "File $device.NQT not found.\n" "$nqpack" "$device"
done
run "device NUL" 0 'Building file NUL.NQT into file NUL.NQB ...\n\nDone !' "$nqpack" NUL
[ -z "$(names)" ] || fail "devices: files made: $(names)"

# Paths far beyond 260 characters, in the stem and in the directory of the
# temporary file.
long=$(printf 'd%.0s' $(seq 1 100))
deep="$long/$long/$long"
mkdir -p "$deep"
printf '4 5' >"$deep/P.NQT"
printf 'old table' >"$deep/P.NQB"
wine "$nqpack" "$(printf '%s' "$deep" | tr / "\\\\")\\P" >out.txt 2>>wine.log || fail "long path: exit $?"
[ "$(bytes "$deep/P.NQB")" = "0405" ] || fail "long path: table $(bytes "$deep/P.NQB" 2>&1)"
[ "$(find "$deep" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "P.NQB P.NQT " ] || fail "long path: files left: $(ls -A "$deep")"
rm -rf "$long"

# Both programs carry their manifest.
for program in "$nqpack" "$nqwpack"; do
  wine "$helper" manifest "$(winpath "$program")" 2>>wine.log || fail "manifest of $program"
done

# REASON as the messages give it: the system's text without its period;
# a text with a place for a name that nobody fills (193, "Bad EXE format
# for %1") and a code with no text at all give the number instead.
for pair in "5:$(reason 5)" "32:$(reason 32)" "193:Error 193" "99999:Error 99999"; do
  code=${pair%%:*} want=${pair#*:}
  got=$(wine "$helper" message-reason "$code" 2>>wine.log)
  [ "$got" = "$want" ] || fail "REASON of $code: \"$got\", wanted \"$want\""
done

# The system's texts in Japanese end in an ideographic full stop, which
# the message drops as it drops a period; a generated locale gives wine its
# language.
if command -v localedef >/dev/null && [ -d /usr/share/i18n/locales ] &&
  mkdir -p locale && localedef -i ja_JP -f UTF-8 locale/ja_JP.UTF-8 2>>wine.log; then
  printf '1' >J.NQT
  printf 'read-only table' >J.NQB
  chmod a-w J.NQB
  japanese=$(LOCPATH=$work/locale LC_ALL=ja_JP.UTF-8 wine "$helper" reason 5 2>>wine.log | tr -d '\r\n' | sed 's/ *$//')
  case $japanese in
  *。) ;;
  *) fail "Japanese reason: not in Japanese: $japanese" ;;
  esac
  LOCPATH=$work/locale LC_ALL=ja_JP.UTF-8 wine "$nqpack" J >out.txt 2>>wine.log
  printf 'File J.NQB cannot be created: %s.\r\n' "${japanese%。}" >want.txt
  cmp -s out.txt want.txt || fail "Japanese reason: output $(od -c out.txt | head -5)"
  chmod u+w J.NQB
  rm -f J.*
else
  fail "Japanese reason: no ja_JP.UTF-8 locale can be made (package locales)"
fi

# A table of many blocks: every word comes back, in its order; then a word
# that is not a number, far into the file, is found where it stands.
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "%d%s", (i * 7919) % 65536, i % 16 == 15 ? "\r\n" : " " }' >M.NQT
awk 'BEGIN { for (i = 0; i < 300000; i++) print (i * 7919) % 65536 }' >want.txt
wine "$nqwpack" M >out.txt 2>>wine.log || fail "many blocks: exit $?"
[ "$(tail -c 8 out.txt | od -c | head -1)" = "$(printf '\r\nDone !' | od -c | head -1)" ] || fail "many blocks: output ends $(tail -c 20 out.txt | od -c)"
od -An -v --endian=little -tu2 M.NQB | tr -s ' \n' '\n' | sed '/^$/d' | cmp -s - want.txt || fail "many blocks: table differs"
printf ' x' >>M.NQT
run "many blocks, then not a number" 1 "Building file M.NQT into file M.NQB ...\n$(head -c 300000 /dev/zero | tr '\0' .)\nFile M.NQT, line 18751, column 2: not a number.\n" "$nqwpack" M
rm -f M.* want.txt

# A build ended by TerminateProcess, which no handler sees, while its
# temporary file is open: the system deletes it.
yes 7 | head -n 1000000 >K.NQT
printf 'old table' >K.NQB
wine "$helper" kill-while-building "$(winpath "$nqpack")" K 2>>wine.log || fail "killed: not caught while building"
[ "$(cat K.NQB)" = "old table" ] || fail "killed: table changed"
[ "$(names)" = "K.NQB K.NQT " ] || fail "killed: files left: $(names)"
rm -f K.*

# On a console, the console's code page is never changed, not even for a
# moment, so a killed build cannot leave it changed; the messages are shown
# right however they are cut into writes.
on_console "$helper" code-page "$(winpath .)\\cp.txt" "$(winpath "$nqpack")"
got=$( (tr -d '\r' <cp.txt) 2>/dev/null)
[ "$got" = "850 850 850" ] || fail "console code page before, during and after a killed build: $got"
on_console "$helper" console-writes "$(winpath .)\\cw.txt" || fail "console writes: $(cat cw.txt 2>/dev/null)"
rm -f cp.txt cw.txt

stem='Tabla_ñü_表'
printf '7 -7\r\n' >"$stem.NQT"
run "non-ASCII stem" 0 "Building file $stem.NQT into file $stem.NQB ...\n..\nDone !" "$nqpack" "$stem"
[ "$(bytes "$stem.NQB")" = "07f9" ] || fail "non-ASCII stem: table"
rm -f "$stem".*

# /? asks for help, as it does of Windows' own programs.
printf '1 2' >T.NQT
run "help" 0 'nqpack turns a DOS text file of decimal numbers, STEM.NQT, into a binary table\nSTEM.NQB of one byte for each number.\nSyntax : nqpack <name of .NQT file>\nThe name is given without its extension, which is always added:\n  nqpack SINE    reads SINE.NQT and writes SINE.NQB\nA table named like an option is built with its directory: nqpack .\\--help\nThe manual: README.TXT, which comes with the program.\n' "$nqpack" '/?'
[ "$(names)" = "T.NQT " ] || fail "help: files made: $(names)"
rm -f T.NQT

if [ "$failures" -ne 0 ]; then
  echo "$failures Windows case(s) failed"
  exit 1
fi
echo "all Windows cases passed"
