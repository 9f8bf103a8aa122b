// The Linux VFIO device beneath the library, over the fake of its system:
// each way the machine's set-up can be missing, with the export's result,
// its text, the line that says what to do and what galvor-tool says; and
// what a closed handle leaves behind.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_device.h"
#include "fake_vfio.h"
#include "galvor.h"
#include "galvor_device.h"
#include "linux_driver.h"
#include "open_failure_texts.h"
#include "sim_device.h"
#include "test_support.h"
#include "tool.h"

namespace galvor::testing {
namespace {

void GALVOR_CALL Count() {}

class LinuxDevice : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { GALVOR_CloseAll(); }

    // A machine of two boards behind one bridge (IOMMU group 1), the first
    // with its register window in ports, over a fresh fake.
    void Fresh() {
        GALVOR_CloseAll();
        std::destroy_at(&machine);
        std::construct_at(&machine);
        auto owned = std::make_unique<FakeVfio>();
        fake = owned.get();
        machine.PlaceBeneath(std::move(owned));
        machine.Install();
        board = &machine.AddBoard({.boardWindow = sim::WindowKind::Io});
        neighbour = &machine.AddBoard();
    }

    // galvor-tool on the boards behind the machine, its own channel reaching
    // them as the library does: its status, and what it wrote.
    struct ToolRun {
        int status;
        std::string out, err;
    };
    ToolRun Tool(const std::vector<std::string>& args) {
        char* out = nullptr;
        char* err = nullptr;
        std::size_t outBytes = 0, errBytes = 0;
        std::FILE* outStream = open_memstream(&out, &outBytes);
        std::FILE* errStream = open_memstream(&err, &errBytes);
        const std::unique_ptr<tool::Backend> backend = tool::LinuxDriver(machine.Device());
        const int status = tool::RunToolOn(*backend, args, stdin, outStream, errStream);
        std::fclose(outStream);
        std::fclose(errStream);
        ToolRun run{status, std::string(out, outBytes), std::string(err, errBytes)};
        std::free(out);
        std::free(err);
        return run;
    }

    void ExpectNothingHeld() {
        EXPECT_EQ(machine.OpenHandles(), 0);
        EXPECT_EQ(fake->OpenObjects(), 0);
        EXPECT_EQ(fake->Mappings(), 0);
    }

    // The driver's requests on a handle of the machine's device, as a
    // program that uses the device itself sends them.
    template <typename Record>
    bool Send(int32_t on, uint32_t code, Record& record) {
        const GalvorDevice device = machine.Device();
        return device.control(device.context, on, code, &record, sizeof record) != 0;
    }
    int32_t OpenHandle() {
        const GalvorDevice device = machine.Device();
        return device.open(device.context);
    }
    void CloseHandle(int32_t handle) {
        const GalvorDevice device = machine.Device();
        device.close(device.context, handle);
    }
    // Card info, then a registration of every item it listed.
    GalvorCardRegistrationRecord Register(int32_t on, const sim::PciCard& card) {
        GalvorPciCardInfoRecord info{};
        info.slot = card.location();
        EXPECT_TRUE(Send(on, GALVOR_REQUEST_PCI_CARD_INFO, info));
        GalvorCardRegistrationRecord registration{};
        registration.resources = info.resources;
        EXPECT_TRUE(Send(on, GALVOR_REQUEST_CARD_REGISTER, registration));
        return registration;
    }
    // The registered board's interrupt, enabled with the kill command the
    // library gives it (the bridge's interrupt control through BAR1).
    GalvorInterruptRecord Enable(int32_t on, const GalvorCardRegistrationRecord& registration) {
        const GalvorCardItem& bridgePorts = registration.resources.items[1];
        kill = {GALVOR_PORT_WRITE_IMM32, bridgePorts.base + GALVOR_BRIDGE_INTERRUPT_CONTROL, 0, 0, 0, 0};
        GalvorInterruptRecord interrupt{};
        interrupt.interruptHandle = registration.resources.items[3].word2.interruptHandle;
        interrupt.options = GALVOR_INTERRUPT_OPTIONS;
        interrupt.commandList = GalvorAddressOf(&kill);
        interrupt.commandCount = 1;
        EXPECT_TRUE(Send(on, GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt));
        EXPECT_EQ(interrupt.enableOk, 1u);
        return interrupt;
    }
    // A wait on a thread of its own, once the fake sees it blocked in poll.
    std::future<WaitOutcome> BlockedWait(int32_t on, const GalvorInterruptRecord& interrupt) {
        auto wait = std::async(std::launch::async, [this, on, interrupt] {
            GalvorInterruptRecord record = interrupt;
            const bool success = Send(on, GALVOR_REQUEST_INTERRUPT_WAIT, record);
            return WaitOutcome{record, success};
        });
        EXPECT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
        return wait;
    }
    static bool Ended(std::future<WaitOutcome>& wait) {
        return Eventually([&] { return wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

    sim::Machine machine;
    FakeVfio* fake = nullptr;
    sim::PciCard* board = nullptr;
    sim::PciCard* neighbour = nullptr;
    GalvorTransferRecord kill{};
};

// The steps of a program that uses board 1, in order.
enum class Step { DriverInit, Open, Enable, PortRead };

int32_t RunStep(Step step) {
    switch (step) {
        case Step::DriverInit: return GALVOR_DriverInit();
        case Step::Open: return GALVOR_OpenBoard(1, 1);
        case Step::Enable:
            EXPECT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, Count), GALVOR_NoError);
            return GALVOR_EnableInt(1);
        case Step::PortRead: {
            uint8_t value = 0;
            return GALVOR_ReadByte(1, 0x10, &value);
        }
    }
    return -1;
}

TEST_F(LinuxDevice, EachMissingSetUpFailsItsStepAndSaysWhatToDo) {
    struct Fault {
        const char* name;
        void (*arrange)(FakeVfio& fake, const sim::PciCard& board, const sim::PciCard& neighbour);
        Step step;  // arranged just before it, and failing there
        int32_t result;
        const char* text;     // what a failed open leaves, or nullptr
        const char* problem;  // the start of the line that says what to do
        // galvor-tool's command that meets it, and what it says before that
        // line (none when the tool, detecting afresh, does not meet it).
        std::vector<std::string> command;
        const char* says;
    };
    const std::vector<std::string> readBoard = {"1", "board:10.b"};
    const char* const openFailed = "galvor-tool: board 1: GALVOR_OpenFailed (17): opening the card failed";
    const Fault faults[] = {
        {"VFIO absent", [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetVfioPresent(false); },
         Step::DriverInit, GALVOR_DriverOpenError, nullptr,
         "VFIO is not available: /dev/vfio/vfio is missing; turn the IOMMU on (intel_iommu=on or amd_iommu=on",
         {"list"}, "galvor-tool: list: GALVOR_DriverOpenError (1)"},
        {"no IOMMU group", [](FakeVfio& f, const sim::PciCard& b, const sim::PciCard&) { f.SetGroup(b, ""); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText, "0000:01:00.0 is in no IOMMU group: the IOMMU is off",
         readBoard, openFailed},
        {"bound elsewhere", [](FakeVfio& f, const sim::PciCard& b, const sim::PciCard&) { f.SetDriver(b, "parport_pc"); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText,
         "0000:01:00.0 is bound to parport_pc, not vfio-pci: bind it as root with galvor-tool bind -s 0000:01:00.0",
         readBoard, openFailed},
        {"bound to nothing", [](FakeVfio& f, const sim::PciCard& b, const sim::PciCard&) { f.SetDriver(b, ""); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText, "0000:01:00.0 is bound to no driver, not vfio-pci", readBoard,
         openFailed},
        {"group not permitted",
         [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetGroupNode(FakeVfio::GroupNode::NoPermission); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText,
         "no permission on /dev/vfio/1: install the udev rule 70-galvor.rules and join the group galvor", readBoard,
         openFailed},
        {"group busy",
         [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetGroupNode(FakeVfio::GroupNode::InUseElsewhere); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText, "/dev/vfio/1 is in use by another process", readBoard,
         openFailed},
        {"group not viable", [](FakeVfio& f, const sim::PciCard&, const sim::PciCard& n) { f.SetDriver(n, "e1000"); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText, "IOMMU group 1 is not viable: 0000:01:01.0 in it is bound to e1000",
         readBoard, openFailed},
        {"memory not mappable", [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetMemoryMappable(false); },
         Step::Open, GALVOR_OpenFailed, kCardInUseText,
         "BAR0 of 0000:01:00.0 cannot be mapped: it does not start on a page boundary; boot with "
         "pci=resource_alignment=12@pci:10b5:9050",
         readBoard, openFailed},
        {"card gone", [](FakeVfio& f, const sim::PciCard& b, const sim::PciCard&) { f.RemoveFromSysfs(b); },
         Step::Open, GALVOR_OpenFailed, kCardOutOfRangeText, "", {}, nullptr},
        {"line shared", [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetLineShared(true); },
         Step::Enable, GALVOR_IntError, nullptr,
         "the interrupt line (IRQ 11) of 0000:01:00.0 is shared with another device, and vfio-pci needs it alone",
         {"irq", "1"}, "galvor-tool: irq board 1: GALVOR_IntError (4): interrupt set-up refused"},
        {"short read", [](FakeVfio& f, const sim::PciCard&, const sim::PciCard&) { f.SetShortReads(true); },
         Step::PortRead, GALVOR_AccessFailed, nullptr, "", readBoard,
         "galvor-tool: board 1 board:10.b: GALVOR_AccessFailed (24): a register access could not be made: the "
         "Transfer request failed"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        Fresh();
        for (const Step step : {Step::DriverInit, Step::Open, Step::Enable, Step::PortRead}) {
            if (step == Step::Open) {
                ASSERT_EQ(GALVOR_DetectBoards(), 2u);
            }
            if (step == fault.step) fault.arrange(*fake, *board, *neighbour);
            const int32_t result = RunStep(step);
            if (step != fault.step) {
                ASSERT_EQ(result, GALVOR_NoError);
                continue;
            }
            EXPECT_EQ(result, fault.result);
            if (fault.text != nullptr) {
                EXPECT_EQ(bridge::lastErrorText, std::string(fault.text));
            }
            break;
        }
        // The line begins as given; a fault that is no set-up problem leaves none.
        const std::string problem = GalvorSystemDeviceProblem();
        EXPECT_TRUE(problem.starts_with(fault.problem) && (fault.problem[0] != '\0' || problem.empty())) << problem;
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        // The tool says the result, and the line, on one line.
        if (!fault.command.empty()) {
            EXPECT_EQ(Tool(fault.command).err, fault.says + (problem.empty() ? "" : ": " + problem) + "\n");
        }
        ExpectNothingHeld();
    }
}

// The doctor registers each board and enables its interrupt line as an open
// and an enable do, and says for each what is missing.
TEST_F(LinuxDevice, DoctorSaysForEachBoardWhatIsMissing) {
    const char* const ready = "ready: vfio-pci has it, its memory windows map, its interrupt line is its own";
    ToolRun run = Tool({"doctor"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("board 1 (0000:01:00.0): ") + ready + "\nboard 2 (0000:01:01.0): " + ready + "\n");

    fake->SetGroup(*neighbour, "2");
    fake->SetDriver(*neighbour, "parport_pc");
    fake->SetLineShared(true);
    run = Tool({"doctor"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "board 1 (0000:01:00.0): the interrupt line (IRQ 11) of 0000:01:00.0 is shared with another device, and "
              "vfio-pci needs it alone: move the board to another slot or unbind the other device, see docs/linux.md\n"
              "board 2 (0000:01:01.0): 0000:01:01.0 is bound to parport_pc, not vfio-pci: bind it as root with "
              "galvor-tool bind -s 0000:01:01.0, see docs/linux.md\n");
    EXPECT_EQ(run.err, "");
    ExpectNothingHeld();
}

// The library always unregisters before it closes; a program that does not
// still leaves nothing behind.
TEST_F(LinuxDevice, AClosedHandleReleasesWhatItRegistered) {
    const int32_t handle = OpenHandle();
    ASSERT_GE(handle, 0);
    const GalvorCardRegistrationRecord registration = Register(handle, *board);
    ASSERT_NE(registration.cardHandle, 0u);
    Enable(handle, registration);
    EXPECT_EQ(machine.EnabledInterrupts(), 1);
    EXPECT_GT(fake->Mappings(), 0);

    CloseHandle(handle);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
    EXPECT_EQ(machine.Registrations(), 0);
    ExpectNothingHeld();
}

// A network card bound to vfio-pci on a bus of its own (IOMMU group 2): a
// memory BAR, a port BAR and its interrupt line.
sim::PciCard& AddNetworkCard(sim::Machine& machine) {
    sim::PciCard& card = machine.AddCard(0x8086, 0x10D3, 0x8086, 0xA01F, GalvorPciSlot{2, 0, 0});
    card.AddMemoryRange(0, 4096);
    card.AddIoRange(2, 32);
    card.AddInterrupt();
    return card;
}

// The items a registration of the whole card would name.
GalvorCardResources ItemsOf(const sim::PciCard& card, std::uint32_t count) {
    GalvorCardResources resources{};
    resources.itemCount = count;
    for (std::uint32_t i = 0; i < count; ++i) resources.items[i] = card.Item(i);
    return resources;
}

// The device registers nothing but a board that card info named on the
// handle, by its ranges, and answers configuration requests for boards only:
// a card bound to vfio-pci that is no board is neither mapped nor reached.
TEST_F(LinuxDevice, OnlyABoardThatCardInfoNamedRegisters) {
    sim::PciCard& network = AddNetworkCard(machine);
    // A card with the board's ids whose only item is its interrupt.
    sim::PciCard& interruptOnly = machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID,
                                                  GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID,
                                                  GalvorPciSlot{3, 0, 0});
    interruptOnly.AddInterrupt();
    const int32_t handle = OpenHandle();

    GalvorPciCardInfoRecord info{};
    info.slot = network.location();
    ASSERT_TRUE(Send(handle, GALVOR_REQUEST_PCI_CARD_INFO, info));
    EXPECT_EQ(info.resources.itemCount, 0u) << "card info lists a foreign card's resources";
    info.slot = interruptOnly.location();
    ASSERT_TRUE(Send(handle, GALVOR_REQUEST_PCI_CARD_INFO, info));
    ASSERT_EQ(info.resources.itemCount, 1u);
    GalvorCardRegistrationRecord unnamedBoard{};
    unnamedBoard.resources = ItemsOf(*neighbour, 4);
    const struct {
        const char* name;
        GalvorCardResources resources;
    } refusals[] = {
        {"a card that is no board", ItemsOf(network, 3)},
        {"a board card info did not name on this handle", unnamedBoard.resources},
        {"a board's interrupt item alone", ItemsOf(interruptOnly, 1)},
    };
    Register(handle, *board);  // card info names the board on this handle
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        GalvorCardRegistrationRecord registration{};
        registration.resources = refusal.resources;
        EXPECT_TRUE(Send(handle, GALVOR_REQUEST_CARD_REGISTER, registration));
        EXPECT_EQ(registration.cardHandle, 0u);
    }
    EXPECT_EQ(machine.Registrations(), 1) << "only the board is registered";

    uint32_t value = 0;
    GalvorPciConfigRecord read = GalvorConfigReadRecord(network.location(), GALVOR_PCI_VENDOR_ID, &value);
    EXPECT_FALSE(Send(handle, GALVOR_REQUEST_PCI_CONFIG, read));
    EXPECT_EQ(value, 0xFFFFFFFFu) << "a foreign card's configuration is read as nothing";
    uint32_t command = 0;
    GalvorPciConfigRecord write{network.location(), GalvorAddressOf(&command), GALVOR_PCI_COMMAND, 2, 0, 0};
    EXPECT_FALSE(Send(handle, GALVOR_REQUEST_PCI_CONFIG, write));
    CloseHandle(handle);
    ExpectNothingHeld();
}

// Whoever holds a group holds every member bound to a VFIO driver: the
// library opens no group with such a member that is no board, and says
// which. Unbound members and those on pci-stub leave the group usable; a
// member bound to a host driver makes it not viable, and the line points to
// pci-stub or another slot, never to vfio-pci.
TEST_F(LinuxDevice, TheLibraryOpensOnlyAGroupOfBoards) {
    const struct {
        const char* driver;  // the network card's, in the boards' group
        int32_t result;
        const char* problem;
    } cases[] = {
        {"vfio-pci", GALVOR_OpenFailed,
         "IOMMU group 1 holds 0000:02:00.0 on vfio-pci, which is no board: the group would hand it to this program "
         "too; unbind it and leave it unbound or bind it to pci-stub, or move the board to another slot, see "
         "docs/linux.md"},
        {"mlx5_vfio_pci", GALVOR_OpenFailed,
         "IOMMU group 1 holds 0000:02:00.0 on mlx5_vfio_pci, which is no board: the group would hand it to this "
         "program too; unbind it and leave it unbound or bind it to pci-stub, or move the board to another slot, see "
         "docs/linux.md"},
        {"pci-stub", GALVOR_NoError, ""},
        {"", GALVOR_NoError, ""},
        {"e1000", GALVOR_OpenFailed,
         "IOMMU group 1 is not viable: 0000:02:00.0 in it is bound to e1000; unbind it or bind it to pci-stub, or move "
         "the board to another slot (the group's other members: 0000:01:01.0, 0000:02:00.0), see docs/linux.md"},
    };
    for (const auto& mixed : cases) {
        SCOPED_TRACE(mixed.driver);
        Fresh();
        const sim::PciCard& network = AddNetworkCard(machine);
        fake->SetGroup(network, "1");
        fake->SetDriver(network, mixed.driver);
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 2u);
        EXPECT_EQ(GALVOR_OpenBoard(1, 1), mixed.result);
        EXPECT_EQ(std::string(GalvorSystemDeviceProblem()), mixed.problem);
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        ExpectNothingHeld();
    }
}

// A configuration request moves 1 to 4 bytes: the simulator and the Linux
// device refuse any other count and write nothing into the buffer.
TEST_F(LinuxDevice, AConfigurationRequestOfAnyOtherCountIsRefusedUntouched) {
    sim::Machine simulator;
    sim::PciCard& simulated = simulator.AddBoard();
    const int32_t handle = OpenHandle();
    Register(handle, *board);  // configuration then goes through the board's VFIO device
    struct Target {
        const char* name;
        GalvorDevice device;
        int32_t handle;
        sim::PciCard* card;
    };
    const GalvorDevice simulatorDevice = simulator.Device();
    const Target targets[] = {{"Linux device", machine.Device(), handle, board},
                              {"simulator", simulatorDevice, simulatorDevice.open(simulatorDevice.context), &simulated}};
    for (const Target& target : targets) {
        for (const uint32_t count : {0u, 5u, 64u, 0xFFFFFFFFu}) {
            for (const uint32_t readFlag : {1u, 0u}) {
                SCOPED_TRACE(::testing::Message() << target.name << ", " << count << (readFlag != 0 ? " read" : " written"));
                std::array<uint8_t, 64> buffer;
                buffer.fill(0x5A);
                GalvorPciConfigRecord record{target.card->location(), GalvorAddressOf(buffer.data()), 0, count, readFlag, 0};
                EXPECT_EQ(target.device.control(target.device.context, target.handle, GALVOR_REQUEST_PCI_CONFIG, &record,
                                                sizeof record),
                          0);
                EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t byte) { return byte == 0x5A; }));
                EXPECT_EQ(target.card->Read16(GALVOR_PCI_VENDOR_ID), GALVOR_BOARD_VENDOR_ID);
            }
        }
        target.device.close(target.device.context, target.handle);
    }
    ExpectNothingHeld();
}

// What a broken or hostile sysfs shows of a board becomes no item that a
// 32-bit item cannot hold: no BAR of length 0 for a 4 GiB one, no interrupt
// line cut to 32 bits, no number read from text that is none.
TEST_F(LinuxDevice, CardInfoListsNoItemThatSysfsNumbersDoNotFit) {
    const char* const bar0 = "0x0000000000000000 0x00000000ffffffff 0x0000000000040200\n";
    const struct {
        const char* name;
        const char* attribute;
        std::string content;
        uint32_t type;  // the item that must not be listed
    } cases[] = {
        {"a 4 GiB memory BAR", "resource", bar0, GALVOR_ITEM_MEMORY},
        {"an irq beyond 32 bits", "irq", "4294967307\n", GALVOR_ITEM_INTERRUPT},
        {"an irq with text after it", "irq", "11 or so\n", GALVOR_ITEM_INTERRUPT},
    };
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        Fresh();
        fake->SetAttribute(*board, hostile.attribute, hostile.content);
        const int32_t handle = OpenHandle();
        GalvorPciCardInfoRecord info{};
        info.slot = board->location();
        ASSERT_TRUE(Send(handle, GALVOR_REQUEST_PCI_CARD_INFO, info));
        const GalvorCardItem* const begin = info.resources.items;
        const GalvorCardItem* const end = begin + GalvorValidItems(&info.resources);
        EXPECT_TRUE(std::none_of(begin, end, [&](const GalvorCardItem& item) { return item.type == hostile.type; }));
        EXPECT_TRUE(std::none_of(begin, end, [](const GalvorCardItem& item) {
            return item.type == GALVOR_ITEM_MEMORY && item.length == 0;
        }));
        CloseHandle(handle);
    }
}

// VFIO takes the container's IOMMU away with its last group, and gives no
// device from a group whose container has none: closing every board and
// opening one again sets it afresh, whether or not another handle kept the
// container open.
TEST_F(LinuxDevice, ABoardOpensAgainOnceEveryBoardWasClosed) {
    for (const bool containerKept : {false, true}) {
        SCOPED_TRACE(containerKept ? "another handle open" : "no other handle");
        Fresh();
        const int32_t other = containerKept ? OpenHandle() : -1;
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 2u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
        ASSERT_EQ(GALVOR_OpenBoard(2, 1), GALVOR_NoError);
        ASSERT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
        ASSERT_EQ(GALVOR_CloseBoard(2), GALVOR_NoError);
        EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError) << GalvorSystemDeviceProblem();
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        if (containerKept) CloseHandle(other);
        ExpectNothingHeld();
    }
}

// An enable takes only what a kill command needs, immediate writes into
// the card's own windows: the device keeps no pointer of the program's to
// use at each interrupt, and an interrupt writes to no other card.
TEST_F(LinuxDevice, AnEnableTakesOnlyKillCommandsIntoTheCardsOwnWindows) {
    const int32_t handle = OpenHandle();
    const GalvorCardRegistrationRecord registration = Register(handle, *board);
    const GalvorCardRegistrationRecord other = Register(handle, *neighbour);
    const GalvorCardItem& bridgeMemory = registration.resources.items[0];
    const GalvorCardItem& bridgePorts = registration.resources.items[1];
    uint32_t buffer = 0;
    const GalvorAddress data = GalvorAddressOf(&buffer);
    const uint32_t control = GALVOR_BRIDGE_INTERRUPT_CONTROL;
    const struct {
        const char* name;
        GalvorTransferRecord command;
        uint32_t enableOk;
    } cases[] = {
        {"port kill command", {GALVOR_PORT_WRITE_IMM32, bridgePorts.base + control, 0, 0, 0, 0}, 1},
        {"memory kill command", {GALVOR_MEM_WRITE_IMM32, bridgeMemory.word2.transferAddress + control, 0, 0, 0, 0}, 1},
        {"buffer write", {GALVOR_PORT_WRITE_BUF32, bridgePorts.base + control, 4, 0, 0, data}, 0},
        {"buffer read", {GALVOR_PORT_READ_BUF32, bridgePorts.base + control, 4, 0, 0, data}, 0},
        {"another card's window", {GALVOR_PORT_WRITE_IMM32, other.resources.items[1].base + control, 0, 0, 0, 0}, 0},
        {"a port as a transfer address", {GALVOR_MEM_WRITE_IMM32, bridgePorts.base + control, 0, 0, 0, 0}, 0},
        {"past the window's end", {GALVOR_PORT_WRITE_IMM32, bridgePorts.base + bridgePorts.length - 2, 0, 0, 0, 0}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        GalvorInterruptRecord interrupt{};
        interrupt.interruptHandle = registration.resources.items[3].word2.interruptHandle;
        interrupt.commandList = GalvorAddressOf(&row.command);
        interrupt.commandCount = 1;
        EXPECT_TRUE(Send(handle, GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt));
        EXPECT_EQ(interrupt.enableOk, row.enableOk);
        EXPECT_EQ(machine.EnabledInterrupts(), static_cast<int>(row.enableOk));
        EXPECT_TRUE(Send(handle, GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    }
    CloseHandle(handle);
    ExpectNothingHeld();
}

// Whatever takes a card's interrupt away ends a wait blocked on it, stopped.
TEST_F(LinuxDevice, AWaitBlockedOnACardEndsStoppedWhenItsInterruptGoes) {
    enum class Ending { Unregister, CloseHandle, Release };
    const std::pair<const char*, Ending> endings[] = {
        {"unregistered", Ending::Unregister}, {"its handle closed", Ending::CloseHandle}, {"the device released", Ending::Release}};
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        Fresh();
        const int32_t handle = OpenHandle();
        GalvorCardRegistrationRecord registration = Register(handle, *board);
        const GalvorInterruptRecord interrupt = Enable(handle, registration);
        std::future<WaitOutcome> wait = BlockedWait(handle, interrupt);

        switch (ending) {
            case Ending::Unregister: EXPECT_TRUE(Send(handle, GALVOR_REQUEST_CARD_UNREGISTER, registration)); break;
            case Ending::CloseHandle: CloseHandle(handle); break;
            case Ending::Release: fake->Release(); break;
        }
        ASSERT_TRUE(Ended(wait));
        const WaitOutcome outcome = wait.get();
        EXPECT_TRUE(outcome.success);
        EXPECT_NE(outcome.record.stopped, 0u);
        EXPECT_EQ(machine.EnabledInterrupts(), 0) << "VFIO still holds the card's eventfd";
        CloseHandle(handle);
        ExpectNothingHeld();
    }
}

// A disable takes the trigger away from VFIO and ends a blocked wait; when
// VFIO refuses, the waits end all the same and the request fails.
TEST_F(LinuxDevice, ADisableTakesTheTriggerAwayFromVfio) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "VFIO refuses" : "VFIO takes it");
        Fresh();
        const int32_t handle = OpenHandle();
        const GalvorCardRegistrationRecord registration = Register(handle, *board);
        GalvorInterruptRecord interrupt = Enable(handle, registration);
        ASSERT_EQ(machine.EnabledInterrupts(), 1);
        std::future<WaitOutcome> wait = BlockedWait(handle, interrupt);

        fake->SetDisableRefused(refused);
        EXPECT_EQ(Send(handle, GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt), !refused);
        ASSERT_TRUE(Ended(wait));
        EXPECT_NE(wait.get().record.stopped, 0u);
        EXPECT_EQ(machine.EnabledInterrupts(), refused ? 1 : 0);
        CloseHandle(handle);
        ExpectNothingHeld();
    }
}

// A line VFIO will not unmask gives no interrupt again: the wait that met
// it fails, and so does every later one, rather than blocking in silence.
TEST_F(LinuxDevice, AFailedUnmaskFailsTheWait) {
    const int32_t handle = OpenHandle();
    const GalvorCardRegistrationRecord registration = Register(handle, *board);
    const GalvorInterruptRecord interrupt = Enable(handle, registration);
    fake->SetUnmaskRefused(true);
    std::future<WaitOutcome> wait = BlockedWait(handle, interrupt);
    board->RaiseInterrupt();
    ASSERT_TRUE(Ended(wait));
    EXPECT_FALSE(wait.get().success);

    std::future<WaitOutcome> next = std::async(std::launch::async, [&] {
        GalvorInterruptRecord record = interrupt;
        const bool success = Send(handle, GALVOR_REQUEST_INTERRUPT_WAIT, record);
        return WaitOutcome{record, success};
    });
    ASSERT_TRUE(Ended(next));
    EXPECT_FALSE(next.get().success);
    CloseHandle(handle);
    ExpectNothingHeld();
}

}  // namespace
}  // namespace galvor::testing
