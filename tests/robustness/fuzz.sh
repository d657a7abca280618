#!/usr/bin/env bash
# Builds one libFuzzer target from fuzz/TARGET.cpp and the program sources it
# needs, with AddressSanitizer and UBSan, and runs it for a bounded number of
# executions over its seed corpus (fuzz/corpus/TARGET, never written to).
#
# usage: fuzz.sh SOURCE_DIR OUTPUT_DIR TARGET RUNS [libFuzzer options...]
set -euo pipefail

source_dir=$1 out_dir=$2 target=$3 runs=$4
shift 4

# libstdc++'s std::expected needs a compiler with conditionally trivial destructor
# and copy members (clang 16 on); such compilers still announce an older concepts level,
# which the header checks, so the level is stated for them.
cxx=
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$candidate" >/dev/null; then
    major=$("$candidate" -dumpversion | cut -d. -f1)
    if [ "$major" -ge 16 ]; then cxx=$candidate; break; fi
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ of version 16 or later (Debian package clang-16 with libclang-rt-16-dev)" >&2
  exit 1
fi

sources=(src/fs.cpp src/console.cpp src/generate/templates_root.cpp src/generate/copy_file.cpp
  src/generate/random.cpp)
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -D__cpp_concepts=202002L -Wno-macro-redefined -I"$source_dir/src")

mkdir -p "$out_dir/$target.corpus"
binary=$out_dir/$target
objects=()
for s in "${sources[@]}"; do
  object=$out_dir/$target.$(basename "$s" .cpp).o
  # The program builds without exceptions and RTTI; so do its sources here.
  "$cxx" "${flags[@]}" -fno-exceptions -fno-rtti -c "$source_dir/$s" -o "$object" &
  objects+=("$object")
done
"$cxx" "${flags[@]}" -c "$source_dir/fuzz/$target.cpp" -o "$out_dir/$target.harness.o" &
wait_all() { local ok=0; for job in $(jobs -p); do wait "$job" || ok=1; done; return $ok; }
wait_all
"$cxx" "${flags[@]}" "$out_dir/$target.harness.o" "${objects[@]}" -o "$binary"

dict=()
[ -f "$source_dir/fuzz/$target.dict" ] && dict=(-dict="$source_dir/fuzz/$target.dict")
log=$out_dir/$target.log
status=0
symbolizer=$(command -v llvm-symbolizer-${cxx#clang++-} llvm-symbolizer | head -1 || true)
ASAN_SYMBOLIZER_PATH=$symbolizer ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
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
