// The set-up of a Linux machine for real boards: doctor checks it through
// the tool's own channel to the library's device; bind, for root, hands the
// boards to vfio-pci through sysfs, as the kernel's documentation does it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "commands.h"
#include "galvor_linux.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

// Where VFIO puts the node of each IOMMU group.
constexpr const char* kGroupNodes = "/dev/vfio/";

std::string FunctionName(const GalvorPciSlot& slot) {
    char name[GALVOR_LINUX_FUNCTION_NAME_BYTES];
    GalvorLinuxFunctionName(slot, name);
    return name;
}

// What the set-up commands read of sysfs, and bind writes, below its root.
class Sysfs {
public:
    explicit Sysfs(std::string root) : root_(std::move(root)) {}

    std::string Function(const std::string& function) const { return root_ + GALVOR_LINUX_PCI_FUNCTIONS "/" + function; }
    std::string Driver(const char* driver) const { return root_ + "/bus/pci/drivers/" + driver; }
    std::string DriversProbe() const { return root_ + "/bus/pci/drivers_probe"; }

    // What one of the function's links names: its driver, its group; empty
    // where there is no such link.
    std::string LinkName(const std::string& function, const char* link) const {
        char target[4096];
        const ssize_t length = readlink((Function(function) + "/" + link).c_str(), target, sizeof target - 1);
        if (length <= 0) return "";
        target[length] = '\0';
        return GalvorLinuxLinkName(target);
    }

    // The functions of an IOMMU group, in order.
    std::vector<std::string> GroupMembers(const std::string& group) const {
        std::vector<std::string> members;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(
                 root_ + GALVOR_LINUX_IOMMU_GROUPS "/" + group + "/devices", error)) {
            members.push_back(entry.path().filename().string());
        }
        std::sort(members.begin(), members.end());
        return members;
    }

private:
    std::string root_;
};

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

// Why no board is detected: no card has the bridge's ids, or those that do
// are other makers' cards, without the board's subsystem ids.
std::string NoBoard(CommandContext& context) {
    const std::vector<GalvorPciSlot> bridges = PciProbe(*context.library.channel).Bridges();
    const std::string board = Format("%04x:%04x with subsystem %04x:%04x", GALVOR_BOARD_VENDOR_ID,
                                     GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);
    if (bridges.empty()) return "no board: no PCI function is a " + board;
    std::string functions;
    for (const GalvorPciSlot& slot : bridges) functions += (functions.empty() ? "" : ", ") + FunctionName(slot);
    return "no board: " + functions + (bridges.size() == 1 ? " has" : " have") +
           " the bridge's ids but other subsystem ids, not a " + board;
}

// The devices of the board's group other than boards, with their drivers.
std::vector<GroupMember> OtherMembers(const CommandContext& context, const Sysfs& sysfs, const std::string& group) {
    std::vector<GroupMember> others;
    for (const std::string& member : sysfs.GroupMembers(group)) {
        const bool board = std::any_of(context.library.boards.begin(), context.library.boards.end(),
                                       [&](const ProbedBoard& known) { return FunctionName(known.pci.slot) == member; });
        if (!board) others.push_back({member, sysfs.LinkName(member, GALVOR_LINUX_DRIVER_LINK)});
    }
    return others;
}

}  // namespace

int CheckSetup(CommandContext& context, const Step& step, Renderer& renderer) {
    if (!context.library.channel) {
        const std::string missing = context.backend.MissingDriver();
        renderer.Check({nullptr, "", "", false, missing.empty() ? ResultText(GALVOR_DriverOpenError) : missing});
        return 1;
    }
    if (context.library.boards.empty()) {
        renderer.Check({nullptr, "", "", false, NoBoard(context)});
        return 1;
    }
    // A simulated board has no driver and no IOMMU group of the machine's.
    const char* const readyText = context.backend.Simulated() != nullptr
                                      ? "ready: simulated, its memory windows map, its interrupt line is its own"
                                      : "ready: " GALVOR_LINUX_BOARD_DRIVER
                                        " has it, its memory windows map, its interrupt line is its own";
    bool ready = true;
    for (const ProbedBoard* board : step.boards) {
        const std::string problem = SetupProblemOf(context, *board);
        ready = ready && problem.empty();
        renderer.Check({&board->pci, FunctionName(board->pci.slot), "", problem.empty(),
                        problem.empty() ? readyText : problem});
    }
    return ready && !context.out.Failed() ? 0 : 1;
}

// vfio-pci takes each board: its override names the driver, the driver that
// has it lets it go, and the kernel probes it again.
int BindBoards(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    if (context.backend.Simulated() != nullptr) {
        return context.report.Refuse(command, "binds real boards; simulated boards need no binding", 2);
    }
    if (geteuid() != 0) return context.report.Refuse(command, "only root binds boards to " GALVOR_LINUX_BOARD_DRIVER, 1);
    const Sysfs sysfs(context.backend.SysfsRoot());
    if (access(sysfs.Driver(GALVOR_LINUX_BOARD_DRIVER).c_str(), F_OK) != 0) {
        return context.report.Refuse(command,
                                     GALVOR_LINUX_BOARD_DRIVER " is not loaded: modprobe " GALVOR_LINUX_BOARD_DRIVER, 1);
    }
    bool bound = true;
    for (const ProbedBoard* board : step.boards) {
        const std::string function = FunctionName(board->pci.slot);
        const std::string subject = BoardSubject(command, board->pci.number) + " (" + function + ")";
        const std::string before = sysfs.LinkName(function, GALVOR_LINUX_DRIVER_LINK);
        std::string problem;
        if (before != GALVOR_LINUX_BOARD_DRIVER) {
            problem = WriteAttribute(sysfs.Function(function) + "/driver_override", GALVOR_LINUX_BOARD_DRIVER);
            if (problem.empty() && !before.empty()) {
                problem = WriteAttribute(sysfs.Function(function) + "/" GALVOR_LINUX_DRIVER_LINK "/unbind", function);
            }
            if (problem.empty()) problem = WriteAttribute(sysfs.DriversProbe(), function);
        }
        if (sysfs.LinkName(function, GALVOR_LINUX_DRIVER_LINK) != GALVOR_LINUX_BOARD_DRIVER) {
            bound = false;
            context.report.Failure(command, subject,
                                   GALVOR_LINUX_BOARD_DRIVER " did not take it" +
                                       (problem.empty() ? std::string(" (dmesg says why)") : ": " + problem));
            continue;
        }
        const std::string group = sysfs.LinkName(function, GALVOR_LINUX_GROUP_LINK);
        renderer.Bound({board->pci, function, GALVOR_LINUX_BOARD_DRIVER, before, group,
                        group.empty() ? "" : kGroupNodes + group,
                        group.empty() ? std::vector<GroupMember>{} : OtherMembers(context, sysfs, group)});
    }
    return bound && !context.out.Failed() ? 0 : 1;
}

}  // namespace galvor::tool
