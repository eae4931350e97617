#!/usr/bin/env bash
# Builds the benchmarks in the default preset and runs them. Arguments go to
# stm_bench, for example:
#   bench/run.sh --benchmark_filter=Pipe --benchmark_format=json > pipe.json
# The table of each case beside its baseline, with their ratio, goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target stm_bench >/dev/null
exec build/default/bench/stm_bench "$@"
