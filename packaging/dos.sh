# The DOS download, sourced by dist.sh: NQPACK.COM and NQWPACK.COM built in a
# tree of their own, with a short README, the licence and the list of
# changes as DOS text, and the example tables, all under 8.3 names. It uses dist.sh's variables (source, work, dist, version)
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
  crlf "$source/CHANGELOG.md" "$files/CHANGES.TXT"
  mkdir "$files/EXAMPLES"
  for table in SINE.NQT SINE.NQB WSINE.NQT WSINE.NQB; do
    cp "$source/examples/$table" "$files/EXAMPLES/"
  done
  zip_files "$dist/nqpack-$version-dos.zip" "$files" NQPACK.COM NQWPACK.COM README.TXT LICENSE.TXT CHANGES.TXT \
    EXAMPLES/SINE.NQT EXAMPLES/SINE.NQB EXAMPLES/WSINE.NQT EXAMPLES/WSINE.NQB
  say "made nqpack-$version-dos.zip"
}
