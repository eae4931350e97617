// tarn: Uik, the unique key that names an interface, and interface reflections.
//
// Each interface type carries a static Uik (asked for in queryInterface) and a
// static reflection (listed in class descriptions). Both are values: two copies
// of a reflection in different modules compare equal by their Uik.
#pragma once

#include "tarn/types.h"

namespace tarn {

struct Uik {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint32_t data4;
  uint32_t data5;

  friend bool operator==(const Uik&, const Uik&) = default;
};

// What a class description says about one interface that a class implements.
struct InterfaceReflection {
  const char* name;
  Uik uik;
};

}  // namespace tarn

// Declares the static identity of interface `name` inside its class body: its
// Uik and its reflection. Each interface picks a distinct `serial`.
#define TARN_INTERFACE_IDENTITY(name, serial)                                                                \
  static const ::tarn::Uik& getStaticUik() {                                                                 \
    static const ::tarn::Uik k{0x5f3a0000u + (serial), 0x7b21, 0x44c0, 0x9e1d2c3bu, 0x0a17f000u + (serial)}; \
    return k;                                                                                                \
  }                                                                                                          \
  static const ::tarn::InterfaceReflection* getStaticReflection() {                                          \
    static const ::tarn::InterfaceReflection r{#name, getStaticUik()};                                       \
    return &r;                                                                                               \
  }
