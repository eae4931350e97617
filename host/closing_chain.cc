#include "host/closing_chain.h"

#include <cstdio>

namespace host {

void reportCloseFailure(const std::exception& failure) {
  std::fprintf(stderr, "stm: closing an output chain failed: %s\n", failure.what());
}

void abandonOutputChain(const tarn::XOutputStreamRef& head) noexcept {
  tarn::XOutputStreamRef stream = head;
  while (stream.is()) {
    tarn::XActiveDataSourceRef source;
    tarn::XOutputStreamRef next;
    try {
      source = tarn::XActiveDataSourceRef(stream, tarn::kQuery);
      if (!source.is()) return;
      next = source->getOutputStream();
      source->setOutputStream(tarn::XOutputStreamRef());
    } catch (...) {
      // Unchained as far as it goes; the rest stays as it is.
      return;
    }
    stream = next;
  }
}

}  // namespace host
