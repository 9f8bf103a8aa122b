#include "platform/linux/sysfs.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <tuple>

#include "galvor_linux.h"

namespace galvor::platform::vfio {
namespace {

// The kernel's resource flags, as the third column of "resource" shows them.
constexpr std::uint64_t kResourceIo = 0x100;
constexpr std::uint64_t kResourceMemory = 0x200;

// The largest PCI domain a location's bus number holds above its bus, and
// a bus's largest device and function numbers.
constexpr unsigned kMostDomain = 0xFFFFFF;
constexpr unsigned kMostDevice = 31;
constexpr unsigned kMostFunction = 7;

// What a card item's 32-bit base, length and line number hold.
constexpr std::uint64_t kMost32 = 0xFFFFFFFFu;

// Attribute files are short; a resource list is the longest.
constexpr std::size_t kAttributeBytes = 4096;

std::string FunctionsDirectory(const SystemCalls& calls) {
    return std::string(calls.sysfsRoot) + GALVOR_LINUX_PCI_FUNCTIONS;
}

std::string FunctionPath(const SystemCalls& calls, const std::string& function, const char* entry) {
    return FunctionsDirectory(calls) + "/" + function + "/" + entry;
}

// The location of a function's directory; nullopt for a name that is not
// exactly the one FunctionName gives that location, as the device finds a
// function again by its location's name.
std::optional<GalvorPciSlot> SlotOfName(const std::string& name) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char end = 0;
    if (std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &end) != 4 ||
        domain > kMostDomain || bus > 0xFF || device > kMostDevice || function > kMostFunction) {
        return std::nullopt;
    }
    const GalvorPciSlot slot = GalvorSlotAt(domain, bus, device, function);
    if (FunctionName(slot) != name) return std::nullopt;
    return slot;
}

// Gives the file's text with its trailing newline, cut at kAttributeBytes. An error part way
// through discards what was already read.
std::optional<std::string> ReadAttribute(const SystemCalls& calls, const std::string& path) {
    const int fd = calls.open(calls.context, path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string text(kAttributeBytes, '\0');
    std::size_t length = 0;
    ssize_t got = 0;
    // A read may return less than asked, so this goes on until end of file, an error or a full
    // buffer.
    while (length < text.size() && (got = calls.read(calls.context, fd, text.data() + length, text.size() - length)) > 0) {
        length += static_cast<std::size_t>(got);
    }
    calls.close(calls.context, fd);
    if (got < 0) return std::nullopt;
    text.resize(length);
    return text;
}

}  // namespace

std::string FunctionName(const GalvorPciSlot& slot) {
    char name[GALVOR_LINUX_FUNCTION_NAME_BYTES];
    GalvorLinuxFunctionName(slot, name);
    return name;
}

std::vector<PciFunction> ListFunctions(const SystemCalls& calls) {
    std::vector<PciFunction> functions;
    for (const std::string& name : calls.listDirectory(calls.context, FunctionsDirectory(calls).c_str())) {
        if (const std::optional<GalvorPciSlot> slot = SlotOfName(name)) functions.push_back({name, *slot});
    }
    std::sort(functions.begin(), functions.end(), [](const PciFunction& a, const PciFunction& b) {
        return std::tie(a.slot.bus, a.slot.slot, a.slot.function) < std::tie(b.slot.bus, b.slot.slot, b.slot.function);
    });
    return functions;
}

std::optional<std::uint64_t> ReadNumber(const SystemCalls& calls, const std::string& function, const char* attribute) {
    const std::optional<std::string> text = ReadAttribute(calls, FunctionPath(calls, function, attribute));
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    int base = 10;
    if (digits.starts_with("0x")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string LinkName(const SystemCalls& calls, const std::string& function, const char* link) {
    char target[4096];
    const ssize_t length = calls.readlink(calls.context, FunctionPath(calls, function, link).c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    target[length] = '\0';
    return GalvorLinuxLinkName(target);
}

std::vector<std::string> GroupMembers(const SystemCalls& calls, const std::string& group) {
    const std::string directory = std::string(calls.sysfsRoot) + GALVOR_LINUX_IOMMU_GROUPS "/" + group + "/devices";
    std::vector<std::string> members = calls.listDirectory(calls.context, directory.c_str());
    std::sort(members.begin(), members.end());
    return members;
}

std::optional<PciIds> ReadIds(const SystemCalls& calls, const std::string& function) {
    std::uint8_t header[GALVOR_PCI_SUBSYSTEM_ID + 2];
    if (ReadConfig(calls, function, 0, header, sizeof header) != sizeof header) return std::nullopt;
    const auto word = [&](std::uint32_t offset) {
        return static_cast<std::uint16_t>(header[offset] | header[offset + 1] << 8);
    };
    return PciIds{word(GALVOR_PCI_VENDOR_ID), word(GALVOR_PCI_DEVICE_ID), word(GALVOR_PCI_SUBSYSTEM_VENDOR_ID),
                  word(GALVOR_PCI_SUBSYSTEM_ID)};
}

std::array<BarRange, GALVOR_PCI_BASE_ADDRESSES> ReadBars(const SystemCalls& calls, const std::string& function) {
    std::array<BarRange, GALVOR_PCI_BASE_ADDRESSES> bars{};
    const std::optional<std::string> text = ReadAttribute(calls, FunctionPath(calls, function, "resource"));
    if (!text) return bars;
    const char* line = text->c_str();
    for (BarRange& bar : bars) {
        std::uint64_t start = 0, end = 0, flags = 0;
        int consumed = 0;
        // Each pass takes one line of three numbers. %n is not counted in the result, hence 3, and
        // it tells how far to advance. A short list leaves the remaining ranges zero.
        if (std::sscanf(line, "%" SCNx64 " %" SCNx64 " %" SCNx64 "%n", &start, &end, &flags, &consumed) != 3) break;
        line += consumed;
        // The listed end is inclusive: 0x1000 to 0x107f is 0x80 bytes.
        if ((flags & (kResourceIo | kResourceMemory)) != 0 && end > start) {
            bar = {start, end - start + 1, (flags & kResourceMemory) != 0};
        }
    }
    return bars;
}

std::vector<FunctionItem> FunctionItems(const SystemCalls& calls, const std::string& function) {
    std::vector<FunctionItem> items;
    const std::array<BarRange, GALVOR_PCI_BASE_ADDRESSES> bars = ReadBars(calls, function);
    for (std::uint32_t bar = 0; bar < bars.size(); ++bar) {
        const BarRange& range = bars[bar];
        if (range.bytes == 0 || range.bytes > kMost32 || range.start > kMost32 - (range.bytes - 1)) continue;
        GalvorCardItem item{};
        item.type = range.memory ? GALVOR_ITEM_MEMORY : GALVOR_ITEM_IO;
        item.base = static_cast<std::uint32_t>(range.start);
        item.length = static_cast<std::uint32_t>(range.bytes);
        items.push_back({item, bar});
    }
    std::uint8_t pin = 0;
    const std::optional<std::uint64_t> irq = ReadNumber(calls, function, "irq");
    if (ReadConfig(calls, function, GALVOR_PCI_INTERRUPT_PIN, &pin, 1) == 1 && pin != 0 && irq.value_or(0) != 0 &&
        *irq <= kMost32) {
        GalvorCardItem item{};
        item.type = GALVOR_ITEM_INTERRUPT;
        // vfio-pci takes the line of a function without PCI 2.3 masking, as
        // the 9050 is, for itself alone.
        item.notShareable = 1;
        item.base = static_cast<std::uint32_t>(*irq);
        items.push_back({item, GALVOR_PCI_BASE_ADDRESSES});
    }
    return items;
}

// Makes a single pread, so the count may be short; ServePciConfig fails the request unless it
// equals what was wanted. A failed open and a failed read both give 0.
std::size_t ReadConfig(const SystemCalls& calls, const std::string& function, std::uint32_t offset,
                       std::uint8_t* buffer, std::size_t bytes) {
    const int fd = calls.open(calls.context, FunctionPath(calls, function, "config").c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t got = calls.pread(calls.context, fd, buffer, bytes, offset);
    calls.close(calls.context, fd);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t WriteConfig(const SystemCalls& calls, const std::string& function, std::uint32_t offset,
                        const std::uint8_t* buffer, std::size_t bytes) {
    const int fd = calls.open(calls.context, FunctionPath(calls, function, "config").c_str(), O_WRONLY);
    if (fd < 0) return 0;
    const ssize_t put = calls.pwrite(calls.context, fd, buffer, bytes, offset);
    calls.close(calls.context, fd);
    return put > 0 ? static_cast<std::size_t>(put) : 0;
}

}  // namespace galvor::platform::vfio
