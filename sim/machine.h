// A simulated machine standing in for the kernel driver: the driver's
// version, a PCI bus of cards, a log of every request and injectable faults.
// It serves the driver device through the GalvorDevice seam.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "galvor_device.h"
#include "galvor_driver.h"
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

// How the driver answers requests of one code.
enum class Serving {
    Normal,
    NotServed,     // the record is left untouched, the success flag is true
    FalseSuccess,  // served, but the success flag is false
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The device table that serves this machine.
    GalvorDevice Device();
    // Makes this machine the library's driver device, until Uninstall or the
    // machine's end.
    void Install();
    void Uninstall();

    // The driver.
    void SetDriverPresent(bool present);  // absent: the device cannot be opened
    void SetDriverVersion(std::uint32_t version);

    // The bus. Cards are listed in bus order (bus, slot, function). Without
    // a location a card goes to the next free slot of bus 1.
    PciCard& AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                     std::uint16_t subsystem, std::optional<PciSlot> location = std::nullopt);
    // One of our boards.
    PciCard& AddBoard(std::optional<PciSlot> location = std::nullopt);

    // Faults.
    void SetServing(std::uint32_t code, Serving serving);
    // The card count a scan reports, whatever it finds; the record's 30
    // slots are still all that is written.
    void SetReportedCardCount(std::optional<std::uint32_t> count);

    // The request log.
    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> Requests(std::uint32_t code) const;
    void ClearLog();

    // Accounting.
    int OpenHandles() const;

private:
    static std::int32_t OpenThunk(void* context);
    static std::int32_t ControlThunk(void* context, std::int32_t handle, std::uint32_t code, void* record,
                                     std::uint32_t size);
    static void CloseThunk(void* context, std::int32_t handle);

    std::int32_t Open();
    bool Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size);
    void Close(std::int32_t handle);

    std::vector<const PciCard*> ScanLocked(std::uint32_t vendor, std::uint32_t device) const;
    PciCard* FindLocked(const PciSlot& slot);
    void ServeVersion(VersionRecord& record);
    void ServePciScan(PciScanRecord& record);
    void ServePciConfig(PciConfigRecord& record);

    mutable std::mutex mutex_;
    bool installed_ = false;
    bool driverPresent_ = true;
    std::uint32_t driverVersion_ = kDefaultDriverVersion;
    std::deque<PciCard> cards_;  // stable addresses
    std::uint32_t nextSlot_ = 0;
    std::map<std::uint32_t, Serving> serving_;
    std::optional<std::uint32_t> reportedCardCount_;
    std::vector<LoggedRequest> log_;
    std::vector<std::int32_t> openHandles_;
    std::int32_t nextHandle_ = 1;
};

// The size of the record that goes with a request code in this process's
// layout, or 0 for an unknown code.
std::uint32_t RecordSize(std::uint32_t code);

}  // namespace galvor::sim
