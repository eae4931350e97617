// Fuzz target: the pipe under arbitrary sequences of operations on one
// thread, checked against a model of its contract.
//
// Input: a stream of operation codes with their arguments: writes, full and
// partial reads, skips (negative, beyond what is waiting, at the 2^31 - 1
// limit), available, flush and both closes, in any order and any number of
// times. A read that would wait is not made (on one thread nothing would wake
// it); the model says when. Checked after every operation: the bytes
// delivered, the count returned, what is waiting, the exception kind
// (NotConnectedException, BufferSizeExceededException or none, exactly where
// the contract puts them), that a failed operation and a read of 0 at the end
// leave the caller's sequence alone, and that the closes clear their links.
#include <deque>

#include "fuzz_support.h"
#include "pipe/pipe.h"

namespace stm::fuzz {
namespace {

struct PipeModel {
  std::deque<BYTE> waiting;
  INT64 bytesToSkip = 0;
  bool outputClosed = false;
  bool inputClosed = false;

  INT32 size() const { return static_cast<INT32>(waiting.size()); }
  Bytes take(INT32 n) {
    Bytes out(waiting.begin(), waiting.begin() + n);
    waiting.erase(waiting.begin(), waiting.begin() + n);
    return out;
  }
};

// A neighbour for the chain links; it only records what it is told.
class Neighbour : public XConnectable, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XConnectable>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  void setPredecessor(const XConnectableRef& r) override { predecessor = r; }
  XConnectableRef getPredecessor() override { return predecessor; }
  void setSuccessor(const XConnectableRef& r) override { successor = r; }
  XConnectableRef getSuccessor() override { return successor; }
  XConnectableRef predecessor, successor;
};

void runOne(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  XInterfaceRef object = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef reading(object, kQuery);
  XOutputStreamRef writing(object, kQuery);
  XConnectableRef links(object, kQuery);
  check(reading.is() && writing.is() && links.is(), "pipe interfaces");
  Reference<Neighbour> before(new Neighbour), after(new Neighbour);
  links->setPredecessor(XConnectableRef(before.get()));
  links->setSuccessor(XConnectableRef(after.get()));
  PipeModel model;

  while (!in.empty()) {
    const uint8_t op = in.byte() % 9;
    std::string kind, want;
    Sequence<BYTE> out(seq(in.take(op <= 2 ? 2 : 0)));
    const Bytes original = bytesOf(out);
    bool compare = false;
    Bytes expected;
    INT32 result = 0, expectedResult = 0;
    switch (op) {
      case 0:
      case 1: {  // readBytes, unless it would wait
        const INT32 n = in.count(model.size() + 3);
        if (model.inputClosed) {
          want = "NotConnectedException";
        } else if (n < 0) {
          want = "BufferSizeExceededException";
        } else {
          const INT32 count = model.outputClosed ? std::min(n, model.size()) : n;
          if (model.size() < count) continue;  // would wait
          expected = model.take(count);
          expectedResult = count;
          compare = true;
        }
        try {
          result = reading->readBytes(out, n);
        } catch (const Exception& e) {
          kind = kindOf(e);
        }
        break;
      }
      case 2: {  // readSomeBytes, unless it would wait
        const INT32 n = in.count(model.size() + 3);
        if (model.inputClosed) {
          want = "NotConnectedException";
        } else if (n < 0) {
          want = "BufferSizeExceededException";
        } else if (model.size() > 0) {
          expectedResult = std::min(n, model.size());
          expected = model.take(expectedResult);
          compare = true;
        } else if (model.outputClosed) {
          expected = original;  // 0, and the sequence as it was
          compare = true;
        } else {
          continue;  // would wait
        }
        try {
          result = reading->readSomeBytes(out, n);
        } catch (const Exception& e) {
          kind = kindOf(e);
        }
        break;
      }
      case 3:
      case 4: {  // writeBytes
        const Bytes data = in.take(in.byte() % 32);
        if (model.outputClosed || model.inputClosed) {
          want = "NotConnectedException";
        } else if (model.bytesToSkip >= static_cast<INT64>(data.size())) {
          model.bytesToSkip -= static_cast<INT64>(data.size());
        } else {
          model.waiting.insert(model.waiting.end(), data.begin() + model.bytesToSkip, data.end());
          model.bytesToSkip = 0;
        }
        try {
          writing->writeBytes(seq(data));
        } catch (const Exception& e) {
          kind = kindOf(e);
        }
        break;
      }
      case 5: {  // skipBytes
        const INT32 n = in.count(model.size() + 3);
        const INT64 sum = model.bytesToSkip + n;
        if (model.inputClosed) {
          want = "NotConnectedException";
        } else if (sum < 0 || sum > INT32_MAX) {
          want = "BufferSizeExceededException";
        } else {
          const INT32 k = static_cast<INT32>(std::min<INT64>(model.size(), sum));
          model.take(k);
          model.bytesToSkip = sum - k;
        }
        try {
          reading->skipBytes(n);
        } catch (const Exception& e) {
          kind = kindOf(e);
        }
        break;
      }
      case 6:  // available
        if (model.inputClosed)
          want = "NotConnectedException";
        else
          expectedResult = model.size();
        try {
          result = reading->available();
        } catch (const Exception& e) {
          kind = kindOf(e);
        }
        break;
      case 7:  // closeInput, closeOutput or flush
        switch (in.byte() % 3) {
          case 0:
            reading->closeInput();
            model.inputClosed = true;
            model.waiting.clear();
            check(!links->getSuccessor().is(), "closeInput clears the successor link");
            break;
          case 1:
            writing->closeOutput();
            model.outputClosed = true;
            check(!links->getPredecessor().is(), "closeOutput clears the predecessor link");
            break;
          default:
            writing->flush();
            break;
        }
        break;
      default:
        break;
    }
    check(kind == want, "exception kind",
          [&] { return "op " + std::to_string(op) + ": '" + kind + "' vs '" + want + "'"; });
    check(result == expectedResult, "result", [&] {
      return "op " + std::to_string(op) + ": " + std::to_string(result) + " vs " + std::to_string(expectedResult);
    });
    if (compare) check(bytesOf(out) == expected, "bytes delivered", [&] { return "op " + std::to_string(op); });
    if (!want.empty()) check(bytesOf(out) == original, "a failed read touched the sequence");
    if (!model.inputClosed) check(reading->available() == model.size(), "bytes waiting");
    check(model.bytesToSkip == 0 || model.waiting.empty(), "model: a remembered skip with bytes waiting");
  }
  // The neighbours' links to the pipe stay; clear them so everything goes.
  before->successor.clear();
  after->predecessor.clear();
  links->setPredecessor(XConnectableRef());
  links->setSuccessor(XConnectableRef());
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
