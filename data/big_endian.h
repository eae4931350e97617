// Big-endian load and store of 16- and 32-bit values, the byte order of every
// multi-byte value on a stream. The bytes never depend on the host's order.
#pragma once

#include "tarn/types.h"

namespace stm {

inline void storeBigEndian16(tarn::BYTE* out, uint16_t value) {
  out[0] = static_cast<tarn::BYTE>(value >> 8);
  out[1] = static_cast<tarn::BYTE>(value);
}

inline void storeBigEndian32(tarn::BYTE* out, uint32_t value) {
  out[0] = static_cast<tarn::BYTE>(value >> 24);
  out[1] = static_cast<tarn::BYTE>(value >> 16);
  out[2] = static_cast<tarn::BYTE>(value >> 8);
  out[3] = static_cast<tarn::BYTE>(value);
}

inline uint16_t loadBigEndian16(const tarn::BYTE* in) { return static_cast<uint16_t>((uint16_t{in[0]} << 8) | in[1]); }

inline uint32_t loadBigEndian32(const tarn::BYTE* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

}  // namespace stm
