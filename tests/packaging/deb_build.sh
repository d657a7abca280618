#!/usr/bin/env bash
# Builds the Debian package from the build directory's install rules, as
# `cpack -G DEB` does, into OUT_DIR/tesvo.deb for the tests that inspect it.
#
# usage: deb_build.sh CPACK BUILD_DIR OUT_DIR
set -euo pipefail
cpack=$1 build=$2 out=$3

rm -rf "$out"
mkdir -p "$out"
# -B keeps CPack's staging tree and the package out of the build directory.
(umask 022 && cd "$build" && exec "$cpack" -G DEB --config CPackConfig.cmake -B "$out/cpack")
debs=("$out"/cpack/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "FAIL: expected one package in $out/cpack, found: ${debs[*]}" >&2
  exit 1
fi
cp "${debs[0]}" "$out/tesvo.deb"
printf '%s\n' "${debs[0]##*/}" >"$out/file-name"
