// The PCI functions as sysfs shows them, under <root>/bus/pci/devices: one
// directory a function, named by its location ("0000:01:00.0"), with its
// ids, resources and configuration space as files and its driver and IOMMU
// group as links.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "galvor_driver.h"
#include "galvor_pci.h"
#include "platform/linux/system_calls.h"

namespace galvor::platform::vfio {

struct PciFunction {
    std::string name;   // domain:bus:device.function, as sysfs names it
    GalvorPciSlot slot; // the bus number carries the domain above its low 8 bits
};

// The location's sysfs name.
std::string FunctionName(const GalvorPciSlot& slot);

// Every function, in bus order.
std::vector<PciFunction> ListFunctions(const SystemCalls& calls);

// A number attribute of the function ("vendor", "irq"), decimal or
// hexadecimal after 0x, and a newline at most after it; nullopt when it
// cannot be read or is no such number.
std::optional<std::uint64_t> ReadNumber(const SystemCalls& calls, const std::string& function, const char* attribute);

// The last part of one of the function's links ("driver", "iommu_group"):
// the driver's name, the group's number; empty when there is no such link.
std::string LinkName(const SystemCalls& calls, const std::string& function, const char* link);

// The functions in an IOMMU group.
std::vector<std::string> GroupMembers(const SystemCalls& calls, const std::string& group);

// A function's ids as its configuration header holds them; nullopt when
// the header cannot be read.
struct PciIds {
    std::uint16_t vendor;
    std::uint16_t device;
    std::uint16_t subsystemVendor;
    std::uint16_t subsystem;
    bool operator==(const PciIds&) const = default;
};
std::optional<PciIds> ReadIds(const SystemCalls& calls, const std::string& function);

// A base address register's range as sysfs lists it; bytes 0 when the
// register decodes nothing.
struct BarRange {
    std::uint64_t start;
    std::uint64_t bytes;
    bool memory;  // else ports
};
std::array<BarRange, GALVOR_PCI_BASE_ADDRESSES> ReadBars(const SystemCalls& calls, const std::string& function);

// A function's resources as card items, as a card info lists them: its
// base address registers in order (those whose base and length a 32-bit
// item can name), each with the register's number, then its interrupt if it
// has one and its line's number fits in 32 bits.
struct FunctionItem {
    GalvorCardItem item;
    std::uint32_t bar;  // GALVOR_PCI_BASE_ADDRESSES for the interrupt
};
std::vector<FunctionItem> FunctionItems(const SystemCalls& calls, const std::string& function);

// Reads and writes configuration bytes through sysfs; each gives how many
// it moved (the kernel shows users other than root only the standard
// header, and lets only root write).
std::size_t ReadConfig(const SystemCalls& calls, const std::string& function, std::uint32_t offset,
                       std::uint8_t* buffer, std::size_t bytes);
std::size_t WriteConfig(const SystemCalls& calls, const std::string& function, std::uint32_t offset,
                        const std::uint8_t* buffer, std::size_t bytes);

}  // namespace galvor::platform::vfio
