#!/usr/bin/env bash
# Installs with apt-get the Debian packages a task needs and the machine lacks:
# building tesvo always, and with
#   --project  running a generated project in its own virtual environment
#   --package  building the Debian package (cpack -G DEB)
#   --test     running the test suite
#   --bench    running the benchmarks
# and --quiet: apt-get's output goes to a log file instead, shown when it fails.
# Root runs apt-get itself, other users through sudo; a user without sudo is
# told which packages are missing and what to run as root.
set -euo pipefail

build_packages=(cmake ninja-build g++ make)
project_packages=(python3-venv)
package_packages=(dpkg-dev file)
# The fuzz targets' clang (16 or later) and its libFuzzer runtime: a pair this
# release has, as fuzz_toolchain below finds it.
test_packages=(libgtest-dev strace util-linux e2fsprogs valgrind FUZZ_TOOLCHAIN
  # the template checks: venvs filled from PyPI, a throwaway PostgreSQL cluster
  python3-packaging postgresql ca-certificates
  wrk  # the load generator of the served-contract checks and the server benchmark
  chromium  # opens each generated project's /docs, offline, in the template checks
  curl iproute2  # the README's authentication block, run in a network namespace of its own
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

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The candidate version apt knows for a package, empty when there is none.
candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '^(none)$' || true; }

# fuzz_toolchain: prints the clang and libclang-rt packages, 16 or later, for
# the fuzz targets. A pair already installed is kept; otherwise the release's
# default clang (unversioned names, as Debian 13 has clang 19) when it is new
# enough, else the newest versioned pair it has (Debian 12: clang-19).
fuzz_toolchain() {
  local n version
  for n in $(seq 30 -1 16); do
    if installed "clang-$n" && installed "libclang-rt-$n-dev"; then
      echo "clang-$n libclang-rt-$n-dev"
      return
    fi
  done
  version=$(candidate clang)
  version=${version#*:}
  if [[ ${version%%.*} =~ ^[0-9]+$ ]] && ((${version%%.*} >= 16)) && [ -n "$(candidate libclang-rt-dev)" ]; then
    echo "clang libclang-rt-dev"
    return
  fi
  for n in $(seq 30 -1 16); do
    if [ -n "$(candidate "clang-$n")" ] && [ -n "$(candidate "libclang-rt-$n-dev")" ]; then
      echo "clang-$n libclang-rt-$n-dev"
      return
    fi
  done
  # Nothing found (no package lists yet): the names apt will report on.
  echo "clang libclang-rt-dev"
}

wanted=("${build_packages[@]}")
quiet=false
for arg in "$@"; do
  case "$arg" in
    --quiet) quiet=true ;;
    --project) wanted+=("${project_packages[@]}") ;;
    --package) wanted+=("${package_packages[@]}") ;;
    --test)
      for pkg in "${test_packages[@]}"; do
        # shellcheck disable=SC2207 # two package names, no globs
        if [ "$pkg" = FUZZ_TOOLCHAIN ]; then wanted+=($(fuzz_toolchain)); else wanted+=("$pkg"); fi
      done ;;
    --bench) wanted+=("${bench_packages[@]}") ;;
    *) echo "usage: $0 [--project] [--package] [--test] [--bench] [--quiet]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $pkg "* ]] && continue
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# What a root shell would run, for the messages below.
root_command="apt-get update && apt-get install --no-install-recommends ${missing[*]}"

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

export DEBIAN_FRONTEND=noninteractive
apt_install() { "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; }
if $quiet; then
  log=$(mktemp "${TMPDIR:-/tmp}/tesvo-apt.XXXXXX")
  echo "$me: installing ${#missing[@]} Debian packages (apt-get's output: $log): ${missing[*]}" >&2
  if ! apt_install >"$log" 2>&1 </dev/null; then
    cat "$log" >&2
    echo "$me: apt-get failed; its output is above and in $log" >&2
    failed=true
  else
    failed=false
  fi
else
  echo "$me: installing ${missing[*]}" >&2
  if apt_install; then failed=false; else failed=true; fi
fi
if $failed; then
  echo "$me: could not install ${missing[*]}; as root, run:" >&2
  echo "  $root_command" >&2
  exit 1
fi
