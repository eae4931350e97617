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
// The class can be derived from by the library's own stream classes only (its
// constructor is private to them), each of them final; every constructor notes
// the table of virtual functions that it gave its XInputStream sub-object.
// `of` accepts a source only when the object behind the very pointer a
// reader would call has one of those tables: recognition by what the object
// is (as frame/own_stream.h does for the write side), never by an interface
// that a foreign object could offer too, and never by what the object says
// of itself. No class of a stream is named here, so no library links another
// for it.
#pragma once

#include <atomic>
#include <cstddef>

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
  // The internal read entry of `source`, or null when it is foreign.
  static OFastInput* of(XInputStream* source) {
    if (source == nullptr) return nullptr;
    const void* table = tableOf(source);
    for (Known& known : knownClasses()) {
      const void* seen = known.table.load(std::memory_order_acquire);
      if (seen == nullptr) break;
      if (seen == table) {
        return reinterpret_cast<OFastInput*>(reinterpret_cast<char*>(source) +
                                             known.offset.load(std::memory_order_relaxed));
      }
    }
    return nullptr;
  }

  // What readBytes(data, size) with a new sequence of `size` zero bytes
  // does, the bytes delivered going to `out`. True when the read delivered
  // exactly `size` bytes (a source that reports `size` but hands over fewer
  // counts as short, as it does for the data stream's typed reads); the
  // bytes consumed by a short read are consumed all the same.
  // REQUIRES: size > 0.
  virtual bool readWhole(BYTE* out, INT32 size) = 0;
  // What the data stream's readWhole of each request of `run` does, one
  // after another, until the run wants no more: the bytes of each go to
  // run.take. UnexpectedEOFException when a request is not delivered whole
  // (its bytes consumed all the same).
  virtual void readRequests(ORequestRun& run) = 0;
  // Serves the requests of `run` one after another while the bytes of each
  // are all there, each exactly as readBytes(data, size) made at that moment
  // would serve it, without blocking and without asking a neighbour for
  // anything. Stops, taking nothing of it, at the first request that
  // readBytes could not serve that way (it would wait, read from a
  // neighbour, return short or throw): the caller makes that one itself.
  virtual void serveReady(ORequestRun& run) = 0;

 protected:
  ~OFastInput() = default;
  // Called by every constructor of the (final) class with its XInputStream
  // sub-object.
  void noteOwnClass(XInputStream* asStream) {
    const void* table = tableOf(asStream);
    const std::ptrdiff_t offset = reinterpret_cast<char*>(this) - reinterpret_cast<char*>(asStream);
    for (Known& known : knownClasses()) {
      const void* seen = known.table.load(std::memory_order_acquire);
      if (seen == table) return;
      if (seen != nullptr) continue;
      known.offset.store(offset, std::memory_order_relaxed);
      if (known.table.compare_exchange_strong(seen, table, std::memory_order_release) || seen == table) return;
    }
  }

 private:
  struct Known {
    std::atomic<const void*> table{nullptr};
    std::atomic<std::ptrdiff_t> offset{0};
  };
  // Room for every class that derives from this one.
  static Known (&knownClasses())[4] {
    static Known known[4];
    return known;
  }
  // The table of virtual functions of `stream`; read, not followed.
  static const void* tableOf(const XInputStream* stream) { return *reinterpret_cast<const void* const*>(stream); }

  OFastInput() = default;
  friend class OMarkableInputStream;
  friend class OPipeImpl;
};

}  // namespace stm
