/*
 * Keeps an atomic pointer to the system-call table in use, which systemCalls reads and
 * useSystemCalls swaps.
 */
#include "host/system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace host {
namespace {

// The system's open is variadic, so a lambda gives it the fixed signature the table needs.
const SystemCalls kSystem{
    .read = ::read,
    .write = ::write,
    .send = ::send,
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = ::close,
    .fsync = ::fsync,
    .stat = ::stat,
    .fstat = ::fstat,
    .fchmod = ::fchmod,
    .rename = ::rename,
    .unlink = ::unlink,
    .shutdown = ::shutdown,
    .socket = ::socket,
    .connect = ::connect,
};

std::atomic<const SystemCalls*> inUse{&kSystem};

}  // namespace

const SystemCalls& realSystemCalls() { return kSystem; }

const SystemCalls& systemCalls() { return *inUse.load(std::memory_order_acquire); }

const SystemCalls* useSystemCalls(const SystemCalls* table) {
  // Null becomes &kSystem here, so inUse never holds null and systemCalls can dereference it
  // unchecked.
  return inUse.exchange(table != nullptr ? table : &kSystem, std::memory_order_acq_rel);
}

}  // namespace host
