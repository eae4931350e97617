#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "brume/brume.h"
#include "plin/exception.h"
#include "plin/fence.h"
#include "plin/object.h"

namespace plin {

OBaseException::~OBaseException() = default;

const char* OBaseException::kindName() const { return "OBaseException"; }

// The call is virtual, so a subclass that overrides only kindName() reports its own name here.
const char* OBaseException::what() const noexcept { return kindName(); }

void* allocateObject(size_t size) {
  void* block = brume_realloc(nullptr, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void freeObject(void* block) noexcept { brume_free(block); }

namespace {

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Asks the kernel whether it offers the private expedited fence and registers
// the process for it.
bool registerForTheFence() {
  if constexpr (!kAsymmetricFenceBuilt) return false;
  if (const char* wanted = std::getenv("PLIN_ASYMMETRIC_FENCE"); wanted != nullptr && std::strcmp(wanted, "off") == 0) {
    return false;
  }
  const long offered = membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

constinit std::atomic<uint64_t> gHeavyFences{0};
constinit std::atomic<uint64_t> gNextThreadName{detail::kFirstThreadName};

}  // namespace

bool asymmetricFenceReady() {
  static const bool ready = registerForTheFence();
  return ready;
}

void heavyFence() {
  gHeavyFences.fetch_add(1, std::memory_order_relaxed);
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  // A child made by fork may have to register again; the kernel accepted the
  // registration once in this process, so it will again.
  if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return;
  }
  // Going on without the fence would break mutual exclusion.
  std::fprintf(stderr, "plin: the kernel refused a fence that it had accepted: %s\n", std::strerror(errno));
  std::abort();
}

uint64_t heavyFences() { return gHeavyFences.load(std::memory_order_relaxed); }

namespace detail {

constinit thread_local uint64_t tThreadName __attribute__((tls_model("initial-exec"))) = 0;

uint64_t nameThisThread() {
  if (tThreadName == 0) tThreadName = gNextThreadName.fetch_add(1, std::memory_order_relaxed);
  return tThreadName;
}

}  // namespace detail

}  // namespace plin
