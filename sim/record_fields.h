// Fields of the driver's request records as the driver reads them.
#pragma once

#include <algorithm>
#include <cstdint>

#include "galvor_driver.h"

namespace galvor::sim {

// The simulator keeps its own reading rather than the library's: it stands
// in for the driver, which trusts nothing the library sent, and it links
// against the public headers only.
inline std::uint32_t ValidItems(const GalvorCardResources& resources) {
    return std::min<std::uint32_t>(resources.itemCount, GALVOR_MAX_CARD_ITEMS);
}

// A buffer the library named in a record, in this process.
inline void* AddressIn(GalvorAddress address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

}  // namespace galvor::sim
