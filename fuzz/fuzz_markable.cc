// Fuzz target: the markable output and input streams under arbitrary
// sequences of operations, each checked against a small reference model.
//
// Input: the first byte picks the stream (even: output, odd: input). For the
// input stream, its bits 1 and 2 pick the layout of the read-path comparison
// below, the next byte k gives 2k bytes that its source holds and one more
// byte caps each readSomeBytes of the source. The rest is a stream of
// operation codes with their arguments: writes or reads, skips, available,
// the five mark operations with live, deleted and never-issued ids, close,
// setting and clearing the neighbour stream, a next stream that refuses one
// write, flush.
//
// The models hold what the streams hold: the bytes, the position, the marks
// and the next id. After every operation they are compared with what the next
// stream received (bytes and number of calls: one call per release) or with
// what the reader got and how far the source was read, with the returned
// value and with the exception kind (and message, for the markable input
// stream's IOExceptions).
//
// For the input stream, the same source and operation bytes also drive a data
// input stream reading from the markable stream and moving its marks, once
// through the library's fast read paths and once through the literal path
// (tests/support/read_paths.h), in the chain layout that the first byte picks
// (compare_paths.h); values, exceptions, the calls on the source and what is
// left consumed and held must agree. There an operation byte b with b % 20 ==
// 19 arms a re-chain that the byte after it describes: the foreign source
// (before a pipe, a tap that stands in for it), from inside its readBytes,
// readSomeBytes or available call of the number chosen, sets the source of
// the reader or of a markable stream, named by its place in the layout, to
// another source, to a tap in front of the stream it had, or to nothing.
//
// Choices of this implementation that the models follow: bytes that the next
// stream refuses, or that are released while no next stream is set, stay held
// and go with the next release; closeInput discards the marks and restarts the
// ids at 0; a negative count while bytes are held is refused with
// BufferSizeExceededException.
#include <map>
#include <optional>

#include "compare_paths.h"
#include "fuzz_support.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"

namespace stm::fuzz {
namespace {

// What an operation did: its result value (if any) and its exception.
struct Result {
  INT32 value = 0;
  std::string kind;     // empty: no exception
  std::string message;  // the exception's message, for IOException
  friend bool operator==(const Result&, const Result&) = default;
};

std::string describe(const Result& r) {
  return "value " + std::to_string(r.value) + " kind '" + r.kind + "' message '" + r.message + "'";
}

std::string narrow(const OUString& s) { return std::string(s.view().begin(), s.view().end()); }

template <class F>
Result capture(F&& f) {
  Result r;
  try {
    r.value = f();
  } catch (const Exception& e) {
    r.kind = kindOf(e);
    r.message = narrow(e.Message);
  }
  return r;
}

Result failure(const char* kind, const char* message = "") { return Result{0, kind, message}; }

INT32 pickId(FuzzInput& in, const std::map<INT32, INT32>& marks, INT32 nextId) {
  const uint8_t selector = in.byte();
  if (!marks.empty() && selector < 200) {
    auto it = marks.begin();
    std::advance(it, selector % marks.size());
    return it->first;
  }
  const INT32 others[] = {-1, nextId, nextId - 1, INT32_MAX, INT32_MIN, 0};
  return others[selector % 6];
}

// Smallest of `position` and every mark position.
INT32 releasable(INT32 position, const std::map<INT32, INT32>& marks) {
  INT32 n = position;
  for (const auto& [id, at] : marks) n = std::min(n, at);
  return n;
}

// ---- Markable output stream

struct OutputModel {
  bool chained = false;
  int current = -1;  // index of the next stream, -1 for none
  Bytes held;
  INT32 position = 0;
  std::map<INT32, INT32> marks;
  INT32 nextId = 0;
  Bytes received[2];
  int writes[2] = {0, 0};
  int closes[2] = {0, 0};
  bool failNext[2] = {false, false};

  // A write to the next stream: false when it refuses (the refusal is used up).
  bool deliver(const Bytes& data) {
    if (failNext[current]) {
      failNext[current] = false;
      return false;
    }
    ++writes[current];
    received[current].insert(received[current].end(), data.begin(), data.end());
    return true;
  }

  // Hands on the bytes before the smallest position; they stay held if the
  // next stream refuses them or there is none.
  Result release() {
    const INT32 n = releasable(position, marks);
    if (n == 0 || current < 0) return {};
    if (!deliver(Bytes(held.begin(), held.begin() + n))) return failure("BufferSizeExceededException");
    held.erase(held.begin(), held.begin() + n);
    position -= n;
    for (auto& [id, at] : marks) at -= n;
    return {};
  }

  Result write(const Bytes& data) {
    if (!chained) return failure("NotConnectedException");
    if (marks.empty() && held.empty()) {
      if (!deliver(data)) return failure("BufferSizeExceededException");
      return {};
    }
    const INT32 before = position;
    const bool appends = static_cast<size_t>(position) == held.size();
    const size_t end = static_cast<size_t>(position) + data.size();
    if (end > held.size()) held.resize(end);
    std::copy(data.begin(), data.end(), held.begin() + position);
    position += static_cast<INT32>(data.size());
    Result r = release();
    // A refused release takes back what the call appended: the call has had
    // no effect. Bytes written over held ones stay.
    if (!r.kind.empty() && appends) {
      held.resize(static_cast<size_t>(before));
      position = before;
    }
    return r;
  }

  Result close() {
    if (!chained) return failure("NotConnectedException");
    marks.clear();
    position = static_cast<INT32>(held.size());
    Result r = release();
    if (!r.kind.empty()) return r;
    ++closes[current];
    chained = false;
    current = -1;
    return {};
  }
};

void runOutput(FuzzInput& in) {
  Reference<RecordingSink> sinks[2] = {Reference<RecordingSink>(new RecordingSink),
                                       Reference<RecordingSink>(new RecordingSink)};
  XInterfaceRef object = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef stream(object, kQuery);
  XMarkableStreamRef markable(object, kQuery);
  XActiveDataSourceRef source(object, kQuery);
  check(stream.is() && markable.is() && source.is(), "markable output stream interfaces");
  OutputModel model;

  while (!in.empty()) {
    const uint8_t op = in.byte() % 10;
    Result got, want;
    switch (op) {
      case 0:
      case 1: {
        const Bytes data = in.take(in.byte() % 24);
        got = capture([&] {
          stream->writeBytes(seq(data));
          return 0;
        });
        want = model.write(data);
        break;
      }
      case 2:
        got = capture([&] { return markable->createMark(); });
        want.value = model.nextId;
        model.marks[model.nextId++] = model.position;
        break;
      case 3: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] {
          markable->deleteMark(id);
          return 0;
        });
        const auto found = model.marks.find(id);
        if (found == model.marks.end()) {
          want = failure("IllegalArgumentException");
        } else {
          // A refused release puts the mark back: the call has had no effect.
          const INT32 at = found->second;
          model.marks.erase(found);
          want = model.release();
          if (!want.kind.empty()) model.marks[id] = at;
        }
        break;
      }
      case 4: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] {
          markable->jumpToMark(id);
          return 0;
        });
        if (!model.marks.count(id))
          want = failure("IllegalArgumentException");
        else
          model.position = model.marks[id];
        break;
      }
      case 5:
        got = capture([&] {
          markable->jumpToFurthest();
          return 0;
        });
        model.position = static_cast<INT32>(model.held.size());
        want = model.release();
        break;
      case 6: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] { return markable->offsetToMark(id); });
        if (!model.marks.count(id))
          want = failure("IllegalArgumentException");
        else
          want.value = model.position - model.marks[id];
        break;
      }
      case 7:
        got = capture([&] {
          stream->closeOutput();
          return 0;
        });
        want = model.close();
        break;
      case 8: {  // set the next stream: sink 0, sink 1 or none
        const int choice = in.byte() % 3 - 1;
        source->setOutputStream(choice < 0 ? XOutputStreamRef() : XOutputStreamRef(sinks[choice].get()));
        model.current = choice;
        model.chained = choice >= 0;
        break;
      }
      default:
        if (in.byte() & 1) {
          stream->flush();
        } else if (model.current >= 0) {
          sinks[model.current]->failNextWrite = true;
          model.failNext[model.current] = true;
        }
        break;
    }
    check(got == want, "markable output result",
          [&] { return "op " + std::to_string(op) + ": " + describe(got) + " vs " + describe(want); });
    for (int s = 0; s < 2; ++s) {
      check(sinks[s]->received == model.received[s], "bytes the next stream received");
      check(sinks[s]->writes == model.writes[s], "one write per release",
            [&] { return std::to_string(sinks[s]->writes) + " vs " + std::to_string(model.writes[s]); });
      check(sinks[s]->closes == model.closes[s], "closes of the next stream");
      check(sinks[s]->flushes == 0, "flush reached the next stream");
    }
    const XOutputStreamRef next = source->getOutputStream();
    check(model.current < 0 ? !next.is() : next == XOutputStreamRef(sinks[model.current].get()), "getOutputStream");
  }
}

// ---- Markable input stream

struct InputModel {
  explicit InputModel(const Bytes& block, INT32 pieceSize) : block(block), pieceSize(pieceSize) {}

  const Bytes& block;
  INT32 pieceSize;
  size_t sourceOffset = 0;
  int sourceCloses = 0;
  bool chained = false;
  Bytes held;
  INT32 position = 0;
  std::map<INT32, INT32> marks;
  INT32 nextId = 0;

  size_t left() const { return block.size() - sourceOffset; }
  Bytes fromSource(INT32 count) {
    const size_t n = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), left());
    Bytes out(block.begin() + static_cast<std::ptrdiff_t>(sourceOffset),
              block.begin() + static_cast<std::ptrdiff_t>(sourceOffset + n));
    sourceOffset += n;
    return out;
  }
  bool passingThrough() const { return marks.empty() && held.empty(); }
  Bytes takeHeld(INT32 count) {
    Bytes out(held.begin() + position, held.begin() + position + count);
    position += count;
    return out;
  }

  Result read(INT32 count, Bytes& out) {
    if (!chained) return failure("IOException", "not chained");
    if (passingThrough()) {
      out = fromSource(count);
      return Result{static_cast<INT32>(out.size()), "", ""};
    }
    if (count < 0) return failure("BufferSizeExceededException");
    const INT32 heldAfter = static_cast<INT32>(held.size()) - position;
    if (heldAfter < count) {
      const Bytes got = fromSource(count - heldAfter);
      held.insert(held.end(), got.begin(), got.end());
      count = heldAfter + static_cast<INT32>(got.size());
    }
    out = takeHeld(count);
    return Result{count, "", ""};
  }

  Result readSome(INT32 maximum, Bytes& out) {
    if (!chained) return failure("NotConnectedException");
    auto someFromSource = [&](INT32 m) { return fromSource(m > 0 && pieceSize > 0 ? std::min(m, pieceSize) : m); };
    if (passingThrough()) {
      out = someFromSource(maximum);
      return Result{static_cast<INT32>(out.size()), "", ""};
    }
    if (maximum < 0) return failure("BufferSizeExceededException");
    const INT32 heldAfter = static_cast<INT32>(held.size()) - position;
    Bytes got;
    if (heldAfter == 0) {
      got = someFromSource(maximum);
    } else {
      const INT32 extra = std::min<INT64>(maximum - heldAfter, static_cast<INT64>(left()));
      if (extra > 0) got = fromSource(extra);
    }
    held.insert(held.end(), got.begin(), got.end());
    const INT32 result = std::min(maximum, heldAfter + static_cast<INT32>(got.size()));
    out = takeHeld(result);
    return Result{result, "", ""};
  }

  void drop() {
    const INT32 n = releasable(position, marks);
    if (n == 0) return;
    held.erase(held.begin(), held.begin() + n);
    position -= n;
    for (auto& [id, at] : marks) at -= n;
  }
};

void runInput(FuzzInput& in, size_t layout) {
  const Bytes block = in.take(size_t{in.byte()} * 2);
  const INT32 pieceSize = in.byte() % 6;
  {
    FuzzInput rest = in;
    const std::string difference =
        compareDataPathsIn(layout, rest.take(rest.remaining()), block,
                           pieceSize == 0 ? std::nullopt : std::optional<INT32>(pieceSize), false);
    check(difference.empty(), "the fast and the literal read paths agree", difference);
  }
  Reference<BlockSource> source(new BlockSource(block));
  source->pieceSize = pieceSize;
  XInterfaceRef object = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef stream(object, kQuery);
  XMarkableStreamRef markable(object, kQuery);
  XActiveDataSinkRef sink(object, kQuery);
  check(stream.is() && markable.is() && sink.is(), "markable input stream interfaces");
  InputModel model(block, pieceSize);

  while (!in.empty()) {
    const uint8_t op = in.byte() % 11;
    Result got, want;
    Bytes gotBytes, wantBytes;
    bool compareBytes = false;
    switch (op) {
      case 0:
      case 1: {
        const INT32 count = in.count(40);
        // Skips of the whole remaining source and beyond, in pieces or not.
        Sequence<BYTE> data(seq(in.take(2)));
        if (op == 0) {
          got = capture([&] { return stream->readBytes(data, count); });
          want = model.read(count, wantBytes);
        } else {
          got = capture([&] { return stream->readSomeBytes(data, count); });
          want = model.readSome(count, wantBytes);
        }
        if (got.kind.empty()) {
          gotBytes = bytesOf(data);
          compareBytes = true;
        }
        break;
      }
      case 2: {
        const INT32 count = in.count(40);
        got = capture([&] {
          stream->skipBytes(count);
          return 0;
        });
        Bytes skipped;
        want = model.read(count, skipped);
        want.value = 0;
        break;
      }
      case 3:
        got = capture([&] { return stream->available(); });
        if (!model.chained)
          want = failure("IOException", "Not chained");
        else
          want.value = static_cast<INT32>(model.left()) + static_cast<INT32>(model.held.size()) - model.position;
        break;
      case 4:
        got = capture([&] {
          stream->closeInput();
          return 0;
        });
        if (!model.chained) {
          want = failure("IOException", "Not chained");
        } else {
          ++model.sourceCloses;
          model.chained = false;
          model.held.clear();
          model.position = 0;
          model.marks.clear();
          model.nextId = 0;
        }
        break;
      case 5:
        got = capture([&] { return markable->createMark(); });
        want.value = model.nextId;
        model.marks[model.nextId++] = model.position;
        break;
      case 6: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] {
          markable->deleteMark(id);
          return 0;
        });
        if (model.marks.erase(id) == 0)
          want = failure("IOException", "Mark does not exist");
        else
          model.drop();
        break;
      }
      case 7: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] {
          markable->jumpToMark(id);
          return 0;
        });
        if (!model.marks.count(id))
          want = failure("IllegalArgumentException");
        else
          model.position = model.marks[id];
        break;
      }
      case 8:
        got = capture([&] {
          markable->jumpToFurthest();
          return 0;
        });
        model.position = static_cast<INT32>(model.held.size());
        model.drop();
        break;
      case 9: {
        const INT32 id = pickId(in, model.marks, model.nextId);
        got = capture([&] { return markable->offsetToMark(id); });
        if (!model.marks.count(id))
          want = failure("IllegalArgumentException");
        else
          want.value = model.position - model.marks[id];
        break;
      }
      default: {  // set the source, or clear it
        const bool set = in.byte() & 1;
        sink->setInputStream(set ? XInputStreamRef(source.get()) : XInputStreamRef());
        model.chained = set;
        break;
      }
    }
    check(got == want, "markable input result",
          [&] { return "op " + std::to_string(op) + ": " + describe(got) + " vs " + describe(want); });
    if (compareBytes) check(gotBytes == wantBytes, "bytes the reader got", [&] { return "op " + std::to_string(op); });
    check(source->consumed() == model.sourceOffset, "bytes taken from the source",
          [&] { return std::to_string(source->consumed()) + " vs " + std::to_string(model.sourceOffset); });
    check(source->closes == model.sourceCloses, "closes of the source");
    check(model.chained ? sink->getInputStream() == XInputStreamRef(source.get()) : !sink->getInputStream().is(),
          "getInputStream");
  }
}

void runOne(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t stream = in.byte();
  if (stream & 1)
    runInput(in, (stream >> 1) & 3);
  else
    runOutput(in);
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
