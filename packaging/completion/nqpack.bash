# shellcheck shell=bash
# bash completion for nqpack and nqwpack, loaded by bash-completion by the
# command's name.
#
# The one argument is the stem of a number text file: the program always adds
# .NQT itself, so a file SINE.NQT completes to SINE, and an argument that
# already ends in .NQT would name SINE.NQT.NQT. Directories complete on the
# way to a table, and a word that begins with - completes to an option.
# bash-completion's own helpers read the word as the shell will (a ~, a
# variable, quotes and backslashes) and quote what they offer.
_nqpack_complete() {
  # shellcheck disable=SC2034 # prev and words are set by _init_completion
  local cur prev words cword i
  _init_completion || return
  ((cword == 1)) || return 0
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help -h --version' -- "$cur")
    return 0
  fi
  # The directories, and the files that end in .NQT or .nqt (_filedir takes
  # the extension in either case), which the programs look for in turn.
  _filedir nqt
  local -A seen=()
  local -a stems=()
  local path
  for i in "${COMPREPLY[@]}"; do
    # Whether it is a directory, with the ~ or the variable it may begin
    # with expanded, as the shell will expand it.
    path=$i
    __expand_tilde_by_ref path
    if [[ $path =~ ^\$\{?([A-Za-z_][A-Za-z_0-9]*)\}?(.*)$ ]]; then
      path=${!BASH_REMATCH[1]-}${BASH_REMATCH[2]}
    fi
    if [[ ($i == *.NQT || $i == *.nqt) && ! -d $path ]]; then
      i=${i%.*}
    fi
    if [[ -z ${seen[$i]+set} ]]; then
      seen[$i]=1
      stems+=("$i")
    fi
  done
  COMPREPLY=("${stems[@]}")
  return 0
}
complete -F _nqpack_complete nqpack nqwpack
