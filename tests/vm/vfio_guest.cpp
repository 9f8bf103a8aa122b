// Runs in a virtual machine on a real kernel with vfio-pci: drives the
// library's own Linux device through the driver's request records, on
// QEMU's edu device (a memory BAR and an interrupt) and pci-testdev (a port
// BAR), both behind one PCI bridge (so in one IOMMU group) and bound to
// vfio-pci without PCI 2.3 masking. The device as shipped serves boards
// only and must refuse both; the other checks run on a device built here
// that counts their ids as the board's. Prints a line a check, then
// figures, then the count of checks that failed; the exit status is 0 when
// none did.
//
//   vfio_guest                       all checks and figures
//   vfio_guest --intruder            a second process that tries edu's group
//                                    while the first holds it: refused
//   vfio_guest --claimant            a second process that takes edu's group
//                                    once the first has let it go
//   vfio_guest --unprivileged MODE   a user other than root tries edu, before
//                                    (refused) and after (permitted) its group's
//                                    node is given to that user's group
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "galvor_device.h"
#include "galvor_driver.h"
#include "galvor_linux.h"
#include "galvor_pci.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/system_calls.h"
#include "platform/linux/vfio_device.h"

extern char** environ;

namespace {

namespace vfio = galvor::platform::vfio;
using Clock = std::chrono::steady_clock;

// QEMU's edu device: its ids and registers (BAR0, 1 MB).
constexpr std::uint32_t kEduVendor = 0x1234, kEduDevice = 0x11E8;
constexpr std::uint32_t kEduIdentification = 0x00;  // 0xRRrr00ed, version major and minor
constexpr std::uint32_t kEduLiveness = 0x04;        // reads back the inverse of what was written
constexpr std::uint32_t kEduInterruptStatus = 0x24;
constexpr std::uint32_t kEduRaise = 0x60;        // ors its value into the status and raises the line
constexpr std::uint32_t kEduAcknowledge = 0x64;  // clears those bits; the line drops at 0
// QEMU's pci-testdev: its ids, and the header its port BAR shows for the
// test whose number was written to byte 0: the access width, the offset
// and the data of a write that counts as a hit, and the hits so far.
constexpr std::uint32_t kTestdevVendor = 0x1B36, kTestdevDevice = 0x0005;
constexpr std::uint32_t kTestWidth = 1, kTestOffset = 4, kTestData = 8, kTestCount = 12;
// The user the unprivileged checks run as, and the configuration offset
// past the standard header, which sysfs shows only to root.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;
constexpr std::uint32_t kPastHeader = 0x40;
// How long anything that should come is waited for.
constexpr auto kDeadline = std::chrono::seconds(10);

int checks = 0;
int failures = 0;

[[gnu::format(printf, 2, 3)]] bool Check(bool ok, const char* what, ...) {
    ++checks;
    failures += ok ? 0 : 1;
    std::printf("%s ", ok ? "ok" : "FAIL");
    std::va_list arguments;
    va_start(arguments, what);
    std::vprintf(what, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
    return ok;
}

// Whether the condition came before the deadline.
bool Eventually(const std::function<bool()>& condition) {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A handle of a driver device, and the requests sent on it.
class Link {
public:
    explicit Link(const GalvorDevice& table) : table_(table), handle_(table_.open(table_.context)) {}
    ~Link() {
        if (handle_ >= 0) table_.close(table_.context, handle_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool IsOpen() const { return handle_ >= 0; }
    template <typename Record>
    bool Send(std::uint32_t code, Record& record) {
        return table_.control(table_.context, handle_, code, &record, sizeof record) != 0;
    }
    bool Transfer(std::uint32_t command, std::uint32_t address, void* data, std::uint32_t bytes) {
        GalvorTransferRecord transfer{command, address, bytes, 1, 0, GalvorAddressOf(data)};
        return Send(GALVOR_REQUEST_TRANSFER, transfer);
    }
    bool Immediate(std::uint32_t command, std::uint32_t address, std::uint32_t value) {
        GalvorTransferRecord transfer{command, address, 0, 0, 0, value};
        return Send(GALVOR_REQUEST_TRANSFER, transfer);
    }
    std::uint32_t Config(const GalvorPciSlot& slot, std::uint32_t offset) {
        std::uint32_t value = 0;
        GalvorPciConfigRecord record = GalvorConfigReadRecord(slot, offset, &value);
        Send(GALVOR_REQUEST_PCI_CONFIG, record);
        return value;
    }
    std::vector<GalvorPciSlot> Scan(std::uint32_t vendor, std::uint32_t device) {
        GalvorPciScanRecord scan{};
        scan.searchId = {vendor, device};
        Send(GALVOR_REQUEST_PCI_SCAN, scan);
        return {scan.cardSlots, scan.cardSlots + std::min<std::uint32_t>(scan.cardCount, GALVOR_MAX_SCAN_CARDS)};
    }
    GalvorPciCardInfoRecord CardInfo(const GalvorPciSlot& slot) {
        GalvorPciCardInfoRecord info{};
        info.slot = slot;
        Send(GALVOR_REQUEST_PCI_CARD_INFO, info);
        return info;
    }
    GalvorCardRegistrationRecord Register(const GalvorCardResources& resources) {
        GalvorCardRegistrationRecord registration{};
        registration.resources = resources;
        Send(GALVOR_REQUEST_CARD_REGISTER, registration);
        return registration;
    }
    // Card info, then a registration of all its items.
    GalvorCardRegistrationRecord Register(const GalvorPciSlot& slot) { return Register(CardInfo(slot).resources); }

private:
    GalvorDevice table_;
    std::int32_t handle_;
};

std::string FunctionName(const GalvorPciSlot& slot) {
    char name[GALVOR_LINUX_FUNCTION_NAME_BYTES];
    GalvorLinuxFunctionName(slot, name);
    return name;
}

// edu and pci-testdev, found as the shipped device scans, with their ids.
struct StandIns {
    GalvorPciSlot edu, testdev;
    vfio::PciIds eduIds, testdevIds;
};
std::optional<StandIns> FindStandIns() {
    GalvorDevice shipped{};
    GalvorSystemDevice(&shipped);
    Link link(shipped);
    const std::vector<GalvorPciSlot> edu = link.Scan(kEduVendor, kEduDevice);
    const std::vector<GalvorPciSlot> testdev = link.Scan(kTestdevVendor, kTestdevDevice);
    if (edu.size() != 1 || testdev.size() != 1) return std::nullopt;
    const auto eduIds = vfio::ReadIds(vfio::KernelCalls(), FunctionName(edu[0]));
    const auto testdevIds = vfio::ReadIds(vfio::KernelCalls(), FunctionName(testdev[0]));
    if (!eduIds || !testdevIds) return std::nullopt;
    return StandIns{edu[0], testdev[0], *eduIds, *testdevIds};
}

// The device as shipped, but counting edu and pci-testdev as boards.
struct StandInDevice {
    explicit StandInDevice(const StandIns& found) : ids{found.eduIds, found.testdevIds}, device(vfio::KernelCalls(), ids) {}
    const std::array<vfio::PciIds, 2> ids;
    vfio::VfioDevice device;
};

const GalvorCardItem* FindItem(const GalvorCardRegistrationRecord& registration, std::uint32_t type) {
    const GalvorCardResources& resources = registration.resources;
    const auto end = resources.items + GalvorValidItems(&resources);
    const auto item = std::find_if(resources.items, end, [type](const GalvorCardItem& i) { return i.type == type; });
    return item == end ? nullptr : item;
}

volatile std::uint32_t* Register32(const GalvorCardItem& memory, std::uint32_t offset) {
    return reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(memory.userAddress) + offset);
}

// The floor of a register access in a mapped window: one load, not inlined.
[[gnu::noinline]] std::uint32_t LoadOnce(volatile std::uint32_t* address) { return *address; }

// Whether a thread of this process is blocked in poll, as the kernel says.
bool InPoll(long thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

// The interrupts the kernel handled on the function's INTx line since
// vfio-pci requested it for the trigger (its /proc/interrupts row, summed
// over the processors); nullopt while vfio-pci holds no trigger of it.
std::optional<std::uint64_t> KernelInterrupts(const GalvorPciSlot& slot) {
    std::ifstream table("/proc/interrupts");
    const std::string action = "vfio-intx(" + FunctionName(slot) + ")";
    for (std::string row; std::getline(table, row);) {
        if (row.find(action) == std::string::npos) continue;
        std::istringstream words(row.substr(row.find(':') + 1));
        std::uint64_t total = 0, count = 0;
        while (words >> count) total += count;
        return total;
    }
    return std::nullopt;
}

struct Spread {
    double p50us, p99us;
};
Spread SpreadOf(std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    return {microseconds[microseconds.size() / 2], microseconds[microseconds.size() * 99 / 100]};
}
double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// One wait on the interrupt; true when it returned exactly the next
// interrupt after `count`, which it advances.
bool NextInterrupt(Link& device, const GalvorInterruptRecord& interrupt, std::uint32_t& count) {
    GalvorInterruptRecord wait = interrupt;
    const bool served = device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
    if (!served || wait.stopped != 0 || wait.interruptCount != count + 1) return false;
    ++count;
    return true;
}

// A wait on a thread of its own, once the kernel shows it blocked in poll.
struct BlockedWait {
    BlockedWait(Link& device, const GalvorInterruptRecord& interrupt)
        : outcome(std::async(std::launch::async, [this, &device, interrupt] {
              thread = syscall(SYS_gettid);
              GalvorInterruptRecord wait = interrupt;
              served = device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
              return wait;
          })) {
        blocked = Eventually([this] { return thread != 0 && InPoll(thread); });
    }
    // Whether it returned, served and stopped.
    bool EndsStopped() {
        if (outcome.wait_for(kDeadline) != std::future_status::ready) return false;
        return served && outcome.get().stopped != 0;
    }
    std::atomic<long> thread{0};
    std::atomic<bool> served{false};
    bool blocked = false;
    std::future<GalvorInterruptRecord> outcome;
};

// A second process, while the first holds edu's group: refused, and told
// why.
int Intruder(const StandIns& found) {
    StandInDevice standIns(found);
    Link device(standIns.device.Table());
    if (!device.IsOpen()) return 1;
    const GalvorCardRegistrationRecord registration = device.Register(found.edu);
    const std::string problem = GalvorSystemDeviceProblem();
    Check(registration.cardHandle == 0 && problem.find("is in use by another process") != std::string::npos,
          "a second process is refused edu's group: %s", problem.c_str());
    return failures == 0 ? 0 : 1;
}

// A second process, once the first has unregistered its cards: the group
// is free.
int Claimant(const StandIns& found) {
    StandInDevice standIns(found);
    Link device(standIns.device.Table());
    if (!device.IsOpen()) return 1;
    const GalvorCardRegistrationRecord registration = device.Register(found.edu);
    Check(registration.cardHandle != 0, "a second process registers edu once the first let its group go %s",
          GalvorSystemDeviceProblem());
    return failures == 0 ? 0 : 1;
}

// A user other than root, while edu is free: refused without permission on
// its group's node; permitted once the node is its group's, as the udev rule
// makes it, and then reading past the header through VFIO.
int Unprivileged(const StandIns& found, bool permitted) {
    if (setgid(kGroup) != 0 || setuid(kUser) != 0) return 1;
    StandInDevice standIns(found);
    Link device(standIns.device.Table());
    if (!device.IsOpen()) return 1;
    const std::uint32_t beforeRegistration = device.Config(found.edu, kPastHeader);
    const GalvorCardRegistrationRecord registration = device.Register(found.edu);
    const std::string problem = GalvorSystemDeviceProblem();
    if (!permitted) {
        Check(registration.cardHandle == 0 && problem.starts_with("no permission on /dev/vfio/"),
              "a user without permission on the group is refused: %s", problem.c_str());
    } else {
        const std::uint32_t afterRegistration = device.Config(found.edu, kPastHeader);
        Check(registration.cardHandle != 0 && beforeRegistration == 0xFFFFFFFFu && afterRegistration != 0xFFFFFFFFu,
              "a user of the node's group registers edu and reads past the header through VFIO: 0x%08X, then 0x%08X",
              beforeRegistration, afterRegistration);
    }
    return failures == 0 ? 0 : 1;
}

// Runs this program again with the arguments, in a process of its own.
void RunChild(const char* self, const char* what, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), self);
    arguments.push_back(nullptr);
    pid_t child = 0;
    int status = -1;
    const bool spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(arguments.data()),
                                     environ) == 0 &&
                         waitpid(child, &status, 0) == child;
    Check(spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s ended content", what);
}

// The device as shipped serves neither edu nor pci-testdev: card info
// lists nothing of them, a registration of their items and their
// configuration are refused. One that counts only edu as a board opens no
// group that also gives it pci-testdev, bound to vfio-pci.
void BoardsOnly(const StandIns& found) {
    GalvorDevice shippedTable{};
    GalvorSystemDevice(&shippedTable);
    Link shipped(shippedTable);
    GalvorCardResources eduItems{};
    {
        StandInDevice standIns(found);
        Link device(standIns.device.Table());
        eduItems = device.CardInfo(found.edu).resources;
    }
    const GalvorPciCardInfoRecord info = shipped.CardInfo(found.edu);
    const GalvorCardRegistrationRecord registration = shipped.Register(eduItems);
    std::uint32_t ids = 0;
    GalvorPciConfigRecord read = GalvorConfigReadRecord(found.edu, GALVOR_PCI_VENDOR_ID, &ids);
    const bool readServed = shipped.Send(GALVOR_REQUEST_PCI_CONFIG, read);
    std::uint8_t line = 0x5A;
    GalvorPciConfigRecord write{found.edu, GalvorAddressOf(&line), GALVOR_PCI_INTERRUPT_LINE, 1, 0, 0};
    Check(GalvorValidItems(&eduItems) > 0 && info.resources.itemCount == 0 && registration.cardHandle == 0 &&
              !readServed && ids == 0xFFFFFFFFu && !shipped.Send(GALVOR_REQUEST_PCI_CONFIG, write),
          "the shipped device serves boards only: edu's card info lists nothing, its registration and "
          "configuration are refused");

    const vfio::PciIds eduIds[] = {found.eduIds};
    vfio::VfioDevice eduOnly(vfio::KernelCalls(), eduIds);
    Link device(eduOnly.Table());
    const GalvorCardRegistrationRecord mixed = device.Register(found.edu);
    const std::string problem = GalvorSystemDeviceProblem();
    const std::string expected = "holds " + FunctionName(found.testdev) + " on vfio-pci, which is no board";
    Check(mixed.cardHandle == 0 && problem.find(expected) != std::string::npos,
          "a group with a device that is no board on vfio-pci is not opened: %s", problem.c_str());
}

// A configuration request of 64 bytes is refused and leaves the buffer as
// it was.
void OversizedConfigRequest(Link& device, const GalvorPciSlot& slot, const char* path) {
    std::array<std::uint8_t, 64> buffer;
    buffer.fill(0x5A);
    GalvorPciConfigRecord record{slot, GalvorAddressOf(buffer.data()), 0, sizeof buffer, 1, 0};
    const bool served = device.Send(GALVOR_REQUEST_PCI_CONFIG, record);
    Check(!served && std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t byte) { return byte == 0x5A; }),
          "a 64-byte configuration read through %s is refused with nothing written", path);
}

// An enable takes kill commands only: a buffer command, a write into
// another card's window or one past edu's is refused, and vfio-pci is
// given no trigger.
void KillCommandsOnly(Link& device, GalvorInterruptRecord interrupt, const GalvorPciSlot& edu,
                      const GalvorCardItem& eduMemory, const GalvorCardItem& ports) {
    std::uint32_t value = 0;
    const GalvorTransferRecord refused[] = {
        {GALVOR_PORT_READ_BUF32, ports.base, 4, 0, 0, GalvorAddressOf(&value)},
        {GALVOR_PORT_WRITE_IMM32, ports.base, 0, 0, 0, 0},
        {GALVOR_MEM_WRITE_IMM32, eduMemory.word2.transferAddress + eduMemory.length, 0, 0, 0, 0},
    };
    bool allRefused = true;
    for (const GalvorTransferRecord& command : refused) {
        interrupt.commandList = GalvorAddressOf(&command);
        interrupt.commandCount = 1;
        interrupt.enableOk = 0;
        allRefused = device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt) && interrupt.enableOk == 0 && allRefused;
    }
    Check(allRefused && !KernelInterrupts(edu),
          "an enable refuses a buffer command, a write into another card and one past edu's window");
}

// An interrupt raised while no wait is pending: the kernel takes it, and
// the next wait returns it at once.
void RaisedWithNoWaitPending(Link& device, const GalvorInterruptRecord& interrupt, const GalvorPciSlot& edu,
                             const GalvorCardItem& eduMemory, std::uint32_t& count) {
    const std::optional<std::uint64_t> before = KernelInterrupts(edu);
    *Register32(eduMemory, kEduRaise) = 1;
    const bool taken = before && Eventually([&] { return KernelInterrupts(edu) > before; });
    const bool kept = taken && NextInterrupt(device, interrupt, count);
    Check(kept, "an interrupt raised while no wait is pending is kept for the next wait (count %u)", count);
}

// Interrupt latency and sustained rate through the device, and a register
// read in the mapped window, beside their floors in this same machine.
// Each raise comes while no wait is pending; every wait must return
// exactly the next interrupt.
void Figures(Link& device, const GalvorInterruptRecord& interrupt, const GalvorCardItem& edu,
             const GalvorCardItem& ports, std::uint32_t& count) {
    constexpr int kRounds = 2000;
    int exact = 0;
    std::vector<double> latency;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point raised = Clock::now();
        *Register32(edu, kEduRaise) = 1;
        exact += NextInterrupt(device, interrupt, count) ? 1 : 0;
        latency.push_back(Microseconds(Clock::now() - raised));
    }
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        *Register32(edu, kEduRaise) = 1;
        exact += NextInterrupt(device, interrupt, count) ? 1 : 0;
    }
    const double interruptRate = kRounds / std::chrono::duration<double>(Clock::now() - start).count();
    Check(exact == 2 * kRounds, "each of the figures' %d waits returned the next interrupt: %d did", 2 * kRounds,
          exact);

    // A bare eventfd hand-off between two threads of this machine: one way
    // is half a round trip.
    const int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    std::thread echo([&] {
        for (int i = 0; i < 2 * kRounds; ++i) {
            std::uint64_t value = 0;
            if (read(there, &value, sizeof value) != sizeof value || write(back, &value, sizeof value) != sizeof value) return;
        }
    });
    std::vector<double> oneWay;
    const std::uint64_t one = 1;
    std::uint64_t value = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point sent = Clock::now();
        if (write(there, &one, sizeof one) != sizeof one || read(back, &value, sizeof value) != sizeof value) break;
        oneWay.push_back(Microseconds(Clock::now() - sent) / 2);
    }
    const Clock::time_point pingStart = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (write(there, &one, sizeof one) != sizeof one || read(back, &value, sizeof value) != sizeof value) break;
    }
    const double pingPongRate = kRounds / std::chrono::duration<double>(Clock::now() - pingStart).count();
    echo.join();
    close(there);
    close(back);

    constexpr int kReads = 20000;
    const auto perRead = [](auto&& read) {
        const Clock::time_point begin = Clock::now();
        for (int i = 0; i < kReads; ++i) read();
        return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / kReads;
    };
    volatile std::uint32_t memory = 0;
    const double mappedNs = perRead([&] { LoadOnce(Register32(edu, kEduIdentification)); });
    const double floorNs = perRead([&] { LoadOnce(&memory); });
    const double transferNs = perRead([&] {
        std::uint32_t hits = 0;
        device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestCount, &hits, 4);
    });

    const Spread interruptSpread = SpreadOf(latency), eventfdSpread = SpreadOf(oneWay);
    std::printf("figure interrupt raise->wait return: p50 %.1f us, p99 %.1f us; eventfd one-way wake: p50 %.1f us, "
                "p99 %.1f us; ratio p50 %.2f, p99 %.2f\n",
                interruptSpread.p50us, interruptSpread.p99us, eventfdSpread.p50us, eventfdSpread.p99us,
                interruptSpread.p50us / eventfdSpread.p50us, interruptSpread.p99us / eventfdSpread.p99us);
    std::printf("figure sustained: %.0f interrupts/s (raise, wait, kill command, unmask); eventfd ping-pong %.0f "
                "round trips/s; ratio %.2f\n",
                interruptRate, pingPongRate, interruptRate / pingPongRate);
    std::printf("figure register read: mapped BAR %.0f ns, RAM floor %.1f ns (ratio %.0f); port transfer request "
                "%.0f ns (%.1f times the mapped read)\n",
                mappedNs, floorNs, mappedNs / floorNs, transferNs, transferNs / mappedNs);
}

// Thousands of raises, each while a wait is pending on another thread, as
// the library's wait thread has it. Every raise is delivered; every wait
// returns exactly the next interrupt; and once quiet, the waits have
// returned exactly the interrupts the kernel handled on the line, none
// twice and none lost. A wait the line gave without a raise (it can
// interrupt once more after an acknowledge) counts as one of those, and
// the figure says how many there were.
void RaisedWithAWaitPending(Link& device, const GalvorInterruptRecord& interrupt, const GalvorPciSlot& edu,
                            const GalvorCardItem& eduMemory, std::uint32_t& count) {
    constexpr std::uint32_t kRaises = 3000;
    const std::optional<std::uint64_t> kernelBefore = KernelInterrupts(edu);
    const std::uint32_t countBefore = count;
    std::atomic<long> thread{0};
    std::atomic<std::uint32_t> returned{0};
    std::atomic<bool> exact{true};
    std::thread waiter([&] {
        thread = syscall(SYS_gettid);
        std::uint32_t seen = countBefore;
        for (;;) {
            GalvorInterruptRecord wait = interrupt;
            const bool served = device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
            if (served && wait.stopped != 0) return;
            if (!served || wait.interruptCount != seen + 1) {
                exact = false;
                return;
            }
            seen = wait.interruptCount;
            ++returned;
        }
    });
    std::uint32_t delivered = 0;
    for (; delivered < kRaises && exact; ++delivered) {
        const std::uint32_t before = returned;
        if (!Eventually([&] { return thread != 0 && InPoll(thread); })) break;
        *Register32(eduMemory, kEduRaise) = 1;
        if (!Eventually([&] { return returned > before || !exact; })) break;
    }
    const bool quiet = Eventually([&] {
        const std::optional<std::uint64_t> kernel = KernelInterrupts(edu);
        return !exact || (InPoll(thread) && kernel && kernelBefore && *kernel - *kernelBefore == returned);
    });
    GalvorInterruptRecord disable = interrupt;
    device.Send(GALVOR_REQUEST_INTERRUPT_DISABLE, disable);
    waiter.join();
    count += returned;
    Check(delivered == kRaises && exact && quiet,
          "%u raises with a wait pending: %u delivered, each wait the next interrupt, and the waits returned the "
          "%u interrupts the kernel handled",
          kRaises, delivered, static_cast<std::uint32_t>(returned));
    std::printf("figure spurious wakes: %u of %u waits returned an interrupt of the line that no raise asserted\n",
                static_cast<std::uint32_t>(returned) - std::min<std::uint32_t>(returned, kRaises),
                static_cast<std::uint32_t>(returned));
}

void PortTransfers(Link& device, const GalvorCardItem& ports) {
    // Test 0 of the port BAR: a write of its data at its offset, in its
    // width, counts one hit.
    std::uint8_t test = 0;
    Check(device.Transfer(GALVOR_PORT_WRITE_BUF8, ports.base, &test, 1), "port write selects test 0");
    std::uint8_t width = 0;
    std::uint32_t offset = 0, data = 0, before = 0, after = 0;
    const bool read = device.Transfer(GALVOR_PORT_READ_BUF8, ports.base + kTestWidth, &width, 1) &&
                      device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestOffset, &offset, 4) &&
                      device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestData, &data, 4) &&
                      device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestCount, &before, 4);
    Check(read && width == 1, "port reads of 8 and 32 bits: width %u, offset 0x%X, data 0x%X, hits %u", width, offset,
          data, before);
    const bool hit = device.Transfer(GALVOR_PORT_WRITE_BUF8, ports.base + offset, &data, 1) &&
                     device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestCount, &after, 4) && after == before + 1;
    Check(hit, "a port write of exactly its unit reaches the device: hits %u -> %u", before, after);
}

int Main(const char* self, const StandIns& found) {
    BoardsOnly(found);
    StandInDevice standIns(found);
    Link device(standIns.device.Table());
    if (!Check(device.IsOpen(), "the device opens where VFIO is %s", GalvorSystemDeviceProblem())) return 1;
    GalvorVersionRecord version{};
    const bool answered = device.Send(GALVOR_REQUEST_VERSION, version);
    Check(answered && version.version == GALVOR_LOWEST_DRIVER_VERSION, "version %u", version.version);

    RunChild(self, "the user without permission", {"--unprivileged", "refused"});
    const std::string node = "/dev/vfio/" + vfio::LinkName(vfio::KernelCalls(), FunctionName(found.edu),
                                                           GALVOR_LINUX_GROUP_LINK);
    const bool given = chown(node.c_str(), 0, kGroup) == 0 && chmod(node.c_str(), 0660) == 0;
    Check(given, "%s given to group %u, as the udev rule does", node.c_str(), kGroup);
    RunChild(self, "the user of the node's group", {"--unprivileged", "permitted"});
    const std::uint32_t ids = device.Config(found.edu, GALVOR_PCI_VENDOR_ID);
    Check(ids == (kEduDevice << 16 | kEduVendor), "configuration read through sysfs: ids 0x%08X", ids);
    OversizedConfigRequest(device, found.edu, "sysfs");

    GalvorCardRegistrationRecord eduCard = device.Register(found.edu);
    const GalvorCardItem* eduMemory = FindItem(eduCard, GALVOR_ITEM_MEMORY);
    const GalvorCardItem* eduLine = FindItem(eduCard, GALVOR_ITEM_INTERRUPT);
    if (!Check(eduCard.cardHandle != 0 && eduMemory != nullptr && eduMemory->userAddress != 0 && eduLine != nullptr,
               "edu registers with a mapped memory BAR and its interrupt %s", GalvorSystemDeviceProblem())) {
        return 1;
    }
    GalvorCardRegistrationRecord testdevCard = device.Register(found.testdev);
    const GalvorCardItem* ports = FindItem(testdevCard, GALVOR_ITEM_IO);
    if (!Check(testdevCard.cardHandle != 0 && ports != nullptr, "pci-testdev registers beside it, in the same group")) {
        return 1;
    }
    Check(device.Register(found.testdev).cardHandle == 0, "a card registers once in a process");
    RunChild(self, "the second process", {"--intruder"});

    const std::uint32_t id = *Register32(*eduMemory, kEduIdentification);
    *Register32(*eduMemory, kEduLiveness) = 0x12345678;
    const std::uint32_t inverse = *Register32(*eduMemory, kEduLiveness);
    Check((id & 0xFFFF) == 0x00ED && inverse == ~0x12345678u, "mapped memory loads and stores: id 0x%08X, 0x%08X", id,
          inverse);
    const bool transferred =
        device.Immediate(GALVOR_MEM_WRITE_IMM32, eduMemory->word2.transferAddress + kEduLiveness, 0x0F0F0F0F);
    const std::uint32_t transferredInverse = *Register32(*eduMemory, kEduLiveness);
    Check(transferred && transferredInverse == 0xF0F0F0F0u,
          "a memory transfer at transfer address 0x%08X reaches the BAR: 0x%08X", eduMemory->word2.transferAddress,
          transferredInverse);
    PortTransfers(device, *ports);
    std::uint8_t line = 0x5A;
    GalvorPciConfigRecord write{found.edu, GalvorAddressOf(&line), GALVOR_PCI_INTERRUPT_LINE, 1, 0, 0};
    const bool written = device.Send(GALVOR_REQUEST_PCI_CONFIG, write);
    const std::uint32_t lineDword = device.Config(found.edu, GALVOR_PCI_INTERRUPT_LINE);
    Check(written && (lineDword & 0xFF) == 0x5A, "a configuration write through VFIO reads back: 0x%08X", lineDword);
    OversizedConfigRequest(device, found.edu, "VFIO");

    // The kill command acknowledges edu's interrupt from user space while
    // the line is masked; then the device unmasks it.
    GalvorTransferRecord kill{GALVOR_MEM_WRITE_IMM32, eduMemory->word2.transferAddress + kEduAcknowledge, 0, 0, 0, 1};
    GalvorInterruptRecord interrupt{};
    interrupt.interruptHandle = eduLine->word2.interruptHandle;
    interrupt.options = GALVOR_INTERRUPT_OPTIONS;
    KillCommandsOnly(device, interrupt, found.edu, *eduMemory, *ports);
    interrupt.commandList = GalvorAddressOf(&kill);
    interrupt.commandCount = 1;
    const bool enabled = device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt) && interrupt.enableOk != 0;
    Check(enabled && KernelInterrupts(found.edu), "the interrupt enables, vfio-pci holding its trigger %s",
          GalvorSystemDeviceProblem());
    std::uint32_t count = 0;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        *Register32(*eduMemory, kEduRaise) = 1;
        const bool next = NextInterrupt(device, interrupt, count);
        const std::uint32_t status = *Register32(*eduMemory, kEduInterruptStatus);
        Check(next && status == 0,
              "interrupt %u: the wait returns (count %u), the kill command acknowledged it, the line is unmasked", n,
              count);
    }
    RaisedWithNoWaitPending(device, interrupt, found.edu, *eduMemory, count);
    Figures(device, interrupt, *eduMemory, *ports, count);
    RaisedWithAWaitPending(device, interrupt, found.edu, *eduMemory, count);

    Check(device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt) && interrupt.enableOk != 0, "enabled again");
    BlockedWait blocked(device, interrupt);
    Check(blocked.blocked, "a wait blocks in poll");
    GalvorInterruptRecord disable = interrupt;
    const bool disabled = device.Send(GALVOR_REQUEST_INTERRUPT_DISABLE, disable);
    Check(disabled && blocked.EndsStopped() && !KernelInterrupts(found.edu),
          "a disable ends the blocked wait, stopped, and takes the trigger away from vfio-pci");
    GalvorInterruptRecord after = interrupt;
    Check(device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, after) && after.stopped != 0, "a wait after the disable returns at once");

    // Without a kill command the input stays active: the unmask after each
    // wait lets the level interrupt again at once.
    GalvorInterruptRecord level = interrupt;
    level.commandCount = 0;
    level.commandList = 0;
    Check(device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, level) && level.enableOk != 0, "enabled again, without commands");
    *Register32(*eduMemory, kEduRaise) = 1;
    std::uint32_t levelCount = 0;
    Check(NextInterrupt(device, level, levelCount) && NextInterrupt(device, level, levelCount),
          "an input left active interrupts again once unmasked");
    *Register32(*eduMemory, kEduAcknowledge) = 1;
    device.Send(GALVOR_REQUEST_INTERRUPT_DISABLE, level);

    Check(device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt) && interrupt.enableOk != 0, "enabled once more");
    BlockedWait unregistered(device, interrupt);
    Check(unregistered.blocked && device.Send(GALVOR_REQUEST_CARD_UNREGISTER, eduCard) && unregistered.EndsStopped(),
          "unregistering the card ends a wait blocked on it, stopped");
    Check(device.Send(GALVOR_REQUEST_CARD_UNREGISTER, testdevCard), "pci-testdev unregisters too");
    RunChild(self, "the process that takes the group", {"--claimant"});
    Check(device.Register(found.edu).cardHandle != 0,
          "edu registers again in this process, its container's IOMMU set afresh %s", GalvorSystemDeviceProblem());
    std::printf("vfio guest: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<StandIns> found = FindStandIns();
    if (!Check(found.has_value(), "the scan finds edu and pci-testdev, and sysfs their ids")) return 1;
    if (argc == 2 && std::strcmp(argv[1], "--intruder") == 0) return Intruder(*found);
    if (argc == 2 && std::strcmp(argv[1], "--claimant") == 0) return Claimant(*found);
    if (argc == 3 && std::strcmp(argv[1], "--unprivileged") == 0) {
        return Unprivileged(*found, std::strcmp(argv[2], "permitted") == 0);
    }
    return Main(argv[0], *found);
}
