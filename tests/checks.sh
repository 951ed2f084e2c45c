# shellcheck shell=sh
# What the shell tests share, read at their start: a work directory that
# goes when the test ends; fail, which says a failed check and counts it;
# and checked, which ends the test by that count.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# checked KIND SUMMARY: exits 1, saying how many KIND cases failed, if any
# did; else says SUMMARY.
checked() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 case(s) failed"
    exit 1
  fi
  echo "$2"
}
