#!/usr/bin/env bash
# Runs one libFuzzer target (built from fuzz/TARGET.cpp by the fuzz_targets
# external project) for a bounded number of executions over its seed corpus
# (fuzz/corpus/TARGET, never written to) and the corpus it grows in OUTPUT_DIR.
#
# usage: fuzz.sh BINARY SOURCE_DIR OUTPUT_DIR RUNS [libFuzzer options...]
set -euo pipefail

binary=$1 source_dir=$2 out_dir=$3 runs=$4
shift 4
target=$(basename "$binary")

mkdir -p "$out_dir/$target.corpus"
dict=()
[ -f "$source_dir/fuzz/$target.dict" ] && dict=(-dict="$source_dir/fuzz/$target.dict")
log=$out_dir/$target.log
status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$binary" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out_dir/$target-" "${dict[@]}" "$@" \
  "$out_dir/$target.corpus" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz $target: FAILED (status $status); crashing input under $out_dir/$target-*"
  exit 1
fi
done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -1)
echo "fuzz $target: ${done_line:-no summary} ($(grep -m1 -o 'Seed: [0-9]*' "$log"), corpus $(ls "$out_dir/$target.corpus" | wc -l) new inputs)" |
  tee "$out_dir/$target.txt"
