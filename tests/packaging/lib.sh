# Shared helpers of the packaging tests: failure reporting, temporary
# directories, tree listings and running tesvo with captured output.
# Sourced by bash scripts that run with `set -euo pipefail`.

failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# skip REASON: ends the script as skipped (exit 77, CTest's SKIP_RETURN_CODE),
# the reason on one line; for what this machine lacks, never for a fault.
skip() {
  printf 'SKIP: %s\n' "$*"
  exit 77
}

# need_tool COMMAND PACKAGE: skips unless COMMAND is on PATH.
need_tool() {
  command -v "$1" >/dev/null ||
    skip "$1 is not installed (Debian package $2; scripts/deps.sh --test installs it)"
}

# need_shell SHELL: skips unless a completion session of SHELL (bash, zsh or
# fish) can run: the shell, and for bash the bash-completion framework.
need_shell() {
  need_tool "$1" "$1"
  if [[ $1 == bash && ! -r /usr/share/bash-completion/bash_completion ]]; then
    skip "/usr/share/bash-completion/bash_completion is missing (Debian package bash-completion; scripts/deps.sh --test installs it)"
  fi
}

# need_mount_namespace: skips unless a private mount namespace can be made
# (not in a chroot whose / is no mount point, nor without privilege).
need_mount_namespace() {
  local why
  why=$(unshare --mount --propagation private true 2>&1) ||
    skip "no private mount namespace here (unshare --mount: ${why:-failed}); run as root outside a chroot"
}

# need_fresh_preset: skips unless the run is `ctest --preset fresh`, which
# sets TESVO_FRESH=1: a label filter given on the command line replaces the
# other presets' exclusion of the label fresh, and these checks take long.
need_fresh_preset() {
  [[ ${TESVO_FRESH:-} == 1 ]] || skip "a fresh-system check, run by ctest --preset fresh (TESVO_FRESH=1)"
}

# need_url URL WHAT: skips unless URL answers; WHAT says what it is needed for.
need_url() {
  local reason
  reason=$(/usr/bin/python3 -c '
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=30).close()
except Exception as error:
    print(error)
    sys.exit(1)' "$1" 2>&1) || skip "$1 is not reachable, so $2: $reason"
}

debian_mirror=http://deb.debian.org/debian

# debian_root VAR CACHE_DIR SUITE [DEBOOTSTRAP_OPTION...]: sets VAR to the
# path of a minimal root file system of that Debian release, made with
# debootstrap from deb.debian.org the first time and kept in CACHE_DIR/SUITE
# after that (skipped without debootstrap or the mirror). Its locals start
# with _ so that VAR may be any other name.
debian_root() {
  local _var=$1 _cache=$2 _suite=$3 _dir=$2/$3
  shift 3
  if [[ ! -e $_dir/.tesvo-complete ]]; then
    need_tool debootstrap debootstrap
    need_url "$debian_mirror/dists/$_suite/InRelease" "no $_suite root file system can be made"
    rm -rf "$_dir" "$_dir.partial"
    mkdir -p "$_cache"
    # debootstrap mounts /proc and /sys inside the new root; a mount namespace
    # of its own drops them even when the run is cut short.
    if ! unshare --mount --propagation private debootstrap --variant=minbase "$@" \
        "$_suite" "$_dir.partial" "$debian_mirror" >"$_cache/$_suite.log" 2>&1; then
      tail -n 30 "$_cache/$_suite.log" >&2
      echo "FAIL: debootstrap $_suite failed; its log is $_cache/$_suite.log" >&2
      exit 1
    fi
    rm -f "$_dir.partial"/var/cache/apt/archives/*.deb
    mv "$_dir.partial" "$_dir"
    : >"$_dir/.tesvo-complete"
  fi
  printf -v "$_var" '%s' "$_dir"
}

# in_fresh_system ROOT SOURCE_DIR SCRIPT [VAR=VALUE...]: runs the bash script
# SCRIPT as root inside an overlay of the root file system ROOT (which is
# never written), with /dev, /proc, /sys and a fresh /tmp, this machine's
# name servers and extra CA certificates, a user dev without sudo, and the
# tree a clone of SOURCE_DIR brings (its tracked files and the new ones not
# ignored) in /root/tesvo and /home/dev/tesvo; /tmp/copied marks when they
# were copied. The VAR=VALUE pairs are the script's environment beside HOME,
# TERM and PATH (and SSL_CERT_FILE, see below). Everything lives in a mount namespace of its own: nothing
# stays mounted. Returns the script's status.
in_fresh_system() {
  local root=$1 source_dir=$2 script=$3 layer
  shift 3
  layer=$(mktemp -d "$work/overlay.XXXXXX")
  mkdir "$layer/upper" "$layer/work" "$layer/merged"
  cp "$script" "$layer/run.sh"
  unshare --mount --propagation private bash -c '
    set -e
    root=$1 layer=$2 source_dir=$3
    shift 3
    merged=$layer/merged
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$merged"
    mount --rbind /dev "$merged/dev"
    mount -t proc proc "$merged/proc"
    mount -t sysfs sys "$merged/sys"
    mount -t tmpfs tmpfs "$merged/tmp"
    chmod 1777 "$merged/tmp"
    cp "$layer/run.sh" "$merged/tmp/run.sh"
    cp /etc/resolv.conf "$merged/etc/resolv.conf"
    # A network that inspects TLS has a CA of its own: what this machine
    # trusts beyond Debian s own list, the new system trusts too (and where
    # this machine names its bundle in SSL_CERT_FILE, for the tools with a
    # list of their own such as uv, the runs inside name theirs).
    if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
      cp /usr/local/share/ca-certificates/*.crt "$merged/usr/local/share/ca-certificates/"
      chroot "$merged" update-ca-certificates >/dev/null 2>&1
    fi
    chroot "$merged" useradd --create-home --shell /bin/bash dev
    for clone in "$merged/root/tesvo" "$merged/home/dev/tesvo"; do
      mkdir "$clone"
      git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$clone"
    done
    chroot "$merged" chown -R dev:dev /home/dev/tesvo
    touch "$merged/tmp/copied"
    exec chroot "$merged" /usr/bin/env -i HOME=/root TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" bash /tmp/run.sh
  ' _ "$root" "$layer" "$source_dir" ${SSL_CERT_FILE:+SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt} "$@"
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

# complete_line_in SHELL PATH WORD...: the candidates SHELL (bash, zsh or
# fish) offers when TAB is pressed at the end of the line WORD... in the
# current directory (the last word is the one under the cursor, "" after a
# trailing blank): sorted, one a line, without fish's descriptions or the
# slash that ends a directory name. The session runs with PATH as its PATH
# and $work as its HOME. tesvo's completion comes from the file
# $TESVO_COMPLETION when that is set (for zsh a file named _tesvo, whose
# directory goes on fpath); otherwise bash and fish find it under
# $XDG_DATA_DIRS, as they find installed completions.
complete_line_in() {
  local shell=$1 path=$2 drivers word line=
  drivers=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  shift 2
  local -a session
  case $shell in
    bash)
      session=("$(type -P bash)" --norc --noprofile -c 'source "$0"; complete_line "$@"'
        "$drivers/complete.bash" "$@") ;;
    zsh)
      session=("$(type -P zsh)" -f "$drivers/complete.zsh" "$work/zsh-matches" "$@") ;;
    fish)
      # The words before the cursor quoted for fish, the last one as typed.
      for word in "${@:1:$#-1}"; do
        word=${word//\\/\\\\}
        line+="'${word//\'/\\\'}' "
      done
      line+=${!#}
      # Without a file to source, fish's own start-up (skipped by
      # --no-config) sets up its search path from XDG_DATA_DIRS.
      if [[ -n ${TESVO_COMPLETION:-} ]]; then
        session=("$(type -P fish)" --no-config -c 'source $TESVO_COMPLETION; complete -C $argv[1]' "$line")
      else
        session=("$(type -P fish)" -c 'complete -C $argv[1]' "$line")
      fi ;;
  esac
  HOME=$work PATH=$path "${session[@]}" | sed -e 's/\t.*//' -e 's|/$||' | LC_ALL=C sort -u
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

# The progress line init writes before copying template $1, from the tests'
# table of messages (tests/support/messages.txt), less its newline.
progress_line() {
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/../robustness" /usr/bin/python3 -c '
import sys, harness
sys.stdout.buffer.write(harness.progress(sys.argv[1].encode()).rstrip(b"\n"))' "$1"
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

# check_prefix_tree PREFIX SOURCE_DIR BUILD_DIR: PREFIX holds exactly what an
# install of tesvo gives (bin/tesvo, the templates as shipped, the manual
# page, the completions and the licence), and its bin/tesvo generates every
# shipped template.
check_prefix_tree() {
  local prefix=$1 source_dir=$2 build=$3 templates name leftovers
  # Nothing else: none of the Debian package's /usr files.
  expect_eq "installed files outside templates/" \
"d 755 bin
f 755 bin/tesvo
d 755 share
d 755 share/bash-completion
d 755 share/bash-completion/completions
f 644 share/bash-completion/completions/tesvo
d 755 share/doc
d 755 share/doc/tesvo
f 644 share/doc/tesvo/LICENSE
d 755 share/fish
d 755 share/fish/vendor_completions.d
f 644 share/fish/vendor_completions.d/tesvo.fish
d 755 share/man
d 755 share/man/man1
f 644 share/man/man1/tesvo.1
d 755 share/zsh
d 755 share/zsh/site-functions
f 644 share/zsh/site-functions/_tesvo
d 755 templates" \
    "$(list_tree "$prefix" | grep -v '^. [0-7]* templates/')"

  # The templates exactly as in the source tree, hidden files and modes kept.
  expect_eq "installed templates" \
    "$(list_template_source "$source_dir/templates")" "$(list_tree "$prefix/templates")"
  diff -r "$source_dir/templates" "$prefix/templates" \
    -x __pycache__ -x .pytest_cache -x '*.pyc' -x '*.db' >/dev/null \
    || fail "installed template contents differ from the source"
  if [[ -z $(find "$prefix/templates" -name '.*' -print -quit) ]]; then
    fail "no hidden file was installed"
  fi
  leftovers=$(find "$prefix/templates" \( -name __pycache__ -o -name .pytest_cache \
    -o -name '*.pyc' -o -name '*.db' \) -printf '%P\n')
  expect_eq "caches or databases installed" "" "$leftovers"

  local installed shipped
  while read -r installed shipped; do
    cmp -s "$shipped" "$prefix/$installed" || fail "$installed differs from $shipped"
  done <<EOT
share/bash-completion/completions/tesvo $source_dir/packaging/tesvo.bash-completion
share/zsh/site-functions/_tesvo $source_dir/packaging/tesvo.zsh-completion
share/fish/vendor_completions.d/tesvo.fish $source_dir/packaging/tesvo.fish-completion
share/doc/tesvo/LICENSE $source_dir/LICENSE
share/man/man1/tesvo.1 $build/packaging/tesvo.1
EOT

  # Every shipped template, generated by the installed binary into a new
  # directory, from a working directory outside the prefix.
  templates=$(shipped_templates "$source_dir")
  [[ -n $templates ]] || fail "no shipped templates found in $source_dir/templates"
  mkdir "$work/gen"
  cd "$work/gen"
  while read -r name; do
    run_tesvo "$work/result-$name" "$prefix/bin/tesvo" init --type "$name" --target "projects/$name"
    check_generation "init --type $name" "$work/result-$name" \
      "$prefix/templates/$name" "$work/gen/projects/$name" "$name"
  done <<<"$templates"

  # No options: clean into the current directory.
  mkdir "$work/default" && cd "$work/default"
  run_tesvo "$work/result-default" "$prefix/bin/tesvo" init
  check_generation "init with no options" "$work/result-default" \
    "$prefix/templates/clean" "$work/default" clean
}
