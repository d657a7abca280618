# Run by zsh -f: completes a command line the way the line editor does when
# TAB is pressed at its end, in an interactive zsh on a pseudo-terminal, and
# prints what the completion offered, one a line.
#
# usage: zsh -f complete.zsh OUTPUT_FILE WORD...
# The last word is the one under the cursor ("" after a trailing blank).
# The inner shell puts the directory of $TESVO_COMPLETION (a file named
# _tesvo) on fpath and runs compinit, so the file loads as installed ones do.
zmodload zsh/zpty zsh/zselect
local out=$1
shift
: >$out
local line
if [[ -n ${@[-1]} ]]; then
  line=${(j: :)${(q-)@}}
else
  line="${(j: :)${(q-)@[1,-2]}} "
fi
# The zsh that runs this script, whatever PATH holds.
zpty session ${${:-/proc/$$/exe}:A} -f -i
zpty -w session "source ${(q-)${0:A:h}}/complete-session.zsh ${(q-)out}"
zpty -w -n session "$line"$'\t'
local -i waited=0
local -a lines
while :; do
  lines=("${(@f)$(<$out)}")
  [[ ${lines[-1]} == '<done>' ]] && break
  (( waited++ < 500 )) || { print -u2 "no completion after 5 s for: $line"; exit 1 }
  zselect -t 1
done
zpty -d session
(( $#lines == 1 )) || print -rl -- ${lines[1,-2]}
