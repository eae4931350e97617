// plin: the root of the runtime's exception family.
//
// Every exception of the runtime and of the components derives from
// OBaseException. Exceptions are thrown by value and caught by reference; a
// handler for OBaseException catches the whole family.
#pragma once

#include "plin/api.h"

namespace plin {

class PLIN_API OBaseException {
 public:
  OBaseException() = default;
  OBaseException(const OBaseException&) = default;
  OBaseException& operator=(const OBaseException&) = default;
  virtual ~OBaseException();

  // The class name of the most derived exception, for example
  // "WrongFormatException". Never null.
  virtual const char* kindName() const;
};

}  // namespace plin
