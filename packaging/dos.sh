# The DOS download, sourced by dist.sh: NQPACK.COM and NQWPACK.COM from the
# dos workflow (which leaves them in build/dos), with a short README and the
# licence as DOS text, all under 8.3 names. It uses dist.sh's variables
# (source, work, dist, version) and helpers (say, crlf, zip_files).

dos_zip() {
  (cd "$source" && cmake --workflow --preset dos)
  files=$work/dos
  mkdir -p "$files"
  cp "$source/build/dos/NQPACK.COM" "$source/build/dos/NQWPACK.COM" "$files/"
  sed "s/@VERSION@/$version/g" "$source/packaging/dos/README.TXT" >"$work/README.TXT"
  crlf "$work/README.TXT" "$files/README.TXT"
  crlf "$source/LICENSE" "$files/LICENSE.TXT"
  zip_files "$dist/nqpack-$version-dos.zip" "$files" NQPACK.COM NQWPACK.COM README.TXT LICENSE.TXT
  say "made nqpack-$version-dos.zip"
}
