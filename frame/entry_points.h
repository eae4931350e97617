// The module's four exported entry points, with C linkage.
//
// A host finds these with dlsym by name; it never links against the library.
// Everything else in the module is hidden.
#pragma once

#include "tarn/services.h"

#define STM_EXPORT extern "C" __attribute__((visibility("default")))

// Size of the version record that GetVersionInfo returns.
inline constexpr int kVersionRecordSize = 51;

// A new single-service factory for the implementation name given as
// zero-terminated 16-bit units, or the empty record when the name is not one of
// the seven implementation names (exact, case-sensitive). The returned record
// carries a count for the caller. `serviceManager` is borrowed.
STM_EXPORT XInterfaceIfc exService_getFactory(const char16_t* implementationName,
                                              XMultiServiceFactoryIfc serviceManager);

// Knows only three implementation names: the markable input stream, the data
// output stream and the pipe. On a match assigns the factory to `factory` and
// returns true; otherwise returns false and leaves `factory` as it was.
STM_EXPORT bool exService_getSmartFactory(const char* implementationName,
                                          const tarn::XMultiServiceFactoryRef& serviceManager,
                                          tarn::XInterfaceRef& factory);

// Creates, below `key`, "/<implementation name>/VELT/SERVICES/<service name>" for
// each of the seven services, in table order. Exceptions of the registry pass
// through; keys made before them stay. Returns true.
STM_EXPORT bool exService_writeRegEntry(XRegistryKeyIfc key);

// A new 51-byte version record, allocated with new[]; the caller frees it with
// delete[].
STM_EXPORT char* GetVersionInfo();
