// plin: the root of the runtime's exception family.
//
// Every exception of the runtime and of the components derives from
// OBaseException, and through it from std::exception. Exceptions are thrown by
// value and caught by reference; a handler for OBaseException catches the
// whole family, and one for std::exception catches it too.
#pragma once

#include <exception>

#include "plin/api.h"

namespace plin {

class PLIN_API OBaseException : public std::exception {
 public:
  OBaseException() = default;
  OBaseException(const OBaseException&) = default;
  OBaseException& operator=(const OBaseException&) = default;
  ~OBaseException() override;

  // The class name of the most derived exception, for example
  // "WrongFormatException". Never null.
  virtual const char* kindName() const;
  // The kind, as kindName(); kinds with a message add it.
  const char* what() const noexcept override;
};

}  // namespace plin
