// Registers as the tool's users write them, after setpci: a window, an
// offset in hex or a name, a width suffix, and for writes hex values with
// optional masks:
//   [WINDOW:](OFFSET|NAME)[+OFFSET][.b|.w|.l][=VALUE[:MASK][,VALUE[:MASK]]...]
// Numbers here are always hexadecimal, with or without 0x; names and
// suffixes are case-insensitive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usage_error.h"

namespace galvor::tool {

// The three places a board's registers live: the board's own register
// window (BAR2), the 9050 bridge's register file (through BAR0), and the
// card's PCI configuration space.
enum class Window { Board, Bridge, Config };

const char* WindowName(Window window);
// The window an address space of the board is, if any: BAR0 the bridge's,
// BAR2 the board's.
std::optional<Window> WindowOfSpace(std::uint32_t index);

struct Register {
    Window window = Window::Board;
    std::uint32_t offset = 0;
    std::uint32_t bytes = 1;  // 1, 2 or 4
};

// A width as its suffix letter: b, w or l.
char WidthLetter(std::uint32_t bytes);
// The register as the tool prints it: board:10.b
std::string RegisterText(const Register& reg);
// A value with as many hex digits as its width.
std::string HexValue(std::uint32_t value, std::uint32_t bytes);

struct WriteValue {
    std::uint32_t value;
    std::optional<std::uint32_t> mask;  // set: read, merge the masked bits, write
};

// One read or write. A write of several values writes them to consecutive
// registers of its width.
struct RegisterOperation {
    Register reg;
    std::vector<WriteValue> values;  // empty: a read
};

struct RegisterError : UsageError {
    bool unknown = false;  // the register is neither a number nor a name
};

// Throws RegisterError, its word the whole text.
RegisterOperation ParseRegisterOperation(const std::string& text);

// What to write to acknowledge a board's interrupt: REG=VALUE[/WIDTH], a
// plain write of one value to the board or bridge window, other than the
// bridge's interrupt control. Without a width a board register is written
// as a byte. Throws RegisterError.
struct RegisterWrite {
    Register reg;
    std::uint32_t value;
};
RegisterWrite ParseAcknowledge(const std::string& text);

// Whether a word can only be a register operation, never a board number.
bool LooksLikeBoardNumber(const std::string& word);

// The bytes a window has before the board is known: configuration space
// only; the others come from the card's resources.
std::optional<std::uint32_t> FixedWindowBytes(Window window);

// The named registers, as a table for the help.
std::string RegisterNamesHelp();

}  // namespace galvor::tool
