// Runs in a virtual machine on a real kernel with vfio-pci: drives the
// library's own Linux device through the driver's request records, on
// QEMU's edu device (a memory BAR and an interrupt) and pci-testdev (a port
// BAR), both behind one PCI bridge and bound to vfio-pci without PCI 2.3
// masking. Prints a line a check, then figures, then the count of checks
// that failed; the exit status is 0 when none did.
//
//   vfio_guest                       all checks and figures
//   vfio_guest --intruder            a second process that tries edu's group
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
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "galvor_device.h"
#include "galvor_driver.h"
#include "galvor_pci.h"

extern char** environ;

namespace {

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

class Device {
public:
    Device() { GalvorSystemDevice(&table_); }
    ~Device() {
        if (handle_ >= 0) table_.close(table_.context, handle_);
    }
    bool Open() {
        handle_ = table_.open(table_.context);
        return handle_ >= 0;
    }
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
    // Card info, then a registration of all its items.
    GalvorCardRegistrationRecord Register(const GalvorPciSlot& slot) {
        GalvorPciCardInfoRecord info{};
        info.slot = slot;
        Send(GALVOR_REQUEST_PCI_CARD_INFO, info);
        GalvorCardRegistrationRecord registration{};
        registration.resources = info.resources;
        Send(GALVOR_REQUEST_CARD_REGISTER, registration);
        return registration;
    }

private:
    GalvorDevice table_{};
    std::int32_t handle_ = -1;
};

const GalvorCardItem* FindItem(const GalvorCardRegistrationRecord& registration, std::uint32_t type) {
    const GalvorCardResources& resources = registration.resources;
    const auto end = resources.items + std::min<std::uint32_t>(resources.itemCount, GALVOR_MAX_CARD_ITEMS);
    const auto item = std::find_if(resources.items, end, [type](const GalvorCardItem& i) { return i.type == type; });
    return item == end ? nullptr : item;
}

volatile std::uint32_t* Register32(const GalvorCardItem& memory, std::uint32_t offset) {
    return reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(memory.userAddress) + offset);
}

// The number of the IOMMU group a function is in, as sysfs links it.
std::string GroupOf(const GalvorPciSlot& slot) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/bus/pci/devices/0000:%02x:%02x.%x/iommu_group", slot.bus, slot.slot,
                  slot.function);
    char target[256] = {};
    if (readlink(link, target, sizeof target - 1) <= 0) return "";
    const std::string path = target;
    return path.substr(path.find_last_of('/') + 1);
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

struct Spread {
    double p50us, p99us;
};
Spread SpreadOf(std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    return {microseconds[microseconds.size() / 2], microseconds[microseconds.size() * 99 / 100]};
}
double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// A second process, while the first holds edu's group: refused, and told
// why.
int Intruder() {
    Device device;
    if (!device.Open()) return 1;
    const std::vector<GalvorPciSlot> edu = device.Scan(kEduVendor, kEduDevice);
    if (edu.size() != 1) return 1;
    const GalvorCardRegistrationRecord registration = device.Register(edu[0]);
    const std::string problem = GalvorSystemDeviceProblem();
    Check(registration.cardHandle == 0 && problem.find("is in use by another process") != std::string::npos,
          "a second process is refused edu's group: %s", problem.c_str());
    return failures == 0 ? 0 : 1;
}

// A user other than root, while edu is free: refused without permission on
// its group's node; permitted once the node is its group's, as the udev rule
// makes it, and then reading past the header through VFIO.
int Unprivileged(bool permitted) {
    if (setgid(kGroup) != 0 || setuid(kUser) != 0) return 1;
    Device device;
    if (!device.Open()) return 1;
    const std::vector<GalvorPciSlot> edu = device.Scan(kEduVendor, kEduDevice);
    if (edu.size() != 1) return 1;
    const std::uint32_t beforeRegistration = device.Config(edu[0], kPastHeader);
    const GalvorCardRegistrationRecord registration = device.Register(edu[0]);
    const std::string problem = GalvorSystemDeviceProblem();
    if (!permitted) {
        Check(registration.cardHandle == 0 && problem.starts_with("no permission on /dev/vfio/"),
              "a user without permission on the group is refused: %s", problem.c_str());
    } else {
        const std::uint32_t afterRegistration = device.Config(edu[0], kPastHeader);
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

void PortTransfers(Device& device, const GalvorCardItem& ports) {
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

// Interrupt latency and sustained rate through the device, and a register
// read in the mapped window, beside their floors in this same machine.
void Figures(Device& device, const GalvorCardItem& edu, GalvorInterruptRecord& interrupt, const GalvorCardItem& ports) {
    constexpr int kRounds = 2000;
    std::vector<double> latency;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point raised = Clock::now();
        *Register32(edu, kEduRaise) = 1;
        GalvorInterruptRecord wait = interrupt;
        device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
        latency.push_back(Microseconds(Clock::now() - raised));
    }
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        *Register32(edu, kEduRaise) = 1;
        GalvorInterruptRecord wait = interrupt;
        device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
    }
    const double interruptRate = kRounds / std::chrono::duration<double>(Clock::now() - start).count();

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
        std::uint32_t count = 0;
        device.Transfer(GALVOR_PORT_READ_BUF32, ports.base + kTestCount, &count, 4);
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

int Main(const char* self) {
    Device device;
    const bool opened = device.Open();
    if (!Check(opened, "the device opens where VFIO is %s", GalvorSystemDeviceProblem())) return 1;
    GalvorVersionRecord version{};
    const bool answered = device.Send(GALVOR_REQUEST_VERSION, version);
    Check(answered && version.version == GALVOR_LOWEST_DRIVER_VERSION, "version %u", version.version);

    const std::vector<GalvorPciSlot> edu = device.Scan(kEduVendor, kEduDevice);
    const std::vector<GalvorPciSlot> testdev = device.Scan(kTestdevVendor, kTestdevDevice);
    if (!Check(edu.size() == 1 && testdev.size() == 1, "scan finds edu and pci-testdev")) return 1;

    RunChild(self, "the user without permission", {"--unprivileged", "refused"});
    const std::string node = "/dev/vfio/" + GroupOf(edu[0]);
    const bool given = chown(node.c_str(), 0, kGroup) == 0 && chmod(node.c_str(), 0660) == 0;
    Check(given, "%s given to group %u, as the udev rule does", node.c_str(), kGroup);
    RunChild(self, "the user of the node's group", {"--unprivileged", "permitted"});
    const std::uint32_t ids = device.Config(edu[0], GALVOR_PCI_VENDOR_ID);
    Check(ids == (kEduDevice << 16 | kEduVendor), "configuration read through sysfs: ids 0x%08X", ids);

    GalvorCardRegistrationRecord eduCard = device.Register(edu[0]);
    const GalvorCardItem* eduMemory = FindItem(eduCard, GALVOR_ITEM_MEMORY);
    const GalvorCardItem* eduLine = FindItem(eduCard, GALVOR_ITEM_INTERRUPT);
    if (!Check(eduCard.cardHandle != 0 && eduMemory != nullptr && eduMemory->userAddress != 0 && eduLine != nullptr,
               "edu registers with a mapped memory BAR and its interrupt %s", GalvorSystemDeviceProblem())) {
        return 1;
    }
    GalvorCardRegistrationRecord testdevCard = device.Register(testdev[0]);
    const GalvorCardItem* ports = FindItem(testdevCard, GALVOR_ITEM_IO);
    if (!Check(testdevCard.cardHandle != 0 && ports != nullptr, "pci-testdev registers beside it, in the same group")) {
        return 1;
    }
    Check(device.Register(testdev[0]).cardHandle == 0, "a card registers once in a process");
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
    GalvorPciConfigRecord write{edu[0], GalvorAddressOf(&line), GALVOR_PCI_INTERRUPT_LINE, 1, 0, 0};
    const bool written = device.Send(GALVOR_REQUEST_PCI_CONFIG, write);
    const std::uint32_t lineDword = device.Config(edu[0], GALVOR_PCI_INTERRUPT_LINE);
    Check(written && (lineDword & 0xFF) == 0x5A, "a configuration write through VFIO reads back: 0x%08X", lineDword);

    // The kill command acknowledges edu's interrupt from user space while
    // the line is masked; then the device unmasks it.
    GalvorTransferRecord kill{GALVOR_MEM_WRITE_IMM32, eduMemory->word2.transferAddress + kEduAcknowledge, 0, 0, 0, 1};
    GalvorInterruptRecord interrupt{};
    interrupt.interruptHandle = eduLine->word2.interruptHandle;
    interrupt.options = GALVOR_INTERRUPT_OPTIONS;
    interrupt.commandList = GalvorAddressOf(&kill);
    interrupt.commandCount = 1;
    const bool enabled = device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt) && interrupt.enableOk != 0;
    Check(enabled, "the interrupt enables %s", GalvorSystemDeviceProblem());
    for (std::uint32_t n = 1; n <= 3; ++n) {
        *Register32(*eduMemory, kEduRaise) = 1;
        GalvorInterruptRecord wait = interrupt;
        const bool served = device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
        const std::uint32_t status = *Register32(*eduMemory, kEduInterruptStatus);
        Check(served && wait.stopped == 0 && wait.interruptCount == n && status == 0,
              "interrupt %u: the wait returns (count %u), the kill command acknowledged it, the line is unmasked", n,
              wait.interruptCount);
    }
    Figures(device, *eduMemory, interrupt, *ports);

    std::atomic<long> waiter{0};
    auto blocked = std::async(std::launch::async, [&] {
        waiter = syscall(SYS_gettid);
        GalvorInterruptRecord wait = interrupt;
        device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, wait);
        return wait;
    });
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && (waiter == 0 || !InPoll(waiter))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Check(InPoll(waiter), "a wait blocks in poll");
    GalvorInterruptRecord disable = interrupt;
    device.Send(GALVOR_REQUEST_INTERRUPT_DISABLE, disable);
    Check(blocked.wait_for(std::chrono::seconds(10)) == std::future_status::ready && blocked.get().stopped != 0,
          "a disable ends the blocked wait, stopped");
    GalvorInterruptRecord after = interrupt;
    Check(device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, after) && after.stopped != 0, "a wait after the disable returns at once");

    // Without a kill command the input stays active: the unmask after each
    // wait lets the level interrupt again at once.
    GalvorInterruptRecord level = interrupt;
    level.commandCount = 0;
    level.commandList = 0;
    Check(device.Send(GALVOR_REQUEST_INTERRUPT_ENABLE, level) && level.enableOk != 0, "enabled again, without commands");
    *Register32(*eduMemory, kEduRaise) = 1;
    GalvorInterruptRecord first = level, second = level;
    Check(device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, first) && device.Send(GALVOR_REQUEST_INTERRUPT_WAIT, second) &&
              second.interruptCount == 2 && second.stopped == 0,
          "an input left active interrupts again once unmasked");
    *Register32(*eduMemory, kEduAcknowledge) = 1;
    device.Send(GALVOR_REQUEST_INTERRUPT_DISABLE, level);

    Check(device.Send(GALVOR_REQUEST_CARD_UNREGISTER, eduCard) && device.Send(GALVOR_REQUEST_CARD_UNREGISTER, testdevCard),
          "both cards unregister");
    Check(device.Register(edu[0]).cardHandle != 0, "the group is free again once they are");
    std::printf("vfio guest: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--intruder") == 0) return Intruder();
    if (argc == 3 && std::strcmp(argv[1], "--unprivileged") == 0) return Unprivileged(std::strcmp(argv[2], "permitted") == 0);
    return Main(argv[0]);
}
