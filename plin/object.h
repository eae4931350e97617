// plin: allocation of runtime objects.
//
// Service objects and other counted objects are allocated through these two
// functions (through the class operators of tarn::OWeakObject), so that the
// runtime can count them.
#pragma once

#include <cstddef>

#include "plin/api.h"

namespace plin {

// Allocates `size` bytes; throws std::bad_alloc on failure.
PLIN_API void* allocateObject(size_t size);
PLIN_API void freeObject(void* block) noexcept;

}  // namespace plin
