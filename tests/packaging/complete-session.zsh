# Sourced by the interactive zsh that complete.zsh drives: loads the
# completion system, records every match added while completing into the file
# $1, and binds TAB to complete the word and then mark the file done.
PS1= RPS1=
fpath=(${TESVO_COMPLETION:h} $fpath)
autoload -Uz compinit && compinit -u -D
typeset -g _tesvo_out=$1

# Calls that store matches elsewhere (-O, -A, -D) add nothing; the others
# are recorded with their hidden (-p) and shown (-P) prefixes, unquoted.
compadd() {
  if (( ${@[(I)-[OAD]*]} )); then
    builtin compadd "$@"
    return
  fi
  local -a matches
  local prefix= k
  for (( k = 1; k < $#; k++ )); do
    [[ ${@[k]} == -[pP] ]] && prefix+=${@[k+1]}
  done
  builtin compadd -O matches "$@"
  (( $#matches )) && print -rl -- ${(Q)prefix}${(Q)^matches} >>$_tesvo_out
  builtin compadd "$@"
}

# The line as completion left it goes to the file $1.line.
_tesvo_complete_and_mark() {
  zle complete-word
  print -r -- "$BUFFER" >$_tesvo_out.line
  print -r -- '<done>' >>$_tesvo_out
}
zle -N _tesvo_complete_and_mark
bindkey '^I' _tesvo_complete_and_mark
