# The DOS download, sourced by dist.sh: NQPACK.COM and NQWPACK.COM built in a
# tree of their own, with a short README and the licence as DOS text, all
# under 8.3 names. It uses dist.sh's variables (source, work, dist, version)
# and helpers (say, build, crlf, zip_files).
# shellcheck shell=sh disable=SC2154 # dist.sh sets the variables

dos_zip() {
  build dos dos-i386 -DCMAKE_BUILD_TYPE=MinSizeRel
  files=$work/dos
  mkdir -p "$files"
  cp "$work/build/dos/NQPACK.COM" "$work/build/dos/NQWPACK.COM" "$files/"
  sed "s/@VERSION@/$version/g" "$source/packaging/dos/README.TXT" >"$work/README.TXT"
  crlf "$work/README.TXT" "$files/README.TXT"
  crlf "$source/LICENSE" "$files/LICENSE.TXT"
  zip_files "$dist/nqpack-$version-dos.zip" "$files" NQPACK.COM NQWPACK.COM README.TXT LICENSE.TXT
  say "made nqpack-$version-dos.zip"
}
