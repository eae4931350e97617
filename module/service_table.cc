/*
 * Fills both lookup tables with pointers to the same service row objects, so a service's names and
 * create function stay identical in either.
 */
#include "module/service_table.h"

#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"

namespace stm {

// Keep kServiceCount equal to the rows: with fewer, the array ends in null pointers, which the
// lookup and registration loops dereference.
const std::array<const component::ServiceRow*, kServiceCount> kServiceTable{
    &OPipeImpl_serviceClass,
    &ODataInputStream_serviceClass,
    &ODataOutputStream_serviceClass,
    &OMarkableOutputStream_serviceClass,
    &OMarkableInputStream_serviceClass,
    &OObjectInputStream_serviceClass,
    &OObjectOutputStream_serviceClass,
};

const std::array<const component::ServiceRow*, 3> kSmartFactoryTable{
    &OMarkableInputStream_serviceClass,
    &ODataOutputStream_serviceClass,
    &OPipeImpl_serviceClass,
};

}  // namespace stm
