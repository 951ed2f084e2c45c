#!/bin/sh
# The DOS zip as a DOS user meets it: 8.3 names only, a short README, the
# licence and the list of changes as DOS text, the example tables, and programs that, run by a batch file under DOSBox
# from the directory they were unpacked in, convert the example tables.
#   dos_zip_test.sh DIST VERSION EXAMPLES SOURCE-DIR
set -eu
dist=$1 version=$2 examples=$3
zip=$dist/nqpack-$version-dos.zip
[ -e "$zip" ] || { echo "no DOS zip in $dist"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=$(unzip -Z1 "$zip" | tr '\n' ' ')
[ "$names" = "NQPACK.COM NQWPACK.COM README.TXT LICENSE.TXT CHANGES.TXT EXAMPLES/SINE.NQT EXAMPLES/SINE.NQB EXAMPLES/WSINE.NQT EXAMPLES/WSINE.NQB " ] || { echo "$zip holds, in this order: $names"; exit 1; }
drive=$work/drive
mkdir "$drive"
cd "$drive"
unzip -q "$zip"
for text in README.TXT LICENSE.TXT CHANGES.TXT; do
  # DOS text: plain ASCII, and every line, the last one too, ends in CR LF.
  { awk '!/\r$/ { bad = 1 } END { exit bad }' "$text" && [ "$(tail -c 1 "$text" | od -An -c | tr -d ' ')" = '\n' ] &&
    ! LC_ALL=C grep -q '[^ -~[:cntrl:]]' "$text"; } || { echo "$text is not DOS text"; exit 1; }
done
{ grep -q "MIT License" README.TXT && grep -q "^MIT License" LICENSE.TXT; } ||
  { echo "README.TXT does not name the licence, or LICENSE.TXT is not it"; exit 1; }
grep -q "^## $version" CHANGES.TXT || { echo "CHANGES.TXT has no entry for $version"; exit 1; }
for table in SINE.NQT SINE.NQB WSINE.NQT WSINE.NQB; do
  cmp "EXAMPLES/$table" "$examples/$table"
done

cp "$examples/SINE.NQT" "$examples/WSINE.NQT" .
# DONE.LOG only when both programs exit with ERRORLEVEL 0. (A redirection
# on an IF line creates its file whether or not the condition holds.)
printf '%s\r\n' '@ECHO OFF' \
  'NQPACK SINE > PACK.LOG' 'IF ERRORLEVEL 1 GOTO END' \
  'NQWPACK WSINE > WPACK.LOG' 'IF ERRORLEVEL 1 GOTO END' \
  'ECHO DONE > DONE.LOG' ':END' >RUN.BAT
cat >"$work/dosbox.conf" <<CONF
[sdl]
output=surface
[cpu]
cycles=max
[mixer]
nosound=true
[autoexec]
mount c "$drive"
c:
call RUN.BAT
exit
CONF
# DOSBox keeps its own configuration in the home directory: a scratch one.
HOME=$work SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 \
  dosbox -conf "$work/dosbox.conf" -noconsole >"$work/dosbox.log" 2>&1 ||
  { echo "DOSBox did not finish:"; tail -20 "$work/dosbox.log"; exit 1; }
[ -e DONE.LOG ] || {
  echo "under DOSBox, a program failed or the batch file did not run:"
  cat PACK.LOG WPACK.LOG 2>/dev/null || true
  exit 1
}
cmp SINE.NQB "$examples/SINE.NQB"
cmp WSINE.NQB "$examples/WSINE.NQB"
echo "$(basename "$zip") unpacks to programs that convert the examples under DOSBox"
