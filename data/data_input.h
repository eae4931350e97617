// ODataInputStream: reads the typed values of the library's byte encoding from
// any byte input stream (service "com.brix.quill.io.DataInputStream").
//
// Guarantees: no read-ahead; each typed read asks the source for exactly the
// bytes of its value (one readBytes per fixed-size value, two for a double,
// one per text byte of a string) through this object's own virtual
// operations, so a derived class that replaces them sees every byte. The plain
// XInputStream operations pass straight through. A length read from the data
// never makes the stream allocate much more than the bytes that really arrive.
// When the source is one of the library's own streams, a typed read takes its
// bytes through that stream's internal read entry (frame/fast_input.h), which
// makes the same calls on the source's neighbours as the byte-by-byte path;
// only in this class itself and in derived services that say they replace
// none of the reads (ownReads), so that any other derived class still sees
// every read.
// No lock: callers serialise all calls on one object.
#pragma once

#include "frame/service_object.h"

namespace stm {

class UtfDecoder;

class OFastInput;

STM_DECLARE_SERVICE_FUNCTIONS(ODataInputStream)

class ODataInputStream : public XDataInputStream, public XActiveDataSink, public OServiceObject {
 public:
  explicit ODataInputStream(const XMultiServiceFactoryRef& serviceManager);
  ~ODataInputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  // Answers XInputStream, XDataInputStream, XConnectable, XActiveDataSink and
  // XServiceInfo, in that order, then what OWeakObject answers.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // The source's operations with the same arguments and results; each blocks
  // as long as the source does. NotConnectedException while unchained;
  // exceptions of the source pass through unchanged.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override;
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override;
  void skipBytes(INT32 count) override;
  INT32 available() override;
  // Closes the source, then unchains: the source and both chain links become
  // empty. NotConnectedException while unchained. If the source's close
  // throws, the exception passes through and the stream stays chained.
  void closeInput() override;

  // Typed reads. Each throws NotConnectedException from its first readBytes
  // while unchained, and UnexpectedEOFException when the source delivers fewer
  // bytes than the value takes, its cause naming the value's size and the
  // offset where it began (bytesRead); bytes read for a value that fails are
  // lost. A value that fails for another reason after a part of it was read (the
  // text after a string's header, the low half of a double: no memory, or
  // the source's own exception) leaves the stream refusing every later read
  // with NotConnectedException until setInputStream, so that nothing is read
  // from the middle of a value. A failure of a value's first read leaves the
  // stream as it was.
  //
  // The byte as it is: 0 is false, every other value true (2 stays 2).
  BYTE readBoolean() override;
  BYTE readByte() override;
  Char readChar() override;
  INT16 readShort() override;
  INT32 readLong() override;
  // There is no 64-bit encoding: always throws UnexpectedEOFException, chained
  // or not, and reads nothing.
  INT64 readHyper() override;
  float readFloat() override;
  // Two longs: the high half of the bit image first.
  double readDouble() override;
  // Reads a length header and then the text byte by byte. Accepts everything
  // that writeUTF writes, and also a lone 00 for U+0000, over-long forms and
  // unpaired surrogates; a negative 32-bit length is the empty string.
  // WrongFormatException for a byte 80..BF or F0..FF where a character begins
  // (consumed up to it), for a two- or three-byte character that would end
  // beyond the announced length (only its first byte consumed), and for a
  // following byte that is not 10xxxxxx (the whole character consumed).
  OUString readUTF() override;

  // Takes every later read from `stream` and links the chain to its
  // XConnectable (empty when it offers none). Setting the source that is
  // already set (by identity) changes nothing. The previous source is not
  // closed.
  void setInputStream(const XInputStreamRef& stream) override;
  // The source set, empty while unchained.
  XInputStreamRef getInputStream() override { return sourceStream; }

 protected:
  // For derived services: the same stream, reporting the names and class
  // description of `serviceClass`.
  ODataInputStream(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass);

  // The string that readUTF reads; `reuse` when the text is the same, so
  // that a repeated string costs no allocation.
  OUString readString(const OUString* reuse);
  // The text of a string whose header announced `textBytes` > 0 bytes: one
  // readByte per byte, or what the library's own source has waiting, taken
  // as those reads would take it.
  OUString readText(INT32 textBytes, const OUString* reuse);

  // The library's own source (see fastSource), while it may be used.
  OFastInput* ownSource() const { return refusesReads() ? nullptr : fastSource; }
  bool refusesReads() const { return refusing || partRead; }

  XInputStreamRef sourceStream;
  // The bytes that this stream's reads, skips and typed reads have consumed
  // from the source since it was set: the offset of the next byte, for the
  // causes of failures. The bytes of a typed read that failed are not
  // counted. Jumps to marks do not move it.
  INT64 bytesRead = 0;
  // Set when a typed read raised UnexpectedEOFException; a derived stream
  // that adds to that cause clears it, so that the cause is added to once.
  bool endUnnoted = false;
  // The sizes that the last string header read byte by byte announced: its
  // own bytes and the text's (-1 until one is read).
  INT32 announcedHeaderBytes = 0;
  INT32 announcedTextBytes = -1;
  // True exactly while sourceStream is non-empty.
  bool chained = false;
  // Set by a derived service whose typed reads are this class's own, so
  // that it may use the internal read entry of its source too.
  bool ownReads = false;
  // Set by a derived stream that refuses every read until it is chained
  // anew: reads then fail as while unchained. setInputStream clears it.
  bool refusing = false;

 private:
  // NotConnectedException while unchained or refusing.
  void requireReadable() const;
  // Makes `read`, a later read of a value of which a part was read: when it
  // fails other than for the data's own fault, the stream refuses from then
  // on.
  template <class Read>
  auto restOfValue(Read read);
  // A value was read in part; cleared by setInputStream.
  bool partRead = false;
  // Reads exactly `size` bytes of one value into `out`, or throws
  // UnexpectedEOFException.
  void readValue(BYTE* out, INT32 size);
  // readValue through readBytes with a new sequence.
  void readValueThroughSequence(BYTE* out, INT32 size);
  // Counts the bytes that a read of `got` into `data` delivered.
  void countDelivered(INT32 got, const Sequence<BYTE>& data);
  // UnexpectedEOFException for a value of `size` bytes that began at
  // `valueStart`, which bytesRead is set back to.
  [[noreturn]] void raiseEndInside(INT32 size, INT64 valueStart);
  // readString when the library's own source has the whole string waiting
  // in one piece: true, with `result` set (WrongFormatException for a text
  // that the format refuses, consumed as the byte reads consume it). False,
  // with nothing read, otherwise.
  bool readWaitingString(OUString& result, const OUString* reuse);
  // At least the bytes the library's own source has waiting now, as
  // OReadSteps::waiting. REQUIRES: fastSource.
  INT32 waitingBytes();
  // Feeds `decoder` until it wants no more: what the library's own source
  // has waiting under one hold of its lock, else a readByte at a time.
  void decodeText(UtfDecoder& decoder);

  // sourceStream when it is one of the library's own streams, else null.
  OFastInput* fastSource = nullptr;
};

}  // namespace stm

// For a class that derives from ODataInputStream and from another interface
// that extends XDataInputStream (such as XObjectInputStream): the class then
// has two XDataInputStream sub-objects, and these final overriders make both
// run the data stream's operations.
#define STM_DATA_INPUT_FORWARDS                                                                       \
  ::tarn::INT32 readBytes(::tarn::Sequence<::tarn::BYTE>& data, ::tarn::INT32 count) override {       \
    return ::stm::ODataInputStream::readBytes(data, count);                                           \
  }                                                                                                   \
  ::tarn::INT32 readSomeBytes(::tarn::Sequence<::tarn::BYTE>& data, ::tarn::INT32 maximum) override { \
    return ::stm::ODataInputStream::readSomeBytes(data, maximum);                                     \
  }                                                                                                   \
  void skipBytes(::tarn::INT32 count) override { ::stm::ODataInputStream::skipBytes(count); }         \
  ::tarn::INT32 available() override { return ::stm::ODataInputStream::available(); }                 \
  void closeInput() override { ::stm::ODataInputStream::closeInput(); }                               \
  ::tarn::BYTE readBoolean() override { return ::stm::ODataInputStream::readBoolean(); }              \
  ::tarn::BYTE readByte() override { return ::stm::ODataInputStream::readByte(); }                    \
  ::tarn::Char readChar() override { return ::stm::ODataInputStream::readChar(); }                    \
  ::tarn::INT16 readShort() override { return ::stm::ODataInputStream::readShort(); }                 \
  ::tarn::INT32 readLong() override { return ::stm::ODataInputStream::readLong(); }                   \
  ::tarn::INT64 readHyper() override { return ::stm::ODataInputStream::readHyper(); }                 \
  float readFloat() override { return ::stm::ODataInputStream::readFloat(); }                         \
  double readDouble() override { return ::stm::ODataInputStream::readDouble(); }                      \
  ::tarn::OUString readUTF() override { return ::stm::ODataInputStream::readUTF(); }
