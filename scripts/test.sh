#!/usr/bin/env bash
# Builds and runs every test: the hygiene checks (formatting, clang-tidy), a
# clang build under its thread-safety analysis (which fails where a guarded
# member is touched without its mutex), the normal build, the examples against
# an installed tree, the soak for a minute, the whole suite under
# ASan/UBSan/LSan and under TSan, and each fuzz target for a bounded time.
#
# Prints one line per step with its time and the file that holds its full
# output; a failing step shows the tests that failed (or the end of its
# output) and stops the run. The logs are in build/logs/ (STM_LOG_DIR to
# change), one file per step, replaced by the next run.
# JOBS caps the parallel build and test jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
logs=${STM_LOG_DIR:-build/logs}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
started=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# What a failed step shows of its log: for a test run the tests that failed
# and each failure's first lines, for any other step the end of its output.
show_failure() {
  local log=$1
  if grep -q 'The following tests FAILED' "$log"; then
    grep -E -A4 ': Failure$|^\[  FAILED  \]|Sanitizer|\*\*\*Timeout|\*\*\*Exception' "$log" | cut -c1-200 | head -n 80 || true
    sed -n '/The following tests FAILED/,$p' "$log" | cut -c1-200
  else
    tail -n 40 "$log" | cut -c1-200
  fi
}

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log.
step() {
  local name=$1 begun=$SECONDS
  shift
  local log="$logs/$name.log"
  printf '%-16s' "$name"
  if "$@" >"$log" 2>&1; then
    printf 'ok      %4ds  %s\n' $((SECONDS - begun)) "$log"
  else
    printf 'FAILED  %4ds  %s\n' $((SECONDS - begun)) "$log"
    show_failure "$log"
    echo "stopped after $((SECONDS - started)) s; the full output of the failed step is in $log"
    exit 1
  fi
}

build() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
}

tests() { ctest --preset "$1" -j "$jobs" --output-on-failure; }

# The soak runs for a few seconds within each suite; once, in the normal
# build, for a minute (STM_SOAK_SECONDS to change it).
soak() { STM_SOAK_SECONDS=${STM_SOAK_SECONDS:-60} build/default/tests/soak_tests --gtest_brief=1; }

echo "logs in $logs"
step deps bash scripts/deps.sh
step tsa-build build tsa
step tsa-test tests tsa
step lint env LINT_JOBS="$jobs" bash scripts/lint.sh build/tsa
step default-build build default
step default-test tests default
step examples env JOBS="$jobs" bash scripts/examples.sh
step soak soak
step asan-build build asan
step asan-test tests asan
step tsan-build build tsan
step tsan-test tests tsan
if [ -f fuzz/run.sh ]; then
  step fuzz env JOBS="$jobs" bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
echo "all tests passed in $((SECONDS - started)) s"
