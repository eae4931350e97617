// The module's four exported entry points, with C linkage.
//
// A host finds these with dlsym by name; it never links against the library.
// Everything else in the module is hidden. Their contracts are those of the
// function types in module/module_interface.h, with these specifics: the
// factory lookup knows the seven implementation names of the service table
// (exact, case-sensitive); the smart lookup only three of them, the markable
// input stream, the data output stream and the pipe; the registration creates
// "/<implementation name>/VELT/SERVICES/<service name>" for each of the seven
// in table order, and keys made before an exception of the registry stay.
#pragma once

#include "module/module_interface.h"

#define STM_EXPORT extern "C" __attribute__((visibility("default")))

STM_EXPORT exService_getFactory_fn exService_getFactory;
STM_EXPORT exService_getSmartFactory_fn exService_getSmartFactory;
STM_EXPORT exService_writeRegEntry_fn exService_writeRegEntry;
STM_EXPORT GetVersionInfo_fn GetVersionInfo;
