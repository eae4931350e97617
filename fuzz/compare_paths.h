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

// The operation bytes `ops` as a script of test::runData (test::dataScriptOf:
// typed reads, plain reads, skips, marks on both markable streams, and
// re-chains that the foreign source makes from inside its calls), run on a
// data input stream over `data` in layout `layout % test::kLayoutCount` (0
// markable, 1 two markables, 2 pipe then markable, 3 pipe only), fast and
// literal; returns the difference, or "" when there is none.
inline std::string compareDataPathsIn(size_t layout, const Bytes& ops, const Bytes& data, std::optional<INT32> cap,
                                      bool lies) {
  layout %= test::kLayoutCount;
  std::string difference = test::compareDataPaths(ops, data, cap, lies, static_cast<test::Layout>(layout));
  if (!difference.empty()) difference = "layout " + std::to_string(layout) + ": " + difference;
  return difference;
}

}  // namespace stm::fuzz
