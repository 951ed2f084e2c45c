#!/bin/sh
# A static Linux tarball as a user of another distribution meets it: one
# directory named for the download, laid out as under a prefix (the CMake
# package included, so that find_package() finds it there), with
# programs that load nothing, not even the C library, a README and the list
# of changes; installed into a prefix as its README says, they convert the
# example tables, natively on an x86 processor and under qemu-user on a
# foreign one, and the README's removal leaves nothing of them behind, not
# even an empty directory.
#   tarball_test.sh DIST VERSION EXAMPLES PROCESSOR
set -eu
dist=$1 version=$2 examples=$3 processor=$4
name=nqpack-$version-linux-$processor
tarball=$dist/$name.tar.gz
[ -e "$tarball" ] || { echo "no $name.tar.gz in $dist"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $processor in
  x86_64) machine='Advanced Micro Devices X86-64' run= ;;
  aarch64) machine=AArch64 run=qemu-aarch64 ;;
  armhf) machine=ARM run=qemu-arm ;;
  i686) machine='Intel 80386' run= ;;
  *) echo "no such processor here: $processor"; exit 1 ;;
esac

tar -tzf "$tarball" | sed "s|^$name/||" | grep -v -e '/$' -e '^$' | sort | tr '\n' ' ' >"$work/names"
expected="CHANGELOG.md README bin/nqpack bin/nqwpack"
expected="$expected share/bash-completion/completions/nqpack share/bash-completion/completions/nqwpack"
expected="$expected share/cmake/nqpack/nqpack-add-table.cmake share/cmake/nqpack/nqpack-config-version.cmake"
expected="$expected share/cmake/nqpack/nqpack-config.cmake share/cmake/nqpack/nqpack-convert.cmake share/cmake/nqpack/nqpack-header.cmake"
expected="$expected share/cmake/nqpack/nqpack-targets-release.cmake share/cmake/nqpack/nqpack-targets.cmake"
expected="$expected share/doc/nqpack/CHANGELOG.md share/doc/nqpack/LICENSE share/doc/nqpack/changelog.gz"
expected="$expected share/doc/nqpack/copyright"
expected="$expected share/doc/nqpack/examples/SINE.NQB share/doc/nqpack/examples/SINE.NQT"
expected="$expected share/doc/nqpack/examples/WSINE.NQB share/doc/nqpack/examples/WSINE.NQT"
expected="$expected share/man/man1/nqpack.1.gz share/man/man1/nqwpack.1.gz share/zsh/site-functions/_nqpack "
[ "$(cat "$work/names")" = "$expected" ] || { echo "$name.tar.gz holds: $(cat "$work/names")"; exit 1; }
tar -tzf "$tarball" | grep -v "^$name/" && { echo "entries outside $name/"; exit 1; }

tar -xzf "$tarball" -C "$work"
readme=$work/$name/README
head -n 1 "$readme" | grep -qx "nqpack $version for Linux on $processor" ||
  { echo "README begins: $(head -n 1 "$readme")"; exit 1; }
! grep -q '@[A-Z]*@' "$readme" || { echo "README holds a placeholder: $(grep '@[A-Z]*@' "$readme")"; exit 1; }
grep -qx "## $version" "$work/$name/CHANGELOG.md" || { echo "CHANGELOG.md has no entry for $version"; exit 1; }
grep -qx '  sha256sum -c --ignore-missing SHA256SUMS' "$readme" || { echo "README does not say how to check SHA256SUMS"; exit 1; }
# readme_command START: the README's command that begins with START, with
# ~/.local, where it installs, as the test's prefix.
prefix=$work/prefix
readme_command() {
  grep "^  $1" "$readme" | sed "s|~/.local|$prefix|g"
}
install=$(readme_command 'mkdir -p ~/.local')
remove=$(readme_command 'cd ~/.local')
{ [ -n "$install" ] && [ -n "$remove" ]; } || { echo "README does not say how to install and remove"; exit 1; }
(cd "$work/$name" && sh -c "$install")
for program in nqpack nqwpack; do
  elf=$(readelf -hld "$prefix/bin/$program")
  echo "$elf" | grep -q "Machine: *$machine\$" || { echo "$program is not built for $machine"; exit 1; }
  # Neither a loader nor a library to load: it runs on any Linux system.
  if echo "$elf" | grep -q -e 'INTERP' -e '(NEEDED)'; then
    echo "$program is not linked statically:"
    echo "$elf" | grep -e 'interpreter' -e '(NEEDED)'
    exit 1
  fi
done

cd "$work"
cp "$examples/SINE.NQT" "$examples/WSINE.NQT" .
$run "$prefix/bin/nqpack" SINE >/dev/null
$run "$prefix/bin/nqwpack" WSINE >/dev/null
cmp SINE.NQB "$prefix/share/doc/nqpack/examples/SINE.NQB"
cmp WSINE.NQB "$prefix/share/doc/nqpack/examples/WSINE.NQB"
cmp SINE.NQB "$examples/SINE.NQB"
cmp WSINE.NQB "$examples/WSINE.NQB"
gzip -dc "$prefix/share/man/man1/nqwpack.1.gz" | groff -man -Tutf8 2>/dev/null | grep -q "nqpack $version" ||
  { echo "the manual page does not show version $version"; exit 1; }
# From a prefix that holds files of others too, which stay.
mkdir -p "$prefix/share/applications"
touch "$prefix/share/applications/other.desktop"
(sh -c "$remove")
left=$(find "$prefix" -mindepth 1 ! -path "$prefix/share" ! -path "$prefix/share/applications*")
[ -z "$left" ] || { echo "the README's removal leaves: $left"; exit 1; }
[ -e "$prefix/share/applications/other.desktop" ] || { echo "the README's removal removes what was not its own"; exit 1; }
rm -r "$prefix/share/applications"
# Into a prefix of its own: nothing, not even an empty directory, is left.
(cd "$work/$name" && sh -c "$install" && sh -c "$remove")
left=$(find "$prefix" -mindepth 1)
[ -z "$left" ] || { echo "the README's removal leaves: $left"; exit 1; }
echo "$name.tar.gz: static programs for $machine that convert the examples, installed and removed as its README says"
