#!/usr/bin/env bash
# Installs with apt-get the Debian packages a task needs and the machine lacks:
# building tesvo always, and with
#   --project  running a generated project in its own virtual environment
#   --package  building the Debian package (cpack -G DEB)
#   --test     running the test suite
#   --bench    running the benchmarks
# Root runs apt-get itself, other users through sudo; a user without sudo is
# told which packages are missing and what to run as root.
set -euo pipefail

build_packages=(cmake ninja-build g++ make)
project_packages=(python3-venv)
package_packages=(dpkg-dev file)
test_packages=(libgtest-dev strace util-linux e2fsprogs valgrind clang-16 libclang-rt-16-dev
  # the template checks: venvs filled from PyPI, a throwaway PostgreSQL cluster
  python3-packaging postgresql ca-certificates
  wrk  # the load generator of the served-contract checks and the server benchmark
  chromium  # opens each generated project's /docs, offline, in the template checks
  nodejs  # runs pyright (from the npm registry) in the template checks
  man-db bash-completion zsh fish lintian fakeroot debootstrap
  g++-aarch64-linux-gnu  # the arm64 build of the program, which keeps its raw calls portable
  libfuse3-dev fuse3 pkgconf  # the commit on a FUSE file system without rename flags
  "${project_packages[@]}" "${package_packages[@]}")
# npm installs pyright; a nodejs from elsewhere (NodeSource's) carries its own npm and conflicts
# with Debian's, so ask for it only where there is no npm at all.
command -v npm >/dev/null || test_packages+=(npm)
bench_packages=(hyperfine cookiecutter rsync time strace linux-perf)

me=${0##*/}
wanted=("${build_packages[@]}")
for arg in "$@"; do
  case "$arg" in
    --project) wanted+=("${project_packages[@]}") ;;
    --package) wanted+=("${package_packages[@]}") ;;
    --test) wanted+=("${test_packages[@]}") ;;
    --bench) wanted+=("${bench_packages[@]}") ;;
    *) echo "usage: $0 [--project] [--package] [--test] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $pkg "* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# What a root shell would run, for the messages below.
root_command="apt-get update && apt-get install ${missing[*]}"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "$me: these Debian packages are missing: ${missing[*]}" >&2
    echo "$me: sudo is not installed, so install them as root (su -), then run this again:" >&2
    echo "  $root_command" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "$me: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
  echo "$me: could not install ${missing[*]}; as root, run:" >&2
  echo "  $root_command" >&2
  exit 1
fi
