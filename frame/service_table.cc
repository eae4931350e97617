/*
 * Serves one static array of function addresses by reference, its rows formed by pasting class
 * names.
 */
#include "frame/service_table.h"

namespace stm {

// Follows ServiceRow's field order; the two name functions share a type, so swapping them would
// still compile.
#define STM_SERVICE_ROW(Class)                                                    \
  ServiceRow {                                                                    \
    &Class##_getImplementationName, &Class##_getServiceName, &Class##_getSupportedServiceNames, \
        &Class##_CreateInstance                                                   \
  }

const std::array<ServiceRow, kServiceCount>& serviceTable() {
  // Too few rows would still compile, leaving null pointers at the end.
  static const std::array<ServiceRow, kServiceCount> rows{
      STM_SERVICE_ROW(OPipeImpl),
      STM_SERVICE_ROW(ODataInputStream),
      STM_SERVICE_ROW(ODataOutputStream),
      STM_SERVICE_ROW(OMarkableOutputStream),
      STM_SERVICE_ROW(OMarkableInputStream),
      STM_SERVICE_ROW(OObjectInputStream),
      STM_SERVICE_ROW(OObjectOutputStream),
  };
  return rows;
}

#undef STM_SERVICE_ROW

}  // namespace stm
