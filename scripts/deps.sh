#!/usr/bin/env bash
# Installs with apt-get what building (and with --test, testing) tesvo needs
# and is not on the machine yet. Uses sudo when not run as root.
set -euo pipefail

build_packages=(cmake ninja-build g++ make)
test_packages=(libgtest-dev strace util-linux valgrind clang-16 libclang-rt-16-dev
  python3-fastapi python3-uvicorn python3-httpx python3-pytest python3-sqlalchemy pyflakes3
  man-db bash-completion dpkg-dev lintian fakeroot file
  g++-aarch64-linux-gnu)  # the arm64 build of the program, which keeps its raw calls portable
bench_packages=(hyperfine cookiecutter rsync time strace linux-perf)

wanted=("${build_packages[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) wanted+=("${test_packages[@]}") ;;
    --bench) wanted+=("${bench_packages[@]}") ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
