// `stmtool encode` and `stmtool decode`: typed values through the library's
// data output and data input streams.
#include <ostream>
#include <vector>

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
    case ValueType::kBool: stream->writeBoolean(static_cast<BYTE>(v.integer)); break;
    case ValueType::kByte: stream->writeByte(static_cast<BYTE>(v.integer)); break;
    case ValueType::kChar: stream->writeChar(static_cast<Char>(v.integer)); break;
    case ValueType::kShort: stream->writeShort(static_cast<INT16>(v.integer)); break;
    case ValueType::kLong: stream->writeLong(static_cast<INT32>(v.integer)); break;
    case ValueType::kHyper: stream->writeHyper(v.integer); break;
    case ValueType::kFloat: stream->writeFloat(v.single); break;
    case ValueType::kDouble: stream->writeDouble(v.twofold); break;
    case ValueType::kUtf: stream->writeUTF(OUString(std::u16string_view(v.text))); break;
    case ValueType::kBytes:
      stream->writeBytes(Sequence<BYTE>(v.bytes.data(), static_cast<INT32>(v.bytes.size())));
      break;
  }
}

// Reads `count` bytes through `stream`; the end of the data before them is
// reported as UnexpectedEOFException, as the typed reads report it.
std::string readRawBytes(const XDataInputStreamRef& stream, INT32 count) {
  Bytes bytes;
  while (count > 0) {
    INT32 piece = std::min(count, kBytesChunk);
    Sequence<BYTE> data;
    INT32 got = stream->readBytes(data, piece);
    const BYTE* p = data.getConstArray();
    bytes.insert(bytes.end(), p, p + std::max(0, std::min(got, data.getLen())));
    if (got != piece) throw UnexpectedEOFException(OUString(), XInterfaceRef());
    count -= piece;
  }
  return "bytes:" + toHex(bytes);
}

std::string readValue(const XDataInputStreamRef& stream, const ReadRequest& request) {
  switch (request.type) {
    case ValueType::kBool: return "bool:" + std::to_string(stream->readBoolean());
    case ValueType::kByte: return "byte:" + std::to_string(stream->readByte());
    case ValueType::kChar: return "char:" + formatUnit(stream->readChar());
    case ValueType::kShort: return "short:" + std::to_string(stream->readShort());
    case ValueType::kLong: return "long:" + std::to_string(stream->readLong());
    case ValueType::kHyper: return "hyper:" + std::to_string(stream->readHyper());
    case ValueType::kFloat: return "float:" + formatFloat(stream->readFloat());
    case ValueType::kDouble: return "double:" + formatDouble(stream->readDouble());
    case ValueType::kUtf: return "utf16:" + formatUnits(stream->readUTF().view());
    case ValueType::kBytes: return readRawBytes(stream, request.count);
  }
  return {};
}

// Clears both chain links of `object`, so that neighbours that hold each other
// are freed when the tool lets go of them.
void unlink(const XInterfaceRef& object) {
  XConnectableRef links(object, kQuery);
  if (!links.is()) return;
  links->setSuccessor(XConnectableRef());
  links->setPredecessor(XConnectableRef());
}

}  // namespace

int runEncode(const Invocation& invocation, std::ostream& out) {
  checkFlags(invocation, {});
  if (invocation.arguments.empty()) throw UsageError("encode needs at least one value token");
  std::vector<Value> values;
  for (const std::string& token : invocation.arguments) values.push_back(parseValueToken(token));

  ToolHost host;
  host.load(findLibraryModule(invocation.modulePath));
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
    }
    written = sink->bytes();
    source->setOutputStream(XOutputStreamRef());
    unlink(XInterfaceRef(stream));
    unlink(XInterfaceRef(static_cast<XOutputStream*>(sink.get())));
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
  std::vector<ReadRequest> requests;
  for (const std::string& word : invocation.arguments) requests.push_back(parseReadRequest(word));
  Bytes input = readInput(in, invocation.flags.count("--raw") > 0, "standard input");
  if (input.size() > static_cast<size_t>(kMaxInt32)) throw Failure("the input is larger than 2147483647 bytes");

  ToolHost host;
  host.load(findLibraryModule(invocation.modulePath));
  int code = kExitOk;
  {
    // The bytes wait in a pipe whose writing side is closed: reads past them
    // meet the end of the data instead of blocking.
    XOutputStreamRef pipeOut = host.create<XOutputStream>(kPipeService, "XOutputStream");
    XInputStreamRef pipeIn(pipeOut, kQuery);
    if (!pipeIn.is()) throw Failure("the pipe does not offer XInputStream");
    pipeOut->writeBytes(Sequence<BYTE>(input.data(), static_cast<INT32>(input.size())));
    pipeOut->closeOutput();

    XDataInputStreamRef stream = host.create<XDataInputStream>(kDataInputService, "XDataInputStream");
    XActiveDataSinkRef sink(stream, kQuery);
    if (!sink.is()) throw Failure("the data input stream does not offer XActiveDataSink");
    sink->setInputStream(pipeIn);
    for (const ReadRequest& request : requests) {
      try {
        out << readValue(stream, request) << '\n';
      } catch (const plin::OBaseException& e) {
        out << "error:" << e.kindName() << '\n';
        code = kExitFailure;
        break;
      }
    }
    if (invocation.flags.count("--rest") > 0) {
      Sequence<BYTE> rest;
      INT32 got = pipeIn->readBytes(rest, pipeIn->available());
      out << "rest:" << toHex(std::span<const uint8_t>(rest.getConstArray(), static_cast<size_t>(std::max(0, got))))
          << '\n';
    }
    sink->setInputStream(XInputStreamRef());
    unlink(XInterfaceRef(stream));
    unlink(XInterfaceRef(pipeIn));
  }
  return code;
}

}  // namespace stmtool
