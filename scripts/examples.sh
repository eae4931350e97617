#!/usr/bin/env bash
# Builds and runs every example in examples/ the ways its users get stm:
#   1. stm installed into a fresh temporary prefix (cmake --install), each
#      example configured against it with find_package(stm CONFIG), and one
#      compiled with the flags of pkg-config (when pkg-config is installed);
#   2. each example with stm as a part of its own build (add_subdirectory).
# Then checks that every C++ snippet of the README is an excerpt of an example,
# so that the snippets compile. Exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/stm-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
quiet() { "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log"; echo "failed: $*" >&2; exit 1; }; }

echo "=== examples: install stm into $work/prefix"
quiet cmake -S "$root" -B "$work/stm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSTM_BUILD_TESTS=OFF -DSTM_BUILD_BENCH=OFF -DSTM_BUILD_TOOLS=OFF
quiet cmake --build "$work/stm" -j "$jobs"
quiet cmake --install "$work/stm" --prefix "$work/prefix"
# Nothing of the build tree may be needed any more.
rm -rf "$work/stm"

for example in "$root"/examples/*/; do
  name=$(basename "$example")
  echo "=== examples: $name, installed stm through find_package"
  quiet cmake -S "$example" -B "$work/$name-installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix"
  quiet cmake --build "$work/$name-installed" -j "$jobs"
  (cd "$work" && "$work/$name-installed/$name")

  echo "=== examples: $name, stm through add_subdirectory"
  quiet cmake -S "$example" -B "$work/$name-subproject" -G Ninja -DSTM_SOURCE_DIR="$root"
  quiet cmake --build "$work/$name-subproject" -j "$jobs"
  (cd "$work" && "$work/$name-subproject/$name")
done

if command -v pkg-config >/dev/null; then
  echo "=== examples: typed_values, installed stm through pkg-config"
  export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
  # shellcheck disable=SC2046
  quiet c++ -o "$work/typed_values-pc" "$root/examples/typed_values/typed_values.cc" $(pkg-config --cflags --libs stm)
  "$work/typed_values-pc"
else
  echo "=== examples: pkg-config is not installed, its check is left out"
fi

# excerpts FILE SOURCE...: every c++ or cmake snippet of FILE appears verbatim in
# one of the SOURCE files.
excerpts() {
  local document=$1 sources="" block="" inside=0 count=0 line file
  shift
  for file in "$@"; do sources+=$(cat "$file")$'\n'; done
  while IFS= read -r line; do
    if [ $inside = 0 ] && { [ "$line" = '```c++' ] || [ "$line" = '```cmake' ]; }; then
      inside=1 block=""
    elif [ $inside = 1 ] && [ "$line" = '```' ]; then
      inside=0 count=$((count + 1))
      if [[ "$sources" != *"$block"* ]]; then
        printf '%s: snippet %d is not an excerpt of %s:\n%s\n' "$document" "$count" "$*" "$block" >&2
        exit 1
      fi
    elif [ $inside = 1 ]; then
      block+=${block:+$'\n'}$line
    fi
  done <"$document"
  echo "    $document: $count snippets, each an excerpt"
}
echo "=== examples: the snippets of the README and the guide are excerpts"
excerpts "$root/README.md" "$root"/examples/*/*.cc "$root"/examples/*/CMakeLists.txt
excerpts "$root/doc/persistable.md" "$root"/samples/*.h "$root"/samples/*.cc
echo "=== examples passed"
