#include "data/data_input.h"

#include <algorithm>
#include <bit>
#include <typeinfo>

#include "data/big_endian.h"
#include "data/string_format.h"
#include "data/utf_decoder.h"
#include "frame/fast_input.h"

namespace stm {

namespace {

[[noreturn]] void raiseNotChained() { raiseBecause<NotConnectedException>("no input stream is set"); }
[[noreturn]] void raiseMalformedText(INT32 textBytes) {
  raiseBecause<WrongFormatException>("a string of ", textBytes, " bytes holds a byte that its format refuses");
}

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
  requireReadable();
  const INT32 got = sourceStream->readBytes(data, count);
  countDelivered(got, data);
  return got;
}

INT32 ODataInputStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  requireReadable();
  const INT32 got = sourceStream->readSomeBytes(data, maximum);
  countDelivered(got, data);
  return got;
}

void ODataInputStream::skipBytes(INT32 count) {
  requireReadable();
  sourceStream->skipBytes(count);
  if (count > 0) bytesRead += count;
}

void ODataInputStream::countDelivered(INT32 got, const Sequence<BYTE>& data) {
  // What the sequence really holds, whatever count the source reports.
  bytesRead += std::clamp(got, 0, data.getLen());
}

void ODataInputStream::raiseEndInside(INT32 size, INT64 valueStart) {
  // The bytes of the failed value are not counted, on either read path.
  bytesRead = valueStart;
  endUnnoted = true;
  raiseBecause<UnexpectedEOFException>("the data ended inside a value of ", size, size == 1 ? " byte" : " bytes",
                                       " at offset ", valueStart);
}

INT32 ODataInputStream::available() {
  if (!chained) raiseNotChained();
  return sourceStream->available();
}

void ODataInputStream::closeInput() {
  if (!chained) raiseNotChained();
  // Our reference may be cleared by a neighbour's reaction to the close.
  XInputStreamRef source = sourceStream;
  source->closeInput();
  setInputStream(XInputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

void ODataInputStream::requireReadable() const {
  if (!chained) raiseNotChained();
  if (refusing)
    raiseBecause<NotConnectedException>("an object record failed on this stream; set the input stream anew");
  if (partRead)
    raiseBecause<NotConnectedException>("a value was read in part on this stream; set the input stream anew");
}

template <class Read>
auto ODataInputStream::restOfValue(Read read) {
  try {
    return read();
  } catch (const UnexpectedEOFException&) {
    throw;  // the data ended: nothing follows
  } catch (const WrongFormatException&) {
    throw;  // malformed data, consumed as far as it was read
  } catch (...) {
    partRead = true;
    throw;
  }
}

// Inline in every typed read: the library's own source's entry, one call.
inline void ODataInputStream::readValue(BYTE* out, INT32 size) {
  if (fastSource != nullptr && !refusesReads()) {
    // Taken before the read, which may reach a source that chains this
    // stream anew.
    const INT64 valueStart = bytesRead;
    if (!fastSource->readWhole(out, size)) [[unlikely]]
      raiseEndInside(size, valueStart);
    bytesRead += size;
    return;
  }
  readValueThroughSequence(out, size);
}

void ODataInputStream::readValueThroughSequence(BYTE* out, INT32 size) {
  const INT64 valueStart = bytesRead;
  Sequence<BYTE> data(size);
  const INT32 got = readBytes(data, size);
  // A source whose sequence is shorter than the count it reports is treated
  // as ended too, so that nothing is read beyond the sequence.
  if (got != size || data.getLen() < size) raiseEndInside(size, valueStart);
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

INT64 ODataInputStream::readHyper() { raiseBecause<UnexpectedEOFException>("there is no encoding of 64-bit values"); }

float ODataInputStream::readFloat() { return std::bit_cast<float>(readLong()); }

double ODataInputStream::readDouble() {
  const uint64_t high = static_cast<uint32_t>(readLong());
  const uint64_t low = static_cast<uint32_t>(restOfValue([&] { return readLong(); }));
  return std::bit_cast<double>((high << 32) | low);
}

OUString ODataInputStream::readUTF() { return readString(nullptr); }

OUString ODataInputStream::readString(const OUString* reuse) {
  OUString whole;
  if (readWaitingString(whole, reuse)) return whole;
  // The header: a readShort, and after the escape a readLong.
  INT32 textBytes = static_cast<uint16_t>(readShort());
  announcedHeaderBytes = kShortHeaderSize;
  if (textBytes == kLongHeaderEscape) {
    textBytes = restOfValue([&] { return readLong(); });
    announcedHeaderBytes = kLongHeaderSize;
  }
  announcedTextBytes = textBytes;
  // A length of 0, or a negative one in the long form, is the empty string.
  if (textBytes <= 0) return OUString();
  return restOfValue([&] { return readText(textBytes, reuse); });
}

bool ODataInputStream::readWaitingString(OUString& result, const OUString* reuse) {
  if (fastSource == nullptr || refusesReads()) return false;
  // The header and the text waiting in one piece: their reads, back to
  // back, under one hold of the source's lock.
  OReadSteps steps(*fastSource);
  INT32 length = 0;
  const BYTE* at = steps.peek(length);
  if (length < kShortHeaderSize) return false;
  INT32 headerSize = kShortHeaderSize;
  INT32 textBytes = loadBigEndian16(at);
  if (textBytes == kLongHeaderEscape) {
    if (length < kLongHeaderSize) return false;
    headerSize = kLongHeaderSize;
    textBytes = static_cast<INT32>(loadBigEndian32(at + kShortHeaderSize));
  }
  if (textBytes <= 0) {
    steps.take(headerSize);
    bytesRead += headerSize;
    result = OUString();
    return true;
  }
  if (length - headerSize < textBytes) return false;
  // Counted before the text is decoded, which then needs nothing of this
  // object; a refused text gives back what it did not take.
  bytesRead += headerSize + textBytes;
  const BYTE* const text = at + headerSize;
  INT32 used = 0;
  bool refused = false;
  if (reuse != nullptr && sameAsciiText(text, textBytes, *reuse)) {
    used = textBytes;
    result = *reuse;
  } else {
    // No more units than bytes, and all of the bytes are here.
    result = OUString::filled(textBytes, [&](Char* units) {
      INT32 decoded = 0;
      used = decodeWholeText(text, textBytes, units, decoded, refused);
      return decoded;
    });
  }
  steps.take(headerSize + used);
  // What the one-byte reads consumed is consumed, up to the refused byte.
  if (refused) {
    bytesRead -= textBytes - used;
    raiseMalformedText(textBytes);
  }
  return true;
}

OUString ODataInputStream::readText(INT32 textBytes, const OUString* reuse) {
  // A long text whose bytes are all waiting, though not in one piece: its
  // units go straight into the result, sized by the bytes present.
  if (static_cast<size_t>(textBytes) > UtfDecoder::kShortText && fastSource != nullptr && !refusesReads() &&
      waitingBytes() >= textBytes) {
    bool refused = false;
    OUString text = OUString::filled(textBytes, [&](Char* units) {
      UtfDecoder decoder(textBytes, units);
      decodeText(decoder);
      refused = decoder.refused();
      return decoder.size();
    });
    if (refused) raiseMalformedText(textBytes);
    if (reuse != nullptr && *reuse == text) return *reuse;
    return text;
  }
  UtfDecoder decoder(textBytes);
  decodeText(decoder);
  if (decoder.refused()) raiseMalformedText(textBytes);
  return decoder.result(reuse);
}

INT32 ODataInputStream::waitingBytes() {
  OReadSteps steps(*fastSource);
  return steps.waiting();
}

void ODataInputStream::decodeText(UtfDecoder& decoder) {
  while (decoder.wantsMore()) {
    // What the source has waiting, piece by piece under one hold of its
    // lock; the byte after, through readByte, which may wait or call out of
    // the library, after which the source is looked at anew.
    if (fastSource != nullptr && !refusesReads()) {
      OReadSteps steps(*fastSource);
      bool took = false;
      INT32 length = 0;
      for (const BYTE* at = steps.peek(length); length > 0 && decoder.wantsMore(); at = steps.peek(length)) {
        const INT32 fed = decoder.feed(at, length);
        steps.take(fed);
        bytesRead += fed;
        took = true;
      }
      if (took) continue;
    }
    const BYTE b = readByte();
    decoder.feed(&b, 1);
  }
}

void ODataInputStream::setInputStream(const XInputStreamRef& stream) {
  if (!(stream == sourceStream)) {
    sourceStream = stream;
    // Before the neighbour is told, so that chained and fastSource match
    // sourceStream even when the neighbour's link-back throws.
    chained = sourceStream.is();
    // A derived class that replaces the typed reads sees every one of them.
    fastSource = ownReads || typeid(*this) == typeid(ODataInputStream) ? OFastInput::of(sourceStream.get()) : nullptr;
    bytesRead = 0;
    setPredecessor(XConnectableRef(sourceStream, kQuery));
  }
  chained = sourceStream.is();
  refusing = false;
  partRead = false;
}

}  // namespace stm
