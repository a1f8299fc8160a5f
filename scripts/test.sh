#!/usr/bin/env bash
# Builds everything and runs the whole test suite, twice: a normal build (build/) and one
# with AddressSanitizer and UndefinedBehaviorSanitizer, which is the fuzz targets' clang
# tree (build-fuzz/, see scripts/fuzz_tree.sh); there every fuzz target runs for a fixed
# time (scripts/fuzz.sh) before the suite. Installs missing Debian packages first (needs
# root for that).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/fuzz_tree.sh
need_packages

jobs=$(nproc)
# Most tests wait, on timers, on peers and on the programs they start, far more than they
# compute: with one test per core the cores idle four fifths of the time.
# Beyond a couple of dozen at once a big machine gains little and the tests' timers run
# late under the load.
test_jobs=$((4 * jobs))
[ "$test_jobs" -gt 24 ] && test_jobs=24

# On CI nobody runs a debugger: line tables are enough for a backtrace, and the locals'
# debug information is a third of the normal build's compile time.
flags=()
[ "${CI:-}" = true ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300

# The fuzzers run alone: beside the suite they would take its cores.
echo "== $fuzz_build"
configure_fuzz_tree
cmake --build "$fuzz_build" -j "$jobs"
scripts/fuzz.sh
ctest --test-dir "$fuzz_build" --output-on-failure -j "$test_jobs" --timeout 300
