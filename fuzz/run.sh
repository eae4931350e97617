#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset: clang, ASan/UBSan/LSan) and runs
# each for a bounded time, starting from its committed seed corpus.
#
#   bash fuzz/run.sh [SECONDS]     SECONDS per target, default 60
#
# JOBS caps the parallel build jobs and the number of targets that run side
# by side (default: the processors); FUZZ_JOBS sets the latter by itself.
# Fails when a target fails to build, crashes, leaks, trips a sanitizer,
# breaks a model check, hangs on one input (-timeout) or allocates beyond the
# limits below. Found inputs go to build/fuzz/artifacts/<target>/,
# logs to build/fuzz/logs/; the grown corpus is kept in build/fuzz/corpus/ and
# never written into fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cores=${JOBS:-$(nproc)}

# Longest input tried per target: enough for a few nested records or a few
# hundred operations, short enough to keep every run fast.
declare -A max_len=(
  [fuzz_buffers]=1024
  [fuzz_pipe]=1024
  [fuzz_data_input]=4096
  [fuzz_markable]=2048
  [fuzz_object_input]=4096
)

echo "=== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target stm_fuzzers -j "$cores"

bin=build/fuzz/fuzz
mkdir -p build/fuzz/logs build/fuzz/artifacts build/fuzz/corpus
targets=()
for source in fuzz/fuzz_*.cc; do
  name=$(basename "$source" .cc)
  if [ -x "$bin/$name" ]; then
    targets+=("$name")
  else
    echo "warning: $name not built (a library it needs does not exist yet)"
  fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target built" >&2
  exit 1
fi

jobs=${FUZZ_JOBS:-$(( cores < ${#targets[@]} ? cores : ${#targets[@]} ))}
[ "$jobs" -ge 1 ] || jobs=1

# Leaks fail the run; a UBSan finding stops it (the build does not recover).
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local name=$1
  local seeds=fuzz/corpus/$name work=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name/
  mkdir -p "$seeds" "$work" "$artifacts"
  # -timeout: one input running longer is a hang. -rss_limit_mb and
  # -malloc_limit_mb: a length read from the input must never make the code
  # allocate far beyond the input's few kilobytes.
  "$bin/$name" -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$seeds" >"build/fuzz/logs/$name.log" 2>&1
}

echo "=== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A pid_of=()
failed=()
wait_one() {
  local name
  for name in "${!pid_of[@]}"; do
    if ! kill -0 "${pid_of[$name]}" 2>/dev/null; then
      if wait "${pid_of[$name]}"; then
        echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/logs/$name.log" | awk '{print $2}') runs)"
      else
        echo "fuzz $name: FAILED (log build/fuzz/logs/$name.log)"
        tail -n 40 "build/fuzz/logs/$name.log"
        failed+=("$name")
      fi
      unset "pid_of[$name]"
      return 0
    fi
  done
  sleep 1
}
for name in "${targets[@]}"; do
  while [ ${#pid_of[@]} -ge "$jobs" ]; do wait_one; done
  run_target "$name" &
  pid_of[$name]=$!
done
while [ ${#pid_of[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "=== fuzz: all targets passed"
