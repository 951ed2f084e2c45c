#!/bin/bash
# The shell completions, run as the shells run them: bash calls the function
# that complete -F names, with the words of the command line, and takes what
# it leaves in COMPREPLY; zsh calls its completion function, here with the
# builtins that only a completion widget has (compadd, compset) and
# _path_files standing in, so that what it offers can be read. A stem is
# offered without the .NQT that the programs add, once for STEM.NQT and
# STEM.nqt; directories on the way; the options; nothing after the one
# argument; a word that begins with ~ or a variable, or is quoted, as the
# shell will read it.
#   completion_test.sh BASH-COMPLETION ZSH-COMPLETION
set -eu
bash_file=$(realpath "$1")
zsh_file=$(realpath "$2")
# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

cd "$work"
mkdir tables D.NQT
touch SINE.NQT WSINE.NQT WSINE.nqt NOTES.TXT SINE.NQB 'TWO WORDS.NQT' tables/GAMMA.NQT

# The completion is made of bash-completion's helpers, which bash-completion
# defines before it loads the file.
helpers=/usr/share/bash-completion/bash_completion
[ -f "$helpers" ] || { echo "bash-completion is not installed (Debian package bash-completion)"; exit 1; }

# bash_offers WORD...: what bash offers for the last word, one a line, sorted.
bash_offers() {
  bash --norc --noprofile -c '
    source "$0" && source "$1" || exit 1
    shift
    program=$(complete -p nqwpack) || exit 1
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=${COMP_WORDS[*]}
    COMP_POINT=${#COMP_LINE}
    _nqpack_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"' "$helpers" "$bash_file" "$@" | LC_ALL=C sort
}

# expect SHELL GOT WANTED...: the lines of GOT are WANTED, sorted.
expect() {
  local shell=$1 got=$2 wanted
  shift 2
  wanted=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$got" = "$wanted" ] || fail "$shell offers [$got], not [$wanted]"
}

expect bash "$(bash_offers nqpack S)" SINE
expect bash "$(bash_offers nqwpack W)" WSINE
expect bash "$(bash_offers nqpack '')" SINE WSINE 'TWO WORDS' D.NQT tables
expect bash "$(bash_offers nqpack tables/)" tables/GAMMA
expect bash "$(bash_offers nqpack SINE.)" SINE
expect bash "$(bash_offers nqpack -)" --help -h --version
expect bash "$(bash_offers nqpack --v)" --version
expect bash "$(bash_offers nqpack SINE S)" ''
expect bash "$(bash_offers nqpack N)" ''

# A word that begins with ~ or a variable, or is quoted, is completed only
# by an interactive bash, whose line editor reads the word as the shell
# will: each LINE is typed, with Tab, into one on a terminal, and the line
# it then has is read back. A directory is completed with a /, a stem
# with the space after it.
#   bash_lines LINE...
bash_lines() {
  HOME=$work/home python3 - "$helpers" "$bash_file" "$@" <<'PYTHON'
import os, pty, re, select, sys

helpers, completion, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.environ.update(PS1="", PS2="", TERM="dumb", INPUTRC="/dev/null")
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
seen = b""


def until(pattern):
    """Reads the terminal until pattern is seen, or says what it had."""
    global seen
    while True:
        found = re.search(pattern, seen)
        if found:
            seen = seen[found.end():]
            return found
        ready, _, _ = select.select([fd], [], [], 60)
        chunk = os.read(fd, 4096) if ready else b""
        if not chunk:
            sys.exit("bash said only: %r" % seen)
        seen += chunk


# Ctrl-X Ctrl-P prints the line being edited between < and >.
os.write(fd, ("source '%s' && source '%s'\n" % (helpers, completion)).encode())
os.write(fd, b"bind -x '\"\\C-x\\C-p\": printf \"<%s>\\n\" \"$READLINE_LINE\"'\n")
os.write(fd, b"echo RE''ADY\n")
until(rb"\nREADY\r?\n")
for line in lines:
    os.write(fd, line.encode() + b"\t\x18\x10")
    print(until(rb"<([^<>\r\n]*)>\r?\n").group(1).decode())
    os.write(fd, b"\x01\x0b")
os.write(fd, b"exit\n")
PYTHON
}
mkdir -p home/tables home/data.d
touch home/SINE.NQT 'home/TWO WORDS.NQT' home/tables/GAMMA.nqt
# shellcheck disable=SC2016 # the words as typed, for bash to expand
{
  got=$(bash_lines 'nqpack ~/S' 'nqpack ~/tables/G' 'nqwpack $HOME/S' 'nqpack ${HOME}/data' 'nqpack $HOME/tables/' \
    'nqpack "home/TWO' "nqpack 'home/TWO" 'nqpack home/TWO\ ' | LC_ALL=C sort)
  expect bash "$got" 'nqpack ~/SINE ' 'nqpack ~/tables/GAMMA ' 'nqwpack $HOME/SINE ' 'nqpack ${HOME}/data.d/' \
    'nqpack $HOME/tables/GAMMA ' 'nqpack "home/TWO WORDS" ' "nqpack 'home/TWO WORDS' " 'nqpack home/TWO\ WORDS '
}

if ! command -v zsh >/dev/null; then
  echo "zsh is not installed (Debian package zsh): its completion is not tried"
else
  # zsh_offers WORD: what zsh offers for the one argument WORD, one a line,
  # sorted; the directories that _path_files would offer are "DIRECTORIES".
  zsh_offers() {
    zsh -f -c '
      compadd() {
        if [[ $1 == -a ]]; then print -rl -- "${(@P)2}"; else shift; print -rl -- "$@"; fi
      }
      compset() {
        [[ $1 == -P && $PREFIX == */* ]] || return 1
        IPREFIX+=${(M)PREFIX##*/}
        PREFIX=${PREFIX##*/}
      }
      _path_files() { print -r -- DIRECTORIES; return 0; }
      fpath=("${1:h}" $fpath)
      autoload -Uz _nqpack
      words=(nqpack "$2") CURRENT=2 PREFIX=$2 IPREFIX=
      _nqpack' zsh "$zsh_file" "$1" | LC_ALL=C sort
  }
  # zsh matches what is offered against the word typed itself.
  expect zsh "$(zsh_offers S)" DIRECTORIES SINE WSINE 'TWO WORDS'
  expect zsh "$(zsh_offers tables/G)" DIRECTORIES GAMMA
  # shellcheck disable=SC2016,SC2088 # the words as typed, for zsh to expand
  {
    expect zsh "$(HOME=$work/home zsh_offers '~/tables/G')" DIRECTORIES GAMMA
    expect zsh "$(HOME=$work/home zsh_offers '$HOME/tables/G')" DIRECTORIES GAMMA
    expect zsh "$(HOME=$work/home zsh_offers '${HOME}/S')" DIRECTORIES SINE 'TWO WORDS'
  }
  expect zsh "$(zsh_offers -)" --help -h --version
  [ "$(head -n 1 "$zsh_file")" = "#compdef nqpack nqwpack" ] || fail "zsh: the file completes no command"
fi

checked completion "bash and zsh complete stems, directories and options"
