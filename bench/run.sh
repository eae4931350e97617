#!/usr/bin/env bash
# Builds the benchmarks in the bench preset (Release, -O3, in build/bench) and
# runs them. Arguments go to stm_bench, for example:
#   bench/run.sh --benchmark_filter=Pipe --benchmark_format=json > pipe.json
# The table of each case beside its baseline, with their ratio, goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target stm_bench >/dev/null
exec build/bench/bench/stm_bench "$@"
