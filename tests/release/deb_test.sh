#!/bin/sh
# A Debian package as Debian checks it, with lintian, which must have
# nothing to say, nor a remark on hardening; then installed with dpkg into a scratch root, where its
# programs, run with the C library of Debian's cross compiler for the
# architecture (under qemu-user for a foreign processor), convert the
# example tables that it carries, and its documents are in place.
#   deb_test.sh DIST VERSION EXAMPLES ARCHITECTURE
set -eu
dist=$1 version=$2 examples=$3 arch=$4
deb=$dist/nqpack_${version}_$arch.deb
[ -e "$deb" ] || { echo "no $(basename "$deb") in $dist"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The processor that the programs are built for, as readelf names it, and
# how they run here.
case $arch in
  amd64) machine='Advanced Micro Devices X86-64' run= ;;
  arm64) machine=AArch64 run="qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
  armhf) machine=ARM run="qemu-arm -L /usr/arm-linux-gnueabihf" ;;
  # The x86-64 kernel runs 32-bit x86 programs itself; the loader of the
  # cross compiler's C library loads them with that library.
  i386) machine='Intel 80386' run="/usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib" ;;
  *) echo "no such architecture here: $arch"; exit 1 ;;
esac

# lintian warns on its own when it runs as root, as CI does.
out=$(lintian --allow-root "$deb" 2>&1) || { printf 'lintian failed:\n%s\n' "$out"; exit 1; }
[ -z "$out" ] || { printf 'lintian on %s:\n%s\n' "$(basename "$deb")" "$out"; exit 1; }
# Nor, among its remarks, one of the hardening that Debian builds with.
out=$(lintian --allow-root --display-info "$deb" 2>&1) || { printf 'lintian failed:\n%s\n' "$out"; exit 1; }
! echo "$out" | grep hardening || { echo "lintian on $(basename "$deb"): the programs are not hardened"; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  { echo "$(basename "$deb") is for $(dpkg-deb -f "$deb" Architecture)"; exit 1; }

# dpkg with its own database in the scratch root. The C library that the
# package depends on is not in the scratch root, and for a foreign
# architecture dpkg must be told to install it at all.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
as_user=
[ "$(id -u)" -eq 0 ] || as_user=--force-not-root
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-architecture $as_user "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
}
dpkg_root --force-depends -i "$deb"
[ "$(dpkg-query --root="$root" -W -f '${Version} ${db:Status-Status}' nqpack)" = "$version installed" ] ||
  { echo "dpkg does not list nqpack $version as installed"; exit 1; }

bin=$root/usr/bin
for program in nqpack nqwpack; do
  readelf -h "$bin/$program" | grep -q "Machine: *$machine\$" ||
    { echo "$program is not built for $machine:"; readelf -h "$bin/$program" | grep Machine; exit 1; }
done
if [ "$arch" = armhf ]; then
  readelf -h "$bin/nqpack" | grep -q 'hard-float ABI' || { echo "nqpack is not built for the hard-float ABI"; exit 1; }
fi
# The package depends on a C library at least as new as every symbol
# version that the programs ask for.
depends=$(dpkg-deb -f "$deb" Depends)
libc=$(echo "$depends" | sed -n 's/^libc6 (>= \([0-9.]*\))$/\1/p')
[ -n "$libc" ] || { echo "the package depends on: $depends"; exit 1; }
newest=$(readelf -V "$bin/nqpack" "$bin/nqwpack" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -uV | tail -1)
[ "$(printf '%s\n%s\n' "$newest" "$libc" | sort -V | tail -1)" = "$libc" ] ||
  { echo "the programs ask for GLIBC_$newest, the package depends on $depends"; exit 1; }

# The package's own examples, as its users find them, convert to the
# tables beside them, which are those of the sources.
shipped=$root/usr/share/doc/nqpack/examples
names=$(cd "$shipped" && echo *)
[ "$names" = "SINE.NQB SINE.NQT WSINE.NQB WSINE.NQT" ] || { echo "the package's examples are: $names"; exit 1; }
cd "$work"
cp "$shipped/SINE.NQT" "$shipped/WSINE.NQT" .
$run "$bin/nqpack" SINE >/dev/null
$run "$bin/nqwpack" WSINE >/dev/null
cmp SINE.NQB "$shipped/SINE.NQB"
cmp WSINE.NQB "$shipped/WSINE.NQB"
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
echo "$(basename "$deb"): lintian is silent; installed, it converts the examples ($machine)"
