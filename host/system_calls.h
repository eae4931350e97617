// The system calls behind the host's file and socket streams, as a table that
// tests replace to make any one of them fail (host/file_stream.h,
// host/socket_stream.h). Every read, write, send, open, close, fsync, rename
// and the like of those streams goes through the table in use; the system's
// own table calls the system directly, so the production path costs one
// indirect call per system call. Left out are the calls whose failure
// changes nothing a caller sees: available()'s estimate (ioctl, lseek,
// fstat), adoptSocket's check of the socket type, and the flock, opendir and
// readdir of a replacing save.
//
// Each entry has the system call's own contract: -1 and errno on failure. A
// replacement that fails `close` must still release the descriptor, as Linux
// does whatever close returns (the streams never retry a close).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "host/api.h"

namespace host {

struct SystemCalls {
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  ssize_t (*send)(int fd, const void* buffer, size_t size, int flags);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fsync)(int fd);
  int (*stat)(const char* path, struct stat* info);
  int (*fstat)(int fd, struct stat* info);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*shutdown)(int fd, int how);
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
};

// The system's own calls.
HOST_API const SystemCalls& realSystemCalls();

// The table that the streams use now.
HOST_API const SystemCalls& systemCalls();

// Makes the streams use `table` from their next system call on (nullptr: the
// system's own again) and returns the table used before. `table` must live
// until it is replaced. For tests: replace it while no stream is inside a
// call, or accept that a call already under way finishes with the old table.
HOST_API const SystemCalls* useSystemCalls(const SystemCalls* table);

}  // namespace host
