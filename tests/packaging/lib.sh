# Shared helpers of the packaging tests: failure reporting, temporary
# directories, tree listings and running tesvo with captured output.
# Sourced by bash scripts that run with `set -euo pipefail`.

failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# Ends the script: status 1 if anything failed.
finish() {
  if ((failures > 0)); then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo "all checks passed"
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ $2 != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2 || true
  fi
}

# A fresh temporary directory for the whole script, removed when it exits.
work=$(mktemp -d "${TMPDIR:-/tmp}/tesvo-packaging.XXXXXX")
chmod 755 "$work"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

# Lists a tree one entry a line, sorted: "d MODE path" or "f MODE path".
# Anything else (links, fifos, ...) is listed by its find type letter.
list_tree() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3)
}

# list_tree of a template source tree less what installs leave behind:
# caches and databases.
list_template_source() {
  (cd "$1" && find . -mindepth 1 \
     \( -name __pycache__ -o -name .pytest_cache \) -prune -o \
     \( -name '*.pyc' -o -name '*.db' \) -o \
     -printf '%y %m %P\n' | LC_ALL=C sort -k3)
}

# The listing a generation under umask 022 must produce from a template
# listing: directories 0755, files their template bits less 022.
expected_generated_listing() {
  local type mode path
  while read -r type mode path; do
    if [[ $type == d ]]; then
      mode=755
    else
      mode=$(printf '%o' $((8#$mode & ~8#022)))
    fi
    printf '%s %s %s\n' "$type" "$mode" "$path"
  done
}

# The names of the shipped templates: the directories of the source tree.
shipped_templates() {
  (cd "$1/templates" && find . -mindepth 1 -maxdepth 1 -type d -printf '%P\n' | LC_ALL=C sort)
}

# run_tesvo RESULT_DIR COMMAND... runs the command in the current directory
# with umask 022, leaving RESULT_DIR/out, RESULT_DIR/err and RESULT_DIR/status.
run_tesvo() {
  local result=$1 status=0
  shift
  mkdir -p "$result"
  (umask 022 && exec "$@") >"$result/out" 2>"$result/err" || status=$?
  printf '%s\n' "$status" >"$result/status"
}

# expect_file WHAT EXPECTED_BYTES FILE compares a file byte for byte.
expect_file() {
  if ! cmp -s <(printf '%s' "$2") "$3"; then
    fail "$1"
    printf '    expected: %q\n    actual:   %q\n' "$2" "$(cat "$3"; printf x)" >&2
  fi
}

# The progress line init writes before copying template $1.
progress_line() {
  printf '\033[36mGenerating %s architecture...\033[0m' "$1"
}

# check_generation WHAT RESULT_DIR TEMPLATE_DIR TARGET_DIR NAME: exit status
# 0, exactly the progress line on stderr, nothing on stdout, and the target
# holding the template tree with the modes a 022 umask gives.
check_generation() {
  local what=$1 result=$2 template=$3 target=$4 name=$5
  expect_eq "$what: exit status" 0 "$(<"$result/status")"
  expect_file "$what: stderr" "$(progress_line "$name")"$'\n' "$result/err"
  expect_file "$what: stdout" "" "$result/out"
  if [[ ! -d $target ]]; then
    fail "$what: $target was not created"
    return
  fi
  expect_eq "$what: generated tree" \
    "$(list_tree "$template" | expected_generated_listing)" "$(list_tree "$target")"
  diff -r "$template" "$target" >/dev/null || fail "$what: file contents differ from the template"
}
