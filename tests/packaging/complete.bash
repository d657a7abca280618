# Sourced into a non-interactive bash: loads bash-completion and the tesvo
# completion file $TESVO_COMPLETION (when empty, bash-completion's loader finds
# it under $XDG_DATA_DIRS as it does for an installed one), and defines
# complete_line, which completes a command line the way readline would when
# TAB is pressed at its end and prints the candidates sorted, one a line.

source /usr/share/bash-completion/bash_completion
[[ -z ${TESVO_COMPLETION:-} ]] || source "$TESVO_COMPLETION"

# complete_line WORD... : the words of the line, the last one being the word
# under the cursor ("" after a trailing blank).
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMP_TYPE=9
  COMP_KEY=9
  COMPREPLY=()
  local registered function
  complete -p -- "${COMP_WORDS[0]##*/}" >/dev/null 2>&1 || __load_completion "${COMP_WORDS[0]##*/}" || return 1
  registered=$(complete -p -- "${COMP_WORDS[0]##*/}") || return 1
  function=${registered#*-F }
  function=${function%% *}
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}
