#!/usr/bin/env bash
# Builds everything and runs the whole test suite, twice: a normal build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz target for a fixed
# time (scripts/fuzz.sh). Installs missing Debian packages first (needs root for that).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages

jobs=$(nproc)
for variant in build build-asan; do
  flags=()
  [ "$variant" = build-asan ] && flags=(-DSANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  ctest --test-dir "$variant" --output-on-failure -j "$jobs" --timeout 300
done
scripts/fuzz.sh
