#!/bin/sh
# What the Windows programs do that the other systems' do not, run under
# wine, each section in a fresh directory: the system's own reasons in the
# messages, the failures that must leave an existing table as it was, what a
# replaced table keeps, links, devices, long paths, a killed build, and the
# console. (The cases that every system shares are in tests/cases.)
#   windows_test.sh NQPACK.EXE NQWPACK.EXE WINDOWS_HELPER.EXE [SECTION...]
# With SECTION words (the names after section_ below), only those run.
set -u
nqpack=$(realpath "$1")
nqwpack=$(realpath "$2")
helper=$(realpath "$3")
shift 3
work=$(mktemp -d)
# The wine configuration that NQ_WINEPREFIX names, which the tests share,
# or one for this run, made on first use; the server of that one outlives
# the programs a while, and is waited for before it is removed.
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
names() { find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | grep -v -e '^out.txt$' -e '^want.txt$' -e '^wine.log$' | tr '\n' ' '; }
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

section_read_only_table() {
  printf '1 2' >R.NQT
  printf 'read-only table' >R.NQB
  chmod a-w R.NQB
  run "read-only table" 1 "File R.NQB cannot be created: $(reason 5).\n" "$nqpack" R
  [ "$(cat R.NQB)" = "read-only table" ] || fail "read-only table: changed"
  chmod u+w R.NQB
  rm -f R.*
}

# Another program holds the table without sharing it for the whole run: it
# is tried again, and then the system's reason is given.
section_held_table() {
  printf '1 2' >H.NQT
  printf 'held table' >H.NQB
  wine "$helper" hold H.NQB "$(winpath "$nqpack")" H >out.txt 2>>wine.log
  got_exit=$?
  [ "$got_exit" -eq 1 ] || fail "held table: exit $got_exit, wanted 1"
  printf 'File H.NQB cannot be created: %s.\r\n' "$(reason 32)" >want.txt
  cmp -s out.txt want.txt || fail "held table: output $(od -c out.txt | head -3)"
  [ "$(cat H.NQB)" = "held table" ] || fail "held table: changed"
  rm -f H.*
}

# Another program holds the number text file with the right to delete it,
# as editors and synchronising clients do: the build shares that right, and
# goes ahead. (An old table held so is replaced by a rename with POSIX
# semantics, which wine does not have.)
section_held_for_deleting() {
  held=H.NQT
  printf '1 2' >H.NQT
  printf 'old table' >H.NQB
  wine "$helper" hold-for-deleting "$held" "$(winpath "$nqpack")" H >out.txt 2>>wine.log
  got_exit=$?
  [ "$got_exit" -eq 0 ] || fail "$held held for deleting: exit $got_exit, output $(od -c out.txt | head -3)"
  [ "$(bytes H.NQB)" = "0102" ] || fail "$held held for deleting: table $(bytes H.NQB)"
  [ "$(names)" = "H.NQB H.NQT " ] || fail "$held held for deleting: files left: $(names)"
  rm -f H.*
}

# A full disk, through a link to a device that is always full.
section_full_disk() {
  printf '1 2 3' >F.NQT
  ln -s /dev/full F.NQB
  run "full disk" 1 "Building file F.NQT into file F.NQB ...\n...\nFile F.NQB cannot be written: $(reason 112).\n" "$nqpack" F
  rm -f F.*
}

# A replaced table keeps its hidden and system attributes; it has the
# archive attribute, as any file just written, whether the old one had it
# or had been backed up. A new table has the archive attribute alone.
section_attributes() {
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
}

# A symbolic link at the table's name is followed: the file it points to is
# replaced, beside itself, and the link stays a link.
section_links() {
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
}

# A symbolic link to a file that does not exist: that file is made, and
# the link stays a link. Where the link leads nowhere at all, nothing is
# made.
section_dangling_links() {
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
}

# Device names as stems: a device that would be waited on is no number
# text file.
section_devices() {
  for device in AUX COM1 aux; do
    run "device $device" 1 "File $device.NQT not found.\n" "$nqpack" "$device"
  done
  [ -z "$(names)" ] || fail "devices: files made: $(names)"
}

# A drive's path in the device namespace, \\.\Z:\..., names an ordinary
# file: the table is replaced as any other, never written over in place,
# whether the run succeeds or fails after many numbers.
section_device_namespace_paths() {
  stem="\\\\.\\$(winpath .)\\T"
  printf '1 2 3' >T.NQT
  printf 'an old table, 19 b.' >T.NQB
  wine "$nqpack" "$stem" >out.txt 2>>wine.log || fail "device namespace path: exit $?"
  [ "$(bytes T.NQB)" = "010203" ] || fail "device namespace path: table $(bytes T.NQB)"
  [ "$(names)" = "T.NQB T.NQT " ] || fail "device namespace path: files left: $(names)"
  printf 'an old table, 19 b.' >T.NQB
  { yes 1 | head -n 600000 | tr '\n' ' '; printf 'x'; } >T.NQT
  wine "$nqpack" "$stem" >out.txt 2>>wine.log && fail "device namespace path, bad number: exit 0"
  [ "$(cat T.NQB)" = "an old table, 19 b." ] || fail "device namespace path, bad number: old table changed: $(bytes T.NQB | head -c 64)"
  [ "$(names)" = "T.NQB T.NQT " ] || fail "device namespace path, bad number: files left: $(names)"
  rm -f T.*
}

# What a killed run leaves hidden under the table's temporary name,
# .STEM.NQB.new, the next run of the table removes; anything else there is
# left alone (a file in sight, another user's file, a second name of
# another file, a folder, a link), and the run takes a name of its own.
section_leftovers() {
  for kind in ours not-hidden second-link folder link other-user; do
    printf '1 2 3' >T.NQT
    printf 'old table' >T.NQB
    case $kind in
    ours)
      printf 'left' >.T.NQB.new
      set_attributes .T.NQB.new 22
      ;;
    not-hidden)
      printf 'kept' >.T.NQB.new
      set_attributes .T.NQB.new 20
      ;;
    second-link) printf 'kept' >kept && ln kept .T.NQB.new ;;
    folder) mkdir .T.NQB.new ;;
    link) printf 'kept' >kept && ln -s kept .T.NQB.new ;;
    other-user)
      [ "$(id -u)" -eq 0 ] || continue
      printf 'kept' >.T.NQB.new
      set_attributes .T.NQB.new 22
      chown 65534:65534 .T.NQB.new
      ;;
    esac
    run "leftover $kind" 0 'Building file T.NQT into file T.NQB ...\n...\nDone !' "$nqpack" T
    [ "$(bytes T.NQB)" = "010203" ] || fail "leftover $kind: table $(bytes T.NQB)"
    case $kind in
    ours) want="T.NQB T.NQT " ;;
    second-link | link) want=".T.NQB.new T.NQB T.NQT kept " ;;
    *) want=".T.NQB.new T.NQB T.NQT " ;;
    esac
    [ "$(names)" = "$want" ] || fail "leftover $kind: files left: $(names)"
    rm -rf T.* .T.NQB.new kept
  done
}

# Paths far beyond 260 characters, in the stem and in the directory of the
# temporary file.
section_long_paths() {
  long=$(printf 'd%.0s' $(seq 1 100))
  deep="$long/$long/$long"
  mkdir -p "$deep"
  printf '4 5' >"$deep/P.NQT"
  printf 'old table' >"$deep/P.NQB"
  wine "$nqpack" "$(printf '%s' "$deep" | tr / "\\\\")\\P" >out.txt 2>>wine.log || fail "long path: exit $?"
  [ "$(bytes "$deep/P.NQB")" = "0405" ] || fail "long path: table $(bytes "$deep/P.NQB" 2>&1)"
  [ "$(find "$deep" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "P.NQB P.NQT " ] || fail "long path: files left: $(ls -A "$deep")"
  rm -rf "$long"
}

# Both programs carry their manifest.
section_manifests() {
  for program in "$nqpack" "$nqwpack"; do
    wine "$helper" manifest "$(winpath "$program")" 2>>wine.log || fail "manifest of $program"
  done
}

# Both programs are marked for Windows Vista (6.0) and later, whose calls
# they make: the subsystem and system versions in their headers.
section_windows_versions() {
  for program in "$nqpack" "$nqwpack"; do
    # The PE header's offset, and in its optional header the system's
    # version (at 40) and the subsystem's (at 48), each major then minor.
    header=$(od -An -j 60 -N 4 -tu4 "$program" | tr -d ' ')
    versions=$(od -An -j $((header + 24 + 40)) -N 12 -tu2 "$program" | tr -s ' ' | sed 's/^ //')
    # shellcheck disable=SC2086 # a word for each number
    set -- $versions
    if [ "$1.$2" != 6.0 ] || [ "$5.$6" != 6.0 ]; then
      fail "versions of $program: system $1.$2, subsystem $5.$6"
    fi
  done
}

# REASON as the messages give it: the system's text without its period;
# a text with a place for a name that nobody fills (193, "Bad EXE format
# for %1") and a code with no text at all give the number instead.
section_reasons() {
  for pair in "5:$(reason 5)" "32:$(reason 32)" "193:Error 193" "99999:Error 99999"; do
    code=${pair%%:*} want=${pair#*:}
    got=$(wine "$helper" message-reason "$code" 2>>wine.log)
    [ "$got" = "$want" ] || fail "REASON of $code: \"$got\", wanted \"$want\""
  done
}

# The system's texts in Japanese end in an ideographic full stop, which
# the message drops as it drops a period; a generated locale gives wine its
# language.
section_japanese_reason() {
  if command -v localedef >/dev/null && [ -d /usr/share/i18n/locales ] &&
    mkdir -p "$work/locale" && localedef -i ja_JP -f UTF-8 "$work/locale/ja_JP.UTF-8" 2>>wine.log; then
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
}

# A build ended by TerminateProcess, which no handler sees, while its
# temporary file is open: the system deletes it.
section_killed_build() {
  yes 7 | head -n 1000000 >K.NQT
  printf 'old table' >K.NQB
  wine "$helper" kill-while-building "$(winpath "$nqpack")" K 2>>wine.log || fail "killed: not caught while building"
  [ "$(cat K.NQB)" = "old table" ] || fail "killed: table changed"
  [ "$(names)" = "K.NQB K.NQT " ] || fail "killed: files left: $(names)"
  rm -f K.*
}

# On a console, the console's code page is never changed, not even for a
# moment, so a killed build cannot leave it changed.
section_console_code_page() {
  on_console "$helper" code-page "$(winpath .)\\cp.txt" "$(winpath "$nqpack")"
  got=$( (tr -d '\r' <cp.txt) 2>/dev/null)
  [ "$got" = "850 850 850" ] || fail "console code page before, during and after a killed build: $got"
  rm -f cp.txt
}

# On a console, the messages are shown right however they are cut into
# writes.
section_console_writes() {
  on_console "$helper" console-writes "$(winpath .)\\cw.txt" || fail "console writes: $(cat cw.txt 2>/dev/null)"
  rm -f cw.txt
}

# A stem beyond ASCII names the files that Linux holds in UTF-8, and the
# message gives it as it was typed.
section_non_ascii_stem() {
  stem='Tabla_ñü_表'
  printf '7 -7\r\n' >"$stem.NQT"
  run "non-ASCII stem" 0 "Building file $stem.NQT into file $stem.NQB ...\n..\nDone !" "$nqpack" "$stem"
  [ "$(bytes "$stem.NQB")" = "07f9" ] || fail "non-ASCII stem: table"
  rm -f "$stem".*
}

# The sections, in their order here.
all=$(sed -n 's/^section_\([a-z_]*\)() {$/\1/p' "$0" | tr '\n' ' ')
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2086 # a word for each section
  set -- $all
fi
for section; do
  case " $all" in
  *" $section "*) ;;
  *)
    fail "no section $section"
    continue
    ;;
  esac
  mkdir "$work/$section" && cd "$work/$section" || exit 1
  "section_$section"
  cd "$work" || exit 1
done

if [ "$failures" -ne 0 ]; then
  echo "$failures Windows case(s) failed"
  exit 1
fi
echo "all Windows cases passed"
