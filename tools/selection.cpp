#include "selection.h"

#include <charconv>
#include <cstdio>

#include "galvor_driver.h"

namespace galvor::tool {
namespace {

// One part of a filter: nothing or "*" for any value, else hex up to `most`.
std::optional<std::uint32_t> Part(const char* option, const std::string& whole, const std::string& text,
                                  const char* what, std::uint32_t most) {
    if (text.empty() || text == "*") return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || value > most) {
        char limit[16];
        std::snprintf(limit, sizeof limit, "%x", most);
        throw UsageError{std::string("the ") + what + " is hex, 0 to " + limit + ", or * for any", whole, option};
    }
    return value;
}

bool Admits(const std::optional<std::uint32_t>& part, std::uint32_t value) { return !part || *part == value; }

}  // namespace

SlotFilter ParseSlotFilter(const std::string& text) {
    const std::size_t dot = text.find('.');
    const std::string location = text.substr(0, dot);
    SlotFilter filter;
    if (dot != std::string::npos) filter.function = Part("-s", text, text.substr(dot + 1), "function", 7);
    const std::size_t last = location.rfind(':');
    filter.device = Part("-s", text, location.substr(last == std::string::npos ? 0 : last + 1), "device", 0x1F);
    if (last == std::string::npos) return filter;
    const std::string before = location.substr(0, last);
    const std::size_t first = before.rfind(':');
    filter.bus = Part("-s", text, before.substr(first == std::string::npos ? 0 : first + 1), "bus", 0xFF);
    if (first == std::string::npos) return filter;
    if (before.find(':') != first) throw UsageError{"a location is [[domain:]bus:][dev][.[fn]]", text, "-s"};
    filter.domain = Part("-s", text, before.substr(0, first), "domain", 0xFFFF);
    return filter;
}

IdFilter ParseIdFilter(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        throw UsageError{"ids are [vendor]:[device]", text, "-d"};
    }
    return {Part("-d", text, text.substr(0, colon), "vendor", 0xFFFF),
            Part("-d", text, text.substr(colon + 1), "device", 0xFFFF)};
}

bool PassesFilters(const Selection& selection, const PciBoard& board) {
    if (const std::optional<SlotFilter>& slot = selection.slot) {
        if (!Admits(slot->domain, GalvorSlotDomain(board.slot)) || !Admits(slot->bus, GalvorSlotBus(board.slot)) ||
            !Admits(slot->device, board.slot.slot) || !Admits(slot->function, board.slot.function)) {
            return false;
        }
    }
    if (const std::optional<IdFilter>& ids = selection.ids) {
        if (!Admits(ids->vendor, board.vendor) || !Admits(ids->device, board.device)) return false;
    }
    return true;
}

std::string FiltersText(const Selection& selection) {
    std::string text;
    if (selection.slot) text += "-s " + selection.slotText;
    if (selection.ids) text += (text.empty() ? "-d " : " -d ") + selection.idsText;
    return text;
}

}  // namespace galvor::tool
