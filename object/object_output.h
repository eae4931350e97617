// OObjectOutputStream: a data output stream that also writes graphs of
// persistable objects as object records (service
// "com.brix.quill.io.ObjectOutputStream").
//
// Records follow object/record_format.h. An object is written once; later
// references to it, found by object identity whichever interface they come
// through, are back references (kSmallestHeaderLength bytes). The two lengths are patched through the markable output
// stream that the stream finds in its chain on first need, so a record leaves that stream whole. No lock: one writing
// thread at a time.
#pragma once

#include <unordered_map>

#include "data/data_output.h"
#include "object/markable_access.h"
#include "object/record_format.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OObjectOutputStream)

class OObjectOutputStream : public ODataOutputStream,
                            public XObjectOutputStream,
                            public OMarkableAccess<XActiveDataSource, XOutputStreamRef> {
 public:
  explicit OObjectOutputStream(const XMultiServiceFactoryRef& serviceManager);
  ~OObjectOutputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  STM_DATA_OUTPUT_FORWARDS
  // Answers XObjectOutputStream, XMarkableStream and XServiceInfo; every other
  // request gets the data output stream's answer.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Writes one record for `object`: a null record for an empty reference, a
  // back reference for an object written before through this stream, else a
  // new-object record with the next id, whose data `object.write` writes
  // through this stream. Throws NotConnectedException while unchained or when
  // the chain holds no markable stream, and also when the output stream is
  // replaced while the object writes. WrongFormatException, before anything
  // is written, for a record nested deeper than kMaxRecordNesting inside
  // object data, for a service name whose header would exceed 65535 bytes and
  // for a new object after ids up to 2147483647 are used; also when an object
  // leaves the write position before the start of its data, which gives a
  // negative object length (the record stays unfinished). Exceptions of the
  // object, the markable stream or the next stream pass through and leave the
  // record unfinished: its marks stay, so none of it leaves the markable
  // stream.
  void writeObject(const XPersistObjectRef& object) override;

  // As the data output stream's; a different stream also forgets the
  // markable stream found, so that records never mix two chains.
  void setOutputStream(const XOutputStreamRef& stream) override;

 private:
  // Every object written with a new-object record, keyed by its identity.
  std::unordered_map<XInterfaceRef, INT32, IdentityHash> objectIds;
  // The id of the last new object; the next is one more (kFirstObjectId first).
  INT32 lastId = kNullObjectId;
  // Records being written: writeObject calls under way on this stream.
  INT32 nesting = 0;
};

}  // namespace stm
