#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers in build-fuzz and runs each
# for a fixed time: FUZZ_SECONDS (30 by default) per target. Names given on the command
# line run only those targets. Each target keeps its corpus in build-fuzz/corpus/NAME,
# so later runs start from what earlier ones found; a crash fails the run with the
# target's status and leaves its input in build-fuzz/crashes/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages

source scripts/fuzz_tree.sh

seconds=${FUZZ_SECONDS:-30}
build=$fuzz_build
configure_fuzz_tree

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([a-z0-9_]*_fuzz\)$/\1/p' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz targets found" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# One target runs on each core at once: each is single-threaded, so the run takes the
# time of all targets divided by the cores, not their sum.
fuzz_one() {
  local t=$1 corpus="$build/corpus/$1" crashes="$build/crashes/$1" status=0
  mkdir -p "$corpus" "$crashes"
  # The time limit is the fuzzer's own; the outer one only ends a target that hangs.
  timeout --kill-after=10 $((seconds + 120)) "$build/bin/$t" -max_total_time="$seconds" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" 2>"$build/$t.log" ||
    status=$?
  if [ "$status" -ne 0 ]; then
    { tail -n 40 "$build/$t.log"; echo "fuzz: $t failed ($status)"; } >&2
    return "$status"
  fi
  echo "== $t (${seconds} s): $(grep -E '^(Done|stat::number_of_executed_units)' "$build/$t.log" | head -n 1)"
}

failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=$?
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$?
  running=$((running - 1))
done
exit "$failed"
