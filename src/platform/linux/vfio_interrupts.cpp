// Transfers on registered ranges, and each card's interrupt: its eventfd
// trigger, the waits on it and the disable that ends them.
#include <linux/vfio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/setup_problem.h"
#include "platform/linux/vfio_device.h"

namespace galvor::platform::vfio {
namespace {

// One VFIO_DEVICE_SET_IRQS on the line (INTx), with an eventfd when one is
// given.
int SetLine(const SystemCalls& calls, int device, std::uint32_t flags, std::uint32_t count, int eventfd = -1) {
    vfio_irq_set header{};
    header.argsz = static_cast<std::uint32_t>(sizeof header + (eventfd >= 0 ? sizeof(std::int32_t) : 0));
    header.flags = flags;
    header.index = VFIO_PCI_INTX_IRQ_INDEX;
    header.start = 0;
    header.count = count;
    // The request is the header followed by its data; the words keep it
    // aligned as the kernel reads it.
    std::uint64_t request[(sizeof header + sizeof(std::int32_t) + 7) / 8] = {};
    std::memcpy(request, &header, sizeof header);
    const std::int32_t fd = eventfd;
    std::memcpy(reinterpret_cast<std::uint8_t*>(request) + sizeof header, &fd, sizeof fd);
    return calls.ioctl(calls.context, device, VFIO_DEVICE_SET_IRQS, request);
}

}  // namespace

VfioDevice::Line::Line(const SystemCalls& systemCalls, int triggerFd, int stopFd,
                       std::vector<GalvorTransferRecord> commandList)
    : calls(systemCalls), trigger(triggerFd), stop(stopFd), commands(std::move(commandList)) {}

VfioDevice::Line::~Line() {
    calls.close(calls.context, trigger);
    calls.close(calls.context, stop);
}

bool VfioDevice::ServeTransfer(const GalvorTransferRecord& record) {
    std::shared_lock lock(table_);
    return PerformLocked(record);
}

const VfioDevice::Window* VfioDevice::WindowOf(const Card& card, bool memory, std::uint32_t address,
                                               std::uint64_t span) {
    const auto holds = [&](const Window& window) {
        return window.memory == memory && address >= window.start &&
               address + span <= std::uint64_t{window.start} + window.length;
    };
    const auto window = std::find_if(card.windows.begin(), card.windows.end(), holds);
    return window == card.windows.end() ? nullptr : &*window;
}

// Port commands work on the registered port ranges by port, memory commands
// on the registered memory ranges by transfer address; an access that does
// not lie whole inside one range fails and moves nothing. Each unit is one
// read or write of exactly its width at its offset of the region.
bool VfioDevice::PerformLocked(const GalvorTransferRecord& command, const Card* onto) {
    const GalvorTransferShape shape = GalvorTransferShapeOf(command.command);
    if (shape.width == 0) return false;
    std::uint32_t immediate = static_cast<std::uint32_t>(command.data);
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(&immediate);
    std::uint32_t bytes = shape.width;
    bool increment = false;
    if (!shape.immediate) {
        // A buffer command moves byteCount bytes in units of its width;
        // without auto-increment every unit goes to the same address.
        if (command.byteCount == 0 || command.byteCount % shape.width != 0 || command.data == 0) return false;
        data = static_cast<std::uint8_t*>(GalvorStorageAt(command.data));
        bytes = command.byteCount;
        increment = command.autoIncrement != 0;
    }
    const std::uint64_t span = increment ? bytes : shape.width;
    for (const std::unique_ptr<Card>& card : cards_) {
        if (onto != nullptr && card.get() != onto) continue;
        const Window* window = WindowOf(*card, shape.port == 0, command.address, span);
        if (window == nullptr) continue;
        const std::int64_t at = window->regionOffset + (command.address - window->start);
        for (std::uint32_t done = 0; done < bytes; done += shape.width) {
            const std::int64_t offset = at + (increment ? done : 0);
            const ssize_t moved = shape.read
                                      ? calls_.pread(calls_.context, card->device, data + done, shape.width, offset)
                                      : calls_.pwrite(calls_.context, card->device, data + done, shape.width, offset);
            if (moved != shape.width) return false;
        }
        return true;
    }
    return false;
}

// What an interrupt's commands may do is what a kill command needs: an
// immediate write into one of the card's own windows. A buffer command
// would have the device use the program's pointer at every interrupt to
// come, and a write elsewhere reach another card.
bool VfioDevice::IsKillCommand(const Card& card, const GalvorTransferRecord& command) {
    const GalvorTransferShape shape = GalvorTransferShapeOf(command.command);
    return shape.immediate != 0 && shape.read == 0 &&
           WindowOf(card, shape.port == 0, command.address, shape.width) != nullptr;
}

VfioDevice::Card* VfioDevice::CardOfInterruptLocked(std::uint32_t interruptHandle) {
    const auto card = std::find_if(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& c) {
        return interruptHandle != 0 && c->interruptHandle == interruptHandle;
    });
    return card == cards_.end() ? nullptr : card->get();
}

// An unknown interrupt handle fails the request; an interrupt already
// enabled, or a command list that cannot be taken (too long, or with a
// command other than a kill command), is refused with enable-ok 0.
bool VfioDevice::ServeInterruptEnable(GalvorInterruptRecord& record) {
    ClearProblem();
    std::unique_lock lock(table_);
    Card* card = CardOfInterruptLocked(record.interruptHandle);
    if (card == nullptr) return false;
    record.enableOk = 0;
    if (card->line != nullptr && card->line->enabled) return true;
    if (record.commandCount > GALVOR_MAX_INTERRUPT_COMMANDS || (record.commandCount != 0 && record.commandList == 0)) return true;
    const auto* list = static_cast<const GalvorTransferRecord*>(GalvorStorageAt(record.commandList));
    std::vector<GalvorTransferRecord> commands(list, list + record.commandCount);
    if (!std::all_of(commands.begin(), commands.end(),
                     [&](const GalvorTransferRecord& command) { return IsKillCommand(*card, command); })) {
        return true;
    }
    const int trigger = calls_.eventfd(calls_.context, 0);
    const int stop = trigger < 0 ? -1 : calls_.eventfd(calls_.context, 0);
    if (stop < 0) {
        Refused(card->function, "an eventfd", errno);
        if (trigger >= 0) calls_.close(calls_.context, trigger);
        return true;
    }
    auto line = std::make_shared<Line>(calls_, trigger, stop, std::move(commands));
    if (SetLine(calls_, card->device, VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, 1, trigger) != 0) {
        // vfio-pci takes the line of a function without PCI 2.3 masking
        // alone; another device on it makes the request busy.
        if (errno == EBUSY) {
            SharedLine(card->function, card->irq);
        } else {
            Refused(card->function, "the interrupt", errno);
        }
        return true;
    }
    card->line = std::move(line);
    record.enableOk = 1;
    return true;
}

namespace {

bool Stopped(GalvorInterruptRecord& record, std::uint32_t count) {
    record.interruptCount = count;
    record.lostCount = 0;
    record.stopped = 1;
    return true;
}

}  // namespace

// The line is masked from the interrupt until the unmask here: no interrupt
// comes meanwhile, so none is ever lost. A command or an unmask that fails
// leaves the line masked, and no interrupt could come again: this wait and
// every later one on the line fail, until a disable.
bool VfioDevice::ServeInterruptWait(GalvorInterruptRecord& record) {
    std::shared_ptr<Line> line;
    {
        std::shared_lock lock(table_);
        const Card* card = CardOfInterruptLocked(record.interruptHandle);
        if (card == nullptr) return false;
        line = card->line;
    }
    if (line == nullptr) return Stopped(record, 0);
    for (;;) {
        if (!line->enabled) return Stopped(record, line->count);
        if (line->failed) return false;
        pollfd ready[] = {{line->trigger, POLLIN, 0}, {line->stop, POLLIN, 0}};
        if (calls_.poll(calls_.context, ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) return Stopped(record, line->count);
        std::uint64_t interrupts = 0;
        if (calls_.read(calls_.context, line->trigger, &interrupts, sizeof interrupts) != sizeof interrupts) {
            // Another wait on the same record may have taken this one.
            if (errno == EAGAIN) continue;
            return false;
        }
        std::shared_lock lock(table_);
        const Card* card = CardOfInterruptLocked(record.interruptHandle);
        if (card == nullptr || card->line != line || !line->enabled) return Stopped(record, line->count);
        record.interruptCount = ++line->count;
        record.lostCount = 0;
        record.stopped = 0;
        const bool performed = std::all_of(line->commands.begin(), line->commands.end(), [&](const GalvorTransferRecord& command) {
            return PerformLocked(command, card);
        });
        const bool done =
            performed && SetLine(calls_, card->device, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK, 1) == 0;
        if (!done) {
            Refused(card->function, performed ? "unmasking the interrupt" : "the interrupt's kill command",
                    performed ? errno : EIO);
            line->failed = true;
        }
        return done;
    }
}

bool VfioDevice::ServeInterruptDisable(const GalvorInterruptRecord& record) {
    std::unique_lock lock(table_);
    Card* card = CardOfInterruptLocked(record.interruptHandle);
    if (card == nullptr) return false;
    return DisableLocked(*card);
}

// Takes the trigger away from VFIO, so that it holds no eventfd of the
// card, and ends the line's waits, stopped. The line stays the card's,
// disabled, so that the next wait returns stopped at once. The waits end
// even when VFIO refuses: the request then fails.
bool VfioDevice::DisableLocked(Card& card) {
    if (card.line == nullptr || !card.line->enabled) return true;
    const bool removed = SetLine(calls_, card.device, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, 0) == 0;
    card.line->enabled = false;
    const std::uint64_t stop = 1;
    const bool stopped = calls_.write(calls_.context, card.line->stop, &stop, sizeof stop) == sizeof stop;
    return removed && stopped;
}

}  // namespace galvor::platform::vfio
