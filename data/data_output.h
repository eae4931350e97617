// ODataOutputStream: typed values in the library's byte encoding on any byte
// output stream (service "com.brix.quill.io.DataOutputStream").
//
// Guarantees: every value is big-endian and reaches the next stream before the
// call that writes it returns; nothing is buffered. Each fixed-size value is
// one writeBytes call of exactly its size (two 4-byte calls for a double), a
// string one or two calls for its header and one 1-byte call per text byte.
// Every typed write goes through this object's own virtual operations, so a
// derived class that replaces writeBytes, writeByte, writeShort or writeLong
// sees every value: the internal entry of the library's own byte receivers
// (frame/fast_output.h) is used only in this class itself and in derived
// services that say they replace none of the writes (ownWrites). No lock:
// callers serialise all calls on one object.
#pragma once

#include "data/string_format.h"
#include "frame/fast_output.h"
#include "frame/service_object.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(ODataOutputStream)

class ODataOutputStream : public XDataOutputStream, public XActiveDataSource, public OServiceObject {
 public:
  explicit ODataOutputStream(const XMultiServiceFactoryRef& serviceManager);
  ~ODataOutputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  // Answers XOutputStream, XDataOutputStream, XConnectable, XActiveDataSource
  // and XServiceInfo, in that order, then what OWeakObject answers.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Hands `data` itself (not a copy) to the next stream. Throws
  // NotConnectedException while unchained; exceptions of the next stream pass
  // through unchanged.
  void writeBytes(const Sequence<BYTE>& data) override;
  // The next stream's flush. NotConnectedException while unchained.
  void flush() override;
  // Closes the next stream (without flushing it first), then unchains: the
  // output stream and both chain links become empty. NotConnectedException
  // while unchained. If the next stream's close throws, the exception passes
  // through and the stream stays chained.
  void closeOutput() override;

  // Typed writes. Each throws NotConnectedException from its first writeBytes
  // while unchained. When the next stream fails in the middle of a value (its
  // own exception, or no memory for the bytes), the bytes already handed on
  // (the high half of a double; the header and leading text bytes of a
  // string) stay there and the rest is not written; the stream then refuses
  // every later write, writeBytes too, with NotConnectedException until
  // setOutputStream is called (with any stream, the same one too), so that
  // nothing is written behind the broken value. A failure of a value's first
  // write leaves the stream as it was.
  //
  // 0x01 for any non-zero value, 0x00 for zero.
  void writeBoolean(BYTE value) override;
  void writeByte(BYTE value) override;
  void writeChar(Char value) override;
  void writeShort(INT16 value) override;
  void writeLong(INT32 value) override;
  // There is no 64-bit encoding: always throws WrongFormatException, chained
  // or not, and writes nothing.
  void writeHyper(INT64 value) override;
  // The 32-bit bit image, written as a long.
  void writeFloat(float value) override;
  // The 64-bit bit image as two longs, the high half (sign, exponent) first.
  void writeDouble(double value) override;
  // Length header, then one writeByte per text byte. A text of more than
  // 2147483647 bytes cannot be described by the header: WrongFormatException
  // before anything is written.
  void writeUTF(const OUString& value) override;

  // Redirects every later byte to `stream` and links the chain to its
  // XConnectable (empty when it offers none). Setting the stream that is
  // already set (by identity) changes nothing but ending the refusal after a
  // value written in part. The previous stream is neither flushed nor closed.
  void setOutputStream(const XOutputStreamRef& stream) override;
  // The stream set, empty while unchained.
  XOutputStreamRef getOutputStream() override { return nextStream; }

 protected:
  // For derived services: the same stream, reporting the names and class
  // description of `serviceClass`.
  ODataOutputStream(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass);

  // Hands the `count` bytes at `bytes` on as one writeBytes call would: to
  // this object's writeBytes, or through the internal entry of the next
  // stream when that is one of the library's own byte receivers.
  void put(const BYTE* bytes, INT32 count) {
    refuseAfterPart();
    if (nextFast != nullptr) [[likely]] {
      nextFast->writeRaw(bytes, count);
      return;
    }
    putThroughSequence(bytes, count);
  }
  // put through writeBytes with a new sequence.
  void putThroughSequence(const BYTE* bytes, INT32 count);
  // Fills `encoded` with the header and text of `value` (utfEncodedLength
  // of it being `textLength`).
  static void encodeString(std::u16string_view value, INT32 textLength, Sequence<BYTE>& encoded);
  // The separate writes of writeUTF for `value`, whose text takes
  // `textLength` bytes: the header's writeShort (and writeLong), then one
  // writeByte per text byte, each through this object's own operations and
  // so to the next stream as it is when that write is made. `value` is this
  // call's own copy, so the units stay while a neighbour runs.
  void writeStringSeparately(OUString value, INT32 textLength);

  XOutputStreamRef nextStream;
  // True exactly while nextStream is non-empty.
  bool chained = false;
  // The internal entry of nextStream when it is one of the library's own
  // byte receivers (frame/fast_output.h), else null. Kept with nextStream:
  // a writer that calls out of the library reads it again afterwards.
  OFastOutput* nextFast = nullptr;
  // Set by a derived service whose typed writes are this class's own, so
  // that it may use the internal paths too.
  bool ownWrites = false;
  // Reused for the bytes of a string, so that writing one allocates nothing
  // once it has grown.
  Sequence<BYTE> encoded;

  // NotConnectedException while a value went out in part.
  void refuseAfterPart() const {
    if (partWritten) [[unlikely]]
      raiseRefused();
  }

 private:
  [[noreturn]] static void raiseRefused();
  // Makes `write`, a later write of a value of which a part went out: when
  // it fails, the value stays in part on the next stream and the stream
  // refuses from then on.
  template <class Write>
  void restOfValue(Write write);

  // A value went out in part; cleared by setOutputStream.
  bool partWritten = false;
};

}  // namespace stm

// For a class that derives from ODataOutputStream and from another interface
// that extends XDataOutputStream (such as XObjectOutputStream): the class then
// has two XDataOutputStream sub-objects, and these final overriders make both
// run the data stream's operations.
#define STM_DATA_OUTPUT_FORWARDS                                                                                       \
  void writeBytes(const ::tarn::Sequence<::tarn::BYTE>& data) override { ::stm::ODataOutputStream::writeBytes(data); } \
  void flush() override { ::stm::ODataOutputStream::flush(); }                                                         \
  void closeOutput() override { ::stm::ODataOutputStream::closeOutput(); }                                             \
  void writeBoolean(::tarn::BYTE value) override { ::stm::ODataOutputStream::writeBoolean(value); }                    \
  void writeByte(::tarn::BYTE value) override { ::stm::ODataOutputStream::writeByte(value); }                          \
  void writeChar(::tarn::Char value) override { ::stm::ODataOutputStream::writeChar(value); }                          \
  void writeShort(::tarn::INT16 value) override { ::stm::ODataOutputStream::writeShort(value); }                       \
  void writeLong(::tarn::INT32 value) override { ::stm::ODataOutputStream::writeLong(value); }                         \
  void writeHyper(::tarn::INT64 value) override { ::stm::ODataOutputStream::writeHyper(value); }                       \
  void writeFloat(float value) override { ::stm::ODataOutputStream::writeFloat(value); }                               \
  void writeDouble(double value) override { ::stm::ODataOutputStream::writeDouble(value); }                            \
  void writeUTF(const ::tarn::OUString& value) override { ::stm::ODataOutputStream::writeUTF(value); }
