// The set-up of a Linux machine for real boards: doctor checks it through
// the tool's own channel to the library's device; bind, for root, hands the
// boards to vfio-pci through sysfs, as the kernel's documentation does it.
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <fstream>

#include "session.h"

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

}  // namespace

// Registers each board with its interrupt, as an open does, then enables its
// interrupt line in the driver and disables it again: what a program needs
// of the set-up, without touching a register of the board.
int Session::Doctor(const Step& step) {
    bool ready = true;
    for (const Board* board : step.boards) {
        GalvorPciCardInfoRecord info{};
        info.slot = board->pci.slot;
        channel_->Request(GALVOR_REQUEST_PCI_CARD_INFO, &info, sizeof info);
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
        channel_->Request(GALVOR_REQUEST_CARD_REGISTER, &registration, sizeof registration);
        std::string problem;
        if (registration.cardHandle == 0) {
            problem = backend_.SetupProblem();
            if (problem.empty()) problem = "the driver refused the card: a program of this process has it open";
        } else if (line == nullptr) {
            problem = "the board has no interrupt line";
        } else {
            GalvorInterruptRecord interrupt{};
            interrupt.interruptHandle = line->word2.interruptHandle;
            interrupt.options = GALVOR_INTERRUPT_OPTIONS;
            channel_->Request(GALVOR_REQUEST_INTERRUPT_ENABLE, &interrupt, sizeof interrupt);
            if (interrupt.enableOk == 0) problem = backend_.SetupProblem();
            channel_->Request(GALVOR_REQUEST_INTERRUPT_DISABLE, &interrupt, sizeof interrupt);
        }
        if (registration.cardHandle != 0) {
            channel_->Request(GALVOR_REQUEST_CARD_UNREGISTER, &registration, sizeof registration);
        }
        ready = ready && problem.empty();
        if (!out_.Line(Subject(board->pci) +
                       (problem.empty() ? "ready: vfio-pci has it, its memory windows map, its interrupt line is its own"
                                        : problem))) {
            return 1;
        }
    }
    return ready ? 0 : 1;
}

// vfio-pci takes each board: its override names the driver, the driver that
// has it lets it go, and the kernel probes it again.
int Session::Bind(const Step& step) {
    const Command& command = *step.command;
    if (geteuid() != 0) return Refuse(command, "only root binds boards to vfio-pci", 1);
    if (access((std::string("/sys/bus/pci/drivers/") + kVfioDriver).c_str(), F_OK) != 0) {
        return Refuse(command, "vfio-pci is not loaded: modprobe vfio-pci", 1);
    }
    bool bound = true;
    for (const Board* board : step.boards) {
        const std::string function = FunctionName(board->pci.slot);
        const std::string before = LinkName(function, "driver");
        std::string problem;
        if (before != kVfioDriver) {
            problem = WriteAttribute(kFunctions + function + "/driver_override", kVfioDriver);
            if (problem.empty() && !before.empty()) problem = WriteAttribute(kFunctions + function + "/driver/unbind", function);
            if (problem.empty()) problem = WriteAttribute("/sys/bus/pci/drivers_probe", function);
        }
        const bool taken = LinkName(function, "driver") == kVfioDriver;
        if (taken) {
            const std::string was = before == kVfioDriver ? "already" : before.empty() ? "was unbound" : "was " + before;
            out_.Line(Subject(board->pci) + "bound to vfio-pci (" + was + "), IOMMU group " +
                      LinkName(function, "iommu_group") + ": /dev/vfio/" + LinkName(function, "iommu_group"));
        } else {
            bound = false;
            std::fprintf(err_, "galvor-tool: bind: %svfio-pci did not take it%s%s\n", Subject(board->pci).c_str(),
                         problem.empty() ? " (dmesg says why)" : ": ", problem.c_str());
        }
    }
    return bound ? 0 : 1;
}

}  // namespace galvor::tool
