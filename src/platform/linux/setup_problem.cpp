#include "platform/linux/setup_problem.h"

#include "platform/debug_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace galvor::platform::vfio {
namespace {

// Room for 511 characters and the terminator; vsnprintf cuts a longer line there instead of
// running over.
constexpr std::size_t kProblemBytes = 512;
// Static storage starts zeroed, so a thread that has reported nothing reads an empty string.
thread_local char problem[kProblemBytes];

// Where the set-up steps are told at length.
constexpr const char* kGuide = "docs/linux.md";

[[gnu::format(printf, 1, 2)]] void Say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem, sizeof problem, format, arguments);
    va_end(arguments);
    // The reason the request under way fails, for the log and the failure's
    // reason.
    log::SetDeviceReason("%s", problem);
}

std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined.empty() ? "none" : joined;
}

}  // namespace

const char* CurrentProblem() { return problem; }

void ClearProblem() { problem[0] = '\0'; }

void NoVfio(int error) {
    // Only a missing node has a remedy that can be named; other errors, such as EACCES, are told
    // in the system's words.
    if (error == ENOENT) {
        Say("VFIO is not available: /dev/vfio/vfio is missing; turn the IOMMU on (intel_iommu=on or amd_iommu=on "
            "on the kernel command line) and load vfio-pci (modprobe vfio-pci), see %s",
            kGuide);
    } else {
        Say("VFIO is not available: /dev/vfio/vfio: %s", std::strerror(error));
    }
}

void OldVfio(int apiVersion) { Say("VFIO is not available: /dev/vfio/vfio speaks API version %d, not 0", apiVersion); }

void NoIommu(const std::string& function) {
    Say("%s is in no IOMMU group: the IOMMU is off; turn it on in the firmware (VT-d, AMD-Vi) and on the kernel "
        "command line (intel_iommu=on or amd_iommu=on), see %s",
        function.c_str(), kGuide);
}

void NoIommuDriver(int error) {
    Say("VFIO has no type 1 IOMMU driver (%s): load vfio_iommu_type1 (modprobe vfio_iommu_type1), see %s",
        std::strerror(error), kGuide);
}

// An empty driver, which is what LinkName gives when there is no link, is worded as "no driver".
void NotBound(const std::string& function, const std::string& driver) {
    Say("%s is bound to %s, not vfio-pci: bind it as root with galvor-tool bind -s %s, see %s", function.c_str(),
        driver.empty() ? "no driver" : driver.c_str(), function.c_str(), kGuide);
}

void NoPermission(const std::string& group) {
    Say("no permission on /dev/vfio/%s: install the udev rule 70-galvor.rules and join the group galvor, or run as "
        "root, see %s",
        group.c_str(), kGuide);
}

void GroupInUse(const std::string& group) {
    Say("/dev/vfio/%s is in use by another process: the boards behind one PCI bridge share IOMMU group %s; end the "
        "other program first",
        group.c_str(), group.c_str());
}

// Binding a group mate to vfio-pci would make the group viable, and hand
// that device to whoever may open the group: the advice is never that.
void NotViable(const std::string& group, const std::vector<std::string>& others, const std::string& member,
               const std::string& driver) {
    const std::string members = Joined(others);
    if (member.empty()) {
        Say("IOMMU group %s is not viable: unbind the group's other members (%s) or bind them to pci-stub, or move "
            "the board to another slot, see %s",
            group.c_str(), members.c_str(), kGuide);
    } else {
        Say("IOMMU group %s is not viable: %s in it is bound to %s; unbind it or bind it to pci-stub, or move the "
            "board to another slot (the group's other members: %s), see %s",
            group.c_str(), member.c_str(), driver.c_str(), members.c_str(), kGuide);
    }
}

void ForeignInGroup(const std::string& group, const std::vector<std::string>& foreign) {
    const bool one = foreign.size() == 1;
    const char* const them = one ? "it" : "them";
    Say("IOMMU group %s holds %s, which %s no board%s: the group would hand %s to this program too; unbind %s and "
        "leave %s unbound or bind %s to pci-stub, or move the board to another slot, see %s",
        group.c_str(), Joined(foreign).c_str(), one ? "is" : "are", one ? "" : "s", them, them, them, them, kGuide);
}

// The 12 is a power of two: 2^12 asks the kernel for 4096-byte alignment. Vendor 0x1234 and device
// 0x56 give pci:1234:0056, padded to four hexadecimal digits.
void Unmappable(const std::string& function, std::uint32_t bar, std::uint32_t vendor, std::uint32_t device) {
    Say("BAR%u of %s cannot be mapped: it does not start on a page boundary; boot with "
        "pci=resource_alignment=12@pci:%04x:%04x, see %s",
        bar, function.c_str(), vendor, device, kGuide);
}

void SharedLine(const std::string& function, std::uint32_t line) {
    Say("the interrupt line (IRQ %u) of %s is shared with another device, and vfio-pci needs it alone: move the board "
        "to another slot or unbind the other device, see %s",
        line, function.c_str(), kGuide);
}

void Refused(const std::string& function, const char* what, int error) {
    Say("%s: VFIO refused %s: %s", function.c_str(), what, std::strerror(error));
}

}  // namespace galvor::platform::vfio
