/*
 * Implements the root exception's members and takes object memory from brume, turning a null
 * result into std::bad_alloc.
 */
#include <new>

#include "brume/brume.h"
#include "plin/exception.h"
#include "plin/object.h"

namespace plin {

OBaseException::~OBaseException() = default;

const char* OBaseException::kindName() const { return "OBaseException"; }

// The call is virtual, so a subclass that overrides only kindName() reports its own name here.
const char* OBaseException::what() const noexcept { return kindName(); }

void* allocateObject(size_t size) {
  void* block = brume_realloc(nullptr, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void freeObject(void* block) noexcept { brume_free(block); }

}  // namespace plin
