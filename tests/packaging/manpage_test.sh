#!/usr/bin/env bash
# The manual page renders at 80 columns without a single warning from man or
# groff, has the sections a reader looks for, the project's version, and
# names every shipped template.
#
# usage: manpage_test.sh MANPAGE SOURCE_DIR VERSION
set -euo pipefail
page=$1 source_dir=$2 version=$3
source "$(dirname "$0")/lib.sh"

render() {
  LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man "$@" -l "$page"
}

# --warnings alone is groff's default set; =w is every warning groff has,
# among them lines that cannot be broken or adjusted to fit.
for warnings in --warnings --warnings=w; do
  if ! render "$warnings" >"$work/page.txt" 2>"$work/warnings.txt"; then
    fail "man $warnings -l $page failed"
  fi
  expect_eq "warnings from man $warnings" "" "$(<"$work/warnings.txt")"
done

text=$(<"$work/page.txt")
too_wide=$(awk 'length($0) > 80 { print NR": "$0 }' "$work/page.txt")
expect_eq "lines wider than 80 columns" "" "$too_wide"

sections=$(grep -E '^[A-Z][A-Z ]+$' "$work/page.txt")
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS TEMPLATES "EXIT STATUS" EXAMPLES; do
  grep -qxF "$section" <<<"$sections" || fail "no $section section"
done
[[ $text == *"tesvo $version"* ]] || fail "version $version is not in the page footer"

# Each shipped template has its entry: its name alone at the start of a
# tagged paragraph in TEMPLATES.
templates_section=$(sed -n '/^TEMPLATES$/,/^[A-Z][A-Z ]*$/p' "$work/page.txt" | sed '1d')
while read -r name; do
  grep -qE "^       $name( |$)" <<<"$templates_section" \
    || fail "shipped template '$name' is not listed under TEMPLATES"
done < <(shipped_templates "$source_dir")

# The options and commands of the help screen are all described.
for word in init help --type --target; do
  grep -qE "^       $word( |$)" "$work/page.txt" || fail "'$word' has no entry"
done

finish
