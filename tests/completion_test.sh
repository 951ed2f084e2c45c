#!/bin/bash
# The shell completions, run as the shells run them: bash calls the function
# that complete -F names, with the words of the command line, and takes what
# it leaves in COMPREPLY; zsh calls its completion function, here with the
# builtins that only a completion widget has (compadd, compset) and
# _path_files standing in, so that what it offers can be read. A stem is
# offered without the .NQT that the programs add, once for STEM.NQT and
# STEM.nqt; directories on the way; the options; nothing after the one
# argument.
#   completion_test.sh BASH-COMPLETION ZSH-COMPLETION
set -eu
bash_file=$(realpath "$1")
zsh_file=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

cd "$work"
mkdir tables D.NQT
touch SINE.NQT WSINE.NQT WSINE.nqt NOTES.TXT SINE.NQB 'TWO WORDS.NQT' tables/GAMMA.NQT

# bash_offers WORD...: what bash offers for the last word, one a line, sorted.
bash_offers() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    program=$(complete -p nqwpack) || exit 1
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _nqpack_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_file" "$@" | LC_ALL=C sort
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
  expect zsh "$(zsh_offers -)" --help -h --version
  [ "$(head -n 1 "$zsh_file")" = "#compdef nqpack nqwpack" ] || fail "zsh: the file completes no command"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "bash and zsh complete stems, directories and options"
