// A simulated machine standing in for the kernel driver: the driver's
// version, a PCI bus of cards with real storage behind their ranges, card
// registration, transfers, interrupts, a log of every request and
// injectable faults. It serves the driver device through the GalvorDevice
// seam.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "galvor_device.h"
#include "galvor_driver.h"
#include "mapped_range.h"
#include "pci_card.h"

namespace galvor::sim {

inline constexpr std::uint32_t kDefaultDriverVersion = 1200;

// One request as the library sent it.
struct LoggedRequest {
    std::int32_t handle;
    std::uint32_t code;
    std::uint32_t size;
    std::vector<std::uint8_t> record;  // a copy of the record before it was served

    template <typename Record>
    Record As() const {
        Record copy{};
        std::memcpy(&copy, record.data(), std::min<std::size_t>(sizeof copy, record.size()));
        return copy;
    }
};

// How the driver serves requests of one code.
enum class Serving {
    Normal,
    NotServed,     // the record is left untouched, the success flag is true
    FalseSuccess,  // served, but the success flag is false; an interrupt wait returns at once, stopped 0
    // Served, then the record's out fields overwritten with values no driver
    // writes: a version below the lowest the library takes, huge counts,
    // item types beyond 3, lengths 0, foreign handles and transfer
    // addresses. Data read from a card (its
    // configuration space, its ranges) stays as read: any value may be there.
    // Mapped user addresses and card handles stay true: a library can neither
    // survive an address that points nowhere nor release a card it cannot name.
    Nonsense,
};

// A driver device beneath the machine, such as the Linux device over a fake
// of the system calls it makes, whose kernel is this machine's cards. The
// machine keeps its request log, its faults and its handles, and hands
// every request it serves on to the device beneath; its cards' interrupts
// go there too, and so do the questions about registrations and waits.
class DeviceBeneath {
public:
    virtual ~DeviceBeneath() = default;
    virtual GalvorDevice Device() = 0;
    // A card the machine has just added; its configuration and resources may
    // change until the library first looks at them.
    virtual void CardAdded(PciCard& card) = 0;
    // Under the machine's lock, as CardInterrupts: the card interrupts once
    // (its line is asserted), and the interrupts counted since its last
    // enable.
    virtual void InterruptLocked(PciCard& card) = 0;
    virtual std::uint32_t InterruptCountLocked(const PciCard& card) const = 0;
    // Under the machine's lock: whether the card is registered beneath, so
    // that the machine's device thread keeps it up to date.
    virtual bool HoldsLocked(const PciCard& card) const = 0;
    virtual int Registrations() const = 0;
    virtual int PendingWaits() const = 0;
    virtual int EnabledInterrupts() const = 0;
    // The machine goes away: every wait beneath ends, everything held is
    // released.
    virtual void Release() = 0;
};

class Machine final : private CardInterrupts {
public:
    Machine();
    // Refuses requests that arrive from then on (an interrupt wait returns at
    // once with the stopped flag), disables every interrupt, ends every
    // pending wait with the stopped flag, stops the device thread and waits
    // until no call is inside the machine any more. Only then does it
    // uninstall itself and release the ranges: a library thread that still
    // calls the device or touches a mapped range after that is a fault of
    // the library.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The device table that serves this machine.
    GalvorDevice Device();
    // Makes this machine the library's driver device, until Uninstall or the
    // machine's end, through the library's install function: by default the
    // one linked into the program; a program that loads the library at run
    // time passes the one it looked up.
    using InstallFunction = void (*)(const GalvorDevice* device);
    void Install(InstallFunction install = GalvorInstallDevice);
    void Uninstall();

    // Serves every request from now on through a device beneath (before the
    // first card is added and the first handle opened). The faults below
    // stay the machine's own: it serves the request itself where they
    // refuse (registrations, enables), and writes its reported figures
    // (version, counts) over the device's results.
    void PlaceBeneath(std::unique_ptr<DeviceBeneath> device);

    // The driver.
    void SetDriverPresent(bool present);  // absent: the device cannot be opened
    // The version the driver reports: by default kDefaultDriverVersion, or
    // the device beneath's own.
    void SetDriverVersion(std::uint32_t version);

    // The bus. Cards are listed in bus order (bus, slot, function). Without
    // a location a card goes to the next free slot of bus 1.
    // A bare card: configuration space only, no resources.
    PciCard& AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                     std::uint16_t subsystem, std::optional<GalvorPciSlot> location = std::nullopt);
    // One of our boards, laid out as a real one: BAR0 memory (or I/O) and
    // BAR1 I/O, both the bridge's 128-byte register file; BAR2 the board's
    // register window; one interrupt; revision 1, interrupt pin 1.
    PciCard& AddBoard(const BoardOptions& options = {});
    // A board whose input a timer or its kDemoRaise register raises and its
    // kDemoAcknowledge register drops (pci_card.h). The window has at least
    // 4 bytes (std::invalid_argument otherwise).
    PciCard& AddDemoBoard(const DemoBoardOptions& options = {});

    // Faults.
    void SetServing(std::uint32_t code, Serving serving);
    // The nth request from now on (1: the next), whatever its code, is
    // served as `serving` says; SetServing holds for every other one.
    void FailRequest(std::uint32_t nth, Serving serving);
    // Requests made since the machine was built, served or not.
    std::uint64_t RequestCount() const;
    // The card count a scan reports, whatever it finds; the record's 30
    // slots are still all that is written.
    void SetReportedCardCount(std::optional<std::uint32_t> count);
    // The item count PciCardInfo reports; the record's 20 items are still
    // all that is written.
    void SetReportedItemCount(std::optional<std::uint32_t> count);
    // Every CardRegister returns card handle 0.
    void RefuseRegistrations(bool refuse);
    // false: every InterruptEnable returns enable-ok 0 and enables nothing.
    void SetEnableOk(bool ok);
    // Called with each request before it is served, on the caller's thread
    // and outside the machine's lock, so that a test can act at a chosen
    // moment: look at a write's value, drop an input at the third register
    // read, hold a read until it lets it go. A hook's result other than
    // Normal overrides SetServing for that request. nullptr removes it.
    using RequestHook = std::function<Serving(std::uint32_t code, const void* record)>;
    void SetRequestHook(RequestHook hook);

    // The request log. Logging is on from the start; benchmarks turn it off.
    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> Requests(std::uint32_t code) const;
    void ClearLog();
    void SetLogging(bool enabled);

    // Accounting.
    int OpenHandles() const;
    int Registrations() const;      // live card registrations
    int PendingWaits() const;       // InterruptWait calls blocked right now
    int EnabledInterrupts() const;  // cards whose interrupt is enabled in the driver
    // While any card with resources is registered, one thread of the machine
    // watches what the library stores into mapped windows (the bridge's
    // interrupt register, the demo board's doorbells), keeps the bridge's
    // status bits true, ticks demo timers and lets a level-triggered
    // interrupt come again, scanning at a fixed period and sleeping without
    // the machine's lock in between. It has ended by the time the
    // CardUnregister that releases the last such registration returns.
    bool DeviceThreadRunning() const;

private:
    // A wait blocked in InterruptWait, on the waiting caller's stack. The
    // caller sleeps on it without the machine's lock, so that an interrupt
    // wakes it as directly as a kernel driver would, and returns without
    // taking the lock again: the waker has written its record.
    struct WaitSlot {
        // Under the machine's lock: writes the wait's outcome into its record
        // and wakes it.
        void End(std::uint32_t interruptCount, std::uint32_t lostCount, std::uint32_t stoppedFlag);
        void AwaitEnd();

        static constexpr int kWaiting = 0;
        static constexpr int kEnding = 1;  // the waker still touches the slot
        static constexpr int kEnded = 2;
        std::atomic<int> state{kWaiting};
        GalvorInterruptRecord* record;
    };
    // The driver's side of one card's interrupt line.
    struct DriverInterrupt {
        bool enabled = false;
        std::vector<GalvorTransferRecord> commands;
        std::uint32_t count = 0;
        std::uint32_t lost = 0;
        bool kept = false;  // came while no wait was pending
        std::deque<WaitSlot*> waits;
    };
    struct Registration {
        std::uint32_t cardHandle;
        PciCard* card;  // nullptr: the items named no resource, nothing is locked
        GalvorCardResources resources;  // as the library sent them, with the driver's words filled in
        std::vector<std::uint32_t> interruptHandles;
        std::vector<UserView> views;
    };
    // Where a transfer address falls.
    struct Decoded {
        PciCard* card;
        const MappedRange* range;
        std::uint32_t offset;
    };

    static std::int32_t OpenThunk(void* context);
    static std::int32_t ControlThunk(void* context, std::int32_t handle, std::uint32_t code, void* record,
                                     std::uint32_t size);
    static void CloseThunk(void* context, std::int32_t handle);

    std::int32_t Open();
    bool Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size);
    bool ServeLocked(std::unique_lock<std::mutex>& lock, std::int32_t handle, std::uint32_t code, void* record,
                     std::uint32_t size, Serving serving);
    void Close(std::int32_t handle);

    // The Serve and Locked functions run under the machine's lock.

    // Dispatch (machine.cpp). A request on a closed handle, of an unknown
    // code or with a record of the wrong size fails and leaves the record as
    // it was.
    void ServeVersion(GalvorVersionRecord& record);
    static void WriteNonsense(std::uint32_t code, void* record);

    // A request served by the device beneath (beneath.cpp), with the
    // machine's faults around it; `lock` is released while it is served.
    bool ForwardLocked(std::unique_lock<std::mutex>& lock, std::int32_t handle, std::uint32_t code, void* record,
                       std::uint32_t size, Serving serving);
    bool ForwardWaitLocked(std::unique_lock<std::mutex>& lock, std::int32_t below, GalvorInterruptRecord& record,
                           Serving serving);

    // The bus (bus.cpp).
    std::vector<const PciCard*> ScanLocked(std::uint32_t vendor, std::uint32_t device) const;
    PciCard* FindLocked(const GalvorPciSlot& slot);
    void ServePciScan(GalvorPciScanRecord& record);
    // A count GalvorConfigCountServed refuses, or no buffer, fails and moves
    // nothing.
    bool ServePciConfig(GalvorPciConfigRecord& record);
    void ServePciCardInfo(GalvorPciCardInfoRecord& record);
    // Takes the items of a card exactly as PciCardInfo listed them (interrupt
    // items may come as GALVOR_ITEM_NONE: registered without the interrupt) and locks
    // that card until CardUnregister; a second registration gets card handle
    // 0. Items that hold no resource register without locking anything; any
    // other list is refused. Each memory item gets its transfer address and a
    // fresh mapping of its storage, which CardUnregister unmaps again.
    void ServeCardRegister(GalvorCardRegistrationRecord& record);
    bool ServeCardUnregister(const GalvorCardRegistrationRecord& record);
    // Works on the ranges of registered cards only: port commands by port,
    // GALVOR_MEM_WRITE_IMM32 by transfer address; an access that does not lie whole
    // inside one range fails and moves nothing.
    bool ServeTransfer(const GalvorTransferRecord& record);
    PciCard* MatchCardLocked(const GalvorCardResources& resources);
    std::optional<Decoded> DecodeLocked(bool port, std::uint32_t address, std::uint32_t bytes);
    // Performs one transfer command; `written` names the card it wrote to.
    bool PerformLocked(const GalvorTransferRecord& command, PciCard** written);

    // Interrupt lines (interrupt_lines.cpp). An unknown interrupt handle
    // fails the request and leaves the record as it was.
    // Copies the command list (at most GALVOR_MAX_INTERRUPT_COMMANDS) and starts the
    // counts afresh; an interrupt already enabled is refused with enable-ok 0.
    bool ServeInterruptEnable(GalvorInterruptRecord& record);
    // On an interrupt that is not enabled, returns at once with the stopped
    // flag. Otherwise blocks until an interrupt or a disable ends it, asleep
    // without the machine's lock (`lock` is released while it waits).
    bool ServeInterruptWait(std::unique_lock<std::mutex>& lock, GalvorInterruptRecord& record, Serving serving);
    bool ServeInterruptDisable(const GalvorInterruptRecord& record);
    Registration* FindRegistrationLocked(std::uint32_t interruptHandle);
    void InterruptLocked(PciCard& card) override;
    std::uint32_t InterruptCountLocked(const PciCard& card) const override;
    // Ends the line's waits with the stopped flag.
    void DisableLocked(DriverInterrupt& line);

    std::uint32_t NextDriverHandleLocked() { return nextDriverHandle_++; }

    // The device thread (device_thread.cpp): started and stopped to match
    // the registrations, outside the machine's lock.
    void UpdateDeviceThread();
    void RunDevice();

    mutable std::mutex mutex_;
    InstallFunction install_ = nullptr;  // while installed
    bool closing_ = false;
    bool driverPresent_ = true;
    std::optional<std::uint32_t> driverVersion_;
    std::deque<PciCard> cards_;  // stable addresses
    std::uint32_t nextSlot_ = 0;
    BusAddresses addresses_;
    std::uint32_t nextDriverHandle_ = 0x100;
    std::map<std::uint32_t, Serving> serving_;
    std::uint64_t requestCount_ = 0;
    std::optional<std::uint64_t> failingRequest_;
    Serving failingServing_ = Serving::Normal;
    std::optional<std::uint32_t> reportedCardCount_;
    std::optional<std::uint32_t> reportedItemCount_;
    bool refuseRegistrations_ = false;
    bool enableOk_ = true;
    std::shared_ptr<const RequestHook> hook_;
    bool logging_ = true;
    std::vector<LoggedRequest> log_;
    std::vector<std::int32_t> openHandles_;
    std::int32_t nextHandle_ = 1;
    std::vector<Registration> registrations_;
    std::map<const PciCard*, DriverInterrupt> interrupts_;

    mutable std::mutex deviceThreadMutex_;  // orders starting and stopping the device thread
    std::thread deviceThread_;
    bool deviceStop_ = true;
    std::condition_variable deviceWake_;
    std::atomic<int> callsInFlight_{0};

    // Last, so that it goes before the cards whose ranges it may map.
    std::unique_ptr<DeviceBeneath> beneath_;
    GalvorDevice beneathDevice_{};
    std::map<std::int32_t, std::int32_t> beneathHandles_;  // the machine's handle to the device's
};

}  // namespace galvor::sim
