# shellcheck shell=bash
# bash completion for nqpack and nqwpack.
#
# The one argument is the stem of a number text file: the program always adds
# .NQT itself, so a file SINE.NQT completes to SINE, and an argument that
# already ends in .NQT would name SINE.NQT.NQT. Directories complete on the
# way to a table, and a word that begins with - completes to an option.
# Nothing here needs the bash-completion package, which loads this file by
# the command's name; zsh runs it through its bash compatibility.
_nqpack_complete() {
  local cur=${COMP_WORDS[COMP_CWORD]} file stem
  local -A seen=()
  COMPREPLY=()
  ((COMP_CWORD == 1)) || return 0
  if [[ $cur == -* ]]; then
    while IFS= read -r file; do
      COMPREPLY+=("$file")
    done < <(compgen -W '--help -h --version' -- "$cur")
    return 0
  fi
  # Names are taken as the shell would complete them, and marked as file
  # names, so that bash quotes what needs it and ends a directory with /.
  compopt -o filenames 2>/dev/null
  while IFS= read -r file; do
    if [[ -d $file ]]; then
      COMPREPLY+=("$file")
      continue
    fi
    # The programs look for STEM.NQT, and then for STEM.nqt.
    case $file in
    *.NQT | *.nqt) stem=${file%.*} ;;
    *) continue ;;
    esac
    if [[ -z ${seen[$stem]+set} ]]; then
      seen[$stem]=1
      COMPREPLY+=("$stem")
    fi
  done < <(compgen -f -- "$cur")
  return 0
}
complete -F _nqpack_complete nqpack nqwpack
