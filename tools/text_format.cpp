#include "text_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "galvor.h"
#include "galvor_driver.h"

namespace galvor::tool {

std::string Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measured;
    va_copy(measured, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

std::string Counted(std::uint64_t count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string Hex4(std::uint32_t value) { return Format("%04" PRIx32, value); }

std::string Hex8(std::uint32_t value) { return Format("%08" PRIx32, value); }

std::string Location(const PciBoard& board) {
    const std::uint32_t domain = GalvorSlotDomain(board.slot);
    return (domain != 0 ? Format("%04" PRIx32 ":", domain) : std::string()) +
           Format("%02" PRIx32 ":%02" PRIx32 ".%" PRIx32, GalvorSlotBus(board.slot), board.slot.slot,
                  board.slot.function);
}

const char* ResultName(std::int32_t result) {
    const char* name = GalvorResultName(result);
    return name != nullptr ? name : "unknown result";
}

const char* ResultText(std::int32_t result) {
    const char* text = GalvorResultText(result);
    return text != nullptr ? text : "unknown result";
}

double Rate(std::uint32_t count, double seconds) { return seconds > 0 ? count / seconds : 0; }

}  // namespace galvor::tool
