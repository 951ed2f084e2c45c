#!/bin/sh
# SHA256SUMS checks as a user checks it, with sha256sum -c, and covers every
# download in the directory, which holds at least the Debian package and the
# Windows zip (the source archive and the DOS zip have tests of their own).
#   sums_test.sh DIST VERSION
set -eu
dist=$1 version=$2
cd "$dist"
sha256sum --quiet -c SHA256SUMS
listed=$(sed 's/^[0-9a-f]* [ *]//' SHA256SUMS | sort | tr '\n' ' ')
present=$(ls | grep -v '^SHA256SUMS$' | sort | tr '\n' ' ')
[ "$listed" = "$present" ] || { echo "SHA256SUMS lists: $listed; the directory has: $present"; exit 1; }
for download in nqpack_"$version"_*.deb nqpack-"$version"-windows-x86_64.zip; do
  [ -e "$download" ] || { echo "no $download in $dist"; exit 1; }
done
echo "SHA256SUMS checks for: $listed"
