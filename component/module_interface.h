// The interface between a component module and the host that loads it.
//
// A module is a shared object that exports exactly four functions with C
// linkage; the host finds them with dlsym by these names and never links
// against the module. This header states their signatures once, as function
// types that the module declares its entry points with and that the host
// calls through, together with the layout of the version record and the
// registry key under which a module writes each service.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "tarn/oustring.h"
#include "tarn/services.h"

extern "C" {

// A new single-service factory for the implementation name given as
// zero-terminated 16-bit units, or the empty record (all zero) for a name that
// the module does not know. The returned record carries a count for the
// caller; `serviceManager` is borrowed for the call.
typedef XInterfaceIfc exService_getFactory_fn(const char16_t* implementationName,
                                              XMultiServiceFactoryIfc serviceManager);
// For a known ASCII implementation name assigns the factory to `factory` and
// returns true; otherwise returns false and leaves `factory` as it was.
typedef bool exService_getSmartFactory_fn(const char* implementationName,
                                          const tarn::XMultiServiceFactoryRef& serviceManager,
                                          tarn::XInterfaceRef& factory);
// Writes the module's services below `key` (see servicesKeyName); returns true.
typedef bool exService_writeRegEntry_fn(XRegistryKeyIfc key);
// A new version record of kVersionRecordSize bytes, allocated with new[]; the
// caller frees it with delete[].
typedef char* GetVersionInfo_fn();

typedef exService_getFactory_fn* exService_getFactory_t;
typedef exService_getSmartFactory_fn* exService_getSmartFactory_t;
typedef exService_writeRegEntry_fn* exService_writeRegEntry_t;
typedef GetVersionInfo_fn* GetVersionInfo_t;

}  // extern "C"

namespace module_interface {

// The names under which a module exports its entry points.
inline constexpr const char* kGetFactorySymbol = "exService_getFactory";
inline constexpr const char* kGetSmartFactorySymbol = "exService_getSmartFactory";
inline constexpr const char* kWriteRegEntrySymbol = "exService_writeRegEntry";
inline constexpr const char* kGetVersionInfoSymbol = "GetVersionInfo";

// One field of the version record. A text field is ASCII and ends with a zero
// byte; the bytes behind that zero, up to the end of the field, carry nothing.
struct VersionField {
  size_t offset;
  size_t width;
};

// The version record: build time "hh:mm:ss", build date "Mon dd yyyy", first
// version number, a version letter (one byte, not terminated) and second
// version number, in that order and without gaps.
inline constexpr VersionField kBuildTimeField{0, 20};
inline constexpr VersionField kBuildDateField{20, 20};
inline constexpr VersionField kFirstVersionField{40, 5};
inline constexpr VersionField kVersionLetterField{45, 1};
inline constexpr VersionField kSecondVersionField{46, 5};
inline constexpr size_t kVersionRecordSize = kSecondVersionField.offset + kSecondVersionField.width;
static_assert(kVersionRecordSize == 51);

// Writes `text` into a zero-filled record's text field, cut to leave room for
// the terminating zero.
inline void writeVersionField(char* record, const VersionField& field, const char* text) {
  // The record is zero-filled and at most width - 1 bytes are copied, so the
  // field keeps a terminating zero.
  std::copy_n(text, std::min(std::strlen(text), field.width - 1), record + field.offset);
}

// The text of a field: up to its first zero byte or to the end of the field,
// whichever comes first.
inline std::string readVersionField(const char* record, const VersionField& field) {
  const char* begin = record + field.offset;
  const void* zero = std::memchr(begin, 0, field.width);
  return std::string(begin,
                     zero == nullptr ? field.width : static_cast<size_t>(static_cast<const char*>(zero) - begin));
}

// The registry key, below the root, whose sub-keys name the services of an
// implementation: "<implementation name>/VELT/SERVICES".
inline constexpr const char16_t* kServicesKey = u"VELT/SERVICES";

// The name of the key that a module creates below the key it is given for
// `implementationName`: "/" + implementation name + "/VELT/SERVICES".
inline tarn::OUString servicesKeyName(const tarn::OUString& implementationName) {
  return tarn::OUString(u"/") + implementationName + tarn::OUString(u"/VELT/SERVICES");
}

}  // namespace module_interface
