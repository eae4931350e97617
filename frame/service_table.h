// The table of the library's seven services, in the order in which the factory
// lookup tests them and the registration writes them.
#pragma once

#include <array>

#include "frame/service_object.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OPipeImpl)
STM_DECLARE_SERVICE_FUNCTIONS(ODataInputStream)
STM_DECLARE_SERVICE_FUNCTIONS(ODataOutputStream)
STM_DECLARE_SERVICE_FUNCTIONS(OMarkableOutputStream)
STM_DECLARE_SERVICE_FUNCTIONS(OMarkableInputStream)
STM_DECLARE_SERVICE_FUNCTIONS(OObjectInputStream)
STM_DECLARE_SERVICE_FUNCTIONS(OObjectOutputStream)

struct ServiceRow {
  OUString (*getImplementationName)();
  OUString (*getServiceName)();
  Sequence<OUString> (*getSupportedServiceNames)();
  ComponentInstantiation createInstance;
};

inline constexpr size_t kServiceCount = 7;

// Rows 1 to 7.
const std::array<ServiceRow, kServiceCount>& serviceTable();

}  // namespace stm
