#!/bin/sh
# cpack -G DEB makes a package whose unpacked programs convert a table and
# whose manual page and shell completions are in place.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/*.deb)
dpkg-deb -x "$deb" "$work/root"
[ -e "$work/root/usr/share/man/man1/nqpack.1.gz" ] || { echo "no manual page in $deb"; exit 1; }
# The completions, where Debian's bash-completion and zsh look for those of
# packages.
for file in bash-completion/completions/nqpack bash-completion/completions/nqwpack \
    zsh/vendor-completions/_nqpack; do
  [ -e "$work/root/usr/share/$file" ] || { echo "no /usr/share/$file in $deb"; exit 1; }
done
cd "$work"
printf '300 -1 256\r\n' > T.NQT
"$work/root/usr/bin/nqpack" T >/dev/null
[ "$(od -An -tx1 T.NQB | tr -d ' \n')" = "2cff00" ] || { echo "wrong table"; exit 1; }
echo "$(basename "$deb") unpacks to working programs"
