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
// held and closes the file, and is what delivers the bytes: a chain that is
// flushed but never closed may leave nothing in the file (the markable
// output stream passes nothing on at flush). After closeOutput, writeBytes
// and flush throw NotConnectedException; closeOutput again does nothing.
// Releasing an unclosed stream writes what is held and closes the file, but
// can report no failure: close to learn of one.
//
// System calls: an interrupted one is made again, a short write goes on from
// where it stopped, so the file holds exactly the bytes written. Any other
// failure throws IOException whose message names the call and whose cause
// the path and the system's reason (message "write failed", cause "PATH: No
// space left on device"), and the output is
// then failed: the bytes of that call and those held are dropped, every
// later writeBytes and flush throws the same IOException and writes nothing,
// and closeOutput throws it once more as it closes the file (a failing close
// or fsync is reported by closeOutput too). What reached the file before the
// failure stays there; use FileMode::kReplace for a save that either
// happens whole or not at all.
//
// FileMode::kReplace writes a temporary file in the same folder, named
// ".NAME.stm-save-PID-N", with the target's permissions (0666 less the umask
// for a new file; the owner becomes the writer); the target is not touched
// until closeOutput, which writes what is held, fsyncs the temporary,
// renames it over the target and fsyncs the folder. A failure before the
// rename (a write, the fsync, the close, the rename) removes the temporary
// and leaves the target as it was; the IOException's cause says so. A failing
// fsync of the folder comes after the rename: the new file is in place and
// the IOException's cause says that a crash may still lose it. A stream released
// without closeOutput, or failed before it, removes its temporary: the old
// file stays. A process killed while it saves leaves the target whole (the
// old file or the new one) and may leave its temporary; the next save of the
// same file removes every temporary of it whose writer is gone (a writer
// holds an flock on its temporary). The target is replaced as a name: a
// symbolic link there becomes a regular file, other hard links keep the old
// contents. Opening fails with IOException when the target is a folder or
// exists and is not writable, or the folder takes no new file; with
// std::bad_alloc when there is no memory for the stream, and then, as after
// every failed open, no temporary and no descriptor is left behind.
//
// Input: reads never block for long and end at the end of the file: readBytes
// delivers exactly `count` bytes unless the file ends first, readSomeBytes at
// least one unless it has ended (then 0, data untouched), skipBytes stops at
// the end. available() is what is left of a regular file. A negative count
// throws BufferSizeExceededException; every operation after closeInput throws
// NotConnectedException; closeInput again does nothing. An interrupted or
// short read is made again; a failing read throws IOException naming the
// call (its cause the path and the reason), and the input is then failed: a read that
// failed may have taken part of its count, so every later read, skip and
// available throws the same IOException until closeInput.
//
// Thread-safety: the operations of one stream may come from several threads;
// each holds the stream's mutex.
#pragma once

#include <string>

#include "host/api.h"
#include "tarn/streams.h"

namespace host {

enum class FileMode {
  kCreate,   // create the file, or empty it when it exists
  kAppend,   // create the file, or write after its end when it exists
  kReplace,  // write a new file that closeOutput puts in the place of the old one, whole
};

// A stream writing to the file at `path` (created with permissions 0666 less
// the umask; with kReplace, see above). Throws IOException naming the path
// and the reason when it cannot be opened.
HOST_API tarn::XOutputStreamRef openFileOutputStream(const std::string& path, FileMode mode = FileMode::kCreate);

// A stream reading the file at `path` from its start. Throws IOException
// naming the path and the reason when it cannot be opened or is a folder.
HOST_API tarn::XInputStreamRef openFileInputStream(const std::string& path);

}  // namespace host
