#include "fake_vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "galvor_linux.h"
#include "galvor_pci.h"

namespace galvor::testing {
namespace {

namespace fs = std::filesystem;

// Regions lie this far apart in a device's file, as vfio-pci lays them out.
constexpr int kRegionShift = 40;
constexpr std::uint32_t kConfigRegion = VFIO_PCI_CONFIG_REGION_INDEX;
// The kernel's resource flags, as sysfs shows them.
constexpr unsigned kResourceIo = 0x100;
constexpr unsigned kResourceMemory = 0x200;
// A resource list holds the six BARs, the ROM and six more (SR-IOV).
constexpr std::uint32_t kResourceLines = 13;

// mkdtemp replaces the six X's in place, so the same string holds the finished path afterwards.
std::string MakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "galvor-sysfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the fake sysfs");
    return pattern;
}

// Reports an error as a system call does: errno carries the reason and the return value is -1.
int Fail(int error) {
    errno = error;
    return -1;
}

// Each BAR's item on the card: the range its base address register
// decodes, found as the library finds its windows.
std::array<std::optional<std::uint32_t>, GALVOR_PCI_BASE_ADDRESSES> BarItems(const sim::PciCard& card) {
    // A register with no item stays empty, which callers treat as a region of size zero or as a
    // failed access.
    std::array<std::optional<std::uint32_t>, GALVOR_PCI_BASE_ADDRESSES> items;
    const auto bar = [](void* context, std::uint32_t space) {
        const auto& pci = *static_cast<const sim::PciCard*>(context);
        return pci.Read32(GalvorPciSpaceOffset(space));
    };
    // One bit per register already matched: an item found at register 2 sets bit 2 (value 4), and
    // the mask goes into the next search.
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < GALVOR_MAX_CARD_ITEMS; ++i) {
        const GalvorCardItem item = card.Item(i);
        if (item.type != GALVOR_ITEM_MEMORY && item.type != GALVOR_ITEM_IO) continue;
        // The const_cast only fits the callback's void pointer; the lambda turns it back into a
        // const card and just reads.
        const std::uint32_t space = GalvorPciSpaceOf(bar, const_cast<sim::PciCard*>(&card), taken,
                                                     item.type == GALVOR_ITEM_MEMORY, item.base);
        // An item that matches none of the base address registers is left out, which also keeps
        // the index inside the array.
        if (space >= GALVOR_PCI_BASE_ADDRESSES) continue;
        taken |= 1u << space;
        items[space] = i;
    }
    return items;
}

void WriteFile(const fs::path& path, const std::string& content) {
    // Replaced whole, so that a reader with the old one open reads it whole,
    // and written under a name of its own, as two threads may write it.
    static std::atomic<unsigned> written{0};
    const fs::path fresh = path.string() + "." + std::to_string(++written);
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // rename below moves a complete file.
    std::ofstream(fresh, std::ios::binary) << content;
    fs::rename(fresh, path);
}

// Gives at least four digits and a newline, so 0x1a becomes "0x001a". Even a full 32-bit value
// needs only 12 bytes with its terminator.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x\n", value);
    return text;
}

}  // namespace

// The kernel's own calls serve the eventfds, their reads and writes,
// directory lists and the page size; the fake's serve VFIO's nodes and the
// sysfs links it keeps current.
FakeVfio::FakeVfio()
    : root_(MakeRoot()),
      calls_([this] {
          platform::vfio::SystemCalls calls = platform::vfio::KernelCalls();
          calls.context = this;
          calls.open = Open;
          calls.ioctl = Ioctl;
          calls.pread = Pread;
          calls.pwrite = Pwrite;
          calls.mmap = Mmap;
          calls.munmap = Munmap;
          calls.poll = Poll;
          calls.close = Close;
          calls.readlink = Readlink;
          calls.sysfsRoot = root_.c_str();
          return calls;
      }()),
      device_(calls_) {
    fs::create_directories(root_ + GALVOR_LINUX_PCI_FUNCTIONS);
    fs::create_directories(root_ + GALVOR_LINUX_IOMMU_GROUPS);
}

FakeVfio::~FakeVfio() {
    // The device goes first, while the folder named in its call table still exists. Errors from
    // the removal are dropped, as a destructor must not throw.
    device_.Release();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void FakeVfio::CardAdded(sim::PciCard& card) {
    const GalvorPciSlot& slot = card.location();
    char name[GALVOR_LINUX_FUNCTION_NAME_BYTES];
    GalvorLinuxFunctionName(slot, name);
    std::lock_guard lock(mutex_);
    auto entry = std::make_unique<Card>(Card{&card, name, std::nullopt, std::to_string(slot.bus)});
    fs::create_directories(CardDirectory(*entry));
    LinkCard(*entry);
    cards_.push_back(std::move(entry));
}

// An empty name leaves the card without a driver link. A group's node opens only while some card
// in it has the driver vfio-pci, so this also decides whether OpenNode finds the group.
void FakeVfio::SetDriver(const sim::PciCard& card, const std::string& driver) {
    std::lock_guard lock(mutex_);
    Card& entry = CardOf(card);
    entry.driver = driver;
    LinkCard(entry);
}

void FakeVfio::SetGroup(const sim::PciCard& card, const std::string& group) {
    std::lock_guard lock(mutex_);
    Card& entry = CardOf(card);
    fs::remove(GroupDirectory(entry.group) / "devices" / entry.name);
    entry.group = group;
    LinkCard(entry);
}

void FakeVfio::RemoveFromSysfs(const sim::PciCard& card) {
    std::lock_guard lock(mutex_);
    Card& entry = CardOf(card);
    fs::remove_all(CardDirectory(entry));
    fs::remove(GroupDirectory(entry.group) / "devices" / entry.name);
}

void FakeVfio::SetAttribute(const sim::PciCard& card, const std::string& attribute, const std::string& content) {
    std::lock_guard lock(mutex_);
    CardOf(card).attributes[attribute] = content;
}

void FakeVfio::SetGroupNode(GroupNode node) {
    std::lock_guard lock(mutex_);
    groupNode_ = node;
}
void FakeVfio::SetVfioPresent(bool present) {
    std::lock_guard lock(mutex_);
    vfioPresent_ = present;
}
void FakeVfio::SetMemoryMappable(bool mappable) {
    std::lock_guard lock(mutex_);
    mappable_ = mappable;
}
void FakeVfio::SetLineShared(bool shared) {
    std::lock_guard lock(mutex_);
    lineShared_ = shared;
}
void FakeVfio::SetUnmaskRefused(bool refused) {
    std::lock_guard lock(mutex_);
    unmaskRefused_ = refused;
}
void FakeVfio::SetDisableRefused(bool refused) {
    std::lock_guard lock(mutex_);
    disableRefused_ = refused;
}
void FakeVfio::SetShortReads(bool shortReads) {
    std::lock_guard lock(mutex_);
    shortReads_ = shortReads;
}

// Counts containers, groups and devices together, but not sysfs files, which are ordinary
// descriptors.
int FakeVfio::OpenObjects() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(objects_.size());
}

int FakeVfio::Mappings() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(views_.size());
}

// Delivers a card's interrupt to its open device, unless no trigger is set or the line is masked.
// Masking before the signal means that a line that stays asserted counts once until the unmask, as
// VFIO does for INTx.
void FakeVfio::InterruptLocked(sim::PciCard& card) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, object] : objects_) {
        if (object.kind != Kind::Device || object.card->card != &card || object.trigger < 0 || object.masked) continue;
        object.masked = true;
        ++object.count;
        const std::uint64_t one = 1;
        // An eventfd takes exactly eight bytes and adds them to its counter. A lost signal would
        // leave a waiter hanging, so a failed write ends the process at once.
        if (::write(object.trigger, &one, sizeof one) != sizeof one) std::abort();
    }
}

// Interrupts delivered since the trigger was last set, as SetIrqs starts the count again; zero
// when the card has no open device.
std::uint32_t FakeVfio::InterruptCountLocked(const sim::PciCard& card) const {
    std::lock_guard lock(mutex_);
    for (const auto& [fd, object] : objects_) {
        if (object.kind == Kind::Device && object.card->card == &card) return object.count;
    }
    return 0;
}

bool FakeVfio::HoldsLocked(const sim::PciCard& card) const {
    std::lock_guard lock(mutex_);
    for (const auto& [fd, object] : objects_) {
        if (object.kind == Kind::Device && object.card->card == &card) return true;
    }
    return false;
}

int FakeVfio::Registrations() const {
    std::lock_guard lock(mutex_);
    int devices = 0;
    for (const auto& [fd, object] : objects_) devices += object.kind == Kind::Device;
    return devices;
}

// A masked line still counts as enabled: only the trigger matters here.
int FakeVfio::EnabledInterrupts() const {
    std::lock_guard lock(mutex_);
    int enabled = 0;
    for (const auto& [fd, object] : objects_) enabled += object.kind == Kind::Device && object.trigger >= 0;
    return enabled;
}

std::string FakeVfio::CardDirectory(const Card& card) const {
    return root_ + GALVOR_LINUX_PCI_FUNCTIONS "/" + card.name;
}

fs::path FakeVfio::GroupDirectory(const std::string& group) const {
    return root_ + GALVOR_LINUX_IOMMU_GROUPS "/" + group;
}

// Call with mutex_ held. The result stays valid after the lock is released, because entries are
// never taken out of cards_.
FakeVfio::Card* FakeVfio::CardNamed(const std::string& name) {
    for (const std::unique_ptr<Card>& card : cards_) {
        if (card->name == name) return card.get();
    }
    return nullptr;
}

std::string FakeVfio::DriverOf(const Card& card) {
    const sim::PciCard& pci = *card.card;
    const bool board = pci.vendor() == GALVOR_BOARD_VENDOR_ID && pci.device() == GALVOR_BOARD_DEVICE_ID &&
                       pci.Read16(GALVOR_PCI_SUBSYSTEM_VENDOR_ID) == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID &&
                       pci.Read16(GALVOR_PCI_SUBSYSTEM_ID) == GALVOR_BOARD_SUBSYSTEM_ID;
    return card.driver.value_or(board ? GALVOR_LINUX_BOARD_DRIVER : "");
}

// The card whose directory a sysfs path lies in, if any.
const FakeVfio::Card* FakeVfio::CardOfPath(const std::string& path) {
    const std::string devices = root_ + GALVOR_LINUX_PCI_FUNCTIONS "/";
    if (!path.starts_with(devices)) return nullptr;
    std::lock_guard lock(mutex_);
    return CardNamed(path.substr(devices.size(), path.find('/', devices.size()) - devices.size()));
}

FakeVfio::Card& FakeVfio::CardOf(const sim::PciCard& card) {
    for (const std::unique_ptr<Card>& entry : cards_) {
        if (entry->card == &card) return *entry;
    }
    throw std::invalid_argument("a card of another machine");
}

// The driver and group links, and the group's link back.
// A link that another thread may read meanwhile: left alone when it names
// its target already, else replaced whole. An empty target removes it.
void FakeVfio::Relink(const fs::path& link, const std::string& target) const {
    std::error_code absent;
    if (target.empty()) {
        fs::remove(link, absent);
        return;
    }
    if (fs::read_symlink(link, absent) == target) return;
    static std::atomic<unsigned> made{0};
    const fs::path fresh = fs::path(root_) / (".link." + std::to_string(++made));
    fs::create_symlink(target, fresh);
    fs::rename(fresh, link);
}

void FakeVfio::LinkCard(const Card& card) const {
    const fs::path directory = CardDirectory(card);
    if (!fs::exists(directory)) return;
    const std::string driver = DriverOf(card);
    Relink(directory / GALVOR_LINUX_DRIVER_LINK, driver.empty() ? "" : "../../../bus/pci/drivers/" + driver);
    Relink(directory / GALVOR_LINUX_GROUP_LINK,
           card.group.empty() ? "" : "../../.." GALVOR_LINUX_IOMMU_GROUPS "/" + card.group);
    if (card.group.empty()) return;
    const fs::path members = GroupDirectory(card.group) / "devices";
    fs::create_directories(members);
    Relink(members / card.name, "../../../.." GALVOR_LINUX_PCI_FUNCTIONS "/" + card.name);
}

// The attribute files, from the card as it is now or as a test gave them.
void FakeVfio::WriteFiles(const Card& card) const {
    const sim::PciCard& pci = *card.card;
    const fs::path directory = CardDirectory(card);
    if (!fs::exists(directory)) return;
    const auto write = [&](const char* attribute, const std::string& content) {
        const auto given = card.attributes.find(attribute);
        WriteFile(directory / attribute, given == card.attributes.end() ? content : given->second);
    };
    std::string config(GALVOR_PCI_CONFIG_BYTES, '\0');
    for (std::uint32_t i = 0; i < GALVOR_PCI_CONFIG_BYTES; ++i) config[i] = static_cast<char>(pci.Read8(i));
    write("config", config);
    write("vendor", Hex(pci.Read16(GALVOR_PCI_VENDOR_ID)));
    write("device", Hex(pci.Read16(GALVOR_PCI_DEVICE_ID)));
    write("subsystem_vendor", Hex(pci.Read16(GALVOR_PCI_SUBSYSTEM_VENDOR_ID)));
    write("subsystem_device", Hex(pci.Read16(GALVOR_PCI_SUBSYSTEM_ID)));
    const bool pin = pci.Read8(GALVOR_PCI_INTERRUPT_PIN) != 0;
    write("irq", std::to_string(pin ? pci.Read8(GALVOR_PCI_INTERRUPT_LINE) : 0) + "\n");
    std::string resource;
    const auto items = BarItems(pci);
    for (std::uint32_t line = 0; line < kResourceLines; ++line) {
        unsigned long long start = 0, end = 0, flags = 0;
        if (line < GALVOR_PCI_BASE_ADDRESSES && items[line]) {
            const GalvorCardItem item = pci.Item(*items[line]);
            start = item.base;
            end = start + item.length - 1;
            flags = item.type == GALVOR_ITEM_MEMORY ? kResourceMemory : kResourceIo;
        }
        char text[80];
        std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016llx\n", start, end, flags);
        resource += text;
    }
    write("resource", resource);
}

// A real descriptor on /dev/null keeps the number unique in the process, so a fake object cannot
// clash with a sysfs file or an eventfd, and Close can end both kinds alike.
int FakeVfio::Reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

int FakeVfio::Open(void* context, const char* path, int flags) {
    auto& fake = *static_cast<FakeVfio*>(context);
    const std::string name(path);
    if (name.starts_with("/dev/vfio/")) return fake.OpenNode(name);
    if (const Card* entry = fake.CardOfPath(name)) fake.WriteFiles(*entry);
    return ::open(path, flags | O_CLOEXEC);
}

// A card's links, like its files, are as the card is now.
ssize_t FakeVfio::Readlink(void* context, const char* path, char* target, std::size_t bytes) {
    auto& fake = *static_cast<FakeVfio*>(context);
    if (const Card* entry = fake.CardOfPath(path)) {
        std::lock_guard lock(fake.mutex_);
        fake.LinkCard(*entry);
    }
    return ::readlink(path, target, bytes);
}

int FakeVfio::OpenNode(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string node = path.substr(std::strlen("/dev/vfio/"));
    if (!vfioPresent_) return Fail(ENOENT);
    if (node == "vfio") {
        const int fd = Reserve();
        objects_[fd] = {Kind::Container};
        return fd;
    }
    const bool known = std::any_of(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& card) {
        return card->group == node && DriverOf(*card) == GALVOR_LINUX_BOARD_DRIVER;
    });
    if (!known) return Fail(ENOENT);
    if (groupNode_ == GroupNode::NoPermission) return Fail(EACCES);
    // A group's node opens once at a time, in any process.
    if (groupNode_ == GroupNode::InUseElsewhere || openGroups_.contains(node)) return Fail(EBUSY);
    openGroups_.insert(node);
    const int fd = Reserve();
    objects_[fd] = {Kind::Group, node};
    return fd;
}

// The card's own methods take the machine's lock, which is held while the
// card interrupts into this fake: they are called without the fake's lock.
int FakeVfio::Ioctl(void* context, int fd, unsigned long request, void* argument) {
    auto& fake = *static_cast<FakeVfio*>(context);
    const Card* card = nullptr;
    bool mappable = false;
    {
        std::lock_guard lock(fake.mutex_);
        const auto object = fake.objects_.find(fd);
        if (object == fake.objects_.end()) return Fail(ENOTTY);
        if (object->second.kind == Kind::Container) return fake.ContainerIoctl(fd, object->second, request, argument);
        if (object->second.kind == Kind::Group) return fake.GroupIoctl(object->second, request, argument);
        card = object->second.card;
        mappable = fake.mappable_;
    }
    if (request == VFIO_DEVICE_SET_IRQS) return fake.SetIrqs(fd, argument);
    return DeviceIoctl(*card, mappable, request, argument);
}

// The kernel's container rules: the IOMMU is set once, on a container that
// holds a group, and goes again with the container's last group; a device
// comes only from a group whose container has its IOMMU set.
int FakeVfio::ContainerIoctl(int fd, Object& container, unsigned long request, void* argument) {
    const auto value = reinterpret_cast<std::uintptr_t>(argument);
    switch (request) {
        case VFIO_GET_API_VERSION: return VFIO_API_VERSION;
        case VFIO_CHECK_EXTENSION: return value == VFIO_TYPE1v2_IOMMU ? 1 : 0;
        case VFIO_SET_IOMMU:
            if (value != VFIO_TYPE1v2_IOMMU || container.iommuSet || GroupsIn(fd) == 0) return Fail(EINVAL);
            container.iommuSet = true;
            return 0;
        default: return Fail(ENOTTY);
    }
}

int FakeVfio::GroupIoctl(Object& group, unsigned long request, void* argument) {
    switch (request) {
        case VFIO_GROUP_GET_STATUS: {
            auto& status = *static_cast<vfio_group_status*>(argument);
            status.flags = (Viable(group.group) ? VFIO_GROUP_FLAGS_VIABLE : 0) |
                           (group.container >= 0 ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
            return 0;
        }
        case VFIO_GROUP_SET_CONTAINER: {
            const int fd = *static_cast<const int*>(argument);
            const auto container = objects_.find(fd);
            if (container == objects_.end() || container->second.kind != Kind::Container) return Fail(EBADF);
            if (group.container >= 0) return Fail(EINVAL);
            if (!Viable(group.group)) return Fail(EPERM);
            group.container = fd;
            return 0;
        }
        case VFIO_GROUP_GET_DEVICE_FD: {
            const auto container = objects_.find(group.container);
            if (container == objects_.end() || !container->second.iommuSet) return Fail(EINVAL);
            Card* card = CardNamed(static_cast<const char*>(argument));
            if (card == nullptr || card->group != group.group) return Fail(ENODEV);
            const int fd = Reserve();
            objects_[fd] = {Kind::Device, group.group, card};
            return fd;
        }
        default: return Fail(ENOTTY);
    }
}

int FakeVfio::GroupsIn(int container) const {
    return static_cast<int>(std::count_if(objects_.begin(), objects_.end(), [&](const auto& entry) {
        return entry.second.kind == Kind::Group && entry.second.container == container;
    }));
}

// The kernel lets a group be used while every member has no driver, a VFIO
// driver (vfio-pci and those built on it), or one that does no DMA of its
// own (bridges, the stub).
bool FakeVfio::Viable(const std::string& group) const {
    return std::all_of(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& card) {
        const std::string driver = DriverOf(*card);
        return card->group != group || driver.empty() || driver.find("vfio") != std::string::npos ||
               driver == "pci-stub" || driver == "pcieport";
    });
}

int FakeVfio::DeviceIoctl(const Card& card, bool mappable, unsigned long request, void* argument) {
    switch (request) {
        case VFIO_DEVICE_GET_INFO: {
            auto& info = *static_cast<vfio_device_info*>(argument);
            info.flags = VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET;
            info.num_regions = VFIO_PCI_NUM_REGIONS;
            info.num_irqs = VFIO_PCI_NUM_IRQS;
            return 0;
        }
        case VFIO_DEVICE_GET_REGION_INFO: {
            auto& region = *static_cast<vfio_region_info*>(argument);
            if (region.index >= VFIO_PCI_NUM_REGIONS) return Fail(EINVAL);
            // The region index sits above bit 40, so region 2 starts at 2 << 40; Locate takes the
            // same offset apart again.
            region.offset = std::uint64_t{region.index} << kRegionShift;
            // Size zero stands for a region that is not there, and is the answer for a register
            // without an item; only an index out of range is an error.
            region.size = 0;
            region.flags = 0;
            if (region.index == kConfigRegion) {
                region.size = GALVOR_PCI_CONFIG_BYTES;
                region.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
            } else if (region.index < GALVOR_PCI_BASE_ADDRESSES) {
                if (const auto item = BarItems(*card.card)[region.index]) {
                    const GalvorCardItem bar = card.card->Item(*item);
                    region.size = bar.length;
                    region.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
                    if (bar.type == GALVOR_ITEM_MEMORY && mappable) region.flags |= VFIO_REGION_INFO_FLAG_MMAP;
                }
            }
            return 0;
        }
        case VFIO_DEVICE_GET_IRQ_INFO: {
            auto& irq = *static_cast<vfio_irq_info*>(argument);
            // The comparison yields 1 or 0: one INTx line if the card has an interrupt pin, and
            // none for other interrupt kinds.
            irq.count = irq.index == VFIO_PCI_INTX_IRQ_INDEX && card.card->Read8(GALVOR_PCI_INTERRUPT_PIN) != 0;
            irq.flags = VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED;
            return 0;
        }
        default: return Fail(ENOTTY);
    }
}

// The trigger, its removal and the unmask of the line; a line that comes
// up or unmasked while its card asserts it interrupts at once. VFIO keeps a
// reference of its own to a trigger's eventfd until the trigger is taken
// away or the device closed.
int FakeVfio::SetIrqs(int fd, const void* argument) {
    vfio_irq_set set{};
    std::memcpy(&set, argument, sizeof set);
    std::int32_t eventfd = -1;
    if ((set.flags & VFIO_IRQ_SET_DATA_EVENTFD) != 0) {
        std::memcpy(&eventfd, static_cast<const std::uint8_t*>(argument) + sizeof set, sizeof eventfd);
    }
    sim::PciCard* card = nullptr;
    {
        std::lock_guard lock(mutex_);
        Object& device = objects_.at(fd);
        if (set.index != VFIO_PCI_INTX_IRQ_INDEX) return Fail(EINVAL);
        const std::uint32_t action = set.flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
        if (action == VFIO_IRQ_SET_ACTION_TRIGGER && set.count == 0) {
            if (disableRefused_) return Fail(EIO);
            DropTrigger(device);
            return 0;
        }
        if (action == VFIO_IRQ_SET_ACTION_TRIGGER && set.count == 1 && eventfd >= 0) {
            if (lineShared_) return Fail(EBUSY);
            const int reference = ::fcntl(eventfd, F_DUPFD_CLOEXEC, 0);
            if (reference < 0) return -1;
            DropTrigger(device);
            device.trigger = reference;
            device.masked = false;
            device.count = 0;
        } else if (action == VFIO_IRQ_SET_ACTION_UNMASK && set.count == 1) {
            if (unmaskRefused_) return Fail(EIO);
            device.masked = false;
        } else {
            return Fail(EINVAL);
        }
        card = device.card->card;
    }
    card->Update();
    return 0;
}

bool FakeVfio::Owns(int fd) const {
    std::lock_guard lock(mutex_);
    return objects_.contains(fd);
}

// Turns a device descriptor and file offset into a card, region and offset within it: (2 << 40) +
// 0x10 is offset 0x10 in region 2. Fails for other descriptors, empty regions and accesses that
// run past the end.
bool FakeVfio::Locate(int fd, std::int64_t offset, std::size_t bytes, Place& place) const {
    {
        std::lock_guard lock(mutex_);
        const auto object = objects_.find(fd);
        if (object == objects_.end() || object->second.kind != Kind::Device) return false;
        place.card = object->second.card;
    }
    place.region = static_cast<std::uint32_t>(offset >> kRegionShift);
    place.offset = static_cast<std::uint32_t>(offset & ((std::int64_t{1} << kRegionShift) - 1));
    if (place.region == kConfigRegion) {
        place.length = GALVOR_PCI_CONFIG_BYTES;
    } else if (place.region < GALVOR_PCI_BASE_ADDRESSES) {
        const auto item = BarItems(*place.card->card)[place.region];
        if (!item) return false;
        place.item = *item;
        place.length = place.card->card->Item(*item).length;
    } else {
        return false;
    }
    return place.offset + bytes <= place.length;
}

ssize_t FakeVfio::Pread(void* context, int fd, void* buffer, std::size_t bytes, std::int64_t offset) {
    auto& fake = *static_cast<FakeVfio*>(context);
    Place place{};
    // Sysfs files opened through Open are real ones and are read by the system.
    if (!fake.Owns(fd)) return ::pread(fd, buffer, bytes, offset);
    if (!fake.Locate(fd, offset, bytes, place)) return Fail(EINVAL);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (place.region == kConfigRegion) {
        for (std::size_t i = 0; i < bytes; ++i) out[i] = place.card->card->Read8(place.offset + i);
        return static_cast<ssize_t>(bytes);
    }
    if (bytes != 1 && bytes != 2 && bytes != 4) return Fail(EINVAL);
    // One access of the caller's width reaches the card as a single bus cycle, not byte by byte,
    // since registers may react to each read.
    const std::uint32_t value = place.card->card->BusRead(place.item, place.offset, static_cast<std::uint32_t>(bytes));
    std::memcpy(out, &value, bytes);
    std::lock_guard lock(fake.mutex_);
    // The short read shows only in the returned count, one less than asked; the buffer is filled
    // in full. Configuration reads are not affected.
    return static_cast<ssize_t>(fake.shortReads_ ? bytes - 1 : bytes);
}

ssize_t FakeVfio::Pwrite(void* context, int fd, const void* buffer, std::size_t bytes, std::int64_t offset) {
    auto& fake = *static_cast<FakeVfio*>(context);
    Place place{};
    // Configuration space is read-only here, although its region info offers writing.
    if (!fake.Locate(fd, offset, bytes, place) || place.region == kConfigRegion) return Fail(EINVAL);
    if (bytes != 1 && bytes != 2 && bytes != 4) return Fail(EINVAL);
    std::uint32_t value = 0;
    std::memcpy(&value, buffer, bytes);
    place.card->card->BusWrite(place.item, place.offset, static_cast<std::uint32_t>(bytes), value);
    return static_cast<ssize_t>(bytes);
}

void* FakeVfio::Mmap(void* context, std::size_t bytes, int fd, std::int64_t offset) {
    auto& fake = *static_cast<FakeVfio*>(context);
    Place place{};
    // Only a whole memory BAR can be mapped, from its start; more bytes than its length are
    // accepted, which leaves room for page rounding. Zero bytes are passed to Locate, so it checks
    // just the offset.
    if (!fake.Locate(fd, offset, 0, place) || place.region == kConfigRegion || place.offset != 0 ||
        place.card->card->Item(place.item).type != GALVOR_ITEM_MEMORY || bytes < place.length) {
        errno = EINVAL;
        return nullptr;
    }
    sim::UserView view = place.card->card->MapItem(place.item);
    std::lock_guard lock(fake.mutex_);
    if (!fake.mappable_ || view.address() == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Taken before the move, after which the view may no longer hold its address.
    void* address = view.address();
    fake.views_.emplace(address, std::move(view));
    return address;
}

int FakeVfio::Munmap(void* context, void* address, std::size_t bytes) {
    auto& fake = *static_cast<FakeVfio*>(context);
    std::lock_guard lock(fake.mutex_);
    // Erasing the entry destroys the view and so ends the mapping; an address that is not in the
    // table goes to the system.
    return fake.views_.erase(address) == 1 ? 0 : ::munmap(address, bytes);
}

int FakeVfio::Poll(void* context, pollfd* fds, nfds_t count, int timeoutMs) {
    auto& fake = *static_cast<FakeVfio*>(context);
    // Counts the calls now inside poll. The mutex is not held, because InterruptLocked needs it to
    // write the eventfd that ends the wait.
    ++fake.polls_;
    const int ready = ::poll(fds, count, timeoutMs);
    --fake.polls_;
    return ready;
}

void FakeVfio::DropTrigger(Object& device) {
    if (device.trigger >= 0) ::close(device.trigger);
    device.trigger = -1;
}

int FakeVfio::Close(void* context, int fd) {
    auto& fake = *static_cast<FakeVfio*>(context);
    {
        std::lock_guard lock(fake.mutex_);
        const auto object = fake.objects_.find(fd);
        if (object != fake.objects_.end()) {
            const Object closed = object->second;
            fake.DropTrigger(object->second);
            fake.objects_.erase(object);
            if (closed.kind == Kind::Group) {
                fake.openGroups_.erase(closed.group);
                // The container's last group takes the IOMMU with it.
                const auto container = fake.objects_.find(closed.container);
                if (container != fake.objects_.end() && fake.GroupsIn(closed.container) == 0) {
                    container->second.iommuSet = false;
                }
            }
        }
    }
    return ::close(fd);
}

}  // namespace galvor::testing
