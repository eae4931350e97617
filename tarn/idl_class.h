// tarn: class descriptions.
//
// An XIdlClass names a class, its base description and the interfaces that it
// implements. Descriptions are counted objects like any other.
#pragma once

#include <initializer_list>

#include "tarn/oustring.h"
#include "tarn/weak_object.h"

namespace tarn {

class XIdlClass : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XIdlClass, "com.brix.quill.reflection")

  virtual OUString getName() = 0;
  // The description this one derives from; empty for the root.
  virtual XIdlClassRef getBaseClass() = 0;
  virtual INT32 getInterfaceCount() = 0;
  // The reflection of interface `index`, counted from 0 in the listed order.
  // Throws IllegalArgumentException (argument position 0, this description
  // as context) unless 0 <= index < getInterfaceCount().
  virtual const InterfaceReflection* getInterface(INT32 index) = 0;

 protected:
  ~XIdlClass() = default;
};

// A description of class `name`, derived from `base`, implementing the `count`
// listed interfaces, in that order.
TARN_API XIdlClassRef createStandardClass(const OUString& name, const XIdlClassRef& base, INT32 count,
                                          const InterfaceReflection* const* reflections);

}  // namespace tarn
