#!/usr/bin/env bash
# The license notices of one kivuro build, from notices/list.
#
#   notices.sh text BUILD [crlf]        prints the notices file of BUILD
#                                       (deb, linux or windows)
#   notices.sh check BUILD LINK-MAP     fails, naming them, when the link map
#                                       of kivuro (GNU ld -Map) shows linked
#                                       files that no entry of BUILD covers
set -euo pipefail
here=$(cd "$(dirname "$0")/notices" && pwd)
list=$here/list

usage() {
  echo "usage: $0 text deb|linux|windows [crlf] | check deb|linux|windows LINK-MAP" >&2
  exit 2
}
[ $# -ge 2 ] || usage
what=$1 build=$2
case $build in deb | linux | windows) ;; *) usage ;; esac

# name builds pattern, for every entry (comments and blank lines dropped).
entries() { awk '!/^#/ && NF == 3' "$list"; }

in_build() { # builds-field
  [ "$1" != - ] && [[ ",$1," == *",$build,"* ]]
}

text() {
  local crlf=${1:-} name builds pattern first=1
  {
    echo "kivuro carries code of the projects below. Their copyright and license"
    echo "notices follow, kivuro's own first."
    while read -r name builds pattern; do
      in_build "$builds" || continue
      echo
      echo "======================================================================"
      echo "$name"
      echo "======================================================================"
      echo
      # On Windows there is no /usr/share/common-licenses to point at.
      while IFS= read -r line; do
        if [[ $line =~ ^@license-text\ ([A-Za-z0-9.-]+)@$ ]]; then
          local lic=${BASH_REMATCH[1]}
          if [ "$build" = windows ]; then
            echo "The complete text of the $lic license:"
            echo
            cat "$here/licenses/$lic"
          else
            echo "On Debian systems, the complete text of the $lic license is in"
            echo "/usr/share/common-licenses/$lic."
          fi
        else
          printf '%s\n' "$line"
        fi
      done < "$here/$name.txt"
    done < <(entries)
  } | if [ "$crlf" = crlf ]; then sed 's/$/\r/'; else cat; fi
}

# The files a link map shows linked: archives that gave members, and objects.
linked_files() {
  awk '
    /^Archive member included to satisfy reference by file/ { archives = 1; next }
    /^[A-Z][a-z]/ { archives = 0 }
    archives && /^[^ \t]+\([^() ]+\)[ \t]*$/ { sub(/\([^()]*\)[ \t]*$/, ""); print; next }
    /^LOAD / && $2 ~ /\.(o|obj)$/ { print $2 }
  ' "$1" | while IFS= read -r f; do
    case $f in /*) realpath -m "$f" ;; *) printf '%s\n' "$f" ;; esac
  done | sort -u
}

check() {
  local map=$1 f name builds pattern covered bad=0 own=0
  [ -s "$map" ] || { echo "notices: no link map $map" >&2; exit 1; }
  while IFS= read -r f; do
    covered=
    while read -r name builds pattern; do
      [ "$pattern" != - ] || continue
      if [[ $f =~ $pattern ]]; then
        # First match decides; "-" builds are the system's own.
        if [ "$builds" = - ] || in_build "$builds"; then covered=$name; fi
        break
      fi
    done < <(entries)
    [ "$covered" != kivuro ] || own=$((own + 1))
    if [ -z "$covered" ]; then
      echo "notices: $build links $f, which no entry of $list covers for this build" >&2
      bad=1
    fi
  done < <(linked_files "$map")
  # A map read wrongly would show nothing, and so nothing unknown.
  if [ "$own" -eq 0 ]; then
    echo "notices: $map shows none of kivuro's own objects: not a link map of kivuro?" >&2
    bad=1
  fi
  return $bad
}

case $what in
  text) text "${3:-}" ;;
  check) [ $# -eq 3 ] || usage; check "$3" ;;
  *) usage ;;
esac
