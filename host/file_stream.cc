#include "host/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fd_stream.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace host {
namespace {

[[noreturn]] void failOpen(const std::string& path, int error) {
  throw tarn::IOException(fromUtf8("cannot open " + path + ": " + std::strerror(error)), tarn::XInterfaceRef());
}

int openFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failOpen(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    failOpen(path, EISDIR);
  }
  return fd;
}

// A new stream that owns `fd`; the descriptor is closed when the stream
// cannot be made (no memory for it).
OFdStream* streamOn(int fd, bool readable, const std::string& path) {
  try {
    return new OFdStream(fd, OFdStream::Kind::kFile, readable, !readable, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace

tarn::XOutputStreamRef openFileOutputStream(const std::string& path, FileMode mode) {
  int flags = O_WRONLY | O_CREAT | (mode == FileMode::kAppend ? O_APPEND : O_TRUNC);
  return tarn::XOutputStreamRef(streamOn(openFile(path, flags), false, path));
}

tarn::XInputStreamRef openFileInputStream(const std::string& path) {
  return tarn::XInputStreamRef(streamOn(openFile(path, O_RDONLY), true, path));
}

}  // namespace host
