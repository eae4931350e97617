// OObjectOutputStream: a data output stream that also writes graphs of
// persistable objects as object records (service
// "com.brix.quill.io.ObjectOutputStream").
//
// Records follow object/record_format.h. An object is written once; later
// references to it, found by object identity whichever interface they come
// through, are back references (kSmallestHeaderLength bytes). The two
// lengths are patched through the markable output stream that the stream
// finds in its chain on first need, so a record leaves that stream whole.
//
// A record is the same steps whatever the chain: marks on the markable stream
// found, values through this stream's own writes. When the next stream is
// the library's own markable output stream itself, runs of those steps go
// through one hold of its mutex (OMarkSteps) until a step calls out of the
// library, and values go straight into its buffer; with any other stream
// between, or a foreign markable stream, every step is the public call that
// it stands for (doc/fast_paths.md).
//
// A record that fails (an exception leaves it after its first mark was made,
// or a write inside it failed) makes the stream refuse every later write
// until it is chained anew with setOutputStream; see writeObject. No lock:
// one writing thread at a time.
#pragma once

#include <array>
#include <vector>

#include "data/data_output.h"
#include "frame/fast_output.h"
#include "object/markable_access.h"
#include "object/record_format.h"
#include "object/record_nesting.h"
#include "object/written_objects.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OObjectOutputStream)

class OObjectOutputStream : public ODataOutputStream,
                            public XObjectOutputStream,
                            public OMarkableAccess<XActiveDataSource, XOutputStreamRef> {
 public:
  explicit OObjectOutputStream(const XMultiServiceFactoryRef& serviceManager);
  ~OObjectOutputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  // Answers XObjectOutputStream, XMarkableStream and XServiceInfo; every other
  // request gets the data output stream's answer.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Writes one record for `object`: a null record for an empty reference, a
  // back reference for an object written before through this stream, else a
  // new-object record with the next id, whose data `object.write` writes
  // through this stream. Throws NotConnectedException while unchained or when
  // the chain holds no markable stream, and also when the output stream is
  // replaced while the object writes. IllegalArgumentException (argument 0),
  // before anything is written, for an object whose getImplementation gives
  // null. WrongFormatException, before anything is written, for a record
  // nested deeper than kMaxRecordNesting inside object data, for an empty
  // service name (its record would read back as a back reference) or one
  // whose header would exceed 65535 bytes,
  // for a new object after ids up to 2147483647 are used, and when the write
  // position of the library's own markable stream lies behind the furthest
  // byte written (the caller jumped back to a mark, so the record would land
  // among held bytes and not read back); also, failing the record, when an
  // object leaves the write position before the start of its data or, on
  // the library's own markable stream, behind the furthest byte it wrote.
  //
  // Failure: an exception of the object, the markable stream or the next
  // stream that leaves a record after its record mark was made passes
  // through unchanged, and the stream is failed. The outermost failed record
  // is then forgotten: the objects first written inside it leave the table
  // (a later writeObject writes them anew, with new ids; ids are never
  // reused) and, when the markable stream is the library's own, its marks
  // and those made inside it go and, if the record began at the end of what
  // that stream held, its bytes too, so nothing of it ever reaches the stream
  // below (also not on closeOutput). A foreign markable stream keeps its
  // marks. A record whose object swallowed such a failure ends with the
  // refusal below instead of being completed. When only the last step fails,
  // deleting the record mark (the stream below refused the record's
  // release), the record is complete, and the markable stream keeps it for
  // its next release; the stream refuses then too, so that a caller who
  // makes the call again does not write the object twice.
  //
  // While failed, writeObject and every typed write and writeBytes throw
  // NotConnectedException with an empty message and the cause kRefusedCause,
  // as the object input stream refuses its reads, writing nothing;
  // setOutputStream (with any stream, the same one too) called outside every
  // record ends the failed state; called from an object's write it does not.
  //
  // A record is written only onto the chain it began on: when, while its
  // object writes, the stream is unchained (closeOutput, or an empty stream
  // set) or another output stream is set and no mark operation finds the
  // record's markable stream behind it again, the record fails with
  // NotConnectedException; after an unchaining its marks are left to the
  // markable stream it began on (a close there forgot them). Setting the
  // stream that is already set changes nothing.
  void writeObject(const XPersistObjectRef& object) override;

  // The data output stream's operations, refused while failed (see
  // writeObject); a write that fails inside a record fails the stream.
  void writeBytes(const Sequence<BYTE>& data) override;
  void flush() override { ODataOutputStream::flush(); }
  void closeOutput() override { ODataOutputStream::closeOutput(); }
  void writeBoolean(BYTE value) override;
  void writeByte(BYTE value) override;
  void writeChar(Char value) override;
  void writeShort(INT16 value) override;
  void writeLong(INT32 value) override;
  void writeHyper(INT64 value) override { ODataOutputStream::writeHyper(value); }
  void writeFloat(float value) override;
  void writeDouble(double value) override;
  void writeUTF(const OUString& value) override;

  // As the data output stream's; a different stream also forgets the
  // markable stream found, so that records never mix two chains. Outside
  // every record, ends the failed state.
  void setOutputStream(const XOutputStreamRef& stream) override;

  // The cause of the refusal while failed.
  static constexpr const char* kRefusedCause = "an object record failed on this stream; set the output stream anew";

 private:
  friend class OutermostRecord<OObjectOutputStream>;
  // Lets go of what the records relied on: the markable streams forgotten
  // while they ran, and this stream's own count, last.
  void outermostRecordEnded();

  // A service name in the string format, kept for the names seen last.
  struct EncodedName {
    OUString name;
    std::vector<BYTE> bytes;  // header and text
    INT32 textLength = 0;
    bool used = false;
  };
  [[noreturn]] static void raiseRefused();
  // Runs a write: refused while failed; inside a record, a failure fails the
  // stream.
  template <class Write>
  void guarded(Write write);
  // The encoding of `name`, from the cache when it was seen lately.
  // WrongFormatException when `name` is empty or a header with it would
  // exceed 65535 bytes.
  const EncodedName& encodedName(const OUString& name);
  // An exception left the record whose mark is `recordMark`, begun on
  // `chain`: the stream fails, and the outermost record is forgotten (its
  // marks unless the stream was unchained since). Before the record
  // began (no mark, -1): the object entered for it leaves the table again.
  void recordFailed(OFastOutput* own, INT32 recordMark, INT32 idsBefore, const RecordChain& chain);
  // Makes the steps of `run` until it is done: inside a lease of the
  // library's own markable stream `own` while that is the next stream
  // itself, else each through its public call; the chain is looked at again
  // before every step after one that may have left the library.
  void makeSteps(OMarkRun& run, XMarkableStream* markable, OFastOutput* own);
  // The next step of `run` through the public calls: the mark operations on
  // `markable`, the writes to the next stream as a typed write hands them on.
  void makeStepLiterally(OMarkRun& run, XMarkableStream* markable, OFastOutput* own);

  // The internal entry of the own markable stream behind `markable`, or
  // null; recognised once per markable stream found (the cache is dropped
  // with the stream found, in setOutputStream, so the address cannot be
  // another object's meanwhile).
  OFastOutput* ownMarkable(XMarkableStream* markable);

  XMarkableStream* recognised = nullptr;
  OFastOutput* recognisedOwn = nullptr;
  WrittenObjects objectIds;
  // The id of the last new object; the next is one more (kFirstObjectId first).
  INT32 lastId = kNullObjectId;
  // Records being written: writeObject calls under way on this stream.
  INT32 nesting = 0;
  // This stream's XObjectOutputStream, handed to every object's write while
  // the outermost writeObject runs (one count for all of them); empty
  // otherwise, so that the stream never holds itself.
  XObjectOutputStreamRef self;
  // A record failed; cleared by setOutputStream.
  bool failed = false;
  std::array<EncodedName, 4> names;
  size_t nextName = 0;
};

}  // namespace stm
