#!/bin/sh
# The source archive holds the committed tree under one directory named for
# the version, and no build output; unpacked, it builds and passes its tests
# with the commands of README.md's quick start, run as a user runs them.
#   source_test.sh DIST VERSION SOURCE-DIR
set -eu
dist=$1 version=$2 source=$3
archive=$dist/nqpack-$version.tar.gz
if [ ! -e "$archive" ] && ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: the source is not a git checkout, so there is no source archive"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tar -tzf "$archive" | grep -v "^nqpack-$version/" && { echo "entries outside nqpack-$version/"; exit 1; }
tar -tzf "$archive" | grep -v '/$' | sed "s|^nqpack-$version/||" | sort >"$work/archived"
git -C "$source" ls-tree -r --name-only HEAD | sort >"$work/committed"
cmp -s "$work/archived" "$work/committed" || {
  echo "the archive's files are not the committed tree's:"
  diff "$work/committed" "$work/archived" | head -20
  exit 1
}

# Unpacked where any user may read it, as a user's own directory is: the
# programs' tests run some checks as an ordinary user when they run as root.
chmod 755 "$work"
tar -xzf "$archive" -C "$work"
cd "$work/nqpack-$version"
commands=$(sed -n '/^### Quick start/,/^##/p' README.md | sed -n 's/^    \(cmake --workflow --preset [a-z]*\).*/\1/p')
[ "$(echo "$commands" | wc -l)" -eq 2 ] || { printf "README.md's quick start gives:\n%s\n" "$commands"; exit 1; }
echo "$commands" | while read -r command; do
  $command >"$work/log" 2>&1 || {
    echo "$command failed in the unpacked archive:"
    tail -40 "$work/log"
    exit 1
  }
  echo "$command: done"
done
echo "nqpack-$version.tar.gz is the committed tree and builds and tests with README.md's commands"
