#include "data/data_input.h"

#include <algorithm>
#include <bit>
#include <typeinfo>

#include "data/big_endian.h"
#include "data/request_runs.h"
#include "data/string_format.h"
#include "frame/fast_input.h"

namespace stm {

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
  return sourceStream->readBytes(data, count);
}

INT32 ODataInputStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  requireReadable();
  return sourceStream->readSomeBytes(data, maximum);
}

void ODataInputStream::skipBytes(INT32 count) {
  requireReadable();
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

void ODataInputStream::requireReadable() const {
  if (!chained || refusing) raise<NotConnectedException>();
}

void ODataInputStream::readValue(BYTE* out, INT32 size) {
  if (fastSource != nullptr && !refusing) {
    if (!fastSource->readWhole(out, size)) raise<UnexpectedEOFException>();
    return;
  }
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

OUString ODataInputStream::readUTF() { return readString(nullptr); }

OUString ODataInputStream::readString(const OUString* reuse) {
  StringRequests run;
  readRequests(run);
  if (run.refused()) raise<WrongFormatException>();
  return run.result(reuse);
}

void ODataInputStream::readRequests(ORequestRun& run) {
  for (INT32 size = run.next(); size > 0; size = run.next()) {
    // The source's entry hands back after a request that called out of the
    // library, which may have changed this stream's source: looked at anew
    // before every further request.
    if (fastSource != nullptr && !refusing) {
      fastSource->readRequests(run);
      continue;
    }
    // Through this object's own typed reads, which a derived class may replace.
    BYTE bytes[ORequestRun::kLargest];
    switch (size) {
      case 1:
        bytes[0] = readByte();
        break;
      case 2:
        storeBigEndian16(bytes, static_cast<uint16_t>(readShort()));
        break;
      default:
        storeBigEndian32(bytes, static_cast<uint32_t>(readLong()));
        break;
    }
    run.take(bytes, size);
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
    setPredecessor(XConnectableRef(sourceStream, kQuery));
  }
  chained = sourceStream.is();
  refusing = false;
}

}  // namespace stm
