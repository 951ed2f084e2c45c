#!/bin/sh
# Makes every download of a release in OUT-DIR/dist: a Debian package and a
# fully static tarball for each Linux processor, a zip for 64-bit and for
# 32-bit Windows, the DOS zip, the source archive, and SHA256SUMS for them.
# Each is built from the sources alone, in a build tree of its own under
# OUT-DIR/dist-work, so that two runs from the same commit, in two
# directories, make the same bytes. The tests labelled "release" check them.
#   dist.sh SOURCE-DIR OUT-DIR VERSION MAINTAINER
set -eu
source=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
version=$3 maintainer=$4
dist=$out/dist
work=$out/dist-work
. "$source/packaging/dos.sh"

say() { echo "dist: $*"; }

# Every date in the downloads is the commit's, unless SOURCE_DATE_EPOCH says
# otherwise. Outside a git checkout (an unpacked source archive, whose files
# carry the commit's time) it is the time of the newest source file.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct HEAD)
  else
    SOURCE_DATE_EPOCH=$(find "$source" -path "$source/build" -prune -o -type f -printf '%T@\n' |
      sort -n | tail -1 | cut -d. -f1)
  fi
fi
export SOURCE_DATE_EPOCH
# Zip entries carry local time: UTC. Modes of the files made here: 644 and 755.
export TZ=UTC0 LC_ALL=C
umask 022

# Text for Windows and DOS: every line ends in CR LF, whatever it ended in.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

# A zip of the files named, stored in the order given, each dated at
# SOURCE_DATE_EPOCH, with no directory entries and none of the extra fields
# (Unix times, owners) that DOS and Windows unzip programs do not know. DOS
# times count seconds in twos: an odd second is taken down to the even one
# before it, rather than left to zip to round.
zip_files() { # zip_files ZIP DIR FILE...
  zip=$1 dir=$2
  shift 2
  (cd "$dir" && touch -d "@$((SOURCE_DATE_EPOCH / 2 * 2))" "$@" && zip -q -X -D "$zip" "$@")
}

# A gzipped tar of a directory of $work/tar: entries sorted by name, owned by
# root, dated at SOURCE_DATE_EPOCH, and no name or time in the gzip header.
tar_dir() { # tar_dir TARBALL NAME
  (cd "$work/tar" && tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --mode=go-w -cf - "$2") | gzip -9 -n >"$1"
}

# Configures and builds the programs, without their tests, in a build tree
# of $work/build with a toolchain file of cmake/toolchains/; its log is kept
# beside it.
build() { # build NAME TOOLCHAIN CMAKE-ARGUMENT...
  name=$1 toolchain=$2
  shift 2
  tree=$work/build/$name
  mkdir -p "$work/build"
  if ! { cmake --no-warn-unused-cli -S "$source" -B "$tree" -G Ninja --toolchain "$source/cmake/toolchains/$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DNQ_MAINTAINER="$maintainer" "$@" && cmake --build "$tree"; } >"$tree.log" 2>&1; then
    tail -40 "$tree.log"
    say "building $name failed (log: $tree.log)"
    exit 1
  fi
}

# Debian's default hardening for an architecture, as dpkg-buildflags gives
# it, with the binding at load time that lintian asks for too; without -g
# and -O2, which are the build type's, and the file prefix map, which names
# the directory of this run and would make the bytes depend on it.
debian_flags() { # debian_flags ARCHITECTURE VARIABLE...
  architecture=$1
  shift
  for variable in "$@"; do
    DEB_HOST_ARCH=$architecture DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$variable"
  done | tr ' ' '\n' | grep -v -e '^$' -e '^-g$' -e '^-O2$' -e '^-ffile-prefix-map=' | tr '\n' ' '
}

# The Debian package for one architecture, made by cpack from its build
# tree, of programs built with Debian's hardening (the preprocessor's flags
# with the compiler's, as CMake reads no CPPFLAGS).
debian_package() { # debian_package ARCHITECTURE TOOLCHAIN
  build "deb-$1" "$2" -DCMAKE_CXX_FLAGS="$(debian_flags "$1" CPPFLAGS CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(debian_flags "$1" LDFLAGS)"
  cpack -G DEB --config "$work/build/deb-$1/CPackConfig.cmake" -B "$work/deb-$1" >"$work/deb-$1.log" 2>&1 ||
    { cat "$work/deb-$1.log"; exit 1; }
  mv "$work/deb-$1/nqpack_${version}_$1.deb" "$dist/"
  say "made nqpack_${version}_$1.deb"
}

# For other Linux distributions: the programs linked fully statically,
# installed as under a prefix (bin/, share/man/man1/, share/doc/nqpack/ with
# the example tables) with the licence, in one directory named for the
# download, with a README that says what is inside and how to install,
# check and remove it, and the list of changes.
static_tarball() { # static_tarball PROCESSOR TOOLCHAIN
  build "static-$1" "$2" -DNQ_STATIC=ON
  name=nqpack-$version-linux-$1
  files=$work/tar/$name
  cmake --install "$work/build/static-$1" --prefix "$files" --strip >/dev/null
  cp "$source/LICENSE" "$files/share/doc/nqpack/"
  sed -e "s/@VERSION@/$version/g" -e "s/@PROCESSOR@/$1/g" "$source/packaging/linux/README" >"$files/README"
  cp "$source/CHANGELOG.md" "$files/"
  tar_dir "$dist/$name.tar.gz" "$name"
  say "made $name.tar.gz"
}

# The Windows programs, with the README for Windows users, the licence as
# Windows text and the example tables, in a folder named for the download,
# so that it unpacks into a folder of its own. The linker leaves out their
# symbols: strip would write a time into the header that the linker left
# empty.
windows_zip() { # windows_zip PROCESSOR TOOLCHAIN
  build "windows-$1" "$2" -DCMAKE_EXE_LINKER_FLAGS=-s
  tree=$work/build/windows-$1
  name=nqpack-$version-windows-$1
  files=$work/windows-$1/$name
  mkdir -p "$files/examples"
  cp "$tree/nqpack.exe" "$tree/nqwpack.exe" "$files/"
  sed "s/@VERSION@/$version/g" "$source/packaging/windows/README.TXT" >"$work/README-windows.TXT"
  crlf "$work/README-windows.TXT" "$files/README.TXT"
  crlf "$source/LICENSE" "$files/LICENSE.TXT"
  cp "$source"/examples/*.NQ[TB] "$files/examples/"
  crlf "$source/CHANGELOG.md" "$files/CHANGES.TXT"
  zip_files "$dist/$name.zip" "$work/windows-$1" "$name/nqpack.exe" "$name/nqwpack.exe" "$name/README.TXT" \
    "$name/LICENSE.TXT" "$name/CHANGES.TXT" "$name/examples/SINE.NQT" "$name/examples/SINE.NQB" \
    "$name/examples/WSINE.NQT" "$name/examples/WSINE.NQB"
  say "made $name.zip"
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
# What the downloads were made from, for the test that makes them again.
git -C "$source" rev-parse HEAD >"$work/commit" 2>/dev/null || echo none >"$work/commit"
say "dated $(date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC') (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
debian_package amd64 x86_64-linux-gnu
debian_package arm64 aarch64-linux-gnu
debian_package armhf arm-linux-gnueabihf
debian_package i386 i686-linux-gnu
static_tarball x86_64 x86_64-linux-gnu
static_tarball aarch64 aarch64-linux-gnu
static_tarball armhf arm-linux-gnueabihf
static_tarball i686 i686-linux-gnu
windows_zip x86_64 mingw-w64-x86_64
windows_zip i686 mingw-w64-i686
dos_zip
source_archive
(cd "$dist" && sha256sum -- * >"$work/SHA256SUMS" && mv "$work/SHA256SUMS" .)
say "the downloads and SHA256SUMS are in $dist"
