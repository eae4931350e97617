// The table of the library's seven services, in the order in which the factory
// lookup tests them and the registration writes them, and the rows that the
// smart factory lookup knows, in its order.
#pragma once

#include <array>

#include "frame/service_object.h"

namespace stm {

inline constexpr size_t kServiceCount = 7;
extern const std::array<const component::ServiceRow*, kServiceCount> kServiceTable;

// The smart lookup knows only the markable input stream, the data output
// stream and the pipe.
extern const std::array<const component::ServiceRow*, 3> kSmartFactoryTable;

}  // namespace stm
