#include "registers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "galvor_bridge.h"
#include "galvor_pci.h"

namespace galvor::tool {
namespace {

// `bytes` is the width used when the text gives no suffix. Rows of one window must stay together
// in the table, because RegisterNamesHelp prints a heading at each change of window.
struct NamedRegister {
    const char* name;
    Window window;
    std::uint32_t offset;
    std::uint32_t bytes;
};

// The 9050's register file and the standard configuration header, as far
// as the tool knows them by name.
const NamedRegister kNamedRegisters[] = {
    {"LAS0RR", Window::Bridge, 0x00, 4},
    {"LAS1RR", Window::Bridge, 0x04, 4},
    {"LAS2RR", Window::Bridge, 0x08, 4},
    {"LAS3RR", Window::Bridge, 0x0C, 4},
    {"EROMRR", Window::Bridge, 0x10, 4},
    {"LAS0BA", Window::Bridge, 0x14, 4},
    {"LAS1BA", Window::Bridge, 0x18, 4},
    {"LAS2BA", Window::Bridge, 0x1C, 4},
    {"LAS3BA", Window::Bridge, 0x20, 4},
    {"EROMBA", Window::Bridge, 0x24, 4},
    {"LAS0BRD", Window::Bridge, 0x28, 4},
    {"LAS1BRD", Window::Bridge, 0x2C, 4},
    {"LAS2BRD", Window::Bridge, 0x30, 4},
    {"LAS3BRD", Window::Bridge, 0x34, 4},
    {"EROMBRD", Window::Bridge, 0x38, 4},
    {"CS0BASE", Window::Bridge, 0x3C, 4},
    {"CS1BASE", Window::Bridge, 0x40, 4},
    {"CS2BASE", Window::Bridge, 0x44, 4},
    {"CS3BASE", Window::Bridge, 0x48, 4},
    {"INTCSR", Window::Bridge, GALVOR_BRIDGE_INTERRUPT_CONTROL, 4},
    {"CNTRL", Window::Bridge, 0x50, 4},
    {"VENDOR_ID", Window::Config, GALVOR_PCI_VENDOR_ID, 2},
    {"DEVICE_ID", Window::Config, GALVOR_PCI_DEVICE_ID, 2},
    {"COMMAND", Window::Config, GALVOR_PCI_COMMAND, 2},
    {"STATUS", Window::Config, GALVOR_PCI_STATUS, 2},
    {"REVISION", Window::Config, GALVOR_PCI_REVISION_ID, 1},
    {"CLASS_PROG", Window::Config, GALVOR_PCI_CLASS_PROG, 1},
    {"CLASS_DEVICE", Window::Config, GALVOR_PCI_CLASS_DEVICE, 2},
    {"BASE_ADDRESS_0", Window::Config, GalvorPciSpaceOffset(0), 4},
    {"BASE_ADDRESS_1", Window::Config, GalvorPciSpaceOffset(1), 4},
    {"BASE_ADDRESS_2", Window::Config, GalvorPciSpaceOffset(2), 4},
    {"BASE_ADDRESS_3", Window::Config, GalvorPciSpaceOffset(3), 4},
    {"BASE_ADDRESS_4", Window::Config, GalvorPciSpaceOffset(4), 4},
    {"BASE_ADDRESS_5", Window::Config, GalvorPciSpaceOffset(5), 4},
    {"SUBSYSTEM_VENDOR_ID", Window::Config, GALVOR_PCI_SUBSYSTEM_VENDOR_ID, 2},
    {"SUBSYSTEM_ID", Window::Config, GALVOR_PCI_SUBSYSTEM_ID, 2},
    {"ROM_ADDRESS", Window::Config, GalvorPciSpaceOffset(GALVOR_PCI_ROM_SPACE), 4},
    {"INTERRUPT_LINE", Window::Config, GALVOR_PCI_INTERRUPT_LINE, 1},
    {"INTERRUPT_PIN", Window::Config, GALVOR_PCI_INTERRUPT_PIN, 1},
};

// `widths` is what CheckRegister searches and `widthsText` is what its error message says, so the
// two must change together.
struct WindowSpec {
    Window window;
    const char* name;
    const char* widths;  // the suffixes it takes
    const char* widthsText;
};

// The library reaches the board window in bytes and words and the bridge's
// registers in dwords; configuration requests move any of the three.
constexpr WindowSpec kWindows[] = {
    {Window::Board, "board", "bw", ".b or .w"},
    {Window::Bridge, "bridge", "l", ".l"},
    {Window::Config, "config", "bwl", ".b, .w or .l"},
};

// The search result is dereferenced without a test for the end, so every Window value needs a row
// in kWindows.
const WindowSpec& SpecOf(Window window) {
    return *std::find_if(std::begin(kWindows), std::end(kWindows),
                         [window](const WindowSpec& spec) { return spec.window == window; });
}

bool SameText(const std::string& a, const char* b) {
    const std::string other(b);
    // The sizes are compared first because std::equal reads as many characters from `other` as `a`
    // has. The casts are needed because std::tolower is undefined for negative char values.
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void Fail(const std::string& text, const std::string& problem) {
    throw RegisterError{{problem, text}};
}

std::optional<std::uint32_t> ParseHex(const std::string& text) {
    // A lone `0x` is too short to count as a prefix; it is then parsed as 0 with an `x` left over,
    // and refused.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (prefixed ? 2 : 0);
    const char* last = text.data() + text.size();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 16);
    // The whole text must be used up, so `12g`, a sign or a leading space is refused, as is empty
    // text. Parsing into 64 bits lets 100000000 hex be read and then rejected by the range test.
    if (first == last || error != std::errc() || end != last || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t Hex(const std::string& whole, const std::string& text, const char* what) {
    const std::optional<std::uint32_t> value = ParseHex(text);
    if (!value) Fail(whole, std::string(what) + " is not a hex number of at most 32 bits");
    return *value;
}

std::uint32_t WidthOfLetter(const std::string& whole, const std::string& letter) {
    for (std::uint32_t bytes : {1u, 2u, 4u}) {
        if (SameText(letter, std::string(1, WidthLetter(bytes)).c_str())) return bytes;
    }
    Fail(whole, "the width is .b, .w or .l");
}

std::string PlainHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIx32, value);
    return text;
}

// Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. Two bytes give
// (1 << 16) - 1, or ffff hex.
std::uint32_t Most(std::uint32_t bytes) { return bytes == 4 ? UINT32_MAX : (1u << (8 * bytes)) - 1; }

// The register of an operation's left side; bytes 0 when given by number
// without a width.
Register ParseRegister(const std::string& whole, std::string text) {
    Register reg;
    std::optional<Window> window;
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        const std::string prefix = text.substr(0, colon);
        for (const WindowSpec& spec : kWindows) {
            if (SameText(prefix, spec.name)) window = spec.window;
        }
        if (!window) Fail(whole, "the window is board, bridge or config");
        text = text.substr(colon + 1);
    }
    std::uint32_t bytes = 0;
    if (const std::size_t dot = text.rfind('.'); dot != std::string::npos) {
        bytes = WidthOfLetter(whole, text.substr(dot + 1));
        text = text.substr(0, dot);
    }
    std::uint32_t added = 0;
    if (const std::size_t plus = text.find('+'); plus != std::string::npos) {
        added = Hex(whole, text.substr(plus + 1), "the offset");
        text = text.substr(0, plus);
    }
    if (text.empty()) Fail(whole, "no register given");
    const NamedRegister* named = nullptr;
    for (const NamedRegister& candidate : kNamedRegisters) {
        if (SameText(text, candidate.name)) named = &candidate;
    }
    if (named != nullptr) {
        if (window && *window != named->window) {
            Fail(whole, std::string(named->name) + " is a register of the " + WindowName(named->window) + " window");
        }
        reg = {named->window, named->offset, bytes != 0 ? bytes : named->bytes};
    } else if (const std::optional<std::uint32_t> offset = ParseHex(text)) {
        reg = {window.value_or(Window::Board), *offset, bytes};
    } else {
        throw RegisterError{{"neither a hex offset nor a register name (see --help)", whole}, true};
    }
    if (std::uint64_t{reg.offset} + added > UINT32_MAX) Fail(whole, "the offset is beyond ffffffff");
    reg.offset += added;
    return reg;
}

// Checks what holds of a register whatever the board: its width against its
// window, its alignment, and the configuration space's fixed size.
void CheckRegister(const std::string& whole, const Register& reg, std::uint32_t count) {
    // The width must be settled before this call: a width of 0 would pass for `l` in WidthLetter
    // and then divide by zero in the alignment test.
    const WindowSpec& spec = SpecOf(reg.window);
    if (std::string(spec.widths).find(WidthLetter(reg.bytes)) == std::string::npos) {
        Fail(whole, std::string("the ") + spec.name + " window takes " + spec.widthsText);
    }
    if (reg.offset % reg.bytes != 0) {
        Fail(whole, std::string("unaligned: a .") + WidthLetter(reg.bytes) + " register starts at a multiple of " +
                        std::to_string(reg.bytes));
    }
    if (const std::optional<std::uint32_t> fixed = FixedWindowBytes(reg.window)) {
        // `count` registers in a row must fit, not just the first. In a 256-byte window, two
        // dwords from fc would end at 104 hex and are refused. The product is taken in 64 bits so
        // that a large count cannot wrap.
        if (std::uint64_t{reg.offset} + std::uint64_t{count} * reg.bytes > *fixed) {
            Fail(whole, "beyond the " + std::to_string(*fixed) + "-byte " + spec.name + " window");
        }
    }
}

WriteValue ParseValue(const std::string& whole, const std::string& text, std::uint32_t bytes) {
    const std::size_t colon = text.find(':');
    // Without a colon, substr takes the text to its end and the mask stays unset, which differs
    // from a mask of 0. `5:f` gives value 5 and mask f.
    WriteValue value{Hex(whole, text.substr(0, colon), "the value"), std::nullopt};
    if (colon != std::string::npos) value.mask = Hex(whole, text.substr(colon + 1), "the mask");
    // Value and mask must both fit the width: 1ff is refused for `.b`, whose most is ff. An unset
    // mask is tested as 0, which fits any width.
    for (const std::uint32_t part : {value.value, value.mask.value_or(0)}) {
        if (part > Most(bytes)) Fail(whole, PlainHex(part) + " does not fit in ." + WidthLetter(bytes));
    }
    return value;
}

}  // namespace

const char* WindowName(Window window) { return SpecOf(window).name; }

std::optional<Window> WindowOfSpace(std::uint32_t index) {
    if (index == GALVOR_BRIDGE_REGISTER_SPACE) return Window::Bridge;
    if (index == GALVOR_BOARD_REGISTER_SPACE) return Window::Board;
    return std::nullopt;
}

// Anything but 1 and 2 gives `l`, so a width of 0 must be caught before it gets here.
char WidthLetter(std::uint32_t bytes) { return bytes == 1 ? 'b' : bytes == 2 ? 'w' : 'l'; }

std::string HexValue(std::uint32_t value, std::uint32_t bytes) {
    char text[16];
    // Two digits per byte, padded with zeros: 5 in two bytes prints as 0005. The width is a
    // minimum, so a larger value is not cut.
    std::snprintf(text, sizeof text, "%0*" PRIx32, static_cast<int>(2 * bytes), value);
    return text;
}

std::string RegisterText(const Register& reg) {
    char text[48];
    // The result is in the form ParseRegister accepts, such as `bridge:04.l`, so printed registers
    // can be typed back in.
    std::snprintf(text, sizeof text, "%s:%02" PRIx32 ".%c", WindowName(reg.window), reg.offset, WidthLetter(reg.bytes));
    return text;
}

RegisterOperation ParseRegisterOperation(const std::string& text) {
    const std::size_t equals = text.find('=');
    // Without an equals sign the whole text is the register and `values` stays empty.
    RegisterOperation operation{ParseRegister(text, text.substr(0, equals)), {}};
    if (operation.reg.bytes == 0) Fail(text, "give the width (.b, .w or .l) of a register given by number");
    if (equals != std::string::npos) {
        const std::string values = text.substr(equals + 1);
        // Splits at commas, so `1,2:3` gives the value 1 and then 2 with mask 3. An empty piece,
        // as after a trailing comma or a bare equals sign, still reaches ParseValue and is refused
        // there.
        for (std::size_t start = 0;;) {
            const std::size_t comma = values.find(',', start);
            operation.values.push_back(ParseValue(text, values.substr(start, comma - start), operation.reg.bytes));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // Several values are checked as consecutive registers from this offset. With no values, the
    // one register named must still fit.
    CheckRegister(text, operation.reg, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(operation.values.size())));
    return operation;
}

RegisterWrite ParseAcknowledge(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || (slash != std::string::npos && slash < equals)) {
        Fail(text, "an acknowledge is REG=VALUE[/WIDTH]");
    }
    Register reg = ParseRegister(text, text.substr(0, equals));
    if (slash != std::string::npos) {
        const std::uint32_t bytes = WidthOfLetter(text, text.substr(slash + 1));
        if (reg.bytes != 0 && reg.bytes != bytes) Fail(text, "two different widths");
        reg.bytes = bytes;
    }
    if (reg.window == Window::Config) Fail(text, "an acknowledge is a board or bridge register");
    // Written from the callback, it would enable the interrupt again while
    // the board's input is still active: a storm of interrupts from one.
    if (reg.window == Window::Bridge && reg.offset == GALVOR_BRIDGE_INTERRUPT_CONTROL) {
        Fail(text, "INTCSR acknowledges nothing: the library masks the interrupt there and enables it again once "
                   "the board's input is inactive; the board's own register clears the input");
    }
    if (reg.bytes == 0) reg.bytes = reg.window == Window::Bridge ? 4 : 1;
    const WriteValue value = ParseValue(text, text.substr(equals + 1, slash - equals - 1), reg.bytes);
    if (value.mask) Fail(text, "an acknowledge is a plain write, without a mask");
    CheckRegister(text, reg, 1);
    return {reg, value.value};
}

bool LooksLikeBoardNumber(const std::string& word) {
    // The test for empty is needed because all_of is true of an empty range.
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint32_t> FixedWindowBytes(Window window) {
    if (window == Window::Config) return GALVOR_PCI_CONFIG_BYTES;
    return std::nullopt;
}

std::string RegisterNamesHelp() {
    std::string help = "Registers by name (the width a suffix overrides):";
    // The first row of the table belongs to another window, which makes the first heading appear.
    // A board register placed at the front would be listed without one.
    Window shown = Window::Board;
    int column = 0;
    for (const NamedRegister& named : kNamedRegisters) {
        if (named.window != shown) {
            shown = named.window;
            help += std::string("\n  ") + WindowName(shown) + ":";
            column = 0;
        }
        char entry[40];
        std::snprintf(entry, sizeof entry, " %s %02" PRIx32 ".%c", named.name, named.offset, WidthLetter(named.bytes));
        // Breaks the line before entries 0, 4, 8 and so on, giving four to a row; the column
        // restarts with each window.
        if (column++ % 4 == 0) help += "\n   ";
        help += entry;
    }
    return help;
}

}  // namespace galvor::tool
