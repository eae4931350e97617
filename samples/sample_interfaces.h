// Interfaces of the sample persistable component.
//
// Components that use the samples include only this header: they create the
// objects through the service manager by service name and reach them through
// these interfaces and XPersistObject, never through a class.
//
// A node holds a 32-bit value, a label and a reference to another persistable
// object (possibly empty). A group holds an ordered list of persistable objects.
#pragma once

#include "tarn/sequence.h"
#include "tarn/streams.h"

namespace samples {

inline constexpr const char16_t* kNodeServiceName = u"com.brix.quill.samples.Node";
inline constexpr const char16_t* kGroupServiceName = u"com.brix.quill.samples.Group";
inline constexpr const char16_t* kNodeImplementationName = u"com.brix.quill.comp.samples.Node";
inline constexpr const char16_t* kGroupImplementationName = u"com.brix.quill.comp.samples.Group";

class XSampleNode : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XSampleNode, "com.brix.quill.samples")
  virtual tarn::INT32 getValue() = 0;
  virtual void setValue(tarn::INT32 value) = 0;
  virtual tarn::OUString getLabel() = 0;
  virtual void setLabel(const tarn::OUString& label) = 0;
  virtual tarn::XPersistObjectRef getNext() = 0;
  virtual void setNext(const tarn::XPersistObjectRef& next) = 0;

 protected:
  ~XSampleNode() = default;
};
using XSampleNodeRef = tarn::Reference<XSampleNode>;

class XSampleGroup : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XSampleGroup, "com.brix.quill.samples")
  virtual tarn::INT32 getCount() = 0;
  // REQUIRES: 0 <= index < getCount().
  virtual tarn::XPersistObjectRef getMember(tarn::INT32 index) = 0;
  virtual void addMember(const tarn::XPersistObjectRef& member) = 0;
  // Drops every member.
  virtual void clear() = 0;

 protected:
  ~XSampleGroup() = default;
};
using XSampleGroupRef = tarn::Reference<XSampleGroup>;

}  // namespace samples
