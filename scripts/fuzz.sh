#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers in build-fuzz and runs each
# for a fixed time: FUZZ_SECONDS (30 by default) per target. Names given on the command
# line run only those targets. Each target keeps its corpus in build-fuzz/corpus/NAME,
# so later runs start from what earlier ones found; a crash stops the run with the
# target's status and leaves its input in build-fuzz/crashes/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages

seconds=${FUZZ_SECONDS:-30}
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DSANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([a-z0-9_]*_fuzz\)$/\1/p' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz targets found" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  echo "== $t (${seconds} s)"
  # The time limit is the fuzzer's own; the outer one only ends a target that hangs.
  timeout --kill-after=10 $((seconds + 120)) "$build/bin/$t" -max_total_time="$seconds" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" 2>"$build/$t.log" ||
    { status=$?; tail -n 40 "$build/$t.log" >&2; echo "fuzz: $t failed ($status)" >&2; exit "$status"; }
  grep -E '^(Done|stat::number_of_executed_units)' "$build/$t.log" | head -n 1
done
