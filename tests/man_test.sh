#!/bin/sh
# The manual page renders without a single warning, with groff and, where it
# is installed, with mandoc's stricter lint.
set -eu
page=$1
out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$out" ]; then
  printf 'groff warns:\n%s\n' "$out"
  exit 1
fi
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$page"
fi
echo "$page renders cleanly"
