// tarn: Uik, the unique key that names an interface, and interface reflections.
//
// Each interface type carries a static Uik (asked for in queryInterface) and a
// static reflection (listed in class descriptions). Both are values: two copies
// of a reflection in different modules compare equal by their Uik.
//
// An interface's Uik comes from its full name, its module and its own name
// ("org.example.counters" and XCounter: "org.example.counters.XCounter"), so
// that two interfaces collide only when they claim the same full name:
// TARN_INTERFACE_IDENTITY derives it at compile time and registers it with
// the runtime on first use, which refuses a second full name with the same
// key. The library's own interfaces (full names under "com.brix.quill", listed
// in kReservedInterfaces) keep the keys of the earlier numbered scheme, so
// that modules built before still agree with the host about them; derived
// keys can never equal those (they differ in one fixed field).
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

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

// Returns `uik`, the key of the interface `fullName`, once the runtime has
// noted the pair; the same pair again is noted already. Throws
// tarn::Exception ("two interfaces have the same identity") when another full
// name has that key, the two names and the key in its cause.
TARN_API Uik registeredIdentity(const char* fullName, const Uik& uik);

namespace identity {

// The longest full name an interface may have.
inline constexpr size_t kMaxFullName = 255;

// A reserved full name and the serial number of its key in the earlier scheme.
struct ReservedInterface {
  std::string_view fullName;
  uint32_t serial;
};

// The library's own interfaces of the earlier releases. Their keys stay
// those of the numbered scheme; no other interface can have one of them.
// An interface that the library gained later (com.brix.quill.XCreationRefusal)
// no earlier module knows, so it has a derived key like any other.
inline constexpr ReservedInterface kReservedInterfaces[] = {
    {"com.brix.quill.XInterface", 1},
    {"com.brix.quill.reflection.XIdlClass", 2},
    {"com.brix.quill.io.XInputStream", 10},
    {"com.brix.quill.io.XOutputStream", 11},
    {"com.brix.quill.io.XConnectable", 12},
    {"com.brix.quill.io.XMarkableStream", 13},
    {"com.brix.quill.io.XActiveDataSource", 14},
    {"com.brix.quill.io.XActiveDataSink", 15},
    {"com.brix.quill.io.XDataInputStream", 16},
    {"com.brix.quill.io.XDataOutputStream", 17},
    {"com.brix.quill.io.XObjectInputStream", 18},
    {"com.brix.quill.io.XObjectOutputStream", 19},
    {"com.brix.quill.io.XPersistObject", 20},
    {"com.brix.quill.XServiceInfo", 30},
    {"com.brix.quill.XMultiServiceFactory", 31},
    {"com.brix.quill.XSingleServiceFactory", 32},
    {"com.brix.quill.registry.XRegistryKey", 33},
};

// The key of the numbered scheme for `serial`; its data3 is 0x44c0.
constexpr Uik reservedUik(uint32_t serial) {
  return Uik{0x5f3a0000u + serial, 0x7b21, 0x44c0, 0x9e1d2c3bu, 0x0a17f000u + serial};
}

// 64-bit FNV-1a of `text` from `basis`, then mixed so that every bit of the
// result depends on every bit of the text.
constexpr uint64_t hashOf(std::string_view text, uint64_t basis) {
  uint64_t h = basis;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

// The key of the interface `fullName`: reserved, or 128 bits derived from the
// name, whose data3 has 5 in its top four bits (never 0x44c0).
constexpr Uik uikOf(std::string_view fullName) {
  for (const ReservedInterface& reserved : kReservedInterfaces) {
    if (reserved.fullName == fullName) return reservedUik(reserved.serial);
  }
  const uint64_t high = hashOf(fullName, 0xcbf29ce484222325u);
  const uint64_t low = hashOf(fullName, 0x84222325cbf29ce4u);
  return Uik{static_cast<uint32_t>(high >> 32), static_cast<uint16_t>(high >> 16),
             static_cast<uint16_t>((high & 0x0FFF) | 0x5000), static_cast<uint32_t>(low >> 32),
             static_cast<uint32_t>(low)};
}

template <class>
inline constexpr bool kAlwaysFalse = false;

// "module.name", checked at compile time: the module is a dotted name of
// letters, digits and underscores ("org.example.counters").
struct FullName {
  consteval FullName(std::string_view module, std::string_view name) {
    bool segmentBegins = true;
    for (const char c : module) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      const bool digit = c >= '0' && c <= '9';
      if (c == '.') {
        // An empty segment: a leading dot or two in a row.
        if (segmentBegins) throw "TARN_INTERFACE_IDENTITY: the module has an empty segment";
        segmentBegins = true;
      } else if (letter || (digit && !segmentBegins)) {
        segmentBegins = false;
      } else {
        throw "TARN_INTERFACE_IDENTITY: the module must be a dotted name, such as \"org.example.counters\"";
      }
    }
    if (module.empty() || segmentBegins) throw "TARN_INTERFACE_IDENTITY: the module must be a dotted name";
    if (module.size() + 1 + name.size() > kMaxFullName) throw "TARN_INTERFACE_IDENTITY: the full name is too long";
    for (const char c : module) text[length++] = c;
    text[length++] = '.';
    for (const char c : name) text[length++] = c;
  }
  // The numbered form of earlier releases, whose numbers collided.
  template <class Number>
  requires std::is_arithmetic_v<Number>
  consteval FullName(Number, std::string_view) {
    static_assert(kAlwaysFalse<Number>,
                  "TARN_INTERFACE_IDENTITY(name, module) takes the module of the interface, a dotted name of "
                  "yours such as \"org.example.counters\", no longer a number: the identity is derived from "
                  "the full name");
  }

  constexpr std::string_view view() const { return {text, length}; }

  char text[kMaxFullName + 1]{};
  size_t length = 0;
};

}  // namespace identity
}  // namespace tarn

// Declares the static identity of interface `name` inside its class body: its
// Uik, derived from its full name `module` + "." + `name`, and its
// reflection. `module` is a dotted name that the interface's owner controls
// ("org.example.counters"); full names under "com.brix.quill" are the
// library's. Two interfaces with the same full name are one interface to the
// runtime: give each its own. The first query of the Uik registers it
// (tarn::registeredIdentity), which throws tarn::Exception if another full
// name already has the same key.
#define TARN_INTERFACE_IDENTITY(name, module)                                          \
  static const ::tarn::Uik& getStaticUik() {                                           \
    static constexpr ::tarn::identity::FullName kFullName{module, #name};              \
    static constexpr ::tarn::Uik kDerived = ::tarn::identity::uikOf(kFullName.view()); \
    static const ::tarn::Uik k = ::tarn::registeredIdentity(kFullName.text, kDerived); \
    return k;                                                                          \
  }                                                                                    \
  static const ::tarn::InterfaceReflection* getStaticReflection() {                    \
    static const ::tarn::InterfaceReflection r{#name, getStaticUik()};                 \
    return &r;                                                                         \
  }
