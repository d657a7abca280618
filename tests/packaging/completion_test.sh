#!/usr/bin/env bash
# The completion of one shell (bash, zsh or fish) in a scripted session of
# that shell: command words, the options of init, template names from the
# templates root beside the real executable of the tesvo that is run, and
# directories for --target. The three shells answer the same table.
#
# usage: completion_test.sh SHELL SOURCE_DIR BUILD_DIR
set -euo pipefail
shell=$1 source_dir=$2 build=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

case $shell in
  bash) export TESVO_COMPLETION=$source_dir/packaging/tesvo.bash-completion ;;
  fish) export TESVO_COMPLETION=$source_dir/packaging/tesvo.fish-completion ;;
  zsh)
    # compinit loads a completion by its file name from a directory on fpath.
    mkdir "$work/zsh-functions"
    cp "$source_dir/packaging/tesvo.zsh-completion" "$work/zsh-functions/_tesvo"
    export TESVO_COMPLETION=$work/zsh-functions/_tesvo ;;
  *) echo "usage: $0 bash|zsh|fish SOURCE_DIR BUILD_DIR" >&2; exit 2 ;;
esac
need_shell "$shell"

# A fake installation reached through a link on PATH:
#   real/bin/tesvo         the executable (completion never runs it)
#   real/templates/        alpha, beta, beta2, nested/{deep,.hid}, .hidden, a plain file
#   path/tesvo -> ../real/bin/tesvo
#   templates/decoy        what a root wrongly taken beside the link would hold
#   other/bin/tesvo        a second installation, with templates/gamma
mkdir -p "$work/real/bin" "$work/path" "$work/other/bin"
printf '#!/bin/sh\n' >"$work/real/bin/tesvo"
cp "$work/real/bin/tesvo" "$work/other/bin/tesvo"
chmod 755 "$work/real/bin/tesvo" "$work/other/bin/tesvo"
mkdir -p "$work/real/templates/"{alpha,beta,beta2,nested/deep,nested/.hid,.hidden} \
  "$work/templates/decoy" "$work/other/templates/gamma"
: >"$work/real/templates/notadir"
ln -s ../real/bin/tesvo "$work/path/tesvo"

# The working directory --target completes in.
mkdir -p "$work/cwd/out1" "$work/cwd/out 2" "$work/cwd/.dot"
: >"$work/cwd/file1"

# The session's PATH is the directory under test and the few tools the
# completion and the test use, so a tesvo installed on this machine is
# never found instead.
mkdir "$work/tools"
for tool in readlink sort; do
  ln -s "$(type -P "$tool")" "$work/tools/$tool"
done
# PATH for the session, the words of the line, the candidates (one a line).
check() {
  local path=$1 expected=$2
  shift 2
  local actual
  actual=$(cd "$work/cwd" && complete_line_in "$shell" "$path:$work/tools" "$@" 2>"$work/stderr") \
    || fail "completion of '$*' failed"
  expect_eq "completion of '$*'" "$expected" "$actual"
  expect_eq "stderr of completing '$*'" "" "$(<"$work/stderr")"
}

p=$work/path
check "$p" $'help\ninit' tesvo ""
check "$p" 'init' tesvo i
check "$p" '' tesvo x
check "$p" $'--target\n--type' tesvo init ""
check "$p" $'--target\n--type' tesvo init --t
check "$p" '--type' tesvo init --ty
check "$p" $'alpha\nbeta\nbeta2\nnested' tesvo init --type ""
check "$p" $'beta\nbeta2' tesvo init --type b
check "$p" 'nested/deep' tesvo init --type nested/
check "$p" '.hidden' tesvo init --type .h
check "$p" 'nested/.hid' tesvo init --type nested/.
check "$p" $'alpha\nbeta\nbeta2\nnested' tesvo init --target out1 --type alpha --type ""
# zsh: the line TAB leaves holds the bare name and a blank, no slash (which
# tesvo would print back: "Generating alpha/ architecture...").
if [[ $shell == zsh ]]; then
  check "$p" 'alpha' tesvo init --type al
  expect_eq "the line after completing a template name" "tesvo init --type alpha " "$(<"$work/zsh-matches.line")"
  check "$p" 'nested/deep' tesvo init --type nested/d
  expect_eq "the line after completing a nested name" "tesvo init --type nested/deep " \
    "$(<"$work/zsh-matches.line")"
fi
# bash-completion offers hidden directories; zsh and fish wait for a dot.
if [[ $shell == bash ]]; then
  check "$p" $'.dot\nout 2\nout1' tesvo init --type alpha --target ""
else
  check "$p" $'out 2\nout1' tesvo init --type alpha --target ""
fi
check "$p" 'out1' tesvo init --target out1
# An option takes the next word whatever it holds: here --target is the
# value of --type, and the word after it is an ignored positional.
check "$p" $'--target\n--type' tesvo init --type --target ""
check "$p" $'--target\n--type' tesvo init --target --type ""
check "$p" $'--target\n--type' tesvo init positional ""
# help and unknown commands take nothing.
check "$p" '' tesvo help ""
check "$p" '' tesvo bogus ""
# A command typed with a slash is the tesvo that runs: its own templates.
check "$p" 'gamma' "$work/other/bin/tesvo" init --type ""
check "$p" 'gamma' ../other/bin/tesvo init --type ""
# No tesvo on PATH: no template names, and no noise.
check "$work/cwd" '' tesvo init --type ""

# The build tree mirrors an install: build/bin/tesvo beside build/templates,
# which holds the shipped templates.
check "$build/bin" "$(shipped_templates "$source_dir")" tesvo init --type ""

finish
