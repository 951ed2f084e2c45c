#!/bin/sh
# The Debian package as Debian checks it, with lintian, which must have
# nothing to say; then installed with dpkg into a scratch root, where its
# programs convert the example tables and its documents are in place.
#   deb_test.sh DIST VERSION EXAMPLES
set -eu
dist=$1 version=$2 examples=$3
deb=$(ls "$dist"/nqpack_"$version"_*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian warns on its own when it runs as root, as CI does.
out=$(lintian --allow-root "$deb" 2>&1) || { printf 'lintian failed:\n%s\n' "$out"; exit 1; }
[ -z "$out" ] || { printf 'lintian on %s:\n%s\n' "$(basename "$deb")" "$out"; exit 1; }

# dpkg with its own database in the scratch root. The C library that the
# package depends on is the build machine's, not the scratch root's.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
as_user=
[ "$(id -u)" -eq 0 ] || as_user=--force-not-root
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless $as_user "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
}
dpkg_root --force-depends -i "$deb"
[ "$(dpkg-query --root="$root" -W -f '${Version} ${db:Status-Status}' nqpack)" = "$version installed" ] ||
  { echo "dpkg does not list nqpack $version as installed"; exit 1; }

cd "$work"
cp "$examples/SINE.NQT" "$examples/WSINE.NQT" .
"$root/usr/bin/nqpack" SINE >/dev/null
"$root/usr/bin/nqwpack" WSINE >/dev/null
cmp SINE.NQB "$examples/SINE.NQB"
cmp WSINE.NQB "$examples/WSINE.NQB"

man1=$root/usr/share/man/man1
gzip -dc "$man1/nqwpack.1.gz" | groff -man -Tutf8 2>/dev/null | grep -q "nqpack $version" ||
  { echo "the installed manual page does not show version $version"; exit 1; }
doc=$root/usr/share/doc/nqpack
grep -q '^License: Expat' "$doc/copyright" || { echo "the copyright file names no licence"; exit 1; }
[ "$(gzip -dc "$doc/changelog.gz" | head -1 | cut -d' ' -f1-2)" = "nqpack ($version)" ] ||
  { echo "the changelog's first entry is not version $version"; exit 1; }

dpkg_root -r nqpack
[ -z "$(find "$root" -path "$root/var" -prune -o ! -type d -print)" ] ||
  { echo "removing the package leaves files behind"; exit 1; }
echo "$(basename "$deb"): lintian is silent; installed, it converts the examples"
