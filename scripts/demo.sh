#!/usr/bin/env bash
# Builds what the demo runs (the library module, the sample component, their
# runtime and host, and stmtool, in the default preset) and runs the demo: a
# graph of persistable objects written through a chain of streams on one
# thread and read back through a pipe on another.
#
# Says on standard error what it builds; the build's output goes to
# build/demo-build.log. When the build fails, the compiler's messages are
# shown (every failed step with what it printed) and the script exits 1.
# JOBS caps the parallel build jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
log=build/demo-build.log
bash scripts/deps.sh
mkdir -p build
echo "demo: building the stream module, the sample component and stmtool (preset default, in build/default, $jobs jobs at a time; the output in $log)" >&2
if ! { cmake --preset default && cmake --build --preset default -j "$jobs" --target stmtool; } >"$log" 2>&1; then
  # Ninja marks each failed step with FAILED: and then shows what it printed;
  # the progress lines of the steps around it are left out.
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | grep -vE '^\[[0-9]+/[0-9]+\] ' >&2
  else
    tail -n 60 "$log" >&2
  fi
  echo "demo: the build failed (the whole output is in $log)" >&2
  exit 1
fi
exec build/default/tools/stmtool demo "$@"
