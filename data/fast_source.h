// Which sources a reader of the library may read through their internal read
// entry (data/fast_input.h): the library's own markable input stream and
// pipe, recognised by the object behind the very pointer the reader would
// call (frame/own_stream.h). Header-only, so that no library links another
// for it; a program without one of the classes never recognises one.
#pragma once

#include "data/fast_input.h"
#include "frame/own_stream.h"
#include "markable/markable_input.h"
#include "pipe/pipe.h"

namespace stm {

// The internal read entry of `source`, or null when it is foreign.
inline OFastInput* fastInputOf(XInputStream* source) {
  if (OMarkableInputStream* markable = ownStream<OMarkableInputStream>(source)) return markable;
  if (OPipeImpl* pipe = ownStream<OPipeImpl>(source)) return pipe;
  return nullptr;
}

}  // namespace stm
