// The fast-against-literal check of the data reads for the fuzz targets, in
// one chain layout per input.
//
// An input runs its operations once through the library's fast read paths
// and once through the literal path (tests/support/read_paths.h), in the one
// layout of streams between source and reader that a value of the input
// picks; each layout is picked by some value, so the fuzzer reaches them all
// while an input pays for one.
#pragma once

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "support/read_paths.h"

namespace stm::fuzz {

// The layouts in the order their selector values pick them: 0 markable,
// 1 two markables, 2 pipe then markable, 3 pipe only.
inline constexpr test::Layout kLayouts[] = {test::Layout::kMarkable, test::Layout::kTwoMarkables, test::Layout::kPipe,
                                            test::Layout::kPipeOnly};
inline constexpr size_t kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

// The operation bytes `ops` as letters of test::runData (typed reads, plain
// reads, skips, marks on both markable streams), run on a data input stream
// over `data` in layout kLayouts[layout % kLayoutCount], fast and literal;
// returns the first difference, or "" when there is none.
inline std::string compareDataPathsIn(size_t layout, const Bytes& ops, const Bytes& data, std::optional<INT32> cap,
                                      bool lies) {
  static constexpr char kLetters[] = "bcslfduurkmjxFMJX";
  std::string script;
  script.reserve(ops.size());
  for (BYTE op : ops) script += kLetters[op % (sizeof kLetters - 1)];
  layout %= kLayoutCount;
  std::string difference = test::compareReadPaths(
      data, cap, lies, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
      [&](test::Chain& chain) { return test::runData(chain, script); }, kLayouts[layout]);
  if (!difference.empty()) difference = "layout " + std::to_string(layout) + ": " + difference;
  return difference;
}

}  // namespace stm::fuzz
