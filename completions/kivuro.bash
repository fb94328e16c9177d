# bash completion for kivuro                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/kivuro.

# BEGIN generated from the command table (cmd/kivuro/main.cpp); to change, edit it and build the update-generated target
_kivuro_words="suggest plan departures mcp version help"
_kivuro_aliases="-v --version -h --help"
# _kivuro_command WORD sets flags (the word's flags), valued (those that
# take a value) and stations (how many positional arguments are station
# names); it fails for a word that reads no flags.
_kivuro_command() {
  case $1 in
    suggest) flags="--limit --json --help" valued="--limit" stations=0 ;;
    plan) flags="--date --time --type --num --json --help" valued="--date --time --type --num" stations=2 ;;
    departures) flags="--date --time --limit --json --help" valued="--date --time --limit" stations=1 ;;
    mcp) flags="--http --allow-origin --help" valued="--http --allow-origin" stations=0 ;;
    *) return 1 ;;
  esac
}
# _kivuro_choices WORD FLAG prints the values offered for that flag.
_kivuro_choices() {
  case $1:$2 in
    plan:type) echo "departure arrival first last" ;;
  esac
}
# END generated

# _kivuro_valued ARG: whether ARG is a flag of the word that takes the next
# argument as its value (valued comes from _kivuro_command).
_kivuro_valued() {
  [[ $1 == -* && $1 != *=* ]] || return 1
  local name=${1#-}
  name=${name#-}
  [[ " $valued " == *" --$name "* ]]
}

# _kivuro_stations TEXT: the station names that kivuro suggest gives for
# TEXT, one a line. At most two seconds, and nothing on any failure (offline,
# no such service, no timeout command).
_kivuro_stations() {
  local kivuro=${COMP_WORDS[0]}
  [[ $kivuro == "~/"* ]] && kivuro=$HOME/${kivuro#"~/"}
  command -v timeout >/dev/null 2>&1 || return 0
  timeout 2 "$kivuro" suggest "$1" </dev/null 2>/dev/null
}

_kivuro() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$_kivuro_aliases" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$_kivuro_words" -- "$cur"))
    fi
    return 0
  fi

  local word=${COMP_WORDS[1]} flags valued stations
  _kivuro_command "$word" || return 0

  # bash splits "--type=ar" at "=", so the flag may stand two words back.
  local flag=$prev
  if [[ $prev == "=" && $COMP_CWORD -ge 3 ]]; then
    flag=${COMP_WORDS[COMP_CWORD-2]}
  fi
  if _kivuro_valued "$flag"; then
    local name=${flag#-}
    COMPREPLY=($(compgen -W "$(_kivuro_choices "$word" "${name#-}")" -- "$cur"))
    return 0 # otherwise a value of the user's own
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return 0
  fi

  # Station names, once something is typed and while positional arguments
  # that are stations remain (flags and their values are not counted).
  [[ -n $cur ]] || return 0
  local i n=0 w
  for ((i = 2; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w != -* ]]; then
      n=$((n + 1))
    elif [[ ${COMP_WORDS[i+1]} == "=" ]]; then
      i=$((i + 2))
    elif _kivuro_valued "$w" && [[ ${COMP_WORDS[i+1]} != -* ]]; then
      i=$((i + 1))
    fi
  done
  ((n < stations)) || return 0

  local -A seen=()
  local line name quoted
  while IFS= read -r line; do
    name=${line%%$'\t'*} # not read's splitting, which skips leading tabs
    [[ -n $name && -z ${seen[$name]:-} ]] || continue
    seen[$name]=1
    printf -v quoted '%q' "$name"
    COMPREPLY+=("$quoted")
  done < <(_kivuro_stations "$cur")
  return 0
}
complete -F _kivuro kivuro
