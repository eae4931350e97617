// A module with a service class and its table, whose author forgot
// STM_COMPONENT_ENTRY_POINTS: it links, and no host could load it.
#include "component/component.h"
#include "tarn/implementation.h"

namespace forgetful {
namespace {

class OThing : public tarn::OWeakObject {};

const component::ServiceRow kThing{u"com.example.forgetful.comp.Thing", u"com.example.forgetful.Thing",
                                   &component::createInstance<OThing>};
const component::ServiceRow* const kServices[] = {&kThing};

}  // namespace

extern const component::ModuleDescription kModule;
const component::ModuleDescription kModule{kServices, {}, {"12:00:00", "Jan  1 2026", "1", 'a', "0"}};

}  // namespace forgetful
