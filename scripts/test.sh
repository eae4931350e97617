#!/usr/bin/env bash
# Builds and runs every test: the hygiene checks (formatting, clang-tidy), a
# clang build under its thread-safety analysis (which fails where a guarded
# member is touched without its mutex), the normal build, the examples against
# an installed tree, the soak for a minute, the whole suite under
# ASan/UBSan/LSan and under TSan, and each fuzz target for a bounded time.
# JOBS caps the parallel build and test jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${JOBS:-$(nproc)}

run_preset() {
  local preset=$1
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_preset tsa
LINT_JOBS=$jobs bash scripts/lint.sh build/tsa
run_preset default
bash scripts/examples.sh
# The soak runs for a few seconds within each suite; once, in the normal
# build, for a minute (STM_SOAK_SECONDS to change it).
echo "=== soak: ${STM_SOAK_SECONDS:-60}s"
STM_SOAK_SECONDS=${STM_SOAK_SECONDS:-60} build/default/tests/soak_tests --gtest_brief=1
run_preset asan
run_preset tsan
if [ -f fuzz/run.sh ]; then
  echo "=== fuzz"
  bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
echo "=== all tests passed"
