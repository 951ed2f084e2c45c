#!/bin/sh
# Makes every download of a release in BUILD/dist: the Debian package, the
# Windows zip, the DOS zip, the source archive, and SHA256SUMS for them. The tests labelled "release" then check each one.
#   dist.sh SOURCE-DIR BUILD-DIR VERSION
set -eu
source=$(realpath "$1")
build=$(realpath "$2")
version=$3
dist=$build/dist
work=$build/dist-work
. "$source/packaging/dos.sh"

say() { echo "dist: $*"; }

# Text for Windows and DOS: every line ends in CR LF, whatever it ended in.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

# A zip of the files named, stored in the order given, without the extra
# Unix attributes that DOS and Windows unzip programs do not know.
zip_files() { # zip_files ZIP DIR FILE...
  zip=$1 dir=$2
  shift 2
  (cd "$dir" && zip -q -X "$zip" "$@")
}

debian_package() {
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
  mv "$work"/deb/nqpack_"$version"_*.deb "$dist/"
  say "made $(basename "$dist"/nqpack_"$version"_*.deb)"
}

# The Windows programs from the windows preset's build (build/windows),
# stripped of their symbols, with the README and the licence as Windows text.
windows_zip() {
  (cd "$source" && cmake --preset windows >/dev/null && cmake --build --preset windows)
  files=$work/windows
  mkdir -p "$files"
  for program in nqpack nqwpack; do
    x86_64-w64-mingw32-strip -o "$files/$program.exe" "$source/build/windows/$program.exe"
  done
  crlf "$source/README.md" "$files/README.txt"
  crlf "$source/LICENSE" "$files/LICENSE.txt"
  zip_files "$dist/nqpack-$version-windows-x86_64.zip" "$files" nqpack.exe nqwpack.exe README.txt LICENSE.txt
  say "made nqpack-$version-windows-x86_64.zip"
}

# The committed tree at HEAD, as git archive gives it: only tracked files, so
# no build output. Outside a git checkout (an unpacked source archive, say)
# there is nothing to archive from.
source_archive() {
  if ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    say "$source is not a git checkout: no source archive"
    return 0
  fi
  if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
    say "warning: uncommitted changes are not in the source archive, which holds HEAD"
  fi
  git -C "$source" archive --format=tar.gz --prefix="nqpack-$version/" \
    -o "$dist/nqpack-$version.tar.gz" HEAD
  say "made nqpack-$version.tar.gz from $(git -C "$source" describe --always --tags HEAD)"
}

rm -rf "$dist" "$work"
mkdir -p "$dist" "$work"
debian_package
windows_zip
dos_zip
source_archive
(cd "$dist" && sha256sum -- * >"$work/SHA256SUMS" && mv "$work/SHA256SUMS" .)
say "the downloads and SHA256SUMS are in $dist"
