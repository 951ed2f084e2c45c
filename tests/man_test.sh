#!/bin/sh
# The manual page renders without a single warning, with groff and, where it
# is installed, with mandoc's stricter lint, and names the project's version.
#   man_test.sh PAGE VERSION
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
echo "$page renders cleanly"
