// `stmtool encode` and `stmtool decode`: typed values through the library's
// data output and data input streams.
#include <optional>
#include <ostream>
#include <vector>

#include "tarn/implementation.h"
#include "tools/byte_tap.h"
#include "tools/commands.h"
#include "tools/tokens.h"
#include "tools/tool_host.h"

namespace stmtool {
namespace {

using namespace tarn;

// Decode reads a bytes:N request in pieces of this size, so that a large N
// given on the command line costs memory only for bytes actually present.
constexpr INT32 kBytesChunk = 1 << 16;

void writeValue(const XDataOutputStreamRef& stream, const Value& v) {
  switch (v.type) {
    case ValueType::kBool:
      stream->writeBoolean(static_cast<BYTE>(v.integer));
      break;
    case ValueType::kByte:
      stream->writeByte(static_cast<BYTE>(v.integer));
      break;
    case ValueType::kChar:
      stream->writeChar(static_cast<Char>(v.integer));
      break;
    case ValueType::kShort:
      stream->writeShort(static_cast<INT16>(v.integer));
      break;
    case ValueType::kLong:
      stream->writeLong(static_cast<INT32>(v.integer));
      break;
    case ValueType::kHyper:
      stream->writeHyper(v.integer);
      break;
    case ValueType::kFloat:
      stream->writeFloat(v.single);
      break;
    case ValueType::kDouble:
      stream->writeDouble(v.twofold);
      break;
    case ValueType::kUtf:
      stream->writeUTF(OUString(std::u16string_view(v.text)));
      break;
    case ValueType::kBytes:
      stream->writeBytes(Sequence<BYTE>(v.bytes.data(), static_cast<INT32>(v.bytes.size())));
      break;
  }
}

// The input of decode as an input stream: bytes are taken from standard input
// as the data input stream asks for them, never more, and at most one block
// of the input is held. A read that meets text that is not hex fails with
// IOException; malformed() then gives the reason.
class OInputSource : public XInputStream, public OWeakObject {
 public:
  explicit OInputSource(InputReader& reader) : reader_(reader) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  // Delivers `count` bytes unless the input ends first.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    Bytes bytes;
    take(bytes, count);
    data = Sequence<BYTE>(bytes.data(), static_cast<INT32>(bytes.size()));
    return data.getLen();
  }
  // No more than is asked, and fewer only at the end: standard input may block.
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return readBytes(data, maximum); }
  void skipBytes(INT32 count) override {
    while (count > 0) {
      Bytes bytes;
      INT32 piece = std::min(count, kBytesChunk);
      if (take(bytes, piece) < static_cast<size_t>(piece)) return;
      count -= piece;
    }
  }
  // Nothing is known to be there without reading.
  INT32 available() override { return 0; }
  void closeInput() override {}

  const std::optional<std::string>& malformed() const { return malformed_; }

 private:
  size_t take(Bytes& bytes, INT32 count) {
    try {
      return reader_.append(bytes, static_cast<size_t>(std::max(0, count)));
    } catch (const Failure& f) {
      malformed_ = f.what();
      throw IOException(OUString(), XInterfaceRef());
    }
  }

  InputReader& reader_;
  std::optional<std::string> malformed_;
};

// Prints `bytes` as one token, in pieces, so that no second copy of a large
// value is made.
void printBytesToken(std::ostream& out, const std::vector<Bytes>& pieces) {
  out << "bytes:";
  for (const Bytes& piece : pieces) out << toHex(piece);
}

// Reads `count` bytes through `stream` in pieces, then prints them; the end
// of the data before them is reported as UnexpectedEOFException, as the typed
// reads report it, and nothing is printed for them.
void readRawBytes(std::ostream& out, const XDataInputStreamRef& stream, INT32 count) {
  std::vector<Bytes> pieces;
  while (count > 0) {
    INT32 piece = std::min(count, kBytesChunk);
    Sequence<BYTE> data;
    INT32 got = stream->readBytes(data, piece);
    const BYTE* p = data.getConstArray();
    pieces.emplace_back(p, p + std::max(0, std::min(got, data.getLen())));
    if (got != piece) throw UnexpectedEOFException(OUString(), XInterfaceRef());
    count -= piece;
  }
  printBytesToken(out, pieces);
}

std::string readValue(const XDataInputStreamRef& stream, const ReadRequest& request) {
  switch (request.type) {
    case ValueType::kBool:
      return "bool:" + std::to_string(stream->readBoolean());
    case ValueType::kByte:
      return "byte:" + std::to_string(stream->readByte());
    case ValueType::kChar:
      return "char:" + formatUnit(stream->readChar());
    case ValueType::kShort:
      return "short:" + std::to_string(stream->readShort());
    case ValueType::kLong:
      return "long:" + std::to_string(stream->readLong());
    case ValueType::kHyper:
      return "hyper:" + std::to_string(stream->readHyper());
    case ValueType::kFloat:
      return "float:" + formatFloat(stream->readFloat());
    case ValueType::kDouble:
      return "double:" + formatDouble(stream->readDouble());
    case ValueType::kUtf:
      return "utf16:" + formatUnits(stream->readUTF().view());
    case ValueType::kBytes:
      break;
  }
  return {};
}

void printValue(std::ostream& out, const XDataInputStreamRef& stream, const ReadRequest& request) {
  if (request.type == ValueType::kBytes) {
    readRawBytes(out, stream, request.count);
  } else {
    out << readValue(stream, request);
  }
  out << '\n';
}

}  // namespace

int runEncode(const Invocation& invocation, std::ostream& out) {
  checkFlags(invocation, {});
  if (invocation.arguments.empty()) throw UsageError("encode needs at least one value token");
  std::vector<Value> values;
  for (const std::string& token : invocation.arguments) values.push_back(parseValueToken(token));

  ToolHost host;
  loadModules(host, invocation, Needs::kLibrary);
  std::string failure;
  Bytes written;
  {
    XDataOutputStreamRef stream = host.create<XDataOutputStream>(kDataOutputService, "XDataOutputStream");
    XActiveDataSourceRef source(stream, kQuery);
    if (!source.is()) throw Failure("the data output stream does not offer XActiveDataSource");
    OByteTapRef sink(new OByteTap);
    source->setOutputStream(XOutputStreamRef(sink.get()));
    try {
      for (const Value& v : values) writeValue(stream, v);
    } catch (const plin::OBaseException& e) {
      failure = e.kindName();
      explainFailure(e);
    }
    written = sink->bytes();
    unchain(XInterfaceRef(stream));
    unchain(XInterfaceRef(static_cast<XOutputStream*>(sink.get())));
  }
  if (!failure.empty()) {
    out << "error:" << failure << '\n';
    return kExitFailure;
  }
  out << toHex(written) << '\n';
  return kExitOk;
}

int runDecode(const Invocation& invocation, std::istream& in, std::ostream& out) {
  checkFlags(invocation, {"--raw", "--rest"});
  bool rest = invocation.flags.count("--rest") > 0;
  if (invocation.arguments.empty() && !rest) throw UsageError("decode needs at least one TYPE (or --rest)");
  std::vector<ReadRequest> requests;
  for (const std::string& word : invocation.arguments) requests.push_back(parseReadRequest(word));

  ToolHost host;
  loadModules(host, invocation, Needs::kLibrary);
  InputReader reader(in, invocation.flags.count("--raw") > 0 ? InputForm::kRaw : InputForm::kHex, "standard input");
  int code = kExitOk;
  {
    Reference<OInputSource> source(new OInputSource(reader));
    XDataInputStreamRef stream = host.create<XDataInputStream>(kDataInputService, "XDataInputStream");
    XActiveDataSinkRef sink(stream, kQuery);
    if (!sink.is()) throw Failure("the data input stream does not offer XActiveDataSink");
    sink->setInputStream(XInputStreamRef(static_cast<XInputStream*>(source.get())));
    for (const ReadRequest& request : requests) {
      try {
        printValue(out, stream, request);
      } catch (const plin::OBaseException& e) {
        if (source->malformed()) throw Failure(*source->malformed());
        out << "error:" << e.kindName() << '\n';
        explainFailure(e);
        code = kExitFailure;
        break;
      }
    }
    unchain(XInterfaceRef(stream));
  }
  if (rest) {
    // What no value consumed, printed as it is read.
    out << "rest:";
    Bytes piece;
    do {
      piece.clear();
      reader.append(piece, static_cast<size_t>(kBytesChunk));
      out << toHex(piece);
    } while (piece.size() == static_cast<size_t>(kBytesChunk));
    out << '\n';
  }
  return code;
}

}  // namespace stmtool
