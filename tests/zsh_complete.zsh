# What Tab does in an interactive zsh with kivuro's completion:
#   zsh -f zsh_complete.zsh COMPLETIONS_DIR LINE...
# types each LINE, presses Tab once, and prints one line per LINE: the
# command line after Tab, "|", and the number of matches offered.
zmodload zsh/zpty || exit 1
dir=$1
shift
out=$(mktemp) || exit 1
trap 'rm -f $out; zpty -d z 2>/dev/null' EXIT

zpty z zsh -f -i
zpty -w z "PS1= PS2= RPS1=; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# The completer notes the count of matches; the key ^X^R writes the line.
zpty -w z "_counting() { _complete; local r=\$?; _n=\$compstate[nmatches]; return r }"
zpty -w z "zstyle ':completion:*' completer _counting"
zpty -w z "report() { print -r -- \"\$BUFFER|\$_n\" >> ${(q)out}; BUFFER=; _n=0 }; zle -N report; bindkey '^X^R' report"
for line in "$@"; do
  zpty -w -n z "$line"$'\t\C-x\C-r'
done
# The shell reads its input in order: once this prints, every line is written.
zpty -w z 'print -r -- $((40 + 2))-done'
zpty -r z seen '*42-done*' || exit 1
cat $out
