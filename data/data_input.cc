#include "data/data_input.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "data/big_endian.h"
#include "data/string_format.h"

namespace stm {

namespace {

// A string header may announce up to 2^31 - 1 bytes that never arrive; the
// text buffer starts at most this large and grows as characters come in.
constexpr size_t kInitialTextUnits = 256;

// The units of a string being decoded: on the stack while the text is short,
// as most are, so that the result string is then the only allocation; on the
// heap beyond that, growing with the units that arrive.
class TextUnits {
 public:
  explicit TextUnits(size_t textBytes) {
    if (textBytes > kShortText) heapUnits.reserve(std::min(textBytes, kInitialTextUnits));
  }
  void push(Char unit) {
    if (heapUnits.empty() && count < kShortText) {
      shortUnits[count++] = unit;
      return;
    }
    if (heapUnits.empty()) heapUnits.assign(shortUnits, shortUnits + count);
    heapUnits.push_back(unit);
    ++count;
  }
  const Char* data() const { return heapUnits.empty() ? shortUnits : heapUnits.data(); }
  INT32 size() const { return static_cast<INT32>(count); }

 private:
  static constexpr size_t kShortText = 64;
  Char shortUnits[kShortText];
  std::vector<Char> heapUnits;
  size_t count = 0;
};

}  // namespace

STM_DEFINE_SERVICE(ODataInputStream, u"com.brix.quill.comp.extensions.stm.DataInputStream",
                   u"com.brix.quill.io.DataInputStream", XDataInputStream, XActiveDataSink, XConnectable, XServiceInfo)

ODataInputStream::ODataInputStream(const XMultiServiceFactoryRef& serviceManager)
    : ODataInputStream(serviceManager, ODataInputStream_serviceClass) {}

ODataInputStream::ODataInputStream(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass)
    : OServiceObject(serviceManager, serviceClass) {}

ODataInputStream::~ODataInputStream() = default;

bool ODataInputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XInputStream, XDataInputStream, XConnectable, XActiveDataSink, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

INT32 ODataInputStream::readBytes(Sequence<BYTE>& data, INT32 count) {
  if (!chained) raise<NotConnectedException>();
  return sourceStream->readBytes(data, count);
}

INT32 ODataInputStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  if (!chained) raise<NotConnectedException>();
  return sourceStream->readSomeBytes(data, maximum);
}

void ODataInputStream::skipBytes(INT32 count) {
  if (!chained) raise<NotConnectedException>();
  sourceStream->skipBytes(count);
}

INT32 ODataInputStream::available() {
  if (!chained) raise<NotConnectedException>();
  return sourceStream->available();
}

void ODataInputStream::closeInput() {
  if (!chained) raise<NotConnectedException>();
  // Our reference may be cleared by a neighbour's reaction to the close.
  XInputStreamRef source = sourceStream;
  source->closeInput();
  setInputStream(XInputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

void ODataInputStream::readValue(BYTE* out, INT32 size) {
  Sequence<BYTE> data(size);
  const INT32 got = readBytes(data, size);
  // A source whose sequence is shorter than the count it reports is treated
  // as ended too, so that nothing is read beyond the sequence.
  if (got != size || data.getLen() < size) raise<UnexpectedEOFException>();
  std::copy_n(data.getConstArray(), size, out);
}

BYTE ODataInputStream::readBoolean() { return readByte(); }

BYTE ODataInputStream::readByte() {
  BYTE b;
  readValue(&b, 1);
  return b;
}

Char ODataInputStream::readChar() {
  BYTE b[2];
  readValue(b, 2);
  return loadBigEndian16(b);
}

INT16 ODataInputStream::readShort() {
  BYTE b[2];
  readValue(b, 2);
  return static_cast<INT16>(loadBigEndian16(b));
}

INT32 ODataInputStream::readLong() {
  BYTE b[4];
  readValue(b, 4);
  return static_cast<INT32>(loadBigEndian32(b));
}

INT64 ODataInputStream::readHyper() { raise<UnexpectedEOFException>(); }

float ODataInputStream::readFloat() { return std::bit_cast<float>(readLong()); }

double ODataInputStream::readDouble() {
  const uint64_t high = static_cast<uint32_t>(readLong());
  const uint64_t low = static_cast<uint32_t>(readLong());
  return std::bit_cast<double>((high << 32) | low);
}

OUString ODataInputStream::readUTF() {
  const uint16_t header = static_cast<uint16_t>(readShort());
  const INT32 n = header == kLongHeaderEscape ? readLong() : INT32{header};
  if (n <= 0) return OUString();

  // Grows with the characters that really arrive, never to n up front.
  TextUnits units(static_cast<size_t>(n));
  // 64 bits: a three-byte character near the end of a 2^31 - 1 byte text
  // would overflow a 32-bit count.
  INT64 consumed = 0;
  while (consumed < n) {
    BYTE bytes[kMaxUnitBytes];
    bytes[0] = readByte();
    const int length = utfCharacterLength(bytes[0]);
    if (length == 0) raise<WrongFormatException>();
    consumed += length;
    if (consumed > n) raise<WrongFormatException>();
    bool wellFormed = true;
    for (int i = 1; i < length; ++i) {
      bytes[i] = readByte();
      wellFormed = wellFormed && isFollowingByte(bytes[i]);
    }
    if (!wellFormed) raise<WrongFormatException>();
    const Char unit = decodeUtfUnit(bytes, length);
    units.push(unit);
  }
  return OUString(units.data(), units.size());
}

void ODataInputStream::setInputStream(const XInputStreamRef& stream) {
  if (!(stream == sourceStream)) {
    sourceStream = stream;
    // Before the neighbour is told, so that chained matches sourceStream even
    // when the neighbour's link-back throws.
    chained = sourceStream.is();
    setPredecessor(XConnectableRef(sourceStream, kQuery));
  }
  chained = sourceStream.is();
}

}  // namespace stm
