# The DOS download, sourced by dist.sh: NQPACK.COM and NQWPACK.COM from the
# dos workflow (which leaves them in build/dos), with a short README and the
# licence as DOS text, all under 8.3 names. Until the project has a dos
# workflow preset, the DOS zip is skipped and says so. It uses dist.sh's
# variables (source, work, dist, version) and helpers (say, crlf, zip_files).

# dos_preset: whether CMakePresets.json has a workflow preset named dos.
dos_preset() {
  (cd "$source" && cmake --list-presets=workflow 2>/dev/null) | grep -q '^ *"dos"'
}

dos_zip() {
  if ! dos_preset; then
    say "no dos workflow preset yet: the DOS zip is skipped"
    return 0
  fi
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
