#!/bin/sh
# A Windows zip as a Windows user meets it: unpacked, into a folder of its
# own, it holds the two programs for its processor, the README for Windows
# users (of this version), the licence and the list of changes as Windows
# text, and the example tables; the programs, run under wine where they
# were unpacked, convert the examples: the 64-bit ones on 64-bit
# Windows, the 32-bit ones on 32-bit Windows and on 64-bit Windows (WoW64),
# each a wine prefix of its own. The .exe files carry no link time, so that
# the same sources give the same download.
#   windows_zip_test.sh DIST VERSION EXAMPLES PROCESSOR
set -eu
dist=$1 version=$2 examples=$3 processor=$4
zip=$dist/nqpack-$version-windows-$processor.zip
[ -e "$zip" ] || { echo "no $(basename "$zip") in $dist"; exit 1; }
case $processor in
  x86_64) machine=34404 windows=win64 ;;     # IMAGE_FILE_MACHINE_AMD64, 0x8664
  i686) machine=332 windows="win32 win64" ;; # IMAGE_FILE_MACHINE_I386, 0x14c
  *) echo "no such processor here: $processor"; exit 1 ;;
esac
work=$(mktemp -d)
export WINEDEBUG=-all
unset DISPLAY
# wineserver goes on writing a prefix for a while after the last program
# exits: it is waited for before the prefix is removed.
cleanup() {
  for prefix in "$work"/wine-*; do
    if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -w; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Everything in one folder named for the download, which unpacking makes.
folder=nqpack-$version-windows-$processor
names=$(unzip -Z1 "$zip" | tr '\n' ' ')
expected=
for file in nqpack.exe nqwpack.exe README.TXT LICENSE.TXT CHANGES.TXT examples/SINE.NQT examples/SINE.NQB \
  examples/WSINE.NQT examples/WSINE.NQB; do
  expected="$expected$folder/$file "
done
[ "$names" = "$expected" ] || { echo "$(basename "$zip") holds, in this order: $names"; exit 1; }
mkdir "$work/unpacked"
cd "$work/unpacked"
unzip -q "$zip"
[ "$(echo *)" = "$folder" ] || { echo "$(basename "$zip") unpacks into: $(echo *)"; exit 1; }
cd "$folder"
for text in README.TXT LICENSE.TXT CHANGES.TXT; do
  # Every line, the last one too, ends in CR LF.
  { awk '!/\r$/ { bad = 1 } END { exit bad }' "$text" && [ "$(tail -c 1 "$text" | od -An -c | tr -d ' ')" = '\n' ]; } ||
    { echo "$text is not CR LF text"; exit 1; }
done
grep -q '^MIT License' LICENSE.TXT || { echo "LICENSE.TXT is not the MIT License"; exit 1; }
head -n 1 README.TXT | grep -q "^NQPACK $version FOR WINDOWS" || { echo "README.TXT begins: $(head -n 1 README.TXT)"; exit 1; }
grep -q "^## $version" CHANGES.TXT || { echo "CHANGES.TXT has no entry for $version"; exit 1; }
! grep -q '@[A-Z]*@' README.TXT || { echo "README.TXT holds a placeholder: $(grep '@[A-Z]*@' README.TXT)"; exit 1; }
for table in SINE.NQT SINE.NQB WSINE.NQT WSINE.NQB; do
  cmp "examples/$table" "$examples/$table"
done

# The PE header: its offset at 0x3c, then "PE\0\0", the machine (2 bytes)
# and the link time (4 bytes after the count of sections).
for program in nqpack.exe nqwpack.exe; do
  pe=$(od -An -tu4 -j 60 -N 4 "$program" | tr -d ' ')
  [ "$(od -An -tu2 -j $((pe + 4)) -N 2 "$program" | tr -d ' ')" = "$machine" ] ||
    { echo "$program is not for $processor"; exit 1; }
  [ "$(od -An -tu4 -j $((pe + 8)) -N 4 "$program" | tr -d ' ')" = 0 ] ||
    { echo "$program carries a link time"; exit 1; }
done

cp "$examples/SINE.NQT" "$examples/WSINE.NQT" .
for arch in $windows; do
  export WINEPREFIX="$work/wine-$arch" WINEARCH="$arch"
  rm -f SINE.NQB WSINE.NQB
  # wine's exit status alone does not show that a program ran: without
  # 32-bit wine, it exits 0 and runs nothing. Each program must have said
  # it is done.
  { timeout 300 wine nqpack.exe SINE >pack.log 2>&1 && grep -q 'Done !' pack.log; } ||
    { echo "nqpack.exe under $arch wine:"; cat pack.log; exit 1; }
  { timeout 300 wine nqwpack.exe WSINE >wpack.log 2>&1 && grep -q 'Done !' wpack.log; } ||
    { echo "nqwpack.exe under $arch wine:"; cat wpack.log; exit 1; }
  cmp SINE.NQB "$examples/SINE.NQB"
  cmp WSINE.NQB "$examples/WSINE.NQB"
done
echo "$(basename "$zip") unpacks to programs that convert the examples under wine ($windows)"
