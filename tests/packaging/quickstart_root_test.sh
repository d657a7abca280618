#!/usr/bin/env bash
# A newcomer's first run on a fresh Debian 12: in a minimal bookworm root file
# system with only git and ca-certificates added, the source tree is copied in
# (as a clone would bring it) for root and for a user without sudo, and
#   1. the user's scripts/quickstart names the missing packages and the command
#      to run as root, and stops;
#   2. root's scripts/quickstart installs them, builds, generates, sets the
#      project up from PyPI, runs its tests and prints the command that serves
#      it, which serves /docs when run as printed;
#   3. the same for the user, in the user's own clone;
#   4. a second run into the same directory says to pick a new name;
#   5. the clones stay clean: the projects land beside them.
# The root is made once with debootstrap and kept in CACHE_DIR; each run works
# on an overlay of it, so every run starts from the fresh system. Needs root, a
# mount namespace, deb.debian.org and PyPI; without them it is skipped.
#
# usage: quickstart_root_test.sh SOURCE_DIR CACHE_DIR
set -euo pipefail
source_dir=$1 cache=$2
source "$(dirname "$0")/lib.sh"
need_mount_namespace

need_url https://pypi.org/simple/pip/ "the generated project cannot be set up"
debian_root root "$cache" bookworm --include=git,ca-certificates

# The run inside the root, as root; the user is dev, who has no sudo.
cat >"$work/run.sh" <<'EOS'
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as_dev() {
  runuser -u dev -- env -i HOME=/home/dev PATH=/usr/local/bin:/usr/bin:/bin \
    CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL" "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# quickstart WHO: runs scripts/quickstart in WHO's clone; its output in /tmp/qs-WHO.
quickstart() {
  local who=$1 home=/root status=0 start=$SECONDS
  [ "$who" = root ] || home=/home/$who
  if [ "$who" = root ]; then
    (cd /root/tesvo && scripts/quickstart) >/tmp/qs-root 2>&1 || status=$?
  else
    as_dev bash -c 'cd ~/tesvo && scripts/quickstart' >/tmp/qs-$who 2>&1 || status=$?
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
grep -q 'apt-get update && apt-get install cmake ninja-build g++ make python3-venv' /tmp/qs-dev ||
  { fail "quickstart as dev did not print the command to run as root"; cat /tmp/qs-dev; }

# 2: root.
quickstart root || { fail "quickstart as root failed"; tail -n 40 /tmp/qs-root; }
tail -n 5 /tmp/qs-root
grep -q 'tests passed' /tmp/qs-root || fail "quickstart as root did not report passing tests"
serve root

# 3: the user, now that root has installed the packages.
quickstart dev || { fail "quickstart as dev failed"; tail -n 40 /tmp/qs-dev; }
serve dev

# 4: the same directory again.
if quickstart dev; then fail "a second quickstart into the same directory succeeded"; fi
grep -q 'pick a new directory name' /tmp/qs-dev || { fail "no hint to pick a new name"; cat /tmp/qs-dev; }

# 5: the clones are as they came, bar the build trees.
for clone in /root/tesvo /home/dev/tesvo; do
  extra=$(cd "$clone" && find . -mindepth 1 -maxdepth 1 ! -name 'build*' -newer /tmp/copied -printf '%P\n')
  [ -z "$extra" ] || fail "quickstart left $extra in $clone"
done
exit $((failures > 0))
EOS

# The overlay, the copied tree and the mounts live in this test's own mount
# namespace: nothing stays mounted, and the cached root is never written.
mkdir "$work/upper" "$work/overlay-work" "$work/merged"
unshare --mount --propagation private bash -c '
  set -e
  root=$1 work=$2 source_dir=$3
  merged=$work/merged
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged"
  mount --rbind /dev "$merged/dev"
  mount -t proc proc "$merged/proc"
  mount -t sysfs sys "$merged/sys"
  mount -t tmpfs tmpfs "$merged/tmp"
  chmod 1777 "$merged/tmp"
  cp "$work/run.sh" "$merged/tmp/run.sh"
  cp /etc/resolv.conf "$merged/etc/resolv.conf"
  # A network that inspects TLS has a CA of its own: what this machine trusts
  # beyond Debian s own list, the new system trusts too.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$merged/usr/local/share/ca-certificates/"
    chroot "$merged" update-ca-certificates >/dev/null 2>&1
  fi
  chroot "$merged" useradd --create-home --shell /bin/bash dev
  # The tree a clone brings: the tracked files and the new ones not ignored.
  for clone in "$merged/root/tesvo" "$merged/home/dev/tesvo"; do
    mkdir "$clone"
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$clone"
  done
  chroot "$merged" chown -R dev:dev /home/dev/tesvo
  touch "$merged/tmp/copied"
  # The builds inside take no more jobs than this one was given.
  exec chroot "$merged" /usr/bin/env -i HOME=/root TERM=dumb CMAKE_BUILD_PARALLEL_LEVEL=$4 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash /tmp/run.sh
' _ "$root" "$work" "$source_dir" "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" && status=0 || status=$?
exit "$status"
