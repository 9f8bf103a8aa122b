// A fake of the Linux system beneath the library's VFIO device: sysfs in a
// temporary folder and VFIO's nodes, served by a simulated machine's own
// cards. It sits beneath the machine as the device that serves its
// requests, so that the machine keeps its log, faults and handles while the
// Linux device does the work, and its calls reach these cards: their
// configuration space, their ranges through reads, writes and mappings, and
// their interrupt lines over the device's real eventfds.
//
// Like vfio-pci with a bridge that lacks PCI 2.3 masking: an interrupt
// masks the line until the device unmasks it, and unmasking a line whose
// card still asserts it interrupts again at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machine.h"
#include "platform/linux/system_calls.h"
#include "platform/linux/vfio_device.h"

namespace galvor::testing {

class FakeVfio final : public sim::DeviceBeneath {
public:
    FakeVfio();
    ~FakeVfio() override;
    FakeVfio(const FakeVfio&) = delete;
    FakeVfio& operator=(const FakeVfio&) = delete;

    // The set-up a card starts with, as the machine's set-up binds them: a
    // board (by the ids it has when the library looks) bound to vfio-pci,
    // any other card to no driver; each in the IOMMU group named by its bus
    // number (the cards behind one bridge share it).
    void SetDriver(const sim::PciCard& card, const std::string& driver);  // "": none
    void SetGroup(const sim::PciCard& card, const std::string& group);    // "": no IOMMU
    void RemoveFromSysfs(const sim::PciCard& card);
    // An attribute file ("irq", "resource", ...) with the content given
    // rather than the card's own, as a hostile or broken sysfs has it.
    void SetAttribute(const sim::PciCard& card, const std::string& attribute, const std::string& content);

    // Faults of the whole system.
    enum class GroupNode { Usable, NoPermission, InUseElsewhere };
    void SetGroupNode(GroupNode node);
    void SetVfioPresent(bool present);
    void SetMemoryMappable(bool mappable);  // memory regions carry the mmap flag
    void SetLineShared(bool shared);        // enabling a line's trigger is busy
    void SetUnmaskRefused(bool refused);    // unmasking a line fails
    void SetDisableRefused(bool refused);   // taking a line's trigger away fails
    void SetShortReads(bool shortReads);    // region reads move a byte less

    // The fake sysfs's root, in place of /sys.
    const std::string& SysfsRoot() const { return root_; }

    // What the device holds in the fake: VFIO objects and mappings.
    int OpenObjects() const;
    int Mappings() const;

    // The device beneath the machine.
    GalvorDevice Device() override { return device_.Table(); }
    void CardAdded(sim::PciCard& card) override;
    void InterruptLocked(sim::PciCard& card) override;
    std::uint32_t InterruptCountLocked(const sim::PciCard& card) const override;
    bool HoldsLocked(const sim::PciCard& card) const override;
    int Registrations() const override;
    int PendingWaits() const override { return polls_; }
    int EnabledInterrupts() const override;  // devices whose trigger VFIO holds
    void Release() override { device_.Release(); }

private:
    struct Card {
        sim::PciCard* card;
        std::string name;
        std::optional<std::string> driver;  // set by SetDriver
        std::string group;
        std::map<std::string, std::string> attributes;  // set by SetAttribute
    };
    enum class Kind { Container, Group, Device };
    struct Object {
        Kind kind;
        std::string group;      // groups and devices
        Card* card = nullptr;   // devices
        int container = -1;     // groups: the container they joined
        bool iommuSet = false;  // containers
        int trigger = -1;       // devices: VFIO's own reference to the eventfd an interrupt signals
        bool masked = false;
        std::uint32_t count = 0;
    };

    static int Open(void* context, const char* path, int flags);
    static ssize_t Readlink(void* context, const char* path, char* target, std::size_t bytes);
    static int Ioctl(void* context, int fd, unsigned long request, void* argument);
    static ssize_t Pread(void* context, int fd, void* buffer, std::size_t bytes, std::int64_t offset);
    static ssize_t Pwrite(void* context, int fd, const void* buffer, std::size_t bytes, std::int64_t offset);
    static void* Mmap(void* context, std::size_t bytes, int fd, std::int64_t offset);
    static int Munmap(void* context, void* address, std::size_t bytes);
    static int Poll(void* context, pollfd* fds, nfds_t count, int timeoutMs);
    static int Close(void* context, int fd);

    int OpenNode(const std::string& path);
    int ContainerIoctl(int fd, Object& container, unsigned long request, void* argument);
    int GroupIoctl(Object& group, unsigned long request, void* argument);
    static int DeviceIoctl(const Card& card, bool mappable, unsigned long request, void* argument);
    int SetIrqs(int fd, const void* argument);
    int GroupsIn(int container) const;
    bool Viable(const std::string& group) const;
    static void DropTrigger(Object& device);
    // The card item a device region's offset falls in, and the offset in it.
    struct Place {
        const Card* card;
        std::uint32_t region;
        std::uint32_t item;  // BARs
        std::uint32_t offset;
        std::uint32_t length;
    };
    bool Locate(int fd, std::int64_t offset, std::size_t bytes, Place& place) const;
    bool Owns(int fd) const;
    int Reserve();
    Card* CardNamed(const std::string& name);
    static std::string DriverOf(const Card& card);
    Card& CardOf(const sim::PciCard& card);
    void WriteFiles(const Card& card) const;
    const Card* CardOfPath(const std::string& path);
    void LinkCard(const Card& card) const;
    void Relink(const std::filesystem::path& link, const std::string& target) const;
    std::string CardDirectory(const Card& card) const;
    std::filesystem::path GroupDirectory(const std::string& group) const;

    const std::string root_;
    const platform::vfio::SystemCalls calls_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Card>> cards_;
    std::map<int, Object> objects_;
    std::map<void*, sim::UserView> views_;
    std::set<std::string> openGroups_;
    std::atomic<int> polls_{0};
    GroupNode groupNode_ = GroupNode::Usable;
    bool vfioPresent_ = true;
    bool mappable_ = true;
    bool lineShared_ = false;
    bool unmaskRefused_ = false;
    bool disableRefused_ = false;
    bool shortReads_ = false;
    // Last: it goes first, releasing what it holds in the fake.
    platform::vfio::VfioDevice device_;
};

}  // namespace galvor::testing
