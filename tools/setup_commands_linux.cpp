// The set-up of a Linux machine for real boards: doctor checks it through
// the tool's own channel to the library's device; bind, for root, hands the
// boards to vfio-pci through sysfs, as the kernel's documentation does it.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "galvor_linux.h"

namespace galvor::tool {
namespace {

// Where sysfs keeps the PCI functions, and its files for binding drivers.
const std::string kFunctions = GALVOR_LINUX_SYSFS GALVOR_LINUX_PCI_FUNCTIONS "/";
constexpr const char* kDrivers = GALVOR_LINUX_SYSFS "/bus/pci/drivers/";
constexpr const char* kDriversProbe = GALVOR_LINUX_SYSFS "/bus/pci/drivers_probe";

std::string FunctionName(const GalvorPciSlot& slot) {
    char name[GALVOR_LINUX_FUNCTION_NAME_BYTES];
    GalvorLinuxFunctionName(slot, name);
    return name;
}

std::string Subject(const PciBoard& board) {
    return "board " + std::to_string(board.number) + " (" + FunctionName(board.slot) + "): ";
}

// What one of the function's links names: its driver, its group; empty
// where there is no such link.
std::string LinkName(const std::string& function, const char* link) {
    char target[4096];
    const ssize_t length = readlink((kFunctions + function + "/" + link).c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    target[length] = '\0';
    return GalvorLinuxLinkName(target);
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
    // Card info on this channel first: the device registers only a card
    // that the registering handle asked about.
    GalvorCardRegistrationRecord registration{};
    registration.resources = PciProbe(channel).Resources(board.pci.slot);
    GalvorCardResources& resources = registration.resources;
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
                              (problem.empty() ? "ready: " GALVOR_LINUX_BOARD_DRIVER " has it, its memory windows map, its interrupt line is its own"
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
    if (geteuid() != 0) return context.report.Refuse(command, "only root binds boards to " GALVOR_LINUX_BOARD_DRIVER, 1);
    if (access((std::string(kDrivers) + GALVOR_LINUX_BOARD_DRIVER).c_str(), F_OK) != 0) {
        return context.report.Refuse(command, GALVOR_LINUX_BOARD_DRIVER " is not loaded: modprobe " GALVOR_LINUX_BOARD_DRIVER, 1);
    }
    bool bound = true;
    for (const ProbedBoard* board : step.boards) {
        const std::string function = FunctionName(board->pci.slot);
        const std::string before = LinkName(function, GALVOR_LINUX_DRIVER_LINK);
        std::string problem;
        if (before != GALVOR_LINUX_BOARD_DRIVER) {
            problem = WriteAttribute(kFunctions + function + "/driver_override", GALVOR_LINUX_BOARD_DRIVER);
            if (problem.empty() && !before.empty()) {
                problem = WriteAttribute(kFunctions + function + "/" GALVOR_LINUX_DRIVER_LINK "/unbind", function);
            }
            if (problem.empty()) problem = WriteAttribute(kDriversProbe, function);
        }
        if (LinkName(function, GALVOR_LINUX_DRIVER_LINK) != GALVOR_LINUX_BOARD_DRIVER) {
            bound = false;
            context.report.Refuse(command,
                                  Subject(board->pci) + GALVOR_LINUX_BOARD_DRIVER " did not take it" +
                                      (problem.empty() ? " (dmesg says why)" : ": " + problem),
                                  1);
            continue;
        }
        const std::string was =
            before == GALVOR_LINUX_BOARD_DRIVER ? "already" : before.empty() ? "was unbound" : "was " + before;
        const std::string group = LinkName(function, GALVOR_LINUX_GROUP_LINK);
        context.out.Line(Subject(board->pci) + "bound to " GALVOR_LINUX_BOARD_DRIVER " (" + was + "), IOMMU group " + group + ": /dev/vfio/" +
                         group);
    }
    return bound ? 0 : 1;
}

}  // namespace galvor::tool
