#!/bin/sh
# The Windows zip as a Windows user meets it: unpacked, it holds the two
# programs and the README and licence as Windows text, and the programs, run
# under wine where they were unpacked, convert the example tables.
#   windows_zip_test.sh DIST VERSION EXAMPLES
set -eu
dist=$1 version=$2 examples=$3
zip=$dist/nqpack-$version-windows-x86_64.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX="${NQ_WINEPREFIX:-$work/wine}" WINEDEBUG=-all
unset DISPLAY

names=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$names" = "LICENSE.txt README.txt nqpack.exe nqwpack.exe " ] || { echo "$zip holds: $names"; exit 1; }
mkdir "$work/nqpack"
cd "$work/nqpack"
unzip -q "$zip"
for text in README.txt LICENSE.txt; do
  # Every line, the last one too, ends in CR LF.
  awk '!/\r$/ { bad = 1 } END { exit bad }' "$text" && [ "$(tail -c 1 "$text" | od -An -c | tr -d ' ')" = '\n' ] ||
    { echo "$text is not CR LF text"; exit 1; }
done
grep -q '^MIT License' LICENSE.txt || { echo "LICENSE.txt is not the MIT License"; exit 1; }

cp "$examples/SINE.NQT" "$examples/WSINE.NQT" .
wine nqpack.exe SINE >pack.log 2>&1 || { cat pack.log; exit 1; }
wine nqwpack.exe WSINE >wpack.log 2>&1 || { cat wpack.log; exit 1; }
cmp SINE.NQB "$examples/SINE.NQB"
cmp WSINE.NQB "$examples/WSINE.NQB"
echo "$(basename "$zip") unpacks to programs that convert the examples under wine"
