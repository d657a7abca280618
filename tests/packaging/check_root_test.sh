#!/usr/bin/env bash
# scripts/check on a fresh Debian, as the README has it run: in a minimal root
# file system of SUITE (bookworm: Debian 12, trixie: Debian 13) with only git
# and ca-certificates added, with the source tree copied in for root and for a
# user without sudo,
#   1. the user's scripts/check names the missing packages and the command to
#      run as root (with --no-install-recommends), and stops;
#   2. root's scripts/check, with CI=true as CI runs it, installs them, builds
#      and passes every test of both builds, with no skip that
#      tests/expected-skips.txt does not list;
#   3. the user's scripts/check, in the user's own clone, passes too: what
#      needs root is skipped, each with that reason.
# Each run's output and its time go to RESULTS_DIR/SUITE-check-WHO.log, the
# summary of both builds' tests to the test's own output. It takes long (two
# full runs of scripts/check), so it has the label fresh of its own. The root
# is made once with debootstrap and kept in CACHE_DIR; each run works on an
# overlay of it. Needs root, a mount namespace, deb.debian.org and PyPI;
# without them it is skipped.
#
# usage: check_root_test.sh SOURCE_DIR CACHE_DIR SUITE RESULTS_DIR
set -euo pipefail
source_dir=$1 cache=$2 suite=$3 results=$4
source "$(dirname "$0")/lib.sh"
need_fresh_preset
need_mount_namespace

need_url https://pypi.org/simple/pip/ "the template checks cannot fill their environments"
debian_root root "$cache/fresh" "$suite" --include=git,ca-certificates
mkdir -p "$results"
# The overlay takes what both runs build and install (gigabytes): it goes
# beside the results, and like any $work it is removed at the end.
rm -rf "$work"
work=$(mktemp -d "$results/$suite-check.XXXXXX")

cat >"$work/run.sh" <<'EOS'
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check WHO: runs scripts/check in WHO's clone (root's with CI=true); its
# output in /tmp/check-WHO, its summary on stdout.
check() {
  local who=$1 status=0 start=$SECONDS
  if [ "$who" = root ]; then
    (cd /root/tesvo && CI=true scripts/check) >/tmp/check-root 2>&1 || status=$?
  else
    runuser -u dev -- env -i HOME=/home/dev PATH=/usr/local/bin:/usr/bin:/bin \
      ${SSL_CERT_FILE:+SSL_CERT_FILE=$SSL_CERT_FILE} bash -c 'cd ~/tesvo && scripts/check' >/tmp/check-$who 2>&1 </dev/null || status=$?
  fi
  echo "scripts/check as $who: status $status, $((SECONDS - start)) s"
  # scripts/test-report's summary: from its first line to the end.
  sed -n '/^== tests$/,$p' /tmp/check-$who
  return $status
}

# 1: the user, before anything is installed.
if check dev >/dev/null; then fail "scripts/check as dev succeeded on a system without the tools"; fi
grep -q 'apt-get update && apt-get install --no-install-recommends cmake ninja-build g++ make ' /tmp/check-dev ||
  { fail "scripts/check as dev did not print the command to run as root"; tail -n 5 /tmp/check-dev; }

# 2: root, as CI runs it.
check root || { fail "scripts/check as root failed"; grep -A12 'The following tests FAILED' /tmp/check-root; }

# 3: the user, now that root has installed the packages.
check dev || { fail "scripts/check as dev failed"; grep -A12 'The following tests FAILED' /tmp/check-dev; }
if ! grep -q 'needs root to' /tmp/check-dev; then fail "no test of dev's run was skipped for needing root"; fi
cp /tmp/check-root /tmp/check-dev /root/
exit $((failures > 0))
EOS

status=0
in_fresh_system "$root" "$source_dir" "$work/run.sh" || status=$?
for who in root dev; do
  cp "$work"/overlay.*/upper/root/check-$who "$results/$suite-check-$who.log" 2>/dev/null || true
done
exit "$status"
