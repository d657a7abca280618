#!/usr/bin/env bash
# Without dpkg-shlibdeps (dpkg-dev not installed) `cpack -G DEB` fails and
# says what to install, instead of writing a package with no Depends. The
# tool is hidden by a non-executable file mounted over it in a mount
# namespace of this test's own.
#
# usage: deb_shlibdeps_test.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1 build=$2
source "$(dirname "$0")/lib.sh"
need_mount_namespace

need_tool dpkg-shlibdeps dpkg-dev
shlibdeps=$(type -P dpkg-shlibdeps)
: >"$work/not-a-program"
status=0
(cd "$build" && unshare --mount --propagation private sh -c \
  'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$work/not-a-program" "$shlibdeps" \
  "$cpack" -G DEB --config CPackConfig.cmake -B "$work/out") >"$work/log" 2>&1 || status=$?

[[ $status -ne 0 ]] || fail "cpack -G DEB succeeded without dpkg-shlibdeps"
grep -q 'dpkg-shlibdeps is not installed' "$work/log" || fail "cpack did not say dpkg-shlibdeps is missing"
grep -q 'dpkg-dev (scripts/deps.sh --package)' "$work/log" || fail "cpack did not say what to install"
debs=$(find "$work/out" -name "*.deb" 2>/dev/null || true)
expect_eq "packages written" "" "$debs"
((failures == 0)) || sed 's/^/    /' "$work/log" >&2
finish
