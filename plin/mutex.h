// plin: OMutex and OGuard.
//
// OMutex is a plain, non-recursive mutex. OGuard holds one for a scope and
// releases it on every exit, an exception included.
#pragma once

#include <mutex>

namespace plin {

class OMutex {
 public:
  OMutex() = default;
  OMutex(const OMutex&) = delete;
  OMutex& operator=(const OMutex&) = delete;

  void acquire() { m_.lock(); }
  void release() { m_.unlock(); }
  bool tryToAcquire() { return m_.try_lock(); }

  // For OCondition, which waits with the mutex released.
  std::mutex& native() { return m_; }

  // Lets std::unique_lock and std::lock_guard hold an OMutex.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

class OGuard {
 public:
  explicit OGuard(OMutex& m) : m_(m) { m_.acquire(); }
  ~OGuard() { m_.release(); }
  OGuard(const OGuard&) = delete;
  OGuard& operator=(const OGuard&) = delete;

 private:
  OMutex& m_;
};

}  // namespace plin
