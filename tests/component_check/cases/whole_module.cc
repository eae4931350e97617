// A module with its four entry points from its service table, and a helper
// of its own marked for export, which only the linker script would hide.
#include "component/component.h"
#include "tarn/implementation.h"

namespace forgetful {

class OThing : public tarn::OWeakObject {};

__attribute__((visibility("default"))) int helperOfTheModule(int value) { return value + 1; }

const component::ServiceRow kThing{u"com.example.forgetful.comp.Thing", u"com.example.forgetful.Thing",
                                   &component::createInstance<OThing>};
const component::ServiceRow* const kServices[] = {&kThing};
const component::ModuleDescription kModule{kServices, {}, {"12:00:00", "Jan  1 2026", "1", 'a', "0"}};

}  // namespace forgetful

STM_COMPONENT_ENTRY_POINTS(forgetful::kModule)
