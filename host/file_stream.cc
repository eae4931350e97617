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
  throw tarn::IOException(tarn::OUString(u"cannot open the file"), tarn::XInterfaceRef(),
                          path + ": " + std::strerror(error));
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

}  // namespace

tarn::XOutputStreamRef openFileOutputStream(const std::string& path, FileMode mode) {
  int flags = O_WRONLY | O_CREAT | (mode == FileMode::kAppend ? O_APPEND : O_TRUNC);
  int fd = openFile(path, flags);
  return tarn::XOutputStreamRef(new OFdStream(fd, OFdStream::Kind::kFile, false, true, path));
}

tarn::XInputStreamRef openFileInputStream(const std::string& path) {
  int fd = openFile(path, O_RDONLY);
  return tarn::XInputStreamRef(new OFdStream(fd, OFdStream::Kind::kFile, true, false, path));
}

}  // namespace host
