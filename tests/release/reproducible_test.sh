#!/bin/sh
# The downloads come out byte for byte the same when made again from the
# same commit in another directory, and every date in them is the commit's
# (or SOURCE_DATE_EPOCH's): zip entries with no extra fields, tar entries,
# the Debian packages' files and their changelog.
#   reproducible_test.sh DIST VERSION SOURCE-DIR MAINTAINER BUILD-DIR
set -eu
dist=$1 version=$2 source=$3 maintainer=$4 build=$5
[ -e "$dist/SHA256SUMS" ] || { echo "no downloads in $dist"; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" != "$(realpath "$source")" ]; then
    echo "skipped: the source is not a git checkout, so there is no commit to date the downloads by"
    exit 77
  fi
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct HEAD)
fi
made_from=$(cat "$dist/../dist-work/commit" 2>/dev/null || echo unknown)
head=$(git -C "$source" rev-parse HEAD 2>/dev/null || echo none)
[ "$made_from" = "$head" ] ||
  { echo "the downloads in $dist were made from commit $made_from, not from HEAD ($head): build the target dist again"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC0 LC_ALL=C

# Made again with another umask and another time zone, which dist.sh must
# not let into the downloads.
(umask 077 && TZ=KIR-14 sh "$source/packaging/dist.sh" "$source" "$work/again" "$version" "$maintainer") \
  >"$work/dist.log" 2>&1 || { cat "$work/dist.log"; exit 1; }
(cd "$dist" && ls) >"$work/first"
(cd "$work/again/dist" && ls) >"$work/second"
cmp -s "$work/first" "$work/second" || { echo "made again, the downloads are:"; diff "$work/first" "$work/second"; exit 1; }
differ=
while IFS= read -r download; do
  cmp -s "$dist/$download" "$work/again/dist/$download" || differ="$differ $download"
done <"$work/first"
[ -z "$differ" ] || { echo "made again from the same commit, these differ:$differ"; exit 1; }

# DOS times count seconds in twos; zipinfo writes the day of the month
# without a leading zero.
zip_time=$(date -d "@$((SOURCE_DATE_EPOCH / 2 * 2))" '+%Y %b %-d %H:%M:%S')
tar_time=$(date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
cd "$dist"
for zip in *.zip; do
  zipinfo -v "$zip" >"$work/zipinfo"
  entries=$(unzip -Z1 "$zip" | wc -l)
  [ "$(grep -c "file last modified on (DOS date/time): *$zip_time\$" "$work/zipinfo")" -eq "$entries" ] ||
    { echo "$zip has entries not dated $zip_time:"; grep 'file last modified on (DOS' "$work/zipinfo"; exit 1; }
  [ "$(grep -c 'length of extra field: *0 bytes' "$work/zipinfo")" -eq "$entries" ] ||
    { echo "$zip has entries with extra fields"; exit 1; }
done
for tarball in nqpack-*-linux-*.tar.gz; do
  tar -tvzf "$tarball" --full-time | grep -v " $tar_time " && { echo "$tarball has entries not dated $tar_time"; exit 1; }
done
changelog_date=$(date -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S +0000')
for deb in *.deb; do
  dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | grep -v " $tar_time " &&
    { echo "$deb has files not dated $tar_time"; exit 1; }
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/nqpack/changelog.gz | gzip -dc |
    grep -q "^ -- .*  $changelog_date\$" || { echo "the changelog of $deb is not dated $changelog_date"; exit 1; }
done
# The release build tree itself, configured without SOURCE_DATE_EPOCH as a
# rule, dates its changelog at the commit too, so that cpack run there makes
# the same package.
grep -q "^ -- .*  $changelog_date\$" "$build/packaging/changelog" ||
  { echo "$build/packaging/changelog is not dated $changelog_date:"; tail -1 "$build/packaging/changelog"; exit 1; }
echo "made again in another directory, every download is the same; all are dated $tar_time UTC"
