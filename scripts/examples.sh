#!/usr/bin/env bash
# Builds and runs every example in examples/ the ways its users get stm:
#   1. stm built in a temporary folder with the release preset (which needs
#      neither GoogleTest nor Google Benchmark), packed into its two Debian
#      packages (cpack; checked when dpkg-deb is installed: their files,
#      stripped binaries, a description each) and installed into a fresh
#      temporary prefix (cmake --install); the build folder is then deleted,
#      so that nothing of it can be reached any more;
#   2. the installed stmtool, run from the prefix: its version, the stream
#      module's version record, the demo graph saved and loaded through the
#      installed sample component;
#   3. each example configured against the prefix with find_package(stm
#      CONFIG): examples/component builds its module with the installed
#      stm_add_component, the module exports exactly the four entry points,
#      its host program loads it, and the installed stmtool registers it;
#      its versions 1 and 2, each in a process of its own, read each other's
#      documents;
#      stm_add_component fails the build of modules that export less or more
#      (tests/component_check);
#      with the flags of pkg-config (when installed) one example program
#      compiled (stm.pc), and the component's module built (stm-component.pc);
#   4. each example with stm as a part of its own build (add_subdirectory).
# Then checks that scripts/demo.sh shows the compiler's errors when its build
# fails, and that every C++ and CMake snippet of the README and of
# doc/persistable.md is an excerpt of an example, so that the snippets
# compile, and runs bench/compare.sh as a smoke check. Exits non-zero at the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/stm-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
quiet() { "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log"; echo "failed: $*" >&2; exit 1; }; }
# expect TEXT FILE: FILE holds the line TEXT.
expect() { grep -qxF -- "$1" "$2" || { cat "$2"; echo "expected the line: $1" >&2; exit 1; }; }
prefix=$work/prefix

echo "=== examples: build stm, pack it, install it into $prefix"
# The release preset, as the README's "Installing it" says: a Release build
# without the tests and benchmarks, which looks for neither GoogleTest nor
# Google Benchmark.
quiet cmake --preset release -S "$root" -B "$work/stm"
if grep -E '^(GTest|benchmark)_DIR' "$work/stm/CMakeCache.txt"; then
  echo "the release preset looks for GoogleTest or Google Benchmark" >&2
  exit 1
fi
quiet cmake --build "$work/stm" -j "$jobs"
quiet cmake --install "$work/stm" --prefix "$prefix"
if command -v dpkg-deb >/dev/null; then
  (cd "$work/stm" && quiet cpack -B "$work/packages")
  dpkg-deb -c "$work/packages/stm-runtime_"*.deb >"$work/runtime.list"
  dpkg-deb -c "$work/packages/stm-dev_"*.deb >"$work/dev.list"
  for file in usr/bin/stmtool usr/lib/libstmhost.so.1 usr/lib/stm/modules/libstm.so; do
    grep -qE " \./$file( ->|$)" "$work/runtime.list" || { echo "stm-runtime lacks $file" >&2; exit 1; }
  done
  for file in usr/include/stm/component/component.h usr/lib/cmake/stm/stmComponent.cmake \
    usr/lib/cmake/stm/stmCheckExports.cmake usr/lib/pkgconfig/stm.pc usr/lib/pkgconfig/stm-component.pc; do
    grep -qE " \./$file( ->|$)" "$work/dev.list" || { echo "stm-dev lacks $file" >&2; exit 1; }
  done
  # Release binaries, stripped, no debug information; a description each.
  dpkg-deb -x "$work/packages/stm-runtime_"*.deb "$work/unpacked"
  for file in usr/bin/stmtool usr/lib/libstmrt.so.1 usr/lib/libstmhost.so.1 usr/lib/stm/modules/libstm.so; do
    if readelf -S "$work/unpacked/$file" | grep -qE '\.(debug_[a-z]+|symtab) '; then
      echo "stm-runtime's $file is not stripped" >&2
      exit 1
    fi
  done
  "$work/unpacked/usr/bin/stmtool" version >"$work/tool.out"
  expect "second version  4980" "$work/tool.out"
  ! ls "$work/packages/"*dbgsym* 2>/dev/null || { echo "a Release build packs no debug information" >&2; exit 1; }
  runtime_summary=$(dpkg-deb -f "$work/packages/stm-runtime_"*.deb Description | head -n 1)
  dev_summary=$(dpkg-deb -f "$work/packages/stm-dev_"*.deb Description | head -n 1)
  [ -n "$runtime_summary" ] && [ "$runtime_summary" != "$dev_summary" ] ||
    { echo "the packages need a description each: '$runtime_summary', '$dev_summary'" >&2; exit 1; }
  echo "    $(cd "$work/packages" && echo *.deb): stripped Release binaries, a description each"
else
  echo "    dpkg-deb is not installed: the packages are left out"
fi
# Nothing of the build tree may be needed any more.
rm -rf "$work/stm"

echo "=== examples: the installed stmtool, from the prefix alone"
tool=$prefix/bin/stmtool
(cd "$work" && "$tool" --version) >"$work/tool.out"
expect "stmtool $(sed -n 's/^project(stm VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" "$work/tool.out"
(cd "$work" && "$tool" version) >"$work/tool.out"
expect "second version  4980" "$work/tool.out"
(cd "$work" && "$tool" save graph.bin && "$tool" load graph.bin) >"$work/tool.out"
expect "group with 3 members" "$work/tool.out"

for example in "$root"/examples/*/; do
  name=$(basename "$example")
  echo "=== examples: $name, installed stm through find_package"
  quiet cmake -S "$example" -B "$work/$name-installed" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  quiet cmake --build "$work/$name-installed" -j "$jobs"
  (cd "$work" && "$work/$name-installed/$name")

  echo "=== examples: $name, stm through add_subdirectory"
  quiet cmake -S "$example" -B "$work/$name-subproject" -G Ninja -DSTM_SOURCE_DIR="$root"
  quiet cmake --build "$work/$name-subproject" -j "$jobs"
  (cd "$work" && "$work/$name-subproject/$name")
done

# transit_module_works FOLDER: FOLDER's libtransit.so exports exactly the four
# entry points, and the installed stmtool registers it by file name from the
# folder that STM_MODULE_DIR names, reads its version record and loads the
# objects of the file that the component program wrote with it.
transit_module_works() {
  local module=$1/libtransit.so
  nm -D --defined-only "$module" | awk '{print $3}' | sort >"$work/exported"
  printf '%s\n' GetVersionInfo exService_getFactory exService_getSmartFactory exService_writeRegEntry >"$work/expected"
  diff "$work/expected" "$work/exported" || { echo "$module exports more or less than the four entry points" >&2; exit 1; }
  (cd "$work" && STM_MODULE_DIR="$1" "$tool" register libtransit.so) >"$work/tool.out"
  expect "        /com.example.transit.comp.Station/VELT/SERVICES/com.example.transit.Station" "$work/tool.out"
  expect "        /com.example.transit.comp.Line/VELT/SERVICES/com.example.transit.Line" "$work/tool.out"
  (cd "$work" && "$tool" version "$module") >"$work/tool.out"
  expect "build date      Jan 12 2026" "$work/tool.out"
  # The network that the component program wrote, read by the module given
  # with --module, and shown by its records.
  (cd "$work" && STM_MODULE_DIR="$1" "$tool" --module libtransit.so load transit.bin) >"$work/tool.out"
  expect "read one com.example.transit.Line, not a group of sample nodes; the file's records, as 'stmtool dump' shows them:" \
    "$work/tool.out"
  expect '   205    back reference  id 2  -> "com.example.transit.Station" at 49  H 12  L 0' "$work/tool.out"
}
echo "=== examples: the component's module, registered by the installed stmtool"
transit_module_works "$work/component-installed"

echo "=== examples: stm_add_component fails the build of a module that exports other than the four entry points"
# refused CASE TEXT: tests/component_check built with CASE fails, says TEXT
# (CMake's line breaks taken out) and leaves no module file behind.
refused() {
  local build=$work/component-check-$1
  quiet cmake -S "$root/tests/component_check" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCASE="$1"
  if cmake --build "$build" >"$work/check.log" 2>&1; then
    cat "$work/check.log"
    echo "the module of case $1 was built; its exports were not checked" >&2
    exit 1
  fi
  tr -s ' \n' ' ' <"$work/check.log" | grep -qF -- "$2" || { cat "$work/check.log"; echo "expected: $2" >&2; exit 1; }
  [ ! -e "$build/libforgetful.so" ] || { echo "case $1 left its module behind" >&2; exit 1; }
}
refused none "It does not export GetVersionInfo, exService_getFactory, exService_getSmartFactory, exService_writeRegEntry."
refused some "It does not export exService_getFactory, exService_getSmartFactory, exService_writeRegEntry."
refused extra "It exports 1 other symbol: forgetful::helperOfTheModule(int)."
echo "    a module without its entry points, with one of them, with an exported helper: each refused"

# Version 2 of the component appends a field to each station (4 bytes); each
# version, in a process of its own, reads what the other wrote.
for built in component-installed component-subproject; do
  echo "=== examples: versions 1 and 2 of the component read each other's documents ($built)"
  v1=$work/$built/component
  v2=$work/$built/component_v2
  (cd "$work" && "$v1" write v1.bin && "$v2" write v2.bin)
  [ "$(stat -c %s "$work/v2.bin")" -eq $(($(stat -c %s "$work/v1.bin") + 16)) ] ||
    { echo "version 2 did not append 4 bytes to each of the 4 stations" >&2; exit 1; }
  # The newer reads the older: no platforms in the data, so they are filled in.
  (cd "$work" && "$v2" read v1.bin) >"$work/tool.out"
  expect "  North: Central zone 1 (platforms not known), Harbour zone 2 (platforms not known)" "$work/tool.out"
  # The older reads the newer: the stream passes over the appended platforms.
  (cd "$work" && "$v1" read v2.bin) >"$work/tool.out"
  expect "  East: Central zone 1, Market zone 1, Airport zone 3" "$work/tool.out"
  (cd "$work" && "$v2" read v2.bin) >"$work/tool.out"
  expect "  East: Central zone 1 (4 platforms), Market zone 1 (3 platforms), Airport zone 3 (6 platforms)" "$work/tool.out"
done

if command -v pkg-config >/dev/null; then
  echo "=== examples: typed_values, installed stm through pkg-config"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  # shellcheck disable=SC2046
  quiet c++ -o "$work/typed_values-pc" "$root/examples/typed_values/typed_values.cc" $(pkg-config --cflags --libs stm)
  "$work/typed_values-pc"
  echo "=== examples: the component's module, built with the flags of pkg-config's stm-component"
  mkdir -p "$work/component-pc"
  # shellcheck disable=SC2046
  quiet c++ -o "$work/component-pc/libtransit.so" "$root/examples/component/transit_module.cc" \
    $(pkg-config --cflags --libs stm-component)
  transit_module_works "$work/component-pc"
else
  echo "=== examples: pkg-config is not installed, its check is left out"
fi

echo "=== examples: scripts/demo.sh on a tree whose tool does not compile shows the compiler's error"
tree=$work/broken-tree
mkdir -p "$tree"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf -) |
  tar -xf - -C "$tree"
echo 'int demoThatDoesNotCompile(' >>"$tree/tools/demo.cc"
status=0
JOBS=$jobs bash "$tree/scripts/demo.sh" >"$work/demo.out" 2>"$work/demo.err" || status=$?
[ "$status" = 1 ] && [ ! -s "$work/demo.out" ] || { cat "$work/demo.out" "$work/demo.err"; echo "demo.sh: exit $status" >&2; exit 1; }
for text in "demo: building the stream module, the sample component and stmtool" "tools/demo.cc:" "error: " \
  "demo: the build failed"; do
  grep -qF -- "$text" "$work/demo.err" || { cat "$work/demo.err"; echo "demo.sh does not say: $text" >&2; exit 1; }
done
echo "    it said what it built, showed the error and exited 1"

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
excerpts "$root/README.md" "$root"/examples/*/*.cc "$root"/examples/*/*.h "$root"/examples/*/CMakeLists.txt
excerpts "$root/doc/persistable.md" "$root"/examples/component/*.cc "$root"/examples/component/*.h \
  "$root"/examples/component/CMakeLists.txt
# The comparison with the peers (bench/compare.sh) as a smoke check only: a few
# cases, very short, with the default build's stm_bench and only a peer whose
# JDK is already installed; it shows that the command runs and writes its table
# and chart, and measures nothing.
echo "=== examples: bench/compare.sh --smoke (checks the command, measures nothing)"
quiet bash "$root/bench/compare.sh" --smoke --preset default --out "$work/compare"
expect "| scaling case (one shared host) | per thread at T = 1 | T = 2 |" "$work/compare/compare.md"
grep -q '^| readLong, pipe → data stream | value | [0-9.]* | ' "$work/compare/compare.md" ||
  { cat "$work/compare/compare.md"; echo "the comparison table lacks its readLong row" >&2; exit 1; }
python3 -c 'import sys, xml.etree.ElementTree as e; e.parse(sys.argv[1])' "$work/compare/compare.svg"
echo "=== examples passed"
