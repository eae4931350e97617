/*
 * Makes one OFdStream serve as both sides of a stream socket, starting from a descriptor the
 * caller already has or from a Unix-domain path. connectUnixSocket builds the address, connects
 * through the replaceable call table and hands the descriptor to adoptSocket, which checks the
 * socket's type and wraps it. A failure after the descriptor is open closes it before the
 * exception leaves, so the caller has nothing to clean up.
 */
#include "host/socket_stream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fd_stream.h"
#include "host/system_calls.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace host {
namespace {

// The message is fixed text; the descriptor or path and the reason go into
// the cause.
[[noreturn]] void fail(const char16_t* message, std::string cause) {
  throw tarn::IOException(tarn::OUString(message), tarn::XInterfaceRef(), std::move(cause));
}

}  // namespace

SocketStream adoptSocket(int fd) {
  if (fd < 0) fail(u"not a socket", "descriptor " + std::to_string(fd));
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    systemCalls().close(fd);
    fail(u"not a stream socket", "descriptor " + std::to_string(fd));
  }
  OFdStream* made = nullptr;
  try {
    made = new OFdStream(fd, OFdStream::Kind::kSocket, true, true, "socket");
  } catch (...) {
    // No memory for the stream: the descriptor it would own is closed.
    systemCalls().close(fd);
    throw;
  }
  // Holds the object while the two references below are made; both count the same object, so it
  // lives until the last one is dropped.
  tarn::Reference<OFdStream> stream(made);
  return SocketStream{tarn::XInputStreamRef(stream.get()), tarn::XOutputStreamRef(stream.get())};
}

SocketStream connectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) fail(u"cannot connect to the socket", "the path is empty");
  // The terminating zero must fit too: with the 108-byte sun_path of Linux, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    fail(u"cannot connect to the socket", path + ": the path has " + std::to_string(path.size()) + " bytes, at most " +
                                              std::to_string(sizeof address.sun_path - 1) + " fit");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const SystemCalls& calls = systemCalls();
  int fd = calls.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(u"cannot connect to the socket", path + ": socket failed: " + std::strerror(errno));
  int result = calls.connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (result != 0 && errno == EINTR) {
    result = calls.connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The interrupted one had connected after all.
    if (result != 0 && errno == EISCONN) result = 0;
  }
  if (result != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int error = errno;
    calls.close(fd);
    fail(u"cannot connect to the socket", path + ": " + std::strerror(error));
  }
  return adoptSocket(fd);
}

}  // namespace host
