#!/bin/sh
# cmake --install puts the programs, the compressed manual pages, the
# copyright file, the changelog and the CMake package where they belong, and
# the installed programs convert a table.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
for file in bin/nqpack bin/nqwpack share/man/man1/nqpack.1.gz share/man/man1/nqwpack.1.gz \
    share/doc/nqpack/copyright share/doc/nqpack/changelog.gz \
    share/cmake/nqpack/nqpack-config.cmake share/cmake/nqpack/nqpack-config-version.cmake; do
  [ -e "$root/usr/$file" ] || { echo "missing after install: $file"; exit 1; }
done
# nqwpack's page is a link to nqpack's, which renders cleanly and names both.
man1=$root/usr/share/man/man1
[ "$(readlink "$man1/nqwpack.1.gz")" = nqpack.1.gz ] || { echo "nqwpack.1.gz is not a link to nqpack.1.gz"; exit 1; }
out=$(gzip -dc "$man1/nqwpack.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$out" ] || { printf 'nqwpack.1.gz warns:\n%s\n' "$out"; exit 1; }
gzip -dc "$man1/nqwpack.1.gz" | groff -man -Tutf8 2>/dev/null | grep -q nqwpack
gzip -t "$root/usr/share/doc/nqpack/changelog.gz" || { echo "changelog.gz is not gzip"; exit 1; }
grep -q '^License: Expat$' "$root/usr/share/doc/nqpack/copyright" || { echo "copyright names no licence"; exit 1; }
cd "$root"
printf '1 2 300\r\n' > T.NQT
"$root/usr/bin/nqwpack" T >/dev/null
[ "$(od -An -tx1 T.NQB | tr -d ' \n')" = "010002002c01" ] || { echo "wrong table"; exit 1; }
echo "installed programs and manual pages work"
