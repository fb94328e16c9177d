# bash completion for kivuro                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/kivuro.

_kivuro() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "suggest departures plan mcp version help" -- "$cur"))
    return 0
  fi

  local flags
  case ${COMP_WORDS[1]} in
    suggest) flags="--limit --json --help" ;;
    departures) flags="--date --time --limit --json --help" ;;
    plan) flags="--date --time --type --num --json --help" ;;
    *) return 0 ;;
  esac

  # bash splits "--type=ar" at "=", so the flag may stand two words back.
  local flag=$prev
  if [[ $prev == "=" && $COMP_CWORD -ge 3 ]]; then
    flag=${COMP_WORDS[COMP_CWORD-2]}
  fi
  case $flag in
    --type | -type)
      COMPREPLY=($(compgen -W "departure arrival first last" -- "$cur"))
      return 0
      ;;
    --date | -date | --time | -time | --limit | -limit | --num | -num)
      return 0 # a value of the user's own
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  fi
  return 0
}
complete -F _kivuro kivuro
