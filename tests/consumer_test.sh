#!/bin/sh
# Projects that convert their tables as they build, against nqpack as
# installed by cmake --install and as unpacked from the Debian package:
# find_package(nqpack) with nqpack_add_table() under Ninja and make, and the
# make pattern rule, each as README.md shows it, taken from README.md. Each builds the tables byte-exact, rebuilds
# nothing when nothing changed, rebuilds a table whose .NQT was edited, and
# fails with the program's message on a table that is not numbers, leaving
# the table it had.
#   consumer_test.sh BUILD-DIRECTORY README.md
set -eu
build=$(realpath "$1")
readme=$(realpath "$2")
project=$(realpath "$(dirname "$0")/consumer")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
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
  cp "$project/CMakeLists.txt" "$src/"
  readme_lines 'find_package(nqpack 1.0 REQUIRED)' 'add_custom_target(tables ALL .*' >"$src/readme.cmake"
  readme_lines 'all: .*' '	@rm -f .*' >"$src/Makefile"
  { [ "$(wc -l <"$src/readme.cmake")" -eq 4 ] && [ "$(wc -l <"$src/Makefile")" -eq 8 ]; } ||
    { echo "README.md's lines for CMake or make are not found"; exit 1; }
  printf '0 3 -3 300\r\n' >"$src/tables/SINE.NQT"
  printf '0 3 -3 300\r\n' >"$src/tables/WSINE.NQT"
}

# check NAME SINE-TABLE WSINE-TABLE PLACE BUILD-COMMAND...: the editing
# cycle; PLACE is how the failed conversion names tables/SINE.NQT.
check() {
  name=$1 sine=$2 wsine=$3 place=$4
  shift 4
  "$@" >"$work/log" 2>&1 || { fail "$name: first build"; cat "$work/log"; return; }
  [ "$(bytes "$sine")" = 0003fd2c ] || fail "$name: SINE.NQB is $(bytes "$sine")"
  [ "$(bytes "$wsine")" = 00000300fdff2c01 ] || fail "$name: WSINE.NQB is $(bytes "$wsine")"
  ! grep -q '[.][.][.][.]' "$work/log" || fail "$name: the progress is in the build's log"
  before=$(stamp "$sine")
  wbefore=$(stamp "$wsine")
  "$@" >"$work/log" 2>&1 || fail "$name: second build"
  [ "$(stamp "$sine")" = "$before" ] || fail "$name: SINE.NQB rebuilt with nothing changed"

  printf '1 2\n' >"$src/tables/SINE.NQT"
  "$@" >"$work/log" 2>&1 || fail "$name: build after an edit"
  [ "$(bytes "$sine")" = 0102 ] || fail "$name: SINE.NQB after an edit is $(bytes "$sine")"
  [ "$(stamp "$wsine")" = "$wbefore" ] || fail "$name: WSINE.NQB rebuilt when only SINE.NQT changed"

  printf '7 x\n' >"$src/tables/SINE.NQT"
  if "$@" >"$work/log" 2>&1; then
    fail "$name: a table that is not numbers built"
  fi
  # In the form of a compiler's error, at the place in the file to edit.
  grep -qFx "$place:1:3: not a number" "$work/log" ||
    { fail "$name: no message of the failed conversion"; cat "$work/log"; }
  [ "$(bytes "$sine")" = 0102 ] || fail "$name: the failed conversion changed SINE.NQB"
  # The failed table is converted again at the next build.
  printf '9\n' >"$src/tables/SINE.NQT"
  "$@" >"$work/log" 2>&1 || fail "$name: build after the fix"
  [ "$(bytes "$sine")" = 09 ] || fail "$name: SINE.NQB after the fix is $(bytes "$sine")"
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

# The make rule as README.md shows it, its all: line with it, built by
# plain make.
scratch make
PATH=$work/installed/usr/bin:$PATH check "make pattern rule" \
  "$src/tables/SINE.NQB" "$src/tables/WSINE.NQB" tables/SINE.NQT make -C "$src"

if [ "$failures" -ne 0 ]; then
  echo "$failures consumer case(s) failed"
  exit 1
fi
echo "tables are converted inside CMake and make builds"
