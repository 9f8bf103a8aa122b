// The driver device on Linux: the requests of galvor_driver.h served over
// sysfs and VFIO for boards bound to vfio-pci, in the process that opens it.
//
// - It serves boards only: functions whose configuration header holds the
//   board's ids. Scan lists any function; card info lists a board's
//   resources, nothing of any other function; configuration requests reach
//   boards alone, from sysfs until the process has registered the card, then
//   through its VFIO device.
// - A registration takes a board that card info named on the same handle,
//   by its ranges (an interrupt item alone names none). It opens the card's
//   IOMMU group (shared by the process's cards of that group, joined to one
//   container), unless a member that is no board is bound to vfio-pci there,
//   the card's VFIO device, its regions, and maps its memory BARs; a card is
//   registered once in a process, and a second process finds the group busy.
// - Transfers read and write exactly the unit at its offset of the region.
// - An enabled interrupt signals an eventfd; vfio-pci masks the line at the
//   interrupt controller on every interrupt. A wait polls that eventfd and a
//   stop eventfd. Each signal is one interrupt of the line, as vfio-pci
//   signals only from its interrupt handler; the board may not have
//   asserted it (a line can interrupt once more after an acknowledge), which
//   nothing here can tell. The wait counts it, runs the enable's commands
//   (kill commands only: immediate writes into the card's own windows) while
//   the line is still masked, and unmasks; a failed command or unmask fails
//   the wait. A disable takes the trigger away from VFIO and signals the
//   stop eventfd, so that a blocked wait returns stopped; so do an
//   unregistration, the close of the handle that registered the card and
//   Release.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "galvor_device.h"
#include "galvor_driver.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/system_calls.h"

namespace galvor::platform::vfio {

// The board's ids (galvor_pci.h).
inline constexpr PciIds kBoardIds[] = {
    {GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID}};

class VfioDevice {
public:
    // Serves the functions whose ids are among `boards`, which outlive the
    // device: by default the board's alone. A test on hardware without
    // boards names the ids of functions that stand in for them.
    explicit VfioDevice(const SystemCalls& calls, std::span<const PciIds> boards = kBoardIds);
    ~VfioDevice();
    VfioDevice(const VfioDevice&) = delete;
    VfioDevice& operator=(const VfioDevice&) = delete;

    // The device table that serves this device.
    GalvorDevice Table();

    // Disables every interrupt (blocked waits return stopped), unregisters
    // every card and closes every handle: for a device whose system goes
    // away under it.
    void Release();

private:
    // An IOMMU group the process has open, joined to the container.
    struct Group {
        std::string name;  // its number
        int fd;
        int cards;  // registered cards of the group
    };
    // A registered memory or port range of a card.
    struct Window {
        bool memory;
        std::uint32_t start;  // ports: the first port; memory: the transfer address
        std::uint32_t length;
        std::int64_t regionOffset;  // where the range starts in the VFIO device's file
        void* mapped;               // memory: the mapping
        std::size_t mappedBytes;
    };
    // One enable of a card's interrupt, until the next; waits hold it while
    // they poll its eventfds, which it closes at its end.
    struct Line {
        Line(const SystemCalls& calls, int trigger, int stop, std::vector<GalvorTransferRecord> commands);
        ~Line();
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;

        const SystemCalls& calls;
        const int trigger;  // signalled by vfio-pci on each interrupt
        const int stop;     // signalled by the disable
        const std::vector<GalvorTransferRecord> commands;
        std::atomic<bool> enabled{true};
        std::atomic<bool> failed{false};  // a command or the unmask failed: the line stays masked
        std::atomic<std::uint32_t> count{0};
    };
    // An open handle, with the boards card info named on it: those it may
    // register.
    struct Handle {
        std::int32_t number;
        std::vector<std::string> named;
    };
    // A registration.
    struct Card {
        std::uint32_t cardHandle;
        std::int32_t handle;    // the handle that registered it
        std::string function;   // empty for a registration that holds nothing
        Group* group = nullptr;
        int device = -1;        // the VFIO device
        std::int64_t configOffset = -1;
        std::vector<Window> windows;
        std::uint32_t interruptHandle = 0;
        std::uint32_t irq = 0;
        std::shared_ptr<Line> line;  // the last enable's
    };

    std::int32_t Open();
    bool Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size);
    void Close(std::int32_t handle);

    // Sysfs (vfio_device.cpp).
    bool IsBoard(const std::string& function) const;
    // The open handle of that number, nullptr when none; the table lock held.
    Handle* HandleLocked(std::int32_t handle);
    void ServePciScan(GalvorPciScanRecord& record);
    void ServePciCardInfo(std::int32_t handle, GalvorPciCardInfoRecord& record);
    bool ServePciConfig(GalvorPciConfigRecord& record);

    // Registration (vfio_registration.cpp). The Locked functions run with
    // the table lock held exclusively.
    void ServeCardRegister(std::int32_t handle, GalvorCardRegistrationRecord& record);
    bool ServeCardUnregister(const GalvorCardRegistrationRecord& record);
    bool OnlyBoardsBound(const std::string& function, const std::string& group) const;
    bool AttachLocked(Card& card, const std::string& groupName);
    bool JoinLocked(const Card& card, const Group& group);
    bool OpenRegionsLocked(Card& card, GalvorCardResources& resources, const std::vector<FunctionItem>& listed);
    std::uint32_t TransferAddressLocked(const Card& pending, std::uint32_t length) const;
    void ReleaseLocked(Card& card);
    void LeaveGroupLocked(Group* group);

    // Transfers and interrupts (vfio_interrupts.cpp). The Locked functions
    // run with the table lock held, shared or exclusive.
    bool ServeTransfer(const GalvorTransferRecord& record);
    // The window of the card that holds an access of `span` bytes at the
    // address, of the kind given; nullptr when none holds it whole.
    static const Window* WindowOf(const Card& card, bool memory, std::uint32_t address, std::uint64_t span);
    // Performs a transfer command on any registered card's windows, or on
    // `onto`'s alone.
    bool PerformLocked(const GalvorTransferRecord& command, const Card* onto = nullptr);
    static bool IsKillCommand(const Card& card, const GalvorTransferRecord& command);
    bool ServeInterruptEnable(GalvorInterruptRecord& record);
    bool ServeInterruptWait(GalvorInterruptRecord& record);
    bool ServeInterruptDisable(const GalvorInterruptRecord& record);
    bool DisableLocked(Card& card);
    Card* CardOfInterruptLocked(std::uint32_t interruptHandle);

    const SystemCalls calls_;
    const std::span<const PciIds> boards_;
    // Guards everything below: requests that only use registrations
    // (transfers, waits) share it, those that change them hold it alone.
    mutable std::shared_mutex table_;
    int container_ = -1;  // while a handle is open
    bool iommuSet_ = false;  // the container's IOMMU, set while a group is joined
    std::vector<Handle> handles_;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::unique_ptr<Card>> cards_;
    std::int32_t nextHandle_ = 1;
    std::uint32_t nextCardHandle_ = 1;
    std::uint32_t nextInterruptHandle_ = 1;
};

}  // namespace galvor::platform::vfio
