/*
 * Encodes typed values as big-endian bytes and strings as a length header followed by text, and
 * hands them to the next output stream in a chain. A stream must be set before bytes can go out.
 * Strings take one of two paths: encoded whole and offered to the library's own stream in one
 * call, or sent as separate typed writes. A value that fails after its first part went out marks
 * the stream, so that later output cannot continue from the middle of a value.
 */
#include "data/data_output.h"

#include <bit>
#include <typeinfo>

#include "data/big_endian.h"
#include "frame/fast_output.h"

namespace stm {

namespace {

[[noreturn]] void raiseNotChained() { raiseBecause<NotConnectedException>("no output stream is set"); }

}  // namespace

STM_DEFINE_SERVICE(ODataOutputStream, u"com.brix.quill.comp.extensions.stm.DataOutputStream",
                   u"com.brix.quill.io.DataOutputStream", XDataOutputStream, XActiveDataSource, XConnectable,
                   XServiceInfo)

ODataOutputStream::ODataOutputStream(const XMultiServiceFactoryRef& serviceManager)
    : ODataOutputStream(serviceManager, ODataOutputStream_serviceClass) {}

ODataOutputStream::ODataOutputStream(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass)
    : OServiceObject(serviceManager, serviceClass) {}

ODataOutputStream::~ODataOutputStream() = default;

bool ODataOutputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XOutputStream, XDataOutputStream, XConnectable, XActiveDataSource, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void ODataOutputStream::raiseRefused() {
  raiseBecause<NotConnectedException>("a value went out in part on this stream; set the output stream anew");
}

// Runs the writes of a value that follow its first. The first stays outside, so its failure does
// not set partWritten; here any exception sets the mark and passes on unchanged.
template <class Write>
void ODataOutputStream::restOfValue(Write write) {
  try {
    write();
  } catch (...) {
    partWritten = true;
    throw;
  }
}

void ODataOutputStream::writeBytes(const Sequence<BYTE>& data) {
  refuseAfterPart();
  if (!chained) raiseNotChained();
  nextStream->writeBytes(data);
}

// Does not look at partWritten, so a flush still reaches the next stream after a value went out in
// part.
void ODataOutputStream::flush() {
  if (!chained) raiseNotChained();
  nextStream->flush();
}

void ODataOutputStream::closeOutput() {
  if (!chained) raiseNotChained();
  // Our reference may be cleared by a neighbour's reaction to the close.
  XOutputStreamRef next = nextStream;
  next->closeOutput();
  // Reached only when the close succeeded; if it throws, the stream stays chained. When a
  // neighbour has already cleared nextStream, this call returns early, so both links are cleared
  // explicitly below.
  setOutputStream(XOutputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

// Any nonzero value goes out as 1, so 2 is written as 01.
void ODataOutputStream::writeBoolean(BYTE value) { writeByte(value != 0 ? 1 : 0); }

void ODataOutputStream::putThroughSequence(const BYTE* bytes, INT32 count) { writeBytes(Sequence<BYTE>(bytes, count)); }

void ODataOutputStream::writeByte(BYTE value) { put(&value, 1); }

void ODataOutputStream::writeChar(Char value) {
  BYTE b[2];
  storeBigEndian16(b, value);
  put(b, 2);
}

void ODataOutputStream::writeShort(INT16 value) {
  BYTE b[2];
  storeBigEndian16(b, static_cast<uint16_t>(value));
  put(b, 2);
}

// The most significant byte goes first: 258 is written as 00 00 01 02.
void ODataOutputStream::writeLong(INT32 value) {
  BYTE b[4];
  storeBigEndian32(b, static_cast<uint32_t>(value));
  put(b, 4);
}

void ODataOutputStream::writeHyper(INT64) {
  raiseBecause<WrongFormatException>("there is no encoding of 64-bit values");
}

void ODataOutputStream::writeFloat(float value) { writeLong(std::bit_cast<INT32>(value)); }

// The high half of the bit image goes first: 1.0 is 3FF00000, then 00000000.
void ODataOutputStream::writeDouble(double value) {
  const uint64_t image = std::bit_cast<uint64_t>(value);
  writeLong(static_cast<INT32>(static_cast<uint32_t>(image >> 32)));
  restOfValue([&] { writeLong(static_cast<INT32>(static_cast<uint32_t>(image))); });
}

void ODataOutputStream::writeUTF(const OUString& value) {
  refuseAfterPart();
  const std::u16string_view text = value.view();
  // Counted in 64 bits, so that an excessive length is refused before it is narrowed and before
  // any byte is written.
  const INT64 n = utfEncodedLength(text);
  if (n > kMaxInt32)
    raiseBecause<WrongFormatException>("a text of ", n, " bytes passes the most a header gives, ", kMaxInt32);
  if (nextFast != nullptr) {
    encodeString(text, static_cast<INT32>(n), encoded);
    // When this returns false, the string is written again from its header by the separate writes.
    if (nextFast->writeAsOne(encoded.getConstArray(), encoded.getLen())) return;
  }
  writeStringSeparately(value, static_cast<INT32>(n));
}

// `value` is taken by value on purpose: a neighbour called in between may
// drop the caller's string.
void ODataOutputStream::writeStringSeparately(OUString value,  // NOLINT(performance-unnecessary-value-param)
                                              INT32 textLength) {
  // Each write goes to the next stream as it is when the write is made.
  if (textLength < kLongHeaderLength) {
    writeShort(static_cast<INT16>(static_cast<uint16_t>(textLength)));
  } else {
    // The escape in the 16-bit field announces that a 32-bit length follows.
    writeShort(static_cast<INT16>(kLongHeaderEscape));
    restOfValue([&] { writeLong(textLength); });
  }
  restOfValue([&] {
    for (Char c : value.view()) {
      BYTE bytes[kMaxUnitBytes];
      const int length = encodeUtfUnit(c, bytes);
      for (int i = 0; i < length; ++i) writeByte(bytes[i]);
    }
  });
}

// Its loop is the cost of every string written, and its speed varied by a
// tenth with where the function landed: it starts on a cache line.
__attribute__((aligned(64))) void ODataOutputStream::encodeString(std::u16string_view value, INT32 textLength,
                                                                  Sequence<BYTE>& encoded) {
  const INT32 headerSize = utfHeaderSize(textLength);
  // Sized exactly, because writeUTF passes getLen() as the number of bytes to write. The loop
  // below checks no bounds, so textLength must be the encoded length of this same text.
  encoded.realloc(headerSize + textLength);
  BYTE* out = encoded.getArray();
  if (headerSize == kShortHeaderSize) {
    storeBigEndian16(out, static_cast<uint16_t>(textLength));
  } else {
    storeBigEndian16(out, kLongHeaderEscape);
    storeBigEndian32(out + kShortHeaderSize, static_cast<uint32_t>(textLength));
  }
  out += headerSize;
  for (Char c : value) {
    // U+0000 is kept off the one-byte path and left to encodeUtfUnit.
    if (c != 0 && c <= kLastOneByteUnit) {
      *out++ = static_cast<BYTE>(c);
    } else {
      out += encodeUtfUnit(c, out);
    }
  }
}

void ODataOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  // Cleared before the identity test, so setting the same stream again is enough to resume
  // writing.
  partWritten = false;
  if (stream == nextStream) return;
  nextStream = stream;
  chained = nextStream.is();
  // A derived class that has not set ownWrites gets no nextFast, so its strings go through the
  // separate writes.
  const bool internalPaths = ownWrites || typeid(*this) == typeid(ODataOutputStream);
  nextFast = internalPaths ? OFastOutput::of(nextStream.get()) : nullptr;
  // Last, so that chained and nextFast already match nextStream when the neighbour is told.
  setSuccessor(XConnectableRef(nextStream, kQuery));
}

}  // namespace stm
