// What the tool's lines are made of: printf formatting into a string,
// counts with their noun, hex as lspci writes it, a board's location and
// the names of the library's results.
#pragma once

#include <cstdint>
#include <string>

#include "pci_probe.h"

namespace galvor::tool {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "1 board", "2 boards".
std::string Counted(std::uint64_t count, const char* thing);
std::string Hex4(std::uint32_t value);
std::string Hex8(std::uint32_t value);
// Where the board sits, as lspci names a device: bus:device.function, with
// the domain before it where it is not 0.
std::string Location(const PciBoard& board);
// The result's name and meaning as include/galvor.h gives them, or
// "unknown result" for a value that is no result code.
const char* ResultName(std::int32_t result);
const char* ResultText(std::int32_t result);
// Interrupts a second; 0 before any time has passed.
double Rate(std::uint32_t count, double seconds);

}  // namespace galvor::tool
