#!/usr/bin/env bash
# Builds the library, its host and tools, and runs the demo: a graph of
# persistable objects written through a chain of streams on one thread and read
# back through a pipe on another.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
exec build/default/tools/stmtool demo "$@"
