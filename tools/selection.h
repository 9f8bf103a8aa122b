// Which boards a command acts on, named as lspci and setpci name devices:
// by location (-s [[domain:]bus:][dev][.[fn]]) and by ids
// (-d [vendor]:[device]), every part hex and optional ("*" or nothing for
// any); or by the library's board numbers. Locations and ids narrow the
// boards together; board numbers name boards on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pci_probe.h"
#include "usage_error.h"

namespace galvor::tool {

struct SlotFilter {
    std::optional<std::uint32_t> domain, bus, device, function;
};

struct IdFilter {
    std::optional<std::uint32_t> vendor, device;
};

struct Selection {
    std::vector<std::uint32_t> numbers;
    std::optional<SlotFilter> slot;
    std::optional<IdFilter> ids;
    std::string slotText, idsText;  // as given, for messages
};

// Both throw UsageError, its option -s or -d.
SlotFilter ParseSlotFilter(const std::string& text);
IdFilter ParseIdFilter(const std::string& text);

// Whether the board passes the selection's location and id filters.
bool PassesFilters(const Selection& selection, const PciBoard& board);
// The filters as given: "-s 01:00.0 -d 10b5:"; empty without filters.
std::string FiltersText(const Selection& selection);

}  // namespace galvor::tool
