#!/bin/sh
# The manual page renders without a single warning, with groff and, where it
# is installed, with mandoc's stricter lint, and names the project's version.
# Given the program, its first example is checked against what the program
# really prints, byte for byte.
#   man_test.sh PAGE VERSION [NQPACK]
set -eu
page=$1
version=$2
out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$out" ]; then
  printf 'groff warns:\n%s\n' "$out"
  exit 1
fi
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$page"
fi
groff -man -Tutf8 "$page" 2>/dev/null | grep -q "nqpack $version" ||
  { echo "$page does not show version $version"; exit 1; }
if [ $# -ge 3 ]; then
  nqpack=$(realpath "$3")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The example as the page shows it, from its command to the table, with
  # the example's indentation taken off.
  groff -man -Tutf8 -P-cbou "$page" 2>/dev/null |
    sed -n '/^ *\$ nqpack SINE$/,/^ *[0-9a-f][0-9a-f] /p' | sed '1d; s/^ \{14\}//' >"$work/shown"
  cd "$work"
  printf '0 3 -3 300\n' >SINE.NQT
  { "$nqpack" SINE; printf '$ od -An -tx1 SINE.NQB\n'; od -An -tx1 SINE.NQB; } >printed
  cmp -s shown printed || {
    echo "the example differs from what nqpack prints:"
    od -c shown | head -8
    od -c printed | head -8
    exit 1
  }
fi
echo "$page renders cleanly"
