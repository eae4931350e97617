#!/usr/bin/env bash
# Checks the tree's hygiene and fails when either check finds something.
#
#   1. Every tracked .h and .cc file is formatted as .clang-format says
#      (clang-format --dry-run --Werror).
#   2. clang-tidy, with the checked-in .clang-tidy settings, finds nothing in
#      the runtime, the library, the host, the samples and the tool (each
#      source file of theirs in the build's compile_commands.json, headers of
#      those folders included as .clang-tidy's HeaderFilterRegex says). The
#      tests are not checked: they copy, move from and forward on purpose.
#   3. The folders form layers: each folder includes only from itself and the
#      folders listed below it in scripts/layers.txt, never from one above.
#
# Usage: scripts/lint.sh [build-dir]. The build directory must hold a
# compile_commands.json of a clang build (the `tsa` preset makes one; it is
# configured here when missing). LINT_JOBS sets how many clang-tidy processes
# run at once (default: JOBS, else the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tsa}
jobs=${LINT_JOBS:-${JOBS:-$(nproc)}}
failed=0

echo "=== lint: clang-format"
unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z '*.h' '*.cc')
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'not formatted (clang-format -i fixes it): %s\n' "${unformatted[@]}"
  failed=1
fi

echo "=== lint: layers"
if ! python3 scripts/check_layers.py; then
  failed=1
fi

echo "=== lint: clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset tsa >/dev/null
  build=build/tsa
fi
# The sources of the folders that clang-tidy checks, as the build compiles them.
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$PWD" <<'EOF'
import json, os, sys
checked = ("brume", "plin", "tarn", "component", "frame", "module", "buffers", "pipe", "markable", "data", "object",
           "host", "samples", "tools")
root = sys.argv[2]
files = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in checked:
        files.add(path)
print("\n".join(sorted(files)))
EOF
)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet >"$log" 2>/dev/null || status=$?
# A finding in a header shows once for each source that includes it.
findings=$(grep -E '(warning|error): ' "$log" | sed "s|$PWD/||" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: findings above"
  failed=1
elif [ "$status" -ne 0 ]; then
  cat "$log"
  echo "clang-tidy failed"
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "=== lint: clean"
