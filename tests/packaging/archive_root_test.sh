#!/usr/bin/env bash
# The portable release archive on another Debian release: unpacked with tar
# inside a minimal Debian 13 (trixie) root file system and run there through
# a symbolic link on PATH, it generates every shipped template. The root is
# made once with debootstrap from deb.debian.org and kept in CACHE_DIR;
# without a way to the archive the test is skipped (exit 77).
#
# usage: archive_root_test.sh ARCHIVE CACHE_DIR SOURCE_DIR
set -euo pipefail
archive=$1 cache=$2 source_dir=$3
source "$(dirname "$0")/lib.sh"
need_mount_namespace

suite=trixie
debian_root root "$cache" $suite
release=$(<"$root/etc/debian_version")
[[ $release == 13* ]] || fail "the root file system is Debian $release, not 13"

# Everything of this run lives in /tesvo-test inside the root.
scratch=$root/tesvo-test
rm -rf "$scratch"
mkdir -p "$scratch/path"
cp "$archive" "$scratch/tesvo.tar.gz"
templates=$(shipped_templates "$source_dir")
cat >"$scratch/run.sh" <<'EOS'
set -e
cd /tesvo-test
tar -xzf tesvo.tar.gz
ln -s "../$(ls -d tesvo-*/)bin/tesvo" path/tesvo
umask 022
mkdir gen
for name in "$@"; do
  mkdir -p "result/$name"
  status=0
  (cd gen && exec tesvo init --type "$name" --target "$name") \
    >"result/$name/out" 2>"result/$name/err" || status=$?
  echo "$status" >"result/$name/status"
done
EOS
# A fresh /proc (tesvo reads /proc/self/exe) in namespaces of the run's own,
# so nothing stays mounted after it.
# shellcheck disable=SC2086
if ! unshare --mount --pid --fork --root="$root" --mount-proc \
    env -i PATH=/tesvo-test/path:/usr/bin:/bin /bin/sh /tesvo-test/run.sh $templates \
    >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  fail "unpacking or running the archive in the $suite root failed"
  finish
fi

top=$(cd "$scratch" && ls -d tesvo-*/)
while read -r name; do
  check_generation "init --type $name in $suite" "$scratch/result/$name" \
    "$scratch/$top/templates/$name" "$scratch/gen/$name" "$name"
  diff -r "$source_dir/templates/$name" "$scratch/gen/$name" \
    -x __pycache__ -x .pytest_cache -x '*.pyc' -x '*.db' >/dev/null \
    || fail "$name generated in $suite differs from the source template"
done <<<"$templates"
rm -rf "$scratch"
finish
