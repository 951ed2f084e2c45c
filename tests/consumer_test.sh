#!/bin/sh
# Projects that convert their tables as they build, against nqpack as
# installed by cmake --install and as unpacked from the Debian package:
# find_package(nqpack) with nqpack_add_table() under Ninja and make, and the
# make pattern rule, each as README.md shows it, taken from README.md. Each
# builds the tables byte-exact, and their headers, rebuilds nothing when
# nothing changed, rebuilds a table whose .NQT was edited, and fails with
# the program's message on a table that is not numbers, leaving the table
# and the header it had; the program of README.md's lines, of C and C++,
# includes the headers and prints their values.
#   consumer_test.sh BUILD-DIRECTORY README.md
set -eu
build=$(realpath "$1")
readme=$(realpath "$2")
project=$(realpath "$(dirname "$0")/consumer")
# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
bytes() { od -An -tx1 "$1" | tr -d ' \n'; }
# Which file is at a name and when it was written: the programs replace a
# table with a new file, so a conversion changes this.
stamp() { stat -c '%i %y' "$1"; }

cmake --install "$build" --prefix "$work/installed/usr" >/dev/null
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }
dpkg-deb -x "$(ls "$work"/deb/*.deb)" "$work/unpacked"

# readme_lines FIRST LAST: README.md's lines from FIRST to LAST, which are
# indented as code by four spaces, without the indentation.
readme_lines() {
  sed -n "/^    $1\$/,/^    $2\$/p" "$readme" | sed 's/^    //'
}

# scratch NAME: a fresh copy of the project, with its two tables.
scratch() {
  src=$work/$1
  mkdir -p "$src/tables"
  cp "$project/CMakeLists.txt" "$project/main.c" "$project/check.cpp" "$src/"
  readme_lines 'find_package(nqpack 1.0 REQUIRED)' 'target_include_directories(player .*' >"$src/readme.cmake"
  # The package's script where this test installed it.
  readme_lines 'all: .*' '	@rm -f .*' | sed "s|/usr/share/cmake/nqpack/|$work/installed/usr/share/cmake/nqpack/|" \
    >"$src/Makefile"
  { [ "$(wc -l <"$src/readme.cmake")" -eq 5 ] && [ "$(wc -l <"$src/Makefile")" -eq 11 ]; } ||
    { echo "README.md's lines for CMake or make are not found"; exit 1; }
  printf '0 3 -3 300\r\n' >"$src/tables/SINE.NQT"
  printf '0 3 -3 300\r\n' >"$src/tables/WSINE.NQT"
}

# played NAME LINE...: the program built from README.md's CMake lines, when
# there is one, prints LINE..., the values of the headers it includes.
played() {
  [ -n "$player" ] || return 0
  got=$("$player" 2>&1) || { fail "$1: the program fails: $got"; return; }
  shift
  want=$(printf '%s\n' "$@")
  [ "$got" = "$want" ] || fail "$name: the program prints [$got], not [$want]"
}

# header_has NAME HEADER LINE: HEADER holds the line LINE.
header_has() {
  grep -qFx "$3" "$2" || { fail "$1: $(basename "$2") has no line [$3]:"; cat "$2"; }
}

# check NAME SINE-TABLE WSINE-TABLE PLACE BUILD-COMMAND...: the editing
# cycle; PLACE is how the failed conversion names tables/SINE.NQT. The
# header of SINE (and of WSINE) is $sine_h (and $wsine_h, where there is
# one), and the program that includes them $player, where there is one.
check() {
  name=$1 sine=$2 wsine=$3 place=$4
  shift 4
  "$@" >"$work/log" 2>&1 || { fail "$name: first build"; cat "$work/log"; return; }
  [ "$(bytes "$sine")" = 0003fd2c ] || fail "$name: SINE.NQB is $(bytes "$sine")"
  [ "$(bytes "$wsine")" = 00000300fdff2c01 ] || fail "$name: WSINE.NQB is $(bytes "$wsine")"
  ! grep -q '[.][.][.][.]' "$work/log" || fail "$name: the progress is in the build's log"
  header_has "$name" "$sine_h" "#define SINE_COUNT 4u"
  header_has "$name" "$sine_h" "static const unsigned char sine[4] = {"
  header_has "$name" "$sine_h" "  0x00, 0x03, 0xfd, 0x2c"
  if [ -n "$wsine_h" ]; then
    header_has "$name" "$wsine_h" "static const uint16_t wsine[4] = {"
    header_has "$name" "$wsine_h" "  0x0000, 0x0003, 0xfffd, 0x012c"
  fi
  played "$name" "sine 4: 0 3 253 44" "wsine 4: 0 3 65533 300" "C++ 65836004"
  before=$(stamp "$sine")
  wbefore=$(stamp "$wsine")
  hbefore=$(stamp "$sine_h")
  "$@" >"$work/log" 2>&1 || fail "$name: second build"
  [ "$(stamp "$sine")" = "$before" ] || fail "$name: SINE.NQB rebuilt with nothing changed"
  [ "$(stamp "$sine_h")" = "$hbefore" ] || fail "$name: the header of SINE rebuilt with nothing changed"

  [ -z "$wsine_h" ] || whbefore=$(stamp "$wsine_h")
  printf '1 2\n' >"$src/tables/SINE.NQT"
  "$@" >"$work/log" 2>&1 || fail "$name: build after an edit"
  [ "$(bytes "$sine")" = 0102 ] || fail "$name: SINE.NQB after an edit is $(bytes "$sine")"
  [ "$(stamp "$wsine")" = "$wbefore" ] || fail "$name: WSINE.NQB rebuilt when only SINE.NQT changed"
  [ -z "$wsine_h" ] || [ "$(stamp "$wsine_h")" = "$whbefore" ] ||
    fail "$name: the header of WSINE rebuilt when only SINE.NQT changed"
  header_has "$name" "$sine_h" "  0x01, 0x02"
  played "$name" "sine 2: 1 2" "wsine 4: 0 3 65533 300" "C++ 65836002"

  cp "$sine_h" "$work/header"
  printf '7 x\n' >"$src/tables/SINE.NQT"
  if "$@" >"$work/log" 2>&1; then
    fail "$name: a table that is not numbers built"
  fi
  # In the form of a compiler's error, at the place in the file to edit.
  grep -qFx "$place:1:3: not a number" "$work/log" ||
    { fail "$name: no message of the failed conversion"; cat "$work/log"; }
  [ "$(bytes "$sine")" = 0102 ] || fail "$name: the failed conversion changed SINE.NQB"
  cmp -s "$sine_h" "$work/header" || fail "$name: the failed conversion changed the header"
  # The failed table is converted again at the next build.
  printf '9\n' >"$src/tables/SINE.NQT"
  "$@" >"$work/log" 2>&1 || fail "$name: build after the fix"
  [ "$(bytes "$sine")" = 09 ] || fail "$name: SINE.NQB after the fix is $(bytes "$sine")"
  header_has "$name" "$sine_h" "#define SINE_COUNT 1u"
  played "$name" "sine 1: 9" "wsine 4: 0 3 65533 300" "C++ 65836001"
}

for prefix in installed unpacked; do
  for generator in Ninja "Unix Makefiles"; do
    name="$prefix, $generator"
    scratch "$prefix-$(echo "$generator" | tr ' ' -)"
    bin=$src/build
    cmake -S "$src" -B "$bin" -G "$generator" -DCMAKE_PREFIX_PATH="$work/$prefix/usr" \
      >"$work/log" 2>&1 || { fail "$name: configure"; cat "$work/log"; continue; }
    [ "$(cat "$bin/programs.txt")" = "$work/$prefix/usr/bin/nqpack
$work/$prefix/usr/bin/nqwpack" ] || fail "$name: the programs are $(cat "$bin/programs.txt")"
    sine_h=$bin/sine.h wsine_h=$bin/data/wsine.h player=$bin/player
    check "$name" "$bin/SINE.NQB" "$bin/data/WSINE.NQB" "$src/tables/SINE.NQT" cmake --build "$bin"
    # A new program converts the tables again.
    before=$(stamp "$bin/data/WSINE.NQB")
    touch "$work/$prefix/usr/bin/nqwpack"
    cmake --build "$bin" >"$work/log" 2>&1 || fail "$name: build with a new program"
    [ "$(stamp "$bin/data/WSINE.NQB")" != "$before" ] || fail "$name: a new nqwpack converts nothing"
  done
done

# A cross build whose toolchain keeps packages to the target's root finds
# the package with NO_CMAKE_FIND_ROOT_PATH, as README.md says.
scratch cross
sed -i 's/^find_package(nqpack 1.0 REQUIRED)$/find_package(nqpack 1.0 REQUIRED NO_CMAKE_FIND_ROOT_PATH)/' "$src/readme.cmake"
mkdir "$work/target-root"
{ cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/installed/usr" \
  -DCMAKE_FIND_ROOT_PATH="$work/target-root" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
  >"$work/log" 2>&1 && cmake --build "$src/build" >>"$work/log" 2>&1; } ||
  { fail "cross build: not built"; cat "$work/log"; }
[ "$(bytes "$src/build/SINE.NQB")" = 0003fd2c ] || fail "cross build: SINE.NQB is $(bytes "$src/build/SINE.NQB")"

# refused NAME LINE MESSAGE: with LINE after README.md's lines, the project
# is refused when it is configured, with MESSAGE, in which @SRC@ stands for
# the project's directory, under either generator.
refused() {
  for generator in Ninja "Unix Makefiles"; do
    scratch "refused-$1-$(echo "$generator" | tr ' ' -)"
    mkdir "$src/more"
    printf '5\n' >"$src/more/SINE.NQT"
    echo "$2" >>"$src/readme.cmake"
    if cmake -S "$src" -B "$src/build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/installed/usr" \
      >"$work/log" 2>&1; then
      fail "$1 ($generator): configured"
    elif ! tr -s ' \n' ' ' <"$work/log" | grep -qF "$(echo "$3" | sed "s|@SRC@|$src|g")"; then
      fail "$1 ($generator): not the message [$3]"
      cat "$work/log"
    fi
  done
}
# A second table of one stem where the first is made, and the line to add.
refused same-stem 'nqpack_add_table(more SOURCE more/SINE.NQT)' \
  "nqpack_add_table: more/SINE.NQT would make @SRC@/build/SINE.NQB, which \
@SRC@/tables/SINE.NQT makes already. Give one of the two a DESTINATION of its own, as in \
nqpack_add_table(more SOURCE more/SINE.NQT DESTINATION <dir>)"
refused same-header 'nqpack_add_table(more SOURCE more/SINE.NQT DESTINATION data HEADER wsine)' \
  "nqpack_add_table: more/SINE.NQT would make @SRC@/build/data/wsine.h, which @SRC@/tables/WSINE.NQT makes \
already. Give one of the two another DESTINATION of its own"
refused header-name 'nqpack_add_table(more SOURCE more/SINE.NQT DESTINATION more HEADER 2sine)' \
  "nqpack_add_table: HEADER 2sine: the name of the array must be a C identifier"

# The make rule as README.md shows it, its all: line with it, built by
# plain make.
scratch make
sine_h=$src/tables/SINE.h wsine_h='' player=''
PATH=$work/installed/usr/bin:$PATH check "make pattern rule" \
  "$src/tables/SINE.NQB" "$src/tables/WSINE.NQB" tables/SINE.NQT make -C "$src"

checked consumer "tables are converted inside CMake and make builds"
