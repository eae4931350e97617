// The stream module's four exported entry points, with C linkage, defined
// from the service table as every component module defines its own
// (component/component.h).
//
// A host finds these with dlsym by name; it never links against the library,
// and everything else in the module is hidden. The factory lookup knows the
// seven implementation names of the service table (exact, case-sensitive);
// the smart lookup only three of them, the markable input stream, the data
// output stream and the pipe; the registration creates
// "/<implementation name>/VELT/SERVICES/<service name>" for each of the seven
// in table order, and keys made before an exception of the registry stay.
#include "component/component.h"
#include "module/service_table.h"

namespace {

// The module's table, its smart lookup's rows and the version record of this build.
const component::ModuleDescription kStreamModule{
    stm::kServiceTable,
    stm::kSmartFactoryTable,
    {"17:25:01", "Mar 15 2000", "569", 'b', "4980"},
};

}  // namespace

STM_COMPONENT_ENTRY_POINTS(kStreamModule)
