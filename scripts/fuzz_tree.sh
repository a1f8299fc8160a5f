# The fuzz targets' tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer, and
# libFuzzer's coverage in every library. scripts/fuzz.sh builds its targets there and
# scripts/test.sh the whole suite too, so that one tree serves both.
fuzz_build=build-fuzz

configure_fuzz_tree() {
  cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DSANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
}
