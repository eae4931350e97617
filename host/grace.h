// Grace periods: data that many threads read without a lock while a thread
// now and then replaces it.
//
// A reader brackets every use of such data with a ReadSection; a writer first
// unpublishes the old data (so that sections which begin from then on cannot
// reach it) and then hands it to retire(), which returns once no section of
// another thread that may have reached it is still open. A section costs its
// thread one plain store at its start and one at its end, into a cache line
// that only that thread writes, and no locked instruction; writers pay the
// waiting and the fence between the two sides (plin/fence.h). Where the kernel
// offers no such fence, a section's start pays a full fence instead.
//
// Every thread that opens a section holds a record of its own until it ends;
// the record's number is the thread's slot (threadSlot), which counters
// spread over cache lines use.
#pragma once

#include <cstdint>
#include <memory>

#include "host/api.h"

namespace host::grace {

// What retire() destroys.
class HOST_API Retired {
 public:
  virtual ~Retired();
};

namespace detail {
struct Reader;
}

// While it lives, nothing that the calling thread reached since its start is
// destroyed by retire(), and retire() on another thread waits for its end.
// Sections nest: the outermost one counts. The first section of a thread
// throws std::bad_alloc when there is no memory for the thread's record.
class HOST_API ReadSection {
 public:
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  detail::Reader* reader_;
};

// Hands over `garbage`, which the caller has already made unreachable for
// sections that begin from now on. Returns once every section of another
// thread that began before the call has ended, except sections of threads
// that are themselves waiting in retire() (two such threads would otherwise
// wait for each other forever; every open section of a waiting thread is
// inside a call it made before, and it reaches nothing new until it returns).
// `garbage` is destroyed before the return when no section that began before
// the call is still open anywhere, else by the thread that ends the last of
// them. May be called from inside a section; the caller's own sections are
// not waited for.
HOST_API void retire(std::unique_ptr<Retired> garbage);

// The calling thread's slot: no other live thread has the same; slots are
// dense from 0 and reused after a thread ends. Without memory for the
// thread's record, and while its thread-local storage is torn down, 0.
HOST_API uint32_t threadSlot();

}  // namespace host::grace
