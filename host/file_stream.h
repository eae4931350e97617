// Byte streams on files, to chain behind the library's streams: object
// output -> markable output -> file output keeps a graph in a file, and file
// input -> markable input -> object input reads it back.
//
// These are host objects, not services of a module: a file stream is bound to
// a path and an open descriptor, which a factory's argument-free
// createInstance could not take. They are counted objects like any other and
// are reached only through XOutputStream and XInputStream (a query for any
// other stream interface fails; they offer no XConnectable, so a chain ends
// at them).
//
// Output: writeBytes holds up to 64 KiB and then writes; flush writes what is
// held (to the file, not to the disk: no fsync); closeOutput writes what is
// held and closes the file. After closeOutput, writeBytes and flush throw
// NotConnectedException; closeOutput again does nothing. A failing system
// call throws IOException naming the path and the reason (the unwritten bytes
// are dropped). Releasing an unclosed stream writes what is held and closes
// the file, but can report no failure: close to learn of one.
//
// Input: reads never block for long and end at the end of the file: readBytes
// delivers exactly `count` bytes unless the file ends first, readSomeBytes at
// least one unless it has ended (then 0, data untouched), skipBytes stops at
// the end. available() is what is left of a regular file. A negative count
// throws BufferSizeExceededException; every operation after closeInput throws
// NotConnectedException; closeInput again does nothing.
//
// Thread-safety: the operations of one stream may come from several threads;
// each holds the stream's mutex.
#pragma once

#include <string>

#include "host/api.h"
#include "tarn/streams.h"

namespace host {

enum class FileMode {
  kCreate,  // create the file, or empty it when it exists
  kAppend,  // create the file, or write after its end when it exists
};

// A stream writing to the file at `path` (created with permissions 0666 less
// the umask). Throws IOException naming the path and the reason when it
// cannot be opened.
HOST_API tarn::XOutputStreamRef openFileOutputStream(const std::string& path, FileMode mode = FileMode::kCreate);

// A stream reading the file at `path` from its start. Throws IOException
// naming the path and the reason when it cannot be opened or is a folder.
HOST_API tarn::XInputStreamRef openFileInputStream(const std::string& path);

}  // namespace host
