#!/usr/bin/env bash
# The Debian package: its control fields, its exact file list, and the
# tree extracted with dpkg-deb -x running through its usr/bin/tesvo link.
#
# usage: deb_test.sh DEB SOURCE_DIR BUILD_DIR VERSION MAINTAINER
set -euo pipefail
deb=$1 source_dir=$2 build=$3 version=$4 maintainer=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
for shell in bash zsh fish; do need_shell "$shell"; done  # the completion checks

# ---- control fields ---------------------------------------------------------

field() { dpkg-deb --field "$deb" "$1"; }
arch=$(dpkg --print-architecture)
expect_eq "Package" tesvo "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
expect_eq "Architecture" "$arch" "$(field Architecture)"
expect_eq "Maintainer" "$maintainer" "$(field Maintainer)"
expect_eq "Section" devel "$(field Section)"
expect_eq "Priority" optional "$(field Priority)"
expect_eq "package file name" "tesvo_${version}_${arch}.deb" "$(<"$(dirname "$deb")/file-name")"
# libstdc++ and libgcc are linked in: the C library is the one dependency.
depends=$(field Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9][0-9.]*\)$ ]] || fail "Depends is '$depends', expected libc6 alone"
for relation in Pre-Depends Recommends Suggests Conflicts Breaks; do
  expect_eq "$relation" "" "$(field "$relation")"
done
description=$(field Description)
expect_eq "Description synopsis" "native FastAPI architecture generator" "${description%%$'\n'*}"
[[ $description == *$'\n'*' tesvo creates the skeleton'* ]] || fail "no extended description"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | LC_ALL=C sort >"$work/control-files"
expect_eq "control archive members" $'./control\n./md5sums' "$(<"$work/control-files")"

# ---- file list --------------------------------------------------------------

# Every entry owned by root; everything outside the templates listed here.
dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner >"$work/tar-listing"
owners=$(awk '{ print $2 }' "$work/tar-listing" | sort -u)
expect_eq "owners" "0/0" "$owners"

root=$work/root
dpkg-deb -x "$deb" "$root"
listing() {
  (cd "$root" && find . -mindepth 1 \( -type l -printf '%y %m %P -> %l\n' \) -o -printf '%y %m %P\n' |
    LC_ALL=C sort -k3)
}
expect_eq "files outside opt/tesvo/templates/" \
"d 755 opt
d 755 opt/tesvo
d 755 opt/tesvo/bin
f 755 opt/tesvo/bin/tesvo
d 755 opt/tesvo/templates
d 755 usr
d 755 usr/bin
l 777 usr/bin/tesvo -> ../../opt/tesvo/bin/tesvo
d 755 usr/share
d 755 usr/share/bash-completion
d 755 usr/share/bash-completion/completions
f 644 usr/share/bash-completion/completions/tesvo
d 755 usr/share/doc
d 755 usr/share/doc/tesvo
f 644 usr/share/doc/tesvo/changelog.gz
f 644 usr/share/doc/tesvo/copyright
d 755 usr/share/fish
d 755 usr/share/fish/vendor_completions.d
f 644 usr/share/fish/vendor_completions.d/tesvo.fish
d 755 usr/share/lintian
d 755 usr/share/lintian/overrides
f 644 usr/share/lintian/overrides/tesvo
d 755 usr/share/man
d 755 usr/share/man/man1
f 644 usr/share/man/man1/tesvo.1.gz
d 755 usr/share/zsh
d 755 usr/share/zsh/vendor-completions
f 644 usr/share/zsh/vendor-completions/_tesvo" \
  "$(listing | grep -v '^. [0-7]* opt/tesvo/templates/')"

# The templates as in the source tree, hidden files and modes kept.
expect_eq "packaged templates" \
  "$(list_template_source "$source_dir/templates")" "$(list_tree "$root/opt/tesvo/templates")"
diff -r "$source_dir/templates" "$root/opt/tesvo/templates" \
  -x __pycache__ -x .pytest_cache -x '*.pyc' -x '*.db' >/dev/null \
  || fail "packaged template contents differ from the source"

# The executable is stripped, of debugging sections too.
sections=$(readelf -S --wide "$root/opt/tesvo/bin/tesvo")
for section in .symtab .debug_info .comment; do
  [[ $sections != *" $section "* ]] || fail "packaged executable still has $section"
done

while read -r packaged shipped; do
  cmp -s "$source_dir/packaging/$shipped" "$root/$packaged" || fail "$packaged differs from packaging/$shipped"
done <<EOT
usr/share/bash-completion/completions/tesvo tesvo.bash-completion
usr/share/zsh/vendor-completions/_tesvo tesvo.zsh-completion
usr/share/fish/vendor_completions.d/tesvo.fish tesvo.fish-completion
usr/share/doc/tesvo/copyright copyright
usr/share/lintian/overrides/tesvo lintian-overrides
EOT
cmp -s "$build/packaging/tesvo.1" <(gzip -dc "$root/usr/share/man/man1/tesvo.1.gz") \
  || fail "packaged manual page differs from the configured one"
# The changelog's latest entry is this version: a bumped project version
# needs a new entry in packaging/changelog.
changelog_head=$(gzip -dc "$root/usr/share/doc/tesvo/changelog.gz" | head -n1)
expect_eq "latest changelog entry" "tesvo ($version) unstable; urgency=medium" "$changelog_head"
# gzip -n: no name or timestamp in the headers, so rebuilds are identical.
for gz in usr/share/man/man1/tesvo.1.gz usr/share/doc/tesvo/changelog.gz; do
  expect_eq "$gz header timestamp" "00000000" "$(od -An -tx4 -j4 -N4 "$root/$gz" | tr -d ' ')"
done

# The packaged manual page renders without warnings.
warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/tesvo.1.gz" 2>&1 >/dev/null)
expect_eq "warnings from the packaged manual page" "" "$warnings"

# ---- the extracted tree runs ------------------------------------------------

# Generating through the usr/bin/tesvo link finds the extracted
# opt/tesvo/templates, not /opt/tesvo on this machine: a template that only
# the extracted tree has proves it.
mkdir -p "$root/opt/tesvo/templates/only-here/sub"
printf 'marker\n' >"$root/opt/tesvo/templates/only-here/sub/file.txt"
mkdir "$work/gen"
cd "$work/gen"
run_tesvo "$work/r-clean" "$root/usr/bin/tesvo" init --type clean --target app
check_generation "usr/bin/tesvo init --type clean" "$work/r-clean" \
  "$root/opt/tesvo/templates/clean" "$work/gen/app" clean
run_tesvo "$work/r-only" "$root/usr/bin/tesvo" init --type only-here --target marker
check_generation "usr/bin/tesvo init --type only-here" "$work/r-only" \
  "$root/opt/tesvo/templates/only-here" "$work/gen/marker" only-here

# Through PATH, with each shell's completion loaded from where the package
# puts it (bash and fish look under XDG_DATA_DIRS; the directory is on zsh's
# fpath): template names come from the extracted tree.
for shell in bash zsh fish; do
  completion=
  [[ $shell != zsh ]] || completion=$root/usr/share/zsh/vendor-completions/_tesvo
  names=$(cd "$work/gen" && XDG_DATA_DIRS="$root/usr/share" TESVO_COMPLETION=$completion \
    complete_line_in "$shell" "$root/usr/bin:/usr/bin:/bin" tesvo init --type "" 2>&1) \
    || fail "$shell completion session failed"
  expect_eq "template names $shell completes" \
    "$( (shipped_templates "$source_dir"; echo only-here) | LC_ALL=C sort)" "$names"
done

finish
