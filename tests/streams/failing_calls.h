// A replacement for the host streams' system calls that fails one of them: the
// Nth call to which a fault applies gets that fault, every other call goes to
// the system. Made for loops over N that run a workload until it completes
// without reaching the Nth call.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "host/system_calls.h"

namespace streamtest {

enum class Call {
  kRead,
  kWrite,
  kSend,
  kOpen,
  kClose,
  kFsync,
  kStat,
  kFstat,
  kFchmod,
  kRename,
  kUnlink,
  kShutdown,
  kSocket,
  kConnect
};

enum class Fault { kInterrupted, kShortCount, kWouldBlock, kNoSpace, kIoError, kBrokenPipe };

struct FaultKind {
  Fault fault;
  const char* name;
  int error;     // what the call fails with; 0 for a short count
  bool retried;  // the streams must make the call again: the workload completes
};

inline constexpr FaultKind kFaultKinds[] = {
    {Fault::kInterrupted, "EINTR", EINTR, true},   {Fault::kShortCount, "short count", 0, true},
    {Fault::kWouldBlock, "EAGAIN", EAGAIN, false}, {Fault::kNoSpace, "ENOSPC", ENOSPC, false},
    {Fault::kIoError, "EIO", EIO, false},          {Fault::kBrokenPipe, "EPIPE", EPIPE, false},
};

// One fault armed at a time, for one thread's workload. Installs itself as
// the streams' table for its lifetime.
class FailingCalls {
 public:
  FailingCalls() : previous_(host::useSystemCalls(&kTable)) { current() = this; }
  ~FailingCalls() {
    host::useSystemCalls(previous_);
    current() = nullptr;
  }

  // From now on, the `nth` call (1 for the first) to which `kind` applies fails.
  void arm(const FaultKind& kind, int nth) {
    kind_ = &kind;
    left_ = nth;
    fired_ = false;
    firedOn_ = Call::kRead;
    harmless_ = false;
  }
  void disarm() { kind_ = nullptr; }

  bool fired() const { return fired_; }
  Call firedOn() const { return firedOn_; }
  // The fault hit a call whose failure loses nothing: a close or shutdown of
  // a descriptor that no byte was written to. The workload may succeed.
  bool harmless() const { return harmless_; }

  // `fd` carries written bytes (a socket made outside the table).
  void markWritable(int fd) { writable_.insert(fd); }

 private:
  static FailingCalls*& current() {
    static FailingCalls* instance = nullptr;
    return instance;
  }
  static const host::SystemCalls& real() { return host::realSystemCalls(); }

  static bool isSocket(int fd) {
    struct stat info {};
    return real().fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
  }

  // Whether `kind` can come from `call` on `fd` (-1: no descriptor yet).
  static bool applies(Fault fault, Call call, int fd, int flags) {
    switch (fault) {
      case Fault::kInterrupted:
        return call == Call::kRead || call == Call::kWrite || call == Call::kSend || call == Call::kOpen ||
               call == Call::kClose || call == Call::kFsync || call == Call::kConnect;
      case Fault::kShortCount:
        return call == Call::kRead || call == Call::kWrite || call == Call::kSend;
      case Fault::kWouldBlock:
        return (call == Call::kRead || call == Call::kSend) && isSocket(fd);
      case Fault::kNoSpace:
        return call == Call::kWrite || call == Call::kFsync || call == Call::kClose || call == Call::kRename ||
               (call == Call::kOpen && (flags & O_CREAT) != 0);
      case Fault::kIoError:
        return true;
      case Fault::kBrokenPipe:
        return call == Call::kWrite || call == Call::kSend;
    }
    return false;
  }

  // Whether this call is the one to fail; counts it when the fault applies.
  static bool strikes(Call call, int fd = -1, int flags = 0) {
    FailingCalls* self = current();
    if (self == nullptr || self->kind_ == nullptr || self->fired_) return false;
    if (!applies(self->kind_->fault, call, fd, flags) || --self->left_ > 0) return false;
    self->fired_ = true;
    self->firedOn_ = call;
    self->harmless_ =
        (call == Call::kClose && self->writable_.count(fd) == 0) || (call == Call::kShutdown && flags == SHUT_RD);
    return true;
  }
  static int error() { return current()->kind_->error; }
  static bool shortens() { return current()->kind_->fault == Fault::kShortCount; }
  template <class T>
  static T fail() {
    errno = error();
    return static_cast<T>(-1);
  }

  static ssize_t read(int fd, void* buffer, size_t size) {
    if (!strikes(Call::kRead, fd)) return real().read(fd, buffer, size);
    if (shortens()) return real().read(fd, buffer, size > 1 ? size / 2 : size);
    return fail<ssize_t>();
  }
  static ssize_t write(int fd, const void* buffer, size_t size) {
    if (!strikes(Call::kWrite, fd)) return real().write(fd, buffer, size);
    if (shortens()) return real().write(fd, buffer, size > 1 ? size / 2 : size);
    return fail<ssize_t>();
  }
  static ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    if (!strikes(Call::kSend, fd)) return real().send(fd, buffer, size, flags);
    if (shortens()) return real().send(fd, buffer, size > 1 ? size / 2 : size, flags);
    return fail<ssize_t>();
  }
  static int open(const char* path, int flags, mode_t mode) {
    if (strikes(Call::kOpen, -1, flags)) return fail<int>();
    int fd = real().open(path, flags, mode);
    if (fd >= 0 && current() != nullptr && (flags & O_ACCMODE) != O_RDONLY) current()->writable_.insert(fd);
    return fd;
  }
  // Linux releases the descriptor whatever close returns; so does this.
  static int close(int fd) {
    bool strike = strikes(Call::kClose, fd);
    if (current() != nullptr) current()->writable_.erase(fd);
    int result = real().close(fd);
    return strike ? fail<int>() : result;
  }
  static int fsync(int fd) { return strikes(Call::kFsync, fd) ? fail<int>() : real().fsync(fd); }
  static int stat(const char* path, struct stat* info) {
    return strikes(Call::kStat) ? fail<int>() : real().stat(path, info);
  }
  static int fstat(int fd, struct stat* info) {
    return strikes(Call::kFstat, fd) ? fail<int>() : real().fstat(fd, info);
  }
  static int fchmod(int fd, mode_t mode) { return strikes(Call::kFchmod, fd) ? fail<int>() : real().fchmod(fd, mode); }
  static int rename(const char* from, const char* to) {
    return strikes(Call::kRename) ? fail<int>() : real().rename(from, to);
  }
  static int unlink(const char* path) { return strikes(Call::kUnlink) ? fail<int>() : real().unlink(path); }
  static int shutdown(int fd, int how) {
    return strikes(Call::kShutdown, fd, how) ? fail<int>() : real().shutdown(fd, how);
  }
  static int socket(int domain, int type, int protocol) {
    if (strikes(Call::kSocket)) return fail<int>();
    int fd = real().socket(domain, type, protocol);
    if (fd >= 0 && current() != nullptr) current()->writable_.insert(fd);
    return fd;
  }
  static int connect(int fd, const sockaddr* address, socklen_t length) {
    return strikes(Call::kConnect, fd) ? fail<int>() : real().connect(fd, address, length);
  }

  static constexpr host::SystemCalls kTable{&read,  &write,  &send,   &open,   &close,    &fsync,  &stat,
                                            &fstat, &fchmod, &rename, &unlink, &shutdown, &socket, &connect};

  const host::SystemCalls* previous_;
  const FaultKind* kind_ = nullptr;
  int left_ = 0;
  bool fired_ = false;
  Call firedOn_ = Call::kRead;
  bool harmless_ = false;
  std::set<int> writable_;
};

// The names that a failure of each call carries in its message.
inline const char* callName(Call call) {
  switch (call) {
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kSend:
      return "send";
    case Call::kOpen:
      return "open";
    case Call::kClose:
      return "close";
    case Call::kFsync:
      return "fsync";
    case Call::kStat:
      return "stat";
    case Call::kFstat:
      return "fstat";
    case Call::kFchmod:
      return "fchmod";
    case Call::kRename:
      return "rename";
    case Call::kUnlink:
      return "unlink";
    case Call::kShutdown:
      return "shutdown";
    case Call::kSocket:
      return "socket";
    case Call::kConnect:
      return "connect";
  }
  return "?";
}

// Descriptors open in this process.
inline int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

}  // namespace streamtest
