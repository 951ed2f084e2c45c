#!/bin/sh
# cmake --install puts the programs, the compressed manual pages, the
# copyright file, the changelog, the CMake package and the shell completions
# where they belong, and the installed programs convert a table.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
for file in bin/nqpack bin/nqwpack share/man/man1/nqpack.1.gz share/man/man1/nqwpack.1.gz \
    share/doc/nqpack/copyright share/doc/nqpack/changelog.gz share/doc/nqpack/CHANGELOG.md \
    share/doc/nqpack/examples/SINE.NQT share/doc/nqpack/examples/WSINE.NQB \
    share/cmake/nqpack/nqpack-config.cmake share/cmake/nqpack/nqpack-config-version.cmake \
    share/bash-completion/completions/nqpack share/bash-completion/completions/nqwpack \
    share/zsh/vendor-completions/_nqpack; do
  [ -e "$root/usr/$file" ] || { echo "missing after install: $file"; exit 1; }
done
# Under another prefix than /usr, zsh's completion goes where zsh looks
# there, and the installed completions work.
cmake --install "$build" --prefix "$root/local" >/dev/null
[ -e "$root/local/share/zsh/site-functions/_nqpack" ] || { echo "missing after install: zsh/site-functions/_nqpack"; exit 1; }
bash "$(dirname "$0")/completion_test.sh" "$root/local/share/bash-completion/completions/nqwpack" \
  "$root/local/share/zsh/site-functions/_nqpack" >/dev/null ||
  { echo "the installed completions do not complete"; exit 1; }
# README.md's removal, with the list of the last install, leaves no file.
remove=$(sed -n 's/^    sudo \(xargs .*\) < build\/default\/install_manifest.txt$/\1/p' "$(dirname "$0")/../README.md")
[ -n "$remove" ] || { echo "README.md gives no removal of what cmake --install put"; exit 1; }
sh -c "$remove" <"$build/install_manifest.txt"
left=$(find "$root/local" ! -type d)
[ -z "$left" ] || { echo "README.md's removal leaves: $left"; exit 1; }
# nqwpack's page is a link to nqpack's, which renders cleanly and names both.
man1=$root/usr/share/man/man1
[ "$(readlink "$man1/nqwpack.1.gz")" = nqpack.1.gz ] || { echo "nqwpack.1.gz is not a link to nqpack.1.gz"; exit 1; }
out=$(gzip -dc "$man1/nqwpack.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$out" ] || { printf 'nqwpack.1.gz warns:\n%s\n' "$out"; exit 1; }
gzip -dc "$man1/nqwpack.1.gz" | groff -man -Tutf8 2>/dev/null | grep -q nqwpack
gzip -t "$root/usr/share/doc/nqpack/changelog.gz" || { echo "changelog.gz is not gzip"; exit 1; }
# The list of changes begins with this version's.
version=$("$root/usr/bin/nqpack" --version | sed -n '1s/^nqpack //p')
[ "$(grep -m 1 '^## ' "$root/usr/share/doc/nqpack/CHANGELOG.md")" = "## $version" ] ||
  { echo "CHANGELOG.md does not begin with version $version"; exit 1; }
grep -q '^License: Expat$' "$root/usr/share/doc/nqpack/copyright" || { echo "copyright names no licence"; exit 1; }
cd "$root"
printf '1 2 300\r\n' > T.NQT
"$root/usr/bin/nqwpack" T >/dev/null
[ "$(od -An -tx1 T.NQB | tr -d ' \n')" = "010002002c01" ] || { echo "wrong table"; exit 1; }
echo "installed programs and manual pages work"
