#include "host/file_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/fd_stream.h"
#include "host/system_calls.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace host {
namespace {

// "cannot open the file", its cause "PATH: REASON" when open itself failed,
// else with the call that failed: "PATH: fstat failed: REASON".
[[noreturn]] void failOpen(const std::string& path, int error, const char* call = nullptr) {
  std::string failed = call != nullptr ? std::string(call) + " failed: " : std::string();
  throw tarn::IOException(tarn::OUString(u"cannot open the file"), tarn::XInterfaceRef(),
                          path + ": " + failed + std::strerror(error));
}

// `call` made again while it is interrupted; its result.
template <class Call>
int uninterrupted(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

int openFile(const std::string& path, int flags) {
  const SystemCalls& calls = systemCalls();
  int fd = uninterrupted([&] { return calls.open(path.c_str(), flags | O_CLOEXEC, 0666); });
  if (fd < 0) failOpen(path, errno);
  struct stat info {};
  if (calls.fstat(fd, &info) != 0) {
    int error = errno;
    calls.close(fd);
    failOpen(path, error, "fstat");
  }
  if (S_ISDIR(info.st_mode)) {
    calls.close(fd);
    failOpen(path, EISDIR);
  }
  return fd;
}

// ---- Replacing a file whole

// A temporary is named ".<file name>" + kTemporaryMark + "<pid>-<number>" in
// the folder of the file it replaces.
constexpr char kTemporaryMark[] = ".stm-save-";
// At most this much of the file's name goes into the temporary's, so that the
// temporary's name stays within NAME_MAX.
constexpr size_t kNameInTemporary = 200;

struct Place {
  std::string folder;  // "." for a bare file name
  std::string prefix;  // of the temporaries of this file: folder/.name.stm-save-
};

Place placeOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") failOpen(path, EISDIR);
  return Place{folder, folder + "/." + name.substr(0, kNameInTemporary) + kTemporaryMark};
}

// Removes the temporaries that saves of this file left behind when their
// process died. A writer holds an exclusive flock on its temporary for as
// long as it lives, so a temporary that can be locked has no writer. Best
// effort: whatever fails is left as it is. Throws std::bad_alloc (the folder
// closed again) when there is no memory for a name.
void removeLeftovers(const Place& place) {
  const std::string start = place.prefix.substr(place.folder.size() + 1);
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(place.folder.c_str()), ::closedir);
  if (folder == nullptr) return;
  const SystemCalls& calls = systemCalls();
  while (const dirent* entry = ::readdir(folder.get())) {
    if (std::strncmp(entry->d_name, start.c_str(), start.size()) != 0) continue;
    const std::string name = place.folder + "/" + entry->d_name;
    int fd = calls.open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && calls.fstat(fd, &held) == 0 && calls.stat(name.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
      calls.unlink(name.c_str());
    }
    calls.close(fd);
  }
}

// The temporary of a save and what becomes of it: closeOutput commits it,
// every other end abandons it.
class OReplacement : public OFdStream::Replacement {
 public:
  OReplacement(std::string target, std::string folder, std::string temporary)
      : target_(std::move(target)), folder_(std::move(folder)), temporary_(std::move(temporary)) {}
  ~OReplacement() override { releaseLock(); }

  // `lock` is a second descriptor of the temporary, holding its flock until
  // the rename; closed with this object at the latest.
  void holdLock(int lock) { lock_ = lock; }

  // fsync, close, rename over the target, fsync the folder. Before the
  // rename a failure removes the temporary and leaves the target as it was;
  // after it the new file is in place and only its durability is in doubt.
  void commit(int fd) override {
    const SystemCalls& calls = systemCalls();
    if (uninterrupted([&] { return calls.fsync(fd); }) != 0) {
      int error = errno;
      abandon(fd);
      failBefore("fsync", error);
    }
    if (calls.close(fd) != 0 && errno != EINTR) {
      int error = errno;
      abandon(-1);
      failBefore("close", error);
    }
    if (uninterrupted([&] { return calls.rename(temporary_.c_str(), target_.c_str()); }) != 0) {
      int error = errno;
      abandon(-1);
      failBefore("rename", error);
    }
    releaseLock();
    int folder = uninterrupted([&] { return calls.open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (folder < 0) failAfter("open", errno);
    int synced = uninterrupted([&] { return calls.fsync(folder); });
    int error = errno;
    calls.close(folder);
    if (synced != 0) failAfter("fsync", error);
  }

  void abandon(int fd) noexcept override {
    const SystemCalls& calls = systemCalls();
    if (fd >= 0) calls.close(fd);
    calls.unlink(temporary_.c_str());
    releaseLock();
  }

 private:
  // The message names the call; the cause the file, the system's reason and
  // what became of the save.
  [[noreturn]] void failBefore(const char* call, int error) const {
    fail(std::string(call) + " failed", target_ + ": " + std::strerror(error) + "; not saved, the file is as it was");
  }
  [[noreturn]] void failAfter(const char* call, int error) const {
    fail(std::string(call) + " failed on its folder",
         target_ + ": " + std::strerror(error) + "; the new file is in place, but a crash now may lose it");
  }
  [[noreturn]] static void fail(const std::string& message, std::string cause) {
    throw tarn::IOException(fromUtf8(message), tarn::XInterfaceRef(), std::move(cause));
  }
  void releaseLock() {
    if (lock_ >= 0) systemCalls().close(lock_);
    lock_ = -1;
  }

  const std::string target_;
  const std::string folder_;
  const std::string temporary_;
  int lock_ = -1;  // a second descriptor of the temporary, holding its flock until the rename
};

tarn::XOutputStreamRef openReplacing(const std::string& path) {
  const SystemCalls& calls = systemCalls();
  const Place place = placeOf(path);
  struct stat old {};
  bool exists = calls.stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) failOpen(path, errno, "stat");
  if (exists && S_ISDIR(old.st_mode)) failOpen(path, EISDIR);
  // The file is replaced only by one who could have written it in place.
  if (exists && ::access(path.c_str(), W_OK) != 0) failOpen(path, errno);
  removeLeftovers(place);

  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string temporary = place.prefix + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // Made before the temporary exists, so that no memory for it leaves
    // nothing behind; until the temporary is made it removes nothing.
    auto replacement = std::make_unique<OReplacement>(path, place.folder, temporary);
    int fd = uninterrupted(
        [&] { return calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666); });
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) failOpen(path, errno);
    struct stat info {};
    int locked = ::flock(fd, LOCK_EX);
    int lock = locked == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    replacement->holdLock(lock);
    if (lock < 0) {
      int error = errno;
      replacement->abandon(fd);
      failOpen(path, error, "flock");
    }
    if (calls.fstat(fd, &info) != 0) {
      int error = errno;
      replacement->abandon(fd);
      failOpen(path, error, "fstat");
    }
    // Another save's clean-up took it between its creation and the lock: anew.
    if (info.st_nlink == 0) {
      calls.close(fd);
      continue;
    }
    // The old file's permissions; a new file gets 0666 less the umask.
    if (exists && calls.fchmod(fd, old.st_mode & 07777) != 0) {
      int error = errno;
      replacement->abandon(fd);
      failOpen(path, error, "fchmod");
    }
    try {
      return tarn::XOutputStreamRef(
          new OFdStream(fd, OFdStream::Kind::kFile, false, true, path, std::move(replacement)));
    } catch (...) {
      // No memory for the stream: the save is abandoned before it began.
      calls.close(fd);
      calls.unlink(temporary.c_str());
      throw;
    }
  }
}

// A new stream that owns `fd`; the descriptor is closed when the stream
// cannot be made (no memory for it).
OFdStream* streamOn(int fd, bool readable, const std::string& path) {
  try {
    return new OFdStream(fd, OFdStream::Kind::kFile, readable, !readable, path);
  } catch (...) {
    systemCalls().close(fd);
    throw;
  }
}

}  // namespace

tarn::XOutputStreamRef openFileOutputStream(const std::string& path, FileMode mode) {
  if (mode == FileMode::kReplace) return openReplacing(path);
  int flags = O_WRONLY | O_CREAT | (mode == FileMode::kAppend ? O_APPEND : O_TRUNC);
  return tarn::XOutputStreamRef(streamOn(openFile(path, flags), false, path));
}

tarn::XInputStreamRef openFileInputStream(const std::string& path) {
  return tarn::XInputStreamRef(streamOn(openFile(path, O_RDONLY), true, path));
}

}  // namespace host
