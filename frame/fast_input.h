// The internal read entry between the library's own input streams.
//
// A reading stream whose source is one of the library's own streams reads a
// value into its own memory through OFastInput instead of a new sequence and
// a virtual readBytes per value. Each entry runs exactly the logic of the
// source's readBytes: the same requests reach the source's own neighbours, in
// the same order and with the same counts, the same bytes are consumed, the
// same exceptions come out, and a read blocks where readBytes would block.
// Only where the delivered bytes go differs, which no neighbour can see.
//
// The library's own input streams (the pipe and the markable input stream)
// implement it and note their class with OwnClasses (frame/own_class.h);
// `of` accepts a source only when the object behind the very pointer a
// reader would call is of one of them. No class of a stream is named here,
// so the readers need none of the sources' libraries, and no library links
// another for it.
//
// A call that leaves the library (to a foreign neighbour) may change the
// reader's chain. readRequests therefore hands control back after any
// request that made one, and the reader looks at its chain again before the
// next request.
#pragma once

#include <cstddef>

#include "frame/own_class.h"
#include "frame/runtime.h"

namespace stm {

// A run of readBytes requests, each known only once the bytes before it are
// in: next() is the size of the next request (0: no more; the same answer
// until take), take() gets its bytes and does not throw.
class ORequestRun {
 public:
  // The largest request of a run.
  static constexpr INT32 kLargest = 8;
  // Bytes at most that a stream copies out at once to serve the requests
  // that they cover.
  static constexpr INT32 kChunk = 64;
  // REQUIRES: 0 <= result <= kLargest.
  virtual INT32 next() = 0;
  virtual void take(const BYTE* bytes, INT32 count) = 0;
  // While the next requests are of one byte each: takes as many of the
  // `count` bytes at `bytes` as they want, one request each, and returns how
  // many it took. REQUIRES: next() == 1.
  virtual INT32 takeBytes(const BYTE* bytes, INT32 count) {
    INT32 used = 0;
    while (used < count && next() == 1) take(bytes + used++, 1);
    return used;
  }

 protected:
  ~ORequestRun() = default;
};

// Hands `run` the requests that the `count` bytes at `bytes` cover, from
// `size`, the size of its next request, on; returns the bytes used and leaves
// in `size` the size of the first request left (0: none).
inline INT32 serveFrom(ORequestRun& run, const BYTE* bytes, INT32 count, INT32& size) {
  INT32 used = 0;
  while (size > 0 && used + size <= count) {
    if (size == 1) {
      used += run.takeBytes(bytes + used, count - used);
    } else {
      run.take(bytes + used, size);
      used += size;
    }
    size = run.next();
  }
  return used;
}

class OFastInput {
 public:
  // The own classes that offer this entry, by their XInputStream.
  using OwnSources = OwnClasses<OFastInput, XInputStream>;
  // The internal read entry of `source`, or null when it is foreign.
  static OFastInput* of(XInputStream* source) { return OwnSources::of(source); }

  // What readBytes(data, size) with a new sequence of `size` zero bytes
  // does, the bytes delivered going to `out`. True when the read delivered
  // exactly `size` bytes (a source that reports `size` but hands over fewer
  // counts as short, as it does for the data stream's typed reads); the
  // bytes consumed by a short read are consumed all the same.
  // REQUIRES: size > 0.
  virtual bool readWhole(BYTE* out, INT32 size) = 0;
  // What the data stream's readWhole of each request of `run` does, one
  // after another, until the run wants no more or until a request called a
  // neighbour through its public interface (a call that may leave the
  // library): the bytes of each go to run.take. Serves at least one request
  // unless the run wants none; the caller looks at its chain again before it
  // asks for the rest.
  // UnexpectedEOFException when a request is not delivered whole (its bytes
  // consumed all the same).
  virtual void readRequests(ORequestRun& run) = 0;
  // Serves the requests of `run` one after another while the bytes of each
  // are all there, each exactly as readBytes(data, size) made at that moment
  // would serve it, without blocking and without asking a neighbour for
  // anything. Stops, taking nothing of it, at the first request that
  // readBytes could not serve that way (it would wait, read from a
  // neighbour, return short or throw): the caller makes that one itself.
  virtual void serveReady(ORequestRun& run) = 0;

 protected:
  OFastInput() = default;
  ~OFastInput() = default;
};

}  // namespace stm
