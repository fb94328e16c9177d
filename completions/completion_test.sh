#!/usr/bin/env bash
# Sources the bash completion and asks it what a user's TAB would offer.
#   completion_test.sh PATH/TO/kivuro.bash
set -uo pipefail
source "${1:?usage: completion_test.sh COMPLETION_FILE}"

passed=0 failed=0
# case LINE WANT [NOT]: the words of LINE (the last one being completed, empty
# when LINE ends in a space) must offer every word of WANT and none of NOT.
case_() {
  local line=$1 want=$2 not=${3:-}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kivuro kivuro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  local got=" ${COMPREPLY[*]} " ok=1 w
  for w in $want; do [[ $got == *" $w "* ]] || ok=0; done
  for w in $not; do [[ $got == *" $w "* ]] && ok=0; done
  if ((ok)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL '$line': got [${COMPREPLY[*]}], want [$want]${not:+ and not [$not]}"
  fi
}

case_ "kivuro pl" "plan"
case_ "kivuro " "suggest departures plan mcp version help"
case_ "kivuro plan --t" "--time --type" "--limit"
case_ "kivuro plan 渋谷 東京 --type a" "arrival" "departure"
case_ "kivuro plan --type " "departure arrival first last"
case_ "kivuro plan --type = l" "last"
case_ "kivuro departures --" "--date --time --limit --json" "--type --num"
case_ "kivuro suggest --" "--limit --json" "--date --time"
case_ "kivuro plan --time " "" "--type departure"

echo "$passed passed, $failed failed"
((failed == 0))
