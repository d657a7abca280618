#!/usr/bin/env bash
# A newcomer's first run on a fresh Debian: in a minimal root file system of
# SUITE (bookworm: Debian 12, trixie: Debian 13) with only git and
# ca-certificates added, the source tree is copied in (as a clone would bring
# it) for root and for a user without sudo, and
#   1. the user's scripts/quickstart names the missing packages and the command
#      to run as root, and stops;
#   2. root's scripts/quickstart installs them, keeping apt-get's output in a
#      log, builds, generates, sets the project up from PyPI, runs its tests and
#      prints the command that serves it, which serves /docs when run as printed;
#   3. the user's, in the user's own clone, with PyPI out of reach, fails at
#      the set-up and prints the command that goes on from there; run as
#      printed once PyPI is back, it finishes the project and serves it;
#   4. a run into a directory quickstart did not generate says to pick a new name;
#   5. the clones stay clean: the projects land beside them.
# The root is made once with debootstrap and kept in CACHE_DIR; each run works
# on an overlay of it, so every run starts from the fresh system. Needs root, a
# mount namespace, deb.debian.org and PyPI; without them it is skipped.
#
# usage: quickstart_root_test.sh SOURCE_DIR CACHE_DIR SUITE
set -euo pipefail
source_dir=$1 cache=$2 suite=$3
source "$(dirname "$0")/lib.sh"
need_fresh_preset
need_mount_namespace

need_url https://pypi.org/simple/pip/ "the generated project cannot be set up"
debian_root root "$cache/fresh" "$suite" --include=git,ca-certificates

# The run inside the root, as root; the user is dev, who has no sudo.
cat >"$work/run.sh" <<'EOS'
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as_dev() {
  runuser -u dev -- env -i HOME=/home/dev PATH=/usr/local/bin:/usr/bin:/bin \
    CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL" ${SSL_CERT_FILE:+SSL_CERT_FILE=$SSL_CERT_FILE} "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# quickstart WHO [ARG...]: runs scripts/quickstart ARG... in WHO's clone; its
# output in /tmp/qs-WHO. PIP_INDEX_URL, when set, is passed on.
quickstart() {
  local who=$1 status=0 start=$SECONDS
  shift
  if [ "$who" = root ]; then
    (cd /root/tesvo && scripts/quickstart "$@") >/tmp/qs-root 2>&1 || status=$?
  else
    as_dev ${PIP_INDEX_URL:+PIP_INDEX_URL=$PIP_INDEX_URL PIP_RETRIES=0 PIP_TIMEOUT=5} \
      bash -c 'cd ~/tesvo && scripts/quickstart "$@"' _ "$@" >/tmp/qs-$who 2>&1 || status=$?
  fi
  echo "quickstart as $who: status $status, $((SECONDS - start)) s"
  return $status
}

# serve WHO: runs the serve command quickstart printed, as WHO, on a free port
# (the rest as printed), and fetches /docs.
serve() {
  local who=$1 command port pid
  command=$(grep -A1 'Serve it with' /tmp/qs-$who | tail -n 1 | sed 's/^ *//')
  [ -n "$command" ] || { fail "quickstart as $who printed no serve command"; return; }
  port=$(free_port)
  echo "serving as $who: $command --port $port"
  if [ "$who" = root ]; then
    setsid bash -c "$command --port $port" >/tmp/serve-$who 2>&1 &
  else
    setsid runuser -u dev -- bash -c "$command --port $port" >/tmp/serve-$who 2>&1 &
  fi
  pid=$!
  python3 - "http://127.0.0.1:$port/docs" <<'EOP' || { fail "/docs not served as $who"; tail -n 20 /tmp/serve-$who; }
import sys, time, urllib.request
for _ in range(120):
    try:
        with urllib.request.urlopen(sys.argv[1], timeout=5) as r:
            body = r.read().decode()
            sys.exit(0 if r.status == 200 and "swagger" in body.lower() else 1)
    except OSError:
        time.sleep(0.5)
sys.exit(1)
EOP
  kill -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# 1: the user, before anything is installed.
if quickstart dev; then
  fail "quickstart as dev succeeded on a system without the build tools"
fi
grep -q 'apt-get update && apt-get install --no-install-recommends cmake ninja-build g++ make python3-venv' /tmp/qs-dev ||
  { fail "quickstart as dev did not print the command to run as root"; cat /tmp/qs-dev; }

# 2: root.
quickstart root || { fail "quickstart as root failed"; tail -n 40 /tmp/qs-root; }
tail -n 5 /tmp/qs-root
grep -q 'tests passed' /tmp/qs-root || fail "quickstart as root did not report passing tests"
# apt-get's output went to a log, named; none of it is on the screen.
grep -q "installing .* Debian packages (apt-get's output: /tmp/tesvo-apt" /tmp/qs-root ||
  fail "quickstart as root did not name apt-get's log"
if grep -q '^\(Unpacking\|Setting up\|Get:\)' /tmp/qs-root; then
  fail "quickstart as root showed apt-get's output ($(wc -l </tmp/qs-root) lines)"
fi
serve root

# 3: the user, now that root has installed the packages, first without PyPI
# (a port on loopback that nothing listens on), then resuming as told.
PIP_INDEX_URL=http://127.0.0.1:9/simple quickstart dev &&
  fail "quickstart as dev succeeded without PyPI"
resume=$(sed -n 's/^quickstart: once that is fixed, this goes on from the set-up: //p' /tmp/qs-dev)
[ -n "$resume" ] || { fail "the failed quickstart as dev printed no command to go on"; cat /tmp/qs-dev; }
status=0 start=$SECONDS
as_dev bash -c "$resume" >/tmp/qs-dev 2>&1 || status=$?
echo "resumed quickstart as dev ($resume): status $status, $((SECONDS - start)) s"
[ $status -eq 0 ] || { fail "the resumed quickstart as dev failed"; tail -n 40 /tmp/qs-dev; }
grep -q 'going on with its set-up' /tmp/qs-dev || fail "the second quickstart as dev did not resume"
serve dev

# 4: a directory that quickstart did not generate.
as_dev bash -c 'mkdir ~/mine && echo mine >~/mine/README.md'
if quickstart dev /home/dev/mine; then fail "quickstart into a directory of the user's own succeeded"; fi
grep -q 'pick a new directory name' /tmp/qs-dev || { fail "no hint to pick a new name"; cat /tmp/qs-dev; }
! grep -q 'going on with its set-up' /tmp/qs-dev || fail "quickstart took a directory of the user's own for its own"

# 5: the clones are as they came, bar the build trees.
for clone in /root/tesvo /home/dev/tesvo; do
  extra=$(cd "$clone" && find . -mindepth 1 -maxdepth 1 ! -name 'build*' -newer /tmp/copied -printf '%P\n')
  [ -z "$extra" ] || fail "quickstart left $extra in $clone"
done
exit $((failures > 0))
EOS

# The builds inside take no more jobs than this one was given.
in_fresh_system "$root" "$source_dir" "$work/run.sh" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
