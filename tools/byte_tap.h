// OByteTap: the tool's own output stream. It records every writeBytes call it
// receives and hands the bytes on to the next stream, when one is set. Placed
// between a markable output stream and a pipe it shows exactly which bytes, in
// which calls, leave the markable stream; with no next stream it collects the
// bytes of a data output stream.
//
// It follows the chaining rule of the library's streams (XConnectable links
// are counted both ways and call back once), so a chain with a tap in it can
// still be walked and taken apart link by link.
//
// Thread-safety: none; one writing thread at a time, and the record is read
// after that thread has finished.
#pragma once

#include <vector>

#include "tarn/streams.h"
#include "tarn/weak_object.h"
#include "tools/hex.h"

namespace stmtool {

class OByteTap : public tarn::XOutputStream, public tarn::XConnectable, public tarn::OWeakObject {
 public:
  OByteTap() = default;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, tarn::XInterfaceRef& out) override;

  // Records the bytes, then passes them to the next stream; the next stream's
  // exceptions reach the caller (the bytes stay recorded).
  void writeBytes(const tarn::Sequence<tarn::BYTE>& data) override;
  // Passes the flush on.
  void flush() override;
  // Closes the next stream, then clears the next stream and both links.
  void closeOutput() override;

  void setPredecessor(const tarn::XConnectableRef& predecessor) override;
  tarn::XConnectableRef getPredecessor() override { return predecessor_; }
  void setSuccessor(const tarn::XConnectableRef& successor) override;
  tarn::XConnectableRef getSuccessor() override { return successor_; }

  // Sets the stream that receives the bytes and links it as successor.
  void setNextStream(const tarn::XOutputStreamRef& next);

  // Every writeBytes call so far, in order.
  const std::vector<Bytes>& calls() const { return calls_; }
  // All bytes so far.
  Bytes bytes() const;

 private:
  tarn::XOutputStreamRef next_;
  tarn::XConnectableRef predecessor_;
  tarn::XConnectableRef successor_;
  std::vector<Bytes> calls_;
};

using OByteTapRef = tarn::Reference<OByteTap>;

}  // namespace stmtool
