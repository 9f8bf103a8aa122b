// Card registration: finding the board whose resources the record names,
// opening its IOMMU group and VFIO device, its regions and mappings.
#include <fcntl.h>
#include <linux/vfio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <mutex>
#include <optional>

#include "galvor_linux.h"
#include "platform/linux/setup_problem.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/vfio_device.h"

namespace galvor::platform::vfio {
namespace {

// Drivers besides VFIO's that a member of a group may have without keeping
// the group from being used: the kernel's own allowances for bridges and
// stubs.
constexpr const char* kViableDrivers[] = {"pcieport", "pci-stub"};

// Transfer addresses are handed out in naturally aligned blocks of at
// least this size.
constexpr std::uint64_t kSmallestTransferRange = 256;

bool IsRange(const GalvorCardItem& item) { return item.type == GALVOR_ITEM_MEMORY || item.type == GALVOR_ITEM_IO; }

bool SameItems(const std::vector<FunctionItem>& listed, const GalvorCardResources& sent) {
    GalvorCardResources listedResources{};
    listedResources.itemCount = static_cast<std::uint32_t>(std::min<std::size_t>(listed.size(), GALVOR_MAX_CARD_ITEMS));
    for (std::uint32_t i = 0; i < listedResources.itemCount; ++i) listedResources.items[i] = listed[i].item;
    return GalvorSameResources(&listedResources, &sent) != 0;
}

// The container requests below take the number itself as their argument, not a pointer to it.
void* AsArgument(unsigned long value) { return reinterpret_cast<void*>(value); }

}  // namespace

void VfioDevice::ServeCardRegister(std::int32_t handle, GalvorCardRegistrationRecord& record) {
    ClearProblem();
    record.cardHandle = 0;
    GalvorCardResources& resources = record.resources;
    const GalvorCardItem* const items = resources.items;
    const GalvorCardItem* const end = items + GalvorValidItems(&resources);
    std::unique_lock lock(table_);
    // The handle may have been closed since the request came in.
    const Handle* const named = HandleLocked(handle);
    if (named == nullptr) return;
    auto card = std::make_unique<Card>();
    card->handle = handle;
    // Items that name no resource register without taking any card; a
    // card is taken by its ranges, which an interrupt alone does not name.
    if (std::any_of(items, end, [](const GalvorCardItem& item) { return GalvorItemHoldsResource(&item) != 0; })) {
        if (std::none_of(items, end, IsRange)) return;
        std::vector<FunctionItem> listed;
        for (const std::string& function : named->named) {
            if (!IsBoard(function)) continue;
            listed = FunctionItems(calls_, function);
            if (SameItems(listed, resources)) {
                card->function = function;
                break;
            }
        }
        // No board of this handle's card info has these items (gone from the
        // bus, or never named), or this process has registered it already.
        if (card->function.empty()) return;
        if (std::any_of(cards_.begin(), cards_.end(),
                        [&](const std::unique_ptr<Card>& other) { return other->function == card->function; })) {
            return;
        }
        const std::string group = LinkName(calls_, card->function, GALVOR_LINUX_GROUP_LINK);
        if (group.empty()) return NoIommu(card->function);
        const std::string driver = LinkName(calls_, card->function, GALVOR_LINUX_DRIVER_LINK);
        if (driver != GALVOR_LINUX_BOARD_DRIVER) return NotBound(card->function, driver);
        if (!OnlyBoardsBound(card->function, group)) return;
        if (!AttachLocked(*card, group)) return;
        if (!OpenRegionsLocked(*card, resources, listed)) return ReleaseLocked(*card);
    }
    card->cardHandle = nextCardHandle_++;
    record.cardHandle = card->cardHandle;
    cards_.push_back(std::move(card));
}

// A group gives whoever holds it every member bound to a VFIO driver: one
// with such a member that is no board is not opened, so that this process
// never holds a device that is not its own.
bool VfioDevice::OnlyBoardsBound(const std::string& function, const std::string& group) const {
    std::vector<std::string> foreign;
    for (const std::string& member : GroupMembers(calls_, group)) {
        const std::string driver = LinkName(calls_, member, GALVOR_LINUX_DRIVER_LINK);
        if (member != function && GalvorLinuxIsVfioDriver(driver.c_str()) && !IsBoard(member)) {
            foreign.push_back(member + " on " + driver);
        }
    }
    if (foreign.empty()) return true;
    ForeignInGroup(group, foreign);
    return false;
}

// A group is opened once and shared by its cards, because the kernel refuses a second open of the
// same group. Two functions of one group give one descriptor and a card count of 2.
bool VfioDevice::AttachLocked(Card& card, const std::string& groupName) {
    auto group = std::find_if(groups_.begin(), groups_.end(),
                              [&](const std::unique_ptr<Group>& g) { return g->name == groupName; });
    if (group == groups_.end()) {
        const std::string path = "/dev/vfio/" + groupName;
        const int fd = calls_.open(calls_.context, path.c_str(), O_RDWR);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) {
                NoPermission(groupName);
            } else if (errno == EBUSY) {
                GroupInUse(groupName);
            } else {
                Refused(card.function, path.c_str(), errno);
            }
            return false;
        }
        groups_.push_back(std::make_unique<Group>(Group{groupName, fd, 0}));
        // The insertion may have moved the vector's storage, so the iterator is taken anew.
        group = groups_.end() - 1;
        if (!JoinLocked(card, **group)) {
            // The new group still counts 0 cards, so this closes and forgets it.
            LeaveGroupLocked(group->get());
            return false;
        }
    }
    const int device = calls_.ioctl(calls_.context, (*group)->fd, VFIO_GROUP_GET_DEVICE_FD,
                                    const_cast<char*>(card.function.c_str()));
    if (device < 0) {
        Refused(card.function, "the device", errno);
        // Closes the group only if no other card uses it. The error is reported first, since a
        // close may change errno.
        LeaveGroupLocked(group->get());
        return false;
    }
    card.group = group->get();
    ++card.group->cards;
    card.device = device;
    return true;
}

// A group the process has just opened: viable, joined to the container,
// and the container's IOMMU set with its first group.
bool VfioDevice::JoinLocked(const Card& card, const Group& group) {
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (calls_.ioctl(calls_.context, group.fd, VFIO_GROUP_GET_STATUS, &status) != 0) {
        Refused(card.function, "the group's status", errno);
        return false;
    }
    if ((status.flags & VFIO_GROUP_FLAGS_VIABLE) == 0) {
        std::vector<std::string> others = GroupMembers(calls_, group.name);
        std::erase(others, card.function);
        for (const std::string& member : others) {
            const std::string driver = LinkName(calls_, member, GALVOR_LINUX_DRIVER_LINK);
            if (!driver.empty() && !GalvorLinuxIsVfioDriver(driver.c_str()) &&
                std::none_of(std::begin(kViableDrivers), std::end(kViableDrivers),
                             [&](const char* viable) { return driver == viable; })) {
                NotViable(group.name, others, member, driver);
                return false;
            }
        }
        NotViable(group.name, others, "", "");
        return false;
    }
    if ((status.flags & VFIO_GROUP_FLAGS_CONTAINER_SET) == 0 &&
        calls_.ioctl(calls_.context, group.fd, VFIO_GROUP_SET_CONTAINER, &container_) != 0) {
        Refused(card.function, "joining the group to the container", errno);
        return false;
    }
    if (iommuSet_) return true;
    if (calls_.ioctl(calls_.context, container_, VFIO_CHECK_EXTENSION, AsArgument(VFIO_TYPE1v2_IOMMU)) != 1) {
        NoIommuDriver(errno);
        return false;
    }
    if (calls_.ioctl(calls_.context, container_, VFIO_SET_IOMMU, AsArgument(VFIO_TYPE1v2_IOMMU)) != 0) {
        NoIommuDriver(errno);
        return false;
    }
    iommuSet_ = true;
    return true;
}

bool VfioDevice::OpenRegionsLocked(Card& card, GalvorCardResources& resources,
                                   const std::vector<FunctionItem>& listed) {
    vfio_region_info config{};
    config.argsz = sizeof config;
    config.index = VFIO_PCI_CONFIG_REGION_INDEX;
    if (calls_.ioctl(calls_.context, card.device, VFIO_DEVICE_GET_REGION_INFO, &config) == 0) {
        card.configOffset = static_cast<std::int64_t>(config.offset);
    }
    for (std::uint32_t i = 0; i < GalvorValidItems(&resources); ++i) {
        GalvorCardItem& item = resources.items[i];
        if (item.type == GALVOR_ITEM_INTERRUPT) {
            vfio_irq_info irq{};
            irq.argsz = sizeof irq;
            irq.index = VFIO_PCI_INTX_IRQ_INDEX;
            if (calls_.ioctl(calls_.context, card.device, VFIO_DEVICE_GET_IRQ_INFO, &irq) != 0 || irq.count == 0) {
                Refused(card.function, "the interrupt line", irq.count == 0 ? ENODEV : errno);
                return false;
            }
            card.interruptHandle = nextInterruptHandle_++;
            card.irq = item.base;
            item.word2.interruptHandle = card.interruptHandle;
            continue;
        }
        if (item.type != GALVOR_ITEM_MEMORY && item.type != GALVOR_ITEM_IO) continue;
        vfio_region_info region{};
        region.argsz = sizeof region;
        region.index = listed[i].bar;
        if (calls_.ioctl(calls_.context, card.device, VFIO_DEVICE_GET_REGION_INFO, &region) != 0) {
            Refused(card.function, "the regions", errno);
            return false;
        }
        Window window{item.type == GALVOR_ITEM_MEMORY, item.base, item.length,
                      static_cast<std::int64_t>(region.offset), nullptr, 0};
        if (window.memory) {
            if ((region.flags & VFIO_REGION_INFO_FLAG_MMAP) == 0) {
                const PciIds ids = ReadIds(calls_, card.function).value_or(PciIds{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
                Unmappable(card.function, listed[i].bar, ids.vendor, ids.device);
                return false;
            }
            const std::size_t page = calls_.pageBytes(calls_.context);
            window.mappedBytes = (item.length + page - 1) / page * page;
            window.mapped = calls_.mmap(calls_.context, window.mappedBytes, card.device, window.regionOffset);
            window.start = TransferAddressLocked(card, item.length);
            if (window.mapped == nullptr || window.start == 0) {
                Refused(card.function, "mapping the memory", window.mapped == nullptr ? errno : ENOSPC);
                if (window.mapped != nullptr) calls_.munmap(calls_.context, window.mapped, window.mappedBytes);
                return false;
            }
            item.word2.transferAddress = window.start;
            item.userAddress = GalvorAddressOf(window.mapped);
        }
        card.windows.push_back(window);
    }
    return true;
}

std::uint32_t VfioDevice::TransferAddressLocked(const Card& pending, std::uint32_t length) const {
    const std::uint64_t size = std::bit_ceil(std::max<std::uint64_t>(length, kSmallestTransferRange));
    const auto overlaps = [size](const Card& card, std::uint64_t start) {
        return std::any_of(card.windows.begin(), card.windows.end(), [&](const Window& window) {
            return window.memory && window.start < start + size && start < std::uint64_t{window.start} + window.length;
        });
    };
    for (std::uint64_t start = GALVOR_FIRST_TRANSFER_ADDRESS; start + size <= 0x100000000u; start += size) {
        if (!overlaps(pending, start) && std::none_of(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& card) {
                return overlaps(*card, start);
            })) {
            return static_cast<std::uint32_t>(start);
        }
    }
    return 0;
}

bool VfioDevice::ServeCardUnregister(const GalvorCardRegistrationRecord& record) {
    // The exclusive lock waits for transfers in progress, so none is using the device when it is
    // closed.
    std::unique_lock lock(table_);
    const auto card = std::find_if(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& c) {
        return record.cardHandle != 0 && c->cardHandle == record.cardHandle;
    });
    if (card == cards_.end()) return false;
    ReleaseLocked(**card);
    cards_.erase(card);
    return true;
}

// The interrupt goes first, because disabling it needs the open device; that also wakes its
// waiters, which hold their own reference to the line.
void VfioDevice::ReleaseLocked(Card& card) {
    // Closing the VFIO device below frees its interrupt even where VFIO
    // refused to take the trigger away.
    DisableLocked(card);
    for (const Window& window : card.windows) {
        if (window.mapped != nullptr) calls_.munmap(calls_.context, window.mapped, window.mappedBytes);
    }
    card.windows.clear();
    if (card.device >= 0) calls_.close(calls_.context, card.device);
    card.device = -1;
    if (card.group != nullptr) {
        // Counted down before the call, which closes the group only at 0 and may destroy it; the
        // card's pointer is cleared afterwards.
        --card.group->cards;
        LeaveGroupLocked(card.group);
    }
    card.group = nullptr;
}

// Closes a group no registered card uses any more; with the last group the
// container gives up its IOMMU too.
void VfioDevice::LeaveGroupLocked(Group* group) {
    if (group->cards > 0) return;
    calls_.close(calls_.context, group->fd);
    std::erase_if(groups_, [group](const std::unique_ptr<Group>& g) { return g.get() == group; });
    // Makes the next group to join set the IOMMU again.
    if (groups_.empty()) iommuSet_ = false;
}

}  // namespace galvor::platform::vfio
