#!/usr/bin/env bash
# Builds one package from the build directory's install rules, as
# `cpack -G GENERATOR` does, and copies it to OUT_DIR/tesvo.deb (DEB) or
# OUT_DIR/tesvo.tar.gz (TGZ) for the tests that inspect it; OUT_DIR/file-name
# records the name CPack gave it.
#
# usage: package_build.sh CPACK BUILD_DIR OUT_DIR DEB|TGZ
set -euo pipefail
cpack=$1 build=$2 out=$3 generator=$4
case $generator in
  DEB) extension=deb ;;
  TGZ) extension=tar.gz ;;
  *) echo "usage: $0 CPACK BUILD_DIR OUT_DIR DEB|TGZ" >&2; exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out"
# -B keeps CPack's staging tree and the package out of the build directory.
(umask 022 && cd "$build" && exec "$cpack" -G "$generator" --config CPackConfig.cmake -B "$out/cpack")
packages=("$out"/cpack/*."$extension")
if ((${#packages[@]} != 1)) || [[ ! -f ${packages[0]} ]]; then
  echo "FAIL: expected one package in $out/cpack, found: ${packages[*]}" >&2
  exit 1
fi
cp "${packages[0]}" "$out/tesvo.$extension"
printf '%s\n' "${packages[0]##*/}" >"$out/file-name"
