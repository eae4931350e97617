// tarn: the fixed-width types of the component model.
#pragma once

#include <cstdint>

#define TARN_API __attribute__((visibility("default")))

namespace tarn {

using BYTE = uint8_t;   // a byte of a stream; also the boolean of the interfaces
using Char = char16_t;  // one UTF-16 code unit
using INT16 = int16_t;
using UINT16 = uint16_t;
using INT32 = int32_t;
using INT64 = int64_t;  // "hyper"

inline constexpr INT32 kMaxInt32 = INT32_MAX;

}  // namespace tarn
