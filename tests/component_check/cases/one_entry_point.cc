// A module whose author wrote the version entry point by hand and stopped
// there: the three others are missing.
#include "component/component.h"

namespace {

const component::ModuleDescription kModule{{}, {}, {"12:00:00", "Jan  1 2026", "1", 'a', "0"}};

}  // namespace

extern "C" __attribute__((visibility("default"))) GetVersionInfo_fn GetVersionInfo;
extern "C" char* GetVersionInfo() { return component::newVersionRecord(kModule); }
