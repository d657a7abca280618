#!/usr/bin/env bash
# Times tesvo against cp -rn, rsync -a --ignore-existing and cookiecutter on the
# same trees and prints one markdown report on stdout. Progress goes to stderr.
#
#   bench/run.sh [--full] [--tmp DIR] [--output FILE] [--keep]
#   bench/run.sh --smoke --tesvo BIN --templates DIR      (tiny trees, few runs)
#
# The default run takes a few minutes: the shipped clean template, 5000 small
# files and 200 big ones, each timed in interleaved rounds (every round runs
# each tool once, in a fresh random order; the report gives medians), start-up,
# system calls and peak memory. --full takes five to ten times the samples and
# adds the file-count sweep and a fully static variant for the start-up row
# (about half an hour on a busy machine). The machine's load average is printed
# as it goes and in the report: figures from a busy machine say so.
#
# Without --tesvo it installs what is missing (scripts/deps.sh --bench) and
# builds the release preset. --tmp picks where the trees and every tool's output
# go (default: $TMPDIR or /tmp); all tools write to that one file system.
# --smoke installs nothing: with a tool missing it says so and exits 77.
# This measures; it never fails on a figure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/bench
smoke=0 full=0 keep=0 no_static=0 tesvo_bin= templates= output= base=${TMPDIR:-/tmp}

die() { echo "bench: $*" >&2; exit 2; }
say() { echo "bench: $*" >&2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --full) full=1 ;;
    --keep) keep=1 ;;
    --no-static) no_static=1 ;;  # --full without the static variant
    --tesvo) tesvo_bin=${2:?}; shift ;;
    --templates) templates=${2:?}; shift ;;
    --tmp) base=${2:?}; shift ;;
    --output) output=${2:?}; shift ;;
    *) die "unknown argument: $1 (see the head of $0)" ;;
  esac
  shift
done
[ -n "$tesvo_bin" ] && [ -z "$templates" ] && templates=$(dirname "$tesvo_bin")/../templates
[ "$smoke" = 1 ] && { [ -n "$tesvo_bin" ] || die "--smoke needs --tesvo"; full=0; }
static=0
[ "$full" = 1 ] && [ "$no_static" = 0 ] && static=1
mode=quick
[ "$full" = 1 ] && mode=full
[ "$smoke" = 1 ] && mode=smoke

# ---- tools -------------------------------------------------------------------
need=(cookiecutter rsync strace /usr/bin/time /usr/bin/python3 findmnt)
[ -z "$tesvo_bin" ] && need+=(cmake ninja g++)
missing=()
for t in "${need[@]}"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$smoke" = 1 ]; then
    echo "bench smoke: SKIPPED, not installed: ${missing[*]} (scripts/deps.sh --bench installs them)"
    exit 77
  fi
  say "installing what is missing (${missing[*]})"
  "$root/scripts/deps.sh" --bench >&2
fi

# ---- build -------------------------------------------------------------------
if [ -z "$tesvo_bin" ]; then
  say "building the release preset"
  (cd "$root" && cmake --preset release >&2 && cmake --build --preset release >&2)
  tesvo_bin=$root/build-release/bin/tesvo
  templates=$root/build-release/templates
fi
[ -x "$tesvo_bin" ] || die "no executable at $tesvo_bin"

# ---- work area ---------------------------------------------------------------
mkdir -p "$base"
work=$(mktemp -d "$(cd "$base" && pwd)/tesvo-bench.XXXXXX")
case "$work" in *[\ \'\"\\]*) rm -rf "$work"; die "pick a --tmp without spaces or quotes" ;; esac
if [ "$keep" = 1 ]; then say "keeping $work"; else trap 'rm -rf "$work"' EXIT; fi
prefix=$work/prefix res=$work/results out=$work/out cc=$work/cc
mkdir -p "$prefix/bin" "$prefix/templates" "$res" "$out" "$cc" "$work/home"
# A copy, not a link: tesvo finds its templates from /proc/self/exe.
cp "$tesvo_bin" "$prefix/bin/tesvo"

if [ "$static" = 1 ]; then
  # A fully static variant, built outside the source tree, for the start-up row.
  say "building a fully static variant"
  if cmake -S "$root" -B "$work/build-static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DTESVO_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >"$work/static.log" 2>&1 &&
     cmake --build "$work/build-static" --target tesvo >>"$work/static.log" 2>&1; then
    cp "$work/build-static/bin/tesvo" "$prefix/bin/tesvo-static"
  else
    say "static build failed, see $work/static.log (row left out)"
  fi
fi

# ---- trees ----------------------------------------------------------------
# runs: interleaved rounds per tree (warm-up rounds first, untimed); settle:
# seconds to wait after removing the previous output, so that the kernel's
# deferred freeing is not billed to the next run.
case "$mode" in
  smoke)
    small_files=40 small_dirs=4 big_files=3 linear=(10 20 40) settle_small=0 settle_big=0
    clean_runs=(--warmup 0 --runs 2) tree_runs=(--warmup 0 --runs 2) sweep_runs=(--warmup 0 --runs 2)
    slow_runs=(--warmup 0 --runs 2) start_runs=(--warmup 1 --runs 5) ;;
  quick)
    small_files=5000 small_dirs=250 big_files=200 linear=() settle_small=0 settle_big=0.3
    clean_runs=(--warmup 5 --runs 40) tree_runs=(--warmup 1 --runs 10) sweep_runs=()
    slow_runs=(--warmup 0 --runs 2) start_runs=(--warmup 20 --runs 300) ;;
  full)
    small_files=5000 small_dirs=250 big_files=200 linear=(1250 2500 5000) settle_small=0 settle_big=0.3
    clean_runs=(--warmup 10 --runs 300) tree_runs=(--warmup 2 --runs 60) sweep_runs=(--warmup 1 --runs 50)
    slow_runs=(--warmup 1 --runs 5) start_runs=(--warmup 50 --runs 3000) ;;
esac

trees=()
if [ -d "$templates/clean" ] && [ -n "$(ls -A "$templates/clean")" ]; then
  cp -r "$templates/clean" "$prefix/templates/clean"
  trees+=(clean)
else
  say "no shipped clean template under $templates: its row is left out"
fi
say "writing the trees under $work"
/usr/bin/python3 "$bench/make_tree.py" small "$prefix/templates/small" "$small_files" "$small_dirs"
trees+=(small)
/usr/bin/python3 "$bench/make_tree.py" big "$prefix/templates/big" "$big_files"
trees+=(big)
# The file-count sweep: the small tree's density at fewer files; its largest
# point is the small tree itself.
sweep() { [ "$1" = "$small_files" ] && echo small || echo "small-$1"; }
for n in "${linear[@]}"; do
  [ "$n" = "$small_files" ] && continue
  /usr/bin/python3 "$bench/make_tree.py" small "$prefix/templates/small-$n" "$n" $((n / 20 > 0 ? n / 20 : 1))
done
# The same trees as cookiecutter templates, hard-linked so that every tool
# reads the same cached pages.
for t in "${trees[@]}"; do
  mkdir -p "$cc/$t"
  /usr/bin/python3 "$bench/make_tree.py" cookiecutter "$prefix/templates/$t" "$cc/$t/cookiecutter.json"
  cp -al "$prefix/templates/$t" "$cc/$t/{{cookiecutter.project_slug}}"
done
printf 'cookiecutters_dir: "%s"\nreplay_dir: "%s"\n' "$work/home/cc" "$work/home/replay" >"$work/cc.yaml"

# ---- wall time ---------------------------------------------------------------
read -r load_start _ </proc/loadavg
say "mode $mode; one-minute load average $load_start on $(nproc) cores"
# Every command runs without a shell; its prepare step removes the previous
# output, untimed; for the large trees it also syncs and waits.
prep() {
  if [ "$2" = 0 ]; then printf "rm -rf -- %s" "$1"
  else printf "sh -c 'rm -rf -- %s && sync && sleep %s'" "$1" "$2"; fi
}

# add NAME PREPARE COMMAND ... then timed RESULT_NAME --warmup W --runs N:
# times the commands added so far interleaved into RESULT_NAME.json.
names=() preps=() cmds=()
add() { names+=("$1"); preps+=("$2"); cmds+=("$3"); }
timed() {
  local result=$1 i args=()
  shift
  for ((i = 0; i < ${#names[@]}; i++)); do
    [ -n "${preps[i]}" ] && args+=(--prepare "${preps[i]}")
    args+=(-n "${names[i]}" "${cmds[i]}")
  done
  /usr/bin/python3 "$bench/interleave.py" "$@" --export-json "$res/$result.json" "${args[@]}" ||
    die "timing $result failed"
  names=() preps=() cmds=()
}

for t in "${trees[@]}"; do
  src=$prefix/templates/$t
  settle=$settle_big runs=("${tree_runs[@]}")
  [ "$t" = clean ] && settle=$settle_small runs=("${clean_runs[@]}")
  say "timing $t: tesvo, cp -rn, rsync (${runs[*]})"
  add tesvo "$(prep "$out/$t-tesvo" "$settle")" "$prefix/bin/tesvo init --type $t --target $out/$t-tesvo"
  add cp "$(prep "$out/$t-cp" "$settle")" "cp -rn $src $out/$t-cp"
  add rsync "$(prep "$out/$t-rsync" "$settle")" "rsync -a --ignore-existing $src/ $out/$t-rsync/"
  timed "time-$t" "${runs[@]}"
  say "timing $t: cookiecutter (${slow_runs[*]})"
  add cookiecutter "$(prep "$out/$t-cookiecutter" "$settle")" \
    "env HOME=$work/home cookiecutter --no-input --config-file $work/cc.yaml --output-dir $out/$t-cookiecutter $cc/$t"
  timed "time-$t-cookiecutter" "${slow_runs[@]}"
  # Every tool must have produced the same bytes; a difference is reported, not fatal.
  for tool in tesvo cp rsync cookiecutter; do
    dst=$out/$t-$tool
    [ "$tool" = cookiecutter ] && dst=$dst/app
    if diff -r "$src" "$dst" >/dev/null 2>&1; then echo "$t $tool same"; else echo "$t $tool DIFFERENT"; fi
  done >>"$res/check.txt"
  rm -rf "$out/$t-"*
done

if [ ${#linear[@]} -gt 0 ]; then
  say "timing the file-count sweep (${sweep_runs[*]})"
  for n in "${linear[@]}"; do
    add "tesvo $n" "$(prep "$out/lin-tesvo-$n" "$settle_big")" \
      "$prefix/bin/tesvo init --type $(sweep "$n") --target $out/lin-tesvo-$n"
    add "cp $n" "$(prep "$out/lin-cp-$n" "$settle_big")" "cp -rn $prefix/templates/$(sweep "$n") $out/lin-cp-$n"
  done
  timed linear "${sweep_runs[@]}"
  rm -rf "$out/lin-"*
fi

say "timing start-up (${start_runs[*]})"
add true "" /bin/true
add "tesvo help" "" "$prefix/bin/tesvo help"
[ -x "$prefix/bin/tesvo-static" ] && add "tesvo help (static)" "" "$prefix/bin/tesvo-static help"
timed startup "${start_runs[@]}"

# ---- system calls and memory --------------------------------------------------
say "counting system calls and peak RSS"
for t in "${trees[@]}" ${linear[0]:+"$(sweep "${linear[0]}")"}; do
  rm -rf "$out/s"
  strace -f -c -o "$res/strace-tesvo-$t.txt" "$prefix/bin/tesvo" init --type "$t" --target "$out/s" 2>>"$work/stderr.log"
  rm -rf "$out/s"
  strace -f -c -o "$res/strace-cp-$t.txt" cp -rn "$prefix/templates/$t" "$out/s"
  for tool in tesvo cp; do
    rm -rf "$out/s"
    if [ $tool = tesvo ]; then cmd=("$prefix/bin/tesvo" init --type "$t" --target "$out/s")
    else cmd=(cp -rn "$prefix/templates/$t" "$out/s"); fi
    /usr/bin/time -f %M -o "$res/rss-$tool-$t.txt" "${cmd[@]}" 2>>"$work/stderr.log"
  done
done
rm -rf "$out/s"

# ---- report --------------------------------------------------------------------
# findmnt -T finds nothing where the work directory's file system is not in
# the mount table (a chroot whose root is no mount point): say so and go on.
if ! fstype=$(findmnt -n -o FSTYPE -T "$work" 2>&1) || [ -z "$fstype" ]; then
  say "findmnt -T $work found no mount holding it (${fstype:-no output}; a chroot whose root is no mount point?); the file system is reported as unknown"
  fstype=unknown
fi
{
  grep -m1 '^model name' /proc/cpuinfo | sed 's/.*: *//'
  nproc
  uname -r
  echo "$fstype"
  echo "$work"
  echo "$mode"
  echo "$load_start"
  read -r load_end _ </proc/loadavg
  echo "$load_end"
  date -u '+%Y-%m-%d %H:%M UTC'
  git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown
  free -g | awk '/^Mem:/ { print $2 }'
  cookiecutter --version | awk '{ print $2 }'
  cp --version | awk 'NR == 1 { print $NF }'
  rsync --version | awk 'NR == 1 { print $3 }'
} >"$res/machine.txt"
if [ -n "$output" ]; then
  /usr/bin/python3 "$bench/report.py" "$res" "$prefix/templates" "${trees[*]}" "${linear[*]}" | tee "$output"
else
  /usr/bin/python3 "$bench/report.py" "$res" "$prefix/templates" "${trees[*]}" "${linear[*]}"
fi
