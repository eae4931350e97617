/*
 * Keeps a copy of each block written to it and forwards writes, flushes and the close to the next
 * stream if one is set, while holding its neighbours in the chain as counted links.
 */
#include "tools/byte_tap.h"
#include "tarn/implementation.h"

namespace stmtool {

bool OByteTap::queryInterface(const tarn::Uik& key, tarn::XInterfaceRef& out) {
  return tarn::answerQuery<tarn::XOutputStream, tarn::XConnectable>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void OByteTap::writeBytes(const tarn::Sequence<tarn::BYTE>& data) {
  const tarn::BYTE* p = data.getConstArray();
  calls_.emplace_back(p, p + data.getLen());
  if (next_.is()) next_->writeBytes(data);
}

void OByteTap::flush() {
  if (next_.is()) next_->flush();
}

void OByteTap::closeOutput() {
  if (next_.is()) next_->closeOutput();
  // The record in calls_ is left alone, so calls() and bytes() still answer after the close.
  next_.clear();
  predecessor_.clear();
  successor_.clear();
}

void OByteTap::setPredecessor(const tarn::XConnectableRef& predecessor) {
  tarn::linkPredecessor(predecessor_, predecessor, this);
}

void OByteTap::setSuccessor(const tarn::XConnectableRef& successor) {
  tarn::linkSuccessor(successor_, successor, this);
}

void OByteTap::setNextStream(const tarn::XOutputStreamRef& next) {
  next_ = next;
  // The successor link needs XConnectable, which is asked of the same stream object.
  setSuccessor(tarn::XConnectableRef(next, tarn::kQuery));
}

Bytes OByteTap::bytes() const {
  Bytes all;
  for (const Bytes& call : calls_) all.insert(all.end(), call.begin(), call.end());
  return all;
}

}  // namespace stmtool
