#!/bin/sh
# SHA256SUMS checks as a user checks it, with sha256sum -c, and covers every
# download in the directory, which holds every one that a release makes
# (the source archive only where the release is made from a git checkout).
#   sums_test.sh DIST VERSION
set -eu
dist=$1 version=$2
cd "$dist"
sha256sum --quiet -c SHA256SUMS
listed=$(sed 's/^[0-9a-f]* [ *]//' SHA256SUMS | sort | tr '\n' ' ')
present=$(find . -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' | sort | tr '\n' ' ')
[ "$listed" = "$present" ] || { echo "SHA256SUMS lists: $listed; the directory has: $present"; exit 1; }
for download in nqpack_"$version"_amd64.deb nqpack_"$version"_arm64.deb nqpack_"$version"_armhf.deb \
  nqpack_"$version"_i386.deb nqpack-"$version"-linux-x86_64.tar.gz nqpack-"$version"-linux-aarch64.tar.gz \
  nqpack-"$version"-linux-armhf.tar.gz nqpack-"$version"-linux-i686.tar.gz \
  nqpack-"$version"-windows-x86_64.zip nqpack-"$version"-windows-i686.zip nqpack-"$version"-dos.zip; do
  [ -e "$download" ] || { echo "no $download in $dist"; exit 1; }
done
echo "SHA256SUMS checks for: $listed"
