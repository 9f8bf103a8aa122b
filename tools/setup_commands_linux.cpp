// The set-up of a Linux machine for real boards: doctor checks it through
// the tool's own channel to the library's device; bind, for root, hands the
// boards to vfio-pci through sysfs, as the kernel's documentation does it.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>

#include "commands.h"

namespace galvor::tool {
namespace {

constexpr const char* kVfioDriver = "vfio-pci";
constexpr const char* kFunctions = "/sys/bus/pci/devices/";

// The function's name in sysfs and in the device's lines: the bus number
// carries the PCI domain above its low 8 bits.
std::string FunctionName(const GalvorPciSlot& slot) {
    char name[32];
    std::snprintf(name, sizeof name, "%04" PRIx32 ":%02" PRIx32 ":%02" PRIx32 ".%" PRIx32, slot.bus >> 8,
                  slot.bus & 0xFF, slot.slot, slot.function);
    return name;
}

std::string Subject(const PciBoard& board) {
    return "board " + std::to_string(board.number) + " (" + FunctionName(board.slot) + "): ";
}

// The last part of one of the function's links: its driver, its group.
std::string LinkName(const std::string& function, const char* link) {
    char target[4096];
    const ssize_t length = readlink((kFunctions + function + "/" + link).c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    const std::string path(target, static_cast<std::size_t>(length));
    return path.substr(path.find_last_of('/') + 1);
}

// Writes a sysfs attribute; the kernel's reason when it refuses.
std::string WriteAttribute(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value << std::flush;
    return file ? "" : path + ": " + std::strerror(errno);
}

// What a program needs of the set-up for one board, without touching a
// register of it: the board registered with its interrupt, as an open does,
// and its interrupt line enabled in the driver and disabled again. Empty
// when nothing is missing.
std::string SetupProblemOf(CommandContext& context, const ProbedBoard& board) {
    DriverChannel& channel = *context.library.channel;
    GalvorPciCardInfoRecord info{};
    info.slot = board.pci.slot;
    channel.Request(GALVOR_REQUEST_PCI_CARD_INFO, &info, sizeof info);
    GalvorCardRegistrationRecord registration{};
    registration.resources = info.resources;
    GalvorCardResources& resources = registration.resources;
    resources.itemCount = std::min<std::uint32_t>(resources.itemCount, GALVOR_MAX_CARD_ITEMS);
    const GalvorCardItem* line = nullptr;
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        if (resources.items[i].type != GALVOR_ITEM_INTERRUPT) continue;
        resources.items[i].notShareable = 0;
        line = &resources.items[i];
    }
    channel.Request(GALVOR_REQUEST_CARD_REGISTER, &registration, sizeof registration);
    if (registration.cardHandle == 0) {
        const std::string problem = context.backend.SetupProblem();
        return problem.empty() ? "the driver refused the card: a program of this process has it open" : problem;
    }
    std::string problem;
    if (line == nullptr) {
        problem = "the board has no interrupt line";
    } else {
        GalvorInterruptRecord interrupt{};
        interrupt.interruptHandle = line->word2.interruptHandle;
        interrupt.options = GALVOR_INTERRUPT_OPTIONS;
        channel.Request(GALVOR_REQUEST_INTERRUPT_ENABLE, &interrupt, sizeof interrupt);
        if (interrupt.enableOk == 0) problem = context.backend.SetupProblem();
        channel.Request(GALVOR_REQUEST_INTERRUPT_DISABLE, &interrupt, sizeof interrupt);
    }
    channel.Request(GALVOR_REQUEST_CARD_UNREGISTER, &registration, sizeof registration);
    return problem;
}

}  // namespace

int CheckSetup(CommandContext& context, const Step& step) {
    bool ready = true;
    for (const ProbedBoard* board : step.boards) {
        const std::string problem = SetupProblemOf(context, *board);
        ready = ready && problem.empty();
        if (!context.out.Line(Subject(board->pci) +
                              (problem.empty() ? "ready: vfio-pci has it, its memory windows map, its interrupt line is its own"
                                               : problem))) {
            return 1;
        }
    }
    return ready ? 0 : 1;
}

// vfio-pci takes each board: its override names the driver, the driver that
// has it lets it go, and the kernel probes it again.
int BindBoards(CommandContext& context, const Step& step) {
    const Command& command = *step.command;
    if (geteuid() != 0) return context.report.Refuse(command, "only root binds boards to vfio-pci", 1);
    if (access((std::string("/sys/bus/pci/drivers/") + kVfioDriver).c_str(), F_OK) != 0) {
        return context.report.Refuse(command, "vfio-pci is not loaded: modprobe vfio-pci", 1);
    }
    bool bound = true;
    for (const ProbedBoard* board : step.boards) {
        const std::string function = FunctionName(board->pci.slot);
        const std::string before = LinkName(function, "driver");
        std::string problem;
        if (before != kVfioDriver) {
            problem = WriteAttribute(kFunctions + function + "/driver_override", kVfioDriver);
            if (problem.empty() && !before.empty()) problem = WriteAttribute(kFunctions + function + "/driver/unbind", function);
            if (problem.empty()) problem = WriteAttribute("/sys/bus/pci/drivers_probe", function);
        }
        if (LinkName(function, "driver") != kVfioDriver) {
            bound = false;
            context.report.Refuse(command,
                                  Subject(board->pci) + "vfio-pci did not take it" +
                                      (problem.empty() ? " (dmesg says why)" : ": " + problem),
                                  1);
            continue;
        }
        const std::string was = before == kVfioDriver ? "already" : before.empty() ? "was unbound" : "was " + before;
        const std::string group = LinkName(function, "iommu_group");
        context.out.Line(Subject(board->pci) + "bound to vfio-pci (" + was + "), IOMMU group " + group + ": /dev/vfio/" +
                         group);
    }
    return bound ? 0 : 1;
}

}  // namespace galvor::tool
