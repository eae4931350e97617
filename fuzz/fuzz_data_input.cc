// Fuzz target: the typed reads of the data input stream over arbitrary bytes.
//
// Input: one byte k, then k operation bytes, one source byte, then the data
// that the source holds. The source byte's low three bits cap each
// readSomeBytes of the source (0: no cap), its bits 3 and 4 pick the chain
// layout of the read-path comparison below, its high bit makes the source
// lie. The operations (typed reads, readUTF, plain reads, skips, available)
// run in turn, over and over, until the data is used up. Each is checked
// against a reference decoder written here from the data encoding: the value,
// the exception kind (only UnexpectedEOFException and WrongFormatException may
// come out, exactly where the encoding says) and how many bytes it consumed.
// Then every value read, and the operation bytes taken as UTF-16 text, are
// written with a data output stream, compared with a reference encoder, and
// read back: encode-then-decode must give them back unchanged.
//
// With the high bit of the source byte set, the source lies about its counts
// instead, and the reads go through a markable input stream whose marks the
// operations also move (see readFromALiar).
//
// Every input also runs the operations through the library's fast read paths
// and through the literal path (tests/support/read_paths.h), in the chain
// layout that the source byte picks (compare_paths.h), from a source that
// caps its reads at the same piece size and lies when the high bit is set:
// values, exceptions, the calls on the source and what is left consumed and
// held must agree. There the operation bytes also move marks on the markable
// streams, and one with b % 20 == 19 arms a re-chain that the byte after it
// describes: the foreign source (before a pipe, a tap that stands in for it),
// from inside its readBytes, readSomeBytes or available call of the number
// chosen, sets the source of the reader or of a markable stream, named by its
// place in the layout, to another source, to a tap in front of the stream it
// had, or to nothing.
#include <bit>
#include <optional>
#include <variant>

#include "compare_paths.h"
#include "data/data_input.h"
#include "data/data_output.h"
#include "fuzz_support.h"
#include "markable/markable_input.h"

namespace stm::fuzz {
namespace {

// One value as read: its kind and its bits.
struct Value {
  enum Kind { kBoolean, kByte, kChar, kShort, kLong, kFloat, kDouble, kString } kind;
  uint64_t bits = 0;    // every kind but kString
  std::u16string text;  // kString
  friend bool operator==(const Value&, const Value&) = default;
};

std::string describe(const Value& v) {
  return "kind " + std::to_string(v.kind) + " bits " + std::to_string(v.bits) + " units " +
         std::to_string(v.text.size());
}

// What a read should do: give a value, or fail with a kind; and where the
// source stands afterwards.
struct Outcome {
  std::optional<Value> value;
  std::string failure;  // exception kind, empty for success
  size_t endOffset = 0;
};

// Reference decoder over the source block, written from the encoding alone.
class Decoder {
 public:
  explicit Decoder(const Bytes& block) : block_(block) {}

  size_t offset() const { return offset_; }
  size_t left() const { return block_.size() - offset_; }

  // Reads `size` bytes big-endian; at the end of the data the bytes that are
  // there are consumed and the read fails.
  std::optional<uint32_t> fixed(size_t size) {
    if (left() < size) {
      offset_ = block_.size();
      return std::nullopt;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | block_[offset_++];
    return v;
  }

  Outcome read(Value::Kind kind) {
    Outcome o;
    auto fixedValue = [&](size_t size) {
      if (auto v = fixed(size))
        o.value = Value{kind, *v, {}};
      else
        o.failure = "UnexpectedEOFException";
    };
    switch (kind) {
      case Value::kBoolean:
      case Value::kByte:
        fixedValue(1);
        break;
      case Value::kChar:
        fixedValue(2);
        break;
      case Value::kShort: {
        if (auto v = fixed(2))
          o.value = Value{kind, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(*v))), {}};
        else
          o.failure = "UnexpectedEOFException";
        break;
      }
      case Value::kLong:
      case Value::kFloat:
        fixedValue(4);
        break;
      case Value::kDouble: {
        auto high = fixed(4);
        auto low = high ? fixed(4) : std::nullopt;
        if (high && low)
          o.value = Value{kind, (uint64_t{*high} << 32) | *low, {}};
        else
          o.failure = "UnexpectedEOFException";
        break;
      }
      case Value::kString:
        readString(o);
        break;
    }
    o.endOffset = offset_;
    return o;
  }

 private:
  void readString(Outcome& o) {
    const std::string eof = "UnexpectedEOFException", format = "WrongFormatException";
    auto header = fixed(2);
    if (!header) return void(o.failure = eof);
    int64_t n = *header;
    if (*header == 0xFFFF) {
      auto length = fixed(4);
      if (!length) return void(o.failure = eof);
      n = static_cast<int32_t>(*length);
    }
    std::u16string text;
    int64_t consumed = 0;
    while (consumed < n) {
      auto c = fixed(1);
      if (!c) return void(o.failure = eof);
      switch (*c >> 4) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x3:
        case 0x4:
        case 0x5:
        case 0x6:
        case 0x7:
          text.push_back(static_cast<char16_t>(*c));
          consumed += 1;
          break;
        case 0xC:
        case 0xD: {
          consumed += 2;
          if (consumed > n) return void(o.failure = format);
          auto b = fixed(1);
          if (!b) return void(o.failure = eof);
          if ((*b & 0xC0) != 0x80) return void(o.failure = format);
          text.push_back(static_cast<char16_t>(((*c & 0x1F) << 6) | (*b & 0x3F)));
          break;
        }
        case 0xE: {
          consumed += 3;
          if (consumed > n) return void(o.failure = format);
          auto b = fixed(1);
          if (!b) return void(o.failure = eof);
          auto d = fixed(1);
          if (!d) return void(o.failure = eof);
          if ((*b & 0xC0) != 0x80 || (*d & 0xC0) != 0x80) return void(o.failure = format);
          text.push_back(static_cast<char16_t>(((*c & 0x0F) << 12) | ((*b & 0x3F) << 6) | (*d & 0x3F)));
          break;
        }
        default:
          return void(o.failure = format);
      }
    }
    o.value = Value{Value::kString, 0, text};
  }

  const Bytes& block_;
  size_t offset_ = 0;
};

// Reference encoder: the bytes that writing `v` must produce.
void encode(const Value& v, Bytes& out) {
  auto put = [&](uint64_t bits, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<BYTE>(bits >> (8 * i)));
  };
  switch (v.kind) {
    case Value::kBoolean:
      out.push_back(v.bits != 0 ? 1 : 0);
      break;
    case Value::kByte:
      put(v.bits, 1);
      break;
    case Value::kChar:
    case Value::kShort:
      put(v.bits, 2);
      break;
    case Value::kLong:
    case Value::kFloat:
      put(v.bits, 4);
      break;
    case Value::kDouble:
      put(v.bits, 8);
      break;
    case Value::kString: {
      Bytes text;
      for (char16_t c : v.text) {
        if (c >= 0x0001 && c <= 0x007F) {
          text.push_back(static_cast<BYTE>(c));
        } else if (c <= 0x07FF) {
          text.push_back(static_cast<BYTE>(0xC0 | (c >> 6)));
          text.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else {
          text.push_back(static_cast<BYTE>(0xE0 | (c >> 12)));
          text.push_back(static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F)));
          text.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        }
      }
      if (text.size() < 0xFFFF) {
        put(text.size(), 2);
      } else {
        put(0xFFFF, 2);
        put(text.size(), 4);
      }
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
  }
}

Value readWith(XDataInputStream& in, Value::Kind kind) {
  switch (kind) {
    case Value::kBoolean:
      return {kind, in.readBoolean(), {}};
    case Value::kByte:
      return {kind, in.readByte(), {}};
    case Value::kChar:
      return {kind, in.readChar(), {}};
    case Value::kShort:
      return {kind, static_cast<uint64_t>(static_cast<int64_t>(in.readShort())), {}};
    case Value::kLong:
      return {kind, static_cast<uint32_t>(in.readLong()), {}};
    case Value::kFloat:
      return {kind, std::bit_cast<uint32_t>(in.readFloat()), {}};
    case Value::kDouble:
      return {kind, std::bit_cast<uint64_t>(in.readDouble()), {}};
    case Value::kString: {
      OUString s = in.readUTF();
      return {kind, 0, std::u16string(s.view())};
    }
  }
  fail("unknown kind");
}

void writeWith(XDataOutputStream& out, const Value& v) {
  switch (v.kind) {
    case Value::kBoolean:
      out.writeBoolean(static_cast<BYTE>(v.bits));
      break;
    case Value::kByte:
      out.writeByte(static_cast<BYTE>(v.bits));
      break;
    case Value::kChar:
      out.writeChar(static_cast<Char>(v.bits));
      break;
    case Value::kShort:
      out.writeShort(static_cast<INT16>(v.bits));
      break;
    case Value::kLong:
      out.writeLong(static_cast<INT32>(v.bits));
      break;
    case Value::kFloat:
      out.writeFloat(std::bit_cast<float>(static_cast<uint32_t>(v.bits)));
      break;
    case Value::kDouble:
      out.writeDouble(std::bit_cast<double>(v.bits));
      break;
    case Value::kString:
      out.writeUTF(OUString(std::u16string_view(v.text)));
      break;
  }
}

struct DataInput {
  Reference<BlockSource> source;
  XDataInputStreamRef stream;
};

DataInput chainOver(const Bytes& block, INT32 pieceSize) {
  Reference<BlockSource> source(new BlockSource(block));
  source->pieceSize = pieceSize;
  XDataInputStreamRef stream(ODataInputStream_CreateInstance(XMultiServiceFactoryRef()), kQuery);
  check(stream.is(), "data input stream offers XDataInputStream");
  XActiveDataSinkRef(stream, kQuery)->setInputStream(XInputStreamRef(source.get()));
  return {source, stream};
}

// Runs one typed read on the stream and on the reference and compares them.
void typedRead(DataInput& in, Decoder& model, Value::Kind kind, std::vector<Value>& values) {
  const Outcome expected = model.read(kind);
  std::optional<Value> got;
  std::string failure;
  try {
    got = readWith(*in.stream, kind);
  } catch (const UnexpectedEOFException& e) {
    failure = kindOf(e);
  } catch (const WrongFormatException& e) {
    failure = kindOf(e);
  }
  // Any other exception escapes and ends the run as a crash.
  check(failure == expected.failure, "exception kind", [&] {
    return "kind " + std::to_string(kind) + ": got '" + failure + "', expected '" + expected.failure + "'";
  });
  check(in.source->consumed() == expected.endOffset, "bytes consumed",
        [&] { return std::to_string(in.source->consumed()) + " vs " + std::to_string(expected.endOffset); });
  if (expected.value) {
    check(got.has_value() && *got == *expected.value, "value",
          [&] { return got ? describe(*got) + " vs " + describe(*expected.value) : std::string(); });
    values.push_back(*got);
  }
}

// The plain byte operations pass straight through to the source.
void plainOperation(DataInput& in, Decoder& model, uint8_t op, INT32 n, INT32 pieceSize) {
  const size_t before = in.source->consumed();
  switch (op) {
    case 0: {
      Sequence<BYTE> data;
      const INT32 got = in.stream->readBytes(data, n);
      const size_t want = n <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), model.left());
      check(got == static_cast<INT32>(want) && data.getLen() == got, "readBytes count");
      for (INT32 i = 0; i < got; ++i) check(data[i] == *model.fixed(1), "readBytes bytes");
      break;
    }
    case 1: {
      Sequence<BYTE> data;
      const INT32 got = in.stream->readSomeBytes(data, n);
      size_t want = n <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), model.left());
      if (n > 0 && pieceSize > 0) want = std::min<size_t>(want, static_cast<size_t>(pieceSize));
      check(got == static_cast<INT32>(want), "readSomeBytes count");
      for (INT32 i = 0; i < got; ++i) check(data[i] == *model.fixed(1), "readSomeBytes bytes");
      break;
    }
    case 2: {
      in.stream->skipBytes(n);
      const size_t want = n <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), model.left());
      for (size_t i = 0; i < want; ++i) model.fixed(1);
      break;
    }
    default:
      check(in.stream->available() == static_cast<INT32>(model.left()), "available");
      break;
  }
  check(in.source->consumed() == model.offset(), "plain operation position", [&] { return std::to_string(before); });
}

void roundTrip(const std::vector<Value>& values) {
  Reference<RecordingSink> sink(new RecordingSink);
  XDataOutputStreamRef out(ODataOutputStream_CreateInstance(XMultiServiceFactoryRef()), kQuery);
  XActiveDataSourceRef(out, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
  Bytes expected;
  for (const Value& v : values) {
    writeWith(*out, v);
    encode(v, expected);
  }
  check(sink->received == expected, "encoding of the values read");

  DataInput back = chainOver(sink->received, 0);
  for (const Value& v : values) {
    Value again = readWith(*back.stream, v.kind);
    // A boolean reads back as the byte written: 1 for any non-zero value.
    Value want = v;
    if (v.kind == Value::kBoolean) want.bits = v.bits != 0 ? 1 : 0;
    check(again == want, "decode of the encoding", [&] { return describe(again) + " vs " + describe(want); });
  }
  check(back.source->left() == 0, "round trip left bytes unread");
}

// Typed reads through a markable input stream from a source that lies about
// its counts (LyingSource). No model here: whatever the source claims, a read
// delivers a value or fails with one of the documented kinds, never reads
// outside the bytes delivered, and never hangs.
void readFromALiar(const Bytes& ops, const Bytes& block) {
  Reference<LyingSource> liar(new LyingSource(block, ops));
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(XInputStreamRef(liar.get()));
  XMarkableStreamRef marks(markable, kQuery);
  XInterfaceRef object = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  XDataInputStreamRef in(object, kQuery);
  std::vector<INT32> live;
  for (int round = 0; round < 8 && liar->left() > 0; ++round) {
    for (uint8_t op : ops) {
      const uint8_t code = op % 16;
      try {
        if (code < 8) {
          (void)readWith(*in, static_cast<Value::Kind>(code));
        } else if (code < 12) {
          // The plain operations pass the liar's answers through; only a
          // crash or a sanitizer report counts here.
          Sequence<BYTE> data;
          const INT32 n = static_cast<INT32>(op / 16);
          if (code == 8)
            (void)in->readBytes(data, n);
          else if (code == 9)
            (void)in->readSomeBytes(data, n);
          else if (code == 10)
            in->skipBytes(n);
          else
            (void)in->available();
        } else if (code == 12) {
          live.push_back(marks->createMark());
        } else if (!live.empty()) {
          const INT32 mark = live[op % live.size()];
          if (code == 13) {
            marks->jumpToMark(mark);
          } else if (code == 14) {
            marks->deleteMark(mark);
            live.erase(std::find(live.begin(), live.end(), mark));
          } else {
            marks->jumpToFurthest();
          }
        }
      } catch (const UnexpectedEOFException&) {
      } catch (const WrongFormatException&) {
      }
      // Any other exception escapes and ends the run as a crash.
    }
  }
  in->closeInput();  // clears the links between the streams
}

void runOne(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t opCount = input.byte();
  const Bytes ops = input.take(opCount);
  const uint8_t sourceKind = input.byte();
  const INT32 pieceSize = sourceKind % 8;
  const Bytes block = input.take(input.remaining());
  const std::string difference =
      compareDataPathsIn((sourceKind >> 3) & 3, ops, block,
                         pieceSize == 0 ? std::nullopt : std::optional<INT32>(pieceSize), (sourceKind & 0x80) != 0);
  check(difference.empty(), "the fast and the literal read paths agree", difference);
  if (sourceKind & 0x80) return readFromALiar(ops, block);

  DataInput in = chainOver(block, pieceSize);
  Decoder model(block);
  std::vector<Value> values;
  if (!ops.empty()) {
    for (;;) {
      const bool ended = model.left() == 0;
      const size_t before = model.offset();
      for (uint8_t op : ops) {
        const uint8_t code = op % 13;
        if (code < 8) {
          typedRead(in, model, static_cast<Value::Kind>(code), values);
        } else if (code == 8) {
          bool threw = false;
          try {
            in.stream->readHyper();
          } catch (const UnexpectedEOFException&) {
            threw = true;
          }
          check(threw, "readHyper throws UnexpectedEOFException");
        } else {
          const INT32 n = static_cast<INT32>(op / 13) - 2;  // -2 .. 17
          plainOperation(in, model, static_cast<uint8_t>(code - 9), n, pieceSize);
        }
      }
      // After one round at the end of the data, or one that read nothing.
      if (ended || model.offset() == before) break;
    }
  }

  // Values drawn from the input: everything read, and the operation bytes as
  // UTF-16 units (zeros, surrogates and all).
  std::u16string units;
  for (size_t i = 0; i + 1 < ops.size(); i += 2) units.push_back(static_cast<char16_t>((ops[i] << 8) | ops[i + 1]));
  values.push_back(Value{Value::kString, 0, units});
  roundTrip(values);
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
