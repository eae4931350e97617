// Byte streams on a connected stream socket (Unix-domain or TCP), to chain
// between processes: object output -> markable output -> socket in one,
// socket -> markable input -> object input in the other.
//
// One object per socket, with both sides, like the pipe: `input` and `output`
// of a SocketStream are the same object. They are host objects rather than
// services, because a socket must be connected before it is a stream. No
// XConnectable: a chain ends at them.
//
// Reading has the pipe's contract: readBytes blocks until `count` bytes have
// arrived and delivers exactly those, or fewer once the peer has closed its
// writing side (0 when nothing came); readSomeBytes blocks until at least one
// byte has arrived and delivers up to `maximum`, or returns 0 with data
// untouched at the end of data. skipBytes reads and drops. A negative count
// throws BufferSizeExceededException; after closeInput every read throws
// NotConnectedException, also a read that was waiting when closeInput came
// (the socket's reading side is shut down). A receive timeout set on the
// socket (SO_RCVTIMEO) ends a waiting read with IOException.
//
// Writing: writeBytes sends every byte before it returns (flush has nothing
// to do). closeOutput shuts the writing side down, so the peer reads the end
// of data. After closeOutput writeBytes and flush throw NotConnectedException.
// The socket is closed when both sides are closed, or with the object.
//
// System calls: an interrupted one is made again and a short send goes on
// from where it stopped, so the peer receives exactly the bytes written,
// once. Any other failure throws IOException naming the call (message "send
// failed", cause "socket: REASON"), NotConnectedException when
// the peer has gone (EPIPE, ECONNRESET; no SIGPIPE). EAGAIN, from a timeout
// set on the socket (SO_RCVTIMEO, SO_SNDTIMEO) or a socket that does not
// block, is such a failure too. The side that failed is failed for good: a
// read or send that failed may have moved part of its count, so every later
// operation of that side throws the same exception until its close;
// closeOutput reports a failed writing side once more, and a failing
// shutdown or close, as it closes. The other side goes on.
//
// Thread-safety: one thread may read while another writes; calls on the same
// side are serialised by that side's mutex.
#pragma once

#include <string>

#include "host/api.h"
#include "tarn/streams.h"

namespace host {

struct SocketStream {
  tarn::XInputStreamRef input;
  tarn::XOutputStreamRef output;
};

// Takes over the connected stream socket `fd` (also when it throws: then `fd`
// is closed). Throws IOException when `fd` is not a stream socket.
HOST_API SocketStream adoptSocket(int fd);

// Connects to the Unix-domain stream socket listening at `path`. Throws
// IOException naming the path and the reason when it cannot.
HOST_API SocketStream connectUnixSocket(const std::string& path);

}  // namespace host
