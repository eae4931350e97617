// tarn: the stream interfaces of the component model.
//
// Byte streams (XInputStream, XOutputStream), their typed forms (XDataInputStream,
// XDataOutputStream, XObjectInputStream, XObjectOutputStream), marks
// (XMarkableStream), the ends of a chain (XActiveDataSource, XActiveDataSink),
// chain links (XConnectable) and persistable objects (XPersistObject).
//
// Every operation may throw the IOException kinds of tarn/exceptions.h; which
// one means what is stated by each implementation.
#pragma once

#include "tarn/exceptions.h"
#include "tarn/interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"

namespace tarn {

class XInputStream;
class XOutputStream;
class XConnectable;
class XMarkableStream;
class XDataInputStream;
class XDataOutputStream;
class XObjectInputStream;
class XObjectOutputStream;
class XActiveDataSource;
class XActiveDataSink;
class XPersistObject;
using XInputStreamRef = Reference<XInputStream>;
using XOutputStreamRef = Reference<XOutputStream>;
using XConnectableRef = Reference<XConnectable>;
using XMarkableStreamRef = Reference<XMarkableStream>;
using XDataInputStreamRef = Reference<XDataInputStream>;
using XDataOutputStreamRef = Reference<XDataOutputStream>;
using XObjectInputStreamRef = Reference<XObjectInputStream>;
using XObjectOutputStreamRef = Reference<XObjectOutputStream>;
using XActiveDataSourceRef = Reference<XActiveDataSource>;
using XActiveDataSinkRef = Reference<XActiveDataSink>;
using XPersistObjectRef = Reference<XPersistObject>;

class XInputStream : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XInputStream, "com.brix.quill.io")
  // Reads exactly `count` bytes into `data` unless the data ends first; returns
  // the number delivered (data's new length).
  virtual INT32 readBytes(Sequence<BYTE>& data, INT32 count) = 0;
  // Reads at least one and at most `maximum` bytes, unless the data has ended.
  virtual INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) = 0;
  virtual void skipBytes(INT32 count) = 0;
  // Bytes that can be read without blocking.
  virtual INT32 available() = 0;
  virtual void closeInput() = 0;

 protected:
  ~XInputStream() = default;
};

class XOutputStream : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XOutputStream, "com.brix.quill.io")
  virtual void writeBytes(const Sequence<BYTE>& data) = 0;
  virtual void flush() = 0;
  virtual void closeOutput() = 0;

 protected:
  ~XOutputStream() = default;
};

class XConnectable : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XConnectable, "com.brix.quill.io")
  virtual void setPredecessor(const XConnectableRef& predecessor) = 0;
  virtual XConnectableRef getPredecessor() = 0;
  virtual void setSuccessor(const XConnectableRef& successor) = 0;
  virtual XConnectableRef getSuccessor() = 0;

 protected:
  ~XConnectable() = default;
};

// The chaining rule of XConnectable, for its implementations: setting a link
// to the neighbour it already holds (by identity) changes nothing; any other
// stores it in `link` and asks the new neighbour to link back to `self`
// (setSuccessor for a new predecessor, setPredecessor for a new successor), so
// that the call back finds the link set and stops there.
inline void linkPredecessor(XConnectableRef& link, const XConnectableRef& predecessor, XConnectable* self) {
  if (predecessor == link) return;
  link = predecessor;
  // A copy: the neighbour's call back may change `link`.
  XConnectableRef neighbour = link;
  if (neighbour.is()) neighbour->setSuccessor(XConnectableRef(self));
}
inline void linkSuccessor(XConnectableRef& link, const XConnectableRef& successor, XConnectable* self) {
  if (successor == link) return;
  link = successor;
  XConnectableRef neighbour = link;
  if (neighbour.is()) neighbour->setPredecessor(XConnectableRef(self));
}

class XMarkableStream : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XMarkableStream, "com.brix.quill.io")
  virtual INT32 createMark() = 0;
  virtual void deleteMark(INT32 mark) = 0;
  virtual void jumpToMark(INT32 mark) = 0;
  virtual void jumpToFurthest() = 0;
  virtual INT32 offsetToMark(INT32 mark) = 0;

 protected:
  ~XMarkableStream() = default;
};

class XActiveDataSource : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XActiveDataSource, "com.brix.quill.io")
  virtual void setOutputStream(const XOutputStreamRef& stream) = 0;
  virtual XOutputStreamRef getOutputStream() = 0;

 protected:
  ~XActiveDataSource() = default;
};

class XActiveDataSink : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XActiveDataSink, "com.brix.quill.io")
  virtual void setInputStream(const XInputStreamRef& stream) = 0;
  virtual XInputStreamRef getInputStream() = 0;

 protected:
  ~XActiveDataSink() = default;
};

class XDataInputStream : public XInputStream {
 public:
  TARN_INTERFACE_IDENTITY(XDataInputStream, "com.brix.quill.io")
  virtual BYTE readBoolean() = 0;
  virtual BYTE readByte() = 0;
  virtual Char readChar() = 0;
  virtual INT16 readShort() = 0;
  virtual INT32 readLong() = 0;
  virtual INT64 readHyper() = 0;
  virtual float readFloat() = 0;
  virtual double readDouble() = 0;
  virtual OUString readUTF() = 0;

 protected:
  ~XDataInputStream() = default;
};

class XDataOutputStream : public XOutputStream {
 public:
  TARN_INTERFACE_IDENTITY(XDataOutputStream, "com.brix.quill.io")
  virtual void writeBoolean(BYTE value) = 0;
  virtual void writeByte(BYTE value) = 0;
  virtual void writeChar(Char value) = 0;
  virtual void writeShort(INT16 value) = 0;
  virtual void writeLong(INT32 value) = 0;
  virtual void writeHyper(INT64 value) = 0;
  virtual void writeFloat(float value) = 0;
  virtual void writeDouble(double value) = 0;
  virtual void writeUTF(const OUString& value) = 0;

 protected:
  ~XDataOutputStream() = default;
};

class XObjectInputStream : public XDataInputStream {
 public:
  TARN_INTERFACE_IDENTITY(XObjectInputStream, "com.brix.quill.io")
  virtual XPersistObjectRef readObject() = 0;

 protected:
  ~XObjectInputStream() = default;
};

class XObjectOutputStream : public XDataOutputStream {
 public:
  TARN_INTERFACE_IDENTITY(XObjectOutputStream, "com.brix.quill.io")
  virtual void writeObject(const XPersistObjectRef& object) = 0;

 protected:
  ~XObjectOutputStream() = default;
};

// An object that can write itself to an object stream and read itself back.
class XPersistObject : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XPersistObject, "com.brix.quill.io")
  // The service name under which a reader creates the object again.
  virtual OUString getServiceName() = 0;
  virtual void write(const XObjectOutputStreamRef& stream) = 0;
  virtual void read(const XObjectInputStreamRef& stream) = 0;

 protected:
  ~XPersistObject() = default;
};

}  // namespace tarn
