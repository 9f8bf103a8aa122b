// What the commands show on standard output, and the two ways to show it:
// text after lspci and setpci (renderer_text.cpp), or with --json one JSON
// object a line (renderer_json.cpp). A command gathers what it shows into
// the records below and hands them to its renderer; errors go to the
// reporter (reporter.h) instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "galvor_driver.h"
#include "interrupt_counter.h"
#include "output.h"
#include "pci_probe.h"
#include "registers.h"

namespace galvor::tool {

struct ListedBoard {
    const ProbedBoard* board;
    std::optional<GalvorCardResources> resources;  // -vv: the card's resources as the driver lists them
};

struct BoardList {
    std::uint32_t driverVersion;
    std::uint32_t detected;  // by the library
    std::vector<ListedBoard> boards;
};

// One access of a register operation.
struct RegisterAccess {
    const PciBoard& board;
    Register reg;
    bool write;
    std::uint32_t value;                // read, or written
    std::optional<std::uint32_t> mask;  // a masked write: its mask, and the value it read first
    std::optional<std::uint32_t> was;
};

struct DemoCount {
    std::uint32_t board, counted, raised;
};

struct DemoResults {
    std::uint32_t calls, failed;
    std::vector<DemoCount> boards;
};

// A line of doctor's: what a program needs of the set-up of one board, of
// a Wine prefix or, with neither, of the machine, and whether it is there.
struct SetupCheck {
    const PciBoard* board = nullptr;  // a board's check, with its name in sysfs
    std::string function;
    std::string winePrefix;  // a Wine prefix's check
    bool ready = false;
    std::string text;  // "ready: ..." or what is missing and what to do
};

// A device that shares a board's IOMMU group, with its driver.
struct GroupMember {
    std::string function;
    std::string driver;  // empty when unbound
};

// A board that bind left bound to the driver that hands it to the library.
struct BoundBoard {
    const PciBoard& board;
    std::string function;  // its name in sysfs
    std::string driver;    // the driver it is bound to
    std::string was;       // the driver it had before, empty when unbound
    std::string group;     // its IOMMU group and the group's node, empty when it is in none
    std::string node;
    std::vector<GroupMember> others;  // the group's members that are no boards
};

class Renderer {
public:
    virtual ~Renderer() = default;

    virtual void List(const BoardList& list) = 0;
    virtual void ConfigSpace(const PciBoard& board, const std::vector<std::uint8_t>& bytes) = 0;
    virtual void Access(const RegisterAccess& access) = 0;
    // What a script's open, close or enable did to a board, with -v.
    virtual void BoardState(std::uint32_t board, const char* state) = 0;
    // Called while a count runs; the renderer shows it as often as suits it.
    virtual void CountProgress(std::uint32_t board, std::uint32_t counted, double seconds) = 0;
    virtual void EndProgress() = 0;
    // `command`: the one that ended the count (irq, disable, close).
    virtual void CountSummary(const std::string& command, const PciBoard& board, const InterruptTally& tally) = 0;
    // The demo's export calls: with their result, or with the value of one
    // that returns no result code.
    virtual void DemoCall(const std::string& call, std::int32_t result, const std::string& value) = 0;
    virtual void DemoValue(const std::string& call, const std::string& value) = 0;
    virtual void DemoSummary(const DemoResults& results) = 0;
    virtual void Check(const SetupCheck& check) = 0;
    // wine-setup's copy of the shim into a prefix: where it went, and the
    // line that says so and how to run programs there.
    virtual void WineSetUp(const std::string& prefix, const std::string& copy, const std::string& text) = 0;
    // A bound board and, where its group holds other devices, the advice to
    // keep them off the board's driver.
    virtual void Bound(const BoundBoard& bound) = 0;
};

// The renderer the command asks for, on `out`.
std::unique_ptr<Renderer> TextRenderer(Output& out, const Command& command);
std::unique_ptr<Renderer> JsonRenderer(Output& out, const Command& command);

inline std::unique_ptr<Renderer> RendererFor(Output& out, const Command& command) {
    return command.json ? JsonRenderer(out, command) : TextRenderer(out, command);
}

}  // namespace galvor::tool
