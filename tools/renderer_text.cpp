// Text as lspci and setpci users read it.
#include <cinttypes>

#include "galvor.h"
#include "galvor_driver.h"
#include "renderer.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

// A count in progress shows a line that overwrites itself on a terminal,
// and a plain line each second elsewhere.
constexpr double kLiveLineSeconds = 0.1;
constexpr double kPlainLineSeconds = 1;
// The bytes of a row of lspci's dump.
constexpr std::uint32_t kDumpRowBytes = 16;

// Revision 2 of the bridge is the 9052.
std::string BoardName(const PciBoard& board) { return board.revision >= 2 ? "PCI 9052 board" : "PCI 9050 board"; }

// lspci's line of a device, with the board's number where lspci has the
// class: names, numbers (-n) or both (-nn).
std::string BoardLine(const PciBoard& board, int numeric) {
    const std::string ids = Hex4(board.vendor) + ":" + Hex4(board.device);
    const std::string what = numeric == 0 ? BoardName(board) : numeric == 1 ? ids : BoardName(board) + " [" + ids + "]";
    return Format("%s board %" PRIu32 ": %s (rev %02x)", Location(board).c_str(), board.number, what.c_str(),
                  board.revision);
}

// lspci -mn's line, in its quoting.
std::string MachineLine(const PciBoard& pci) {
    return Format("%s \"%s\" \"%s\" \"%s\" -r%02x -p%02x \"%s\" \"%s\"", Location(pci).c_str(),
                  Hex4(pci.classCode).c_str(), Hex4(pci.vendor).c_str(), Hex4(pci.device).c_str(), pci.revision,
                  pci.progIf, Hex4(pci.subsystemVendor).c_str(), Hex4(pci.subsystem).c_str());
}

// Sizes as lspci gives them.
std::string Size(std::uint32_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return Format("%" PRIu32 "M", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return Format("%" PRIu32 "K", bytes >> 10);
    return Format("%" PRIu32, bytes);
}

std::string Range(bool memory, std::uint32_t base, std::uint32_t length) {
    return Format("%s at %s [size=%s]", memory ? "Memory" : "I/O ports", (memory ? Hex8(base) : Hex4(base)).c_str(),
                  Size(length).c_str());
}

std::string ItemText(const GalvorCardItem& item) {
    if (item.type == GALVOR_ITEM_MEMORY || item.type == GALVOR_ITEM_IO) {
        return Range(item.type == GALVOR_ITEM_MEMORY, item.base, item.length);
    }
    if (item.type == GALVOR_ITEM_INTERRUPT) return Format("Interrupt line %" PRIu32, item.base);
    return Format("item of type %" PRIu32, item.type);
}

class Text : public Renderer {
public:
    Text(Output& out, const Command& command) : out_(out), command_(command) {}

    void List(const BoardList& list) override {
        if (command_.verbose > 0) {
            out_.Line(Format("driver version %" PRIu32 ", ", list.driverVersion) + Counted(list.detected, "board") +
                      " detected");
        }
        for (const ListedBoard& listed : list.boards) {
            const PciBoard& pci = listed.board->pci;
            if (command_.machine) {
                out_.Line(MachineLine(pci));
                continue;
            }
            out_.Line(BoardLine(pci, command_.numeric));
            if (command_.verbose > 0) Details(*listed.board);
            if (listed.resources) Resources(*listed.resources);
            if (command_.verbose > 0) out_.Line("");
        }
    }

    void ConfigSpace(const PciBoard& board, const std::vector<std::uint8_t>& bytes) override {
        out_.Line(BoardLine(board, 0));
        for (std::uint32_t row = 0; row < bytes.size(); row += kDumpRowBytes) {
            std::string line = Format("%02" PRIx32 ":", row);
            for (std::uint32_t i = 0; i < kDumpRowBytes; ++i) line += Format(" %02x", bytes[row + i]);
            out_.Line(line);
        }
        out_.Line("");
    }

    // A read gives its value; -v says every access.
    void Access(const RegisterAccess& access) override {
        const std::string value = HexValue(access.value, access.reg.bytes);
        if (command_.verbose == 0) {
            if (!access.write) out_.Line(value);
            return;
        }
        std::string line = Format("%s board %" PRIu32 ": %s %s %s", Location(access.board).c_str(), access.board.number,
                                  RegisterText(access.reg).c_str(), access.write ? "<-" : "=", value.c_str());
        if (access.mask) {
            line += " (was " + HexValue(*access.was, access.reg.bytes) + ", mask " +
                    HexValue(*access.mask, access.reg.bytes) + ")";
        }
        out_.Line(line);
    }

    void BoardState(std::uint32_t board, const char* state) override {
        if (command_.verbose > 0) out_.Line(Format("board %" PRIu32 ": %s", board, state));
    }

    void CountProgress(std::uint32_t board, std::uint32_t counted, double seconds) override {
        const bool live = out_.Terminal();
        if (seconds - shown_ < (live ? kLiveLineSeconds : kPlainLineSeconds)) return;
        shown_ = seconds;
        const std::string line =
            Format("board %" PRIu32 ": ", board) + Counted(counted, "interrupt") + Format(", %.0f/s", Rate(counted, seconds));
        if (live) {
            out_.LiveLine(line);
        } else {
            out_.Line(line);
        }
    }

    void EndProgress() override { out_.EndLiveLine(); }

    void CountSummary(const std::string&, const PciBoard& board, const InterruptTally& tally) override {
        std::string line = Format("board %" PRIu32 ": ", board.number) + Counted(tally.counted, "interrupt") +
                           Format(" in %.2f s, %.0f/s", tally.seconds, tally.rate);
        if (tally.raised) line += Format("; raised %" PRIu32 ", lost %" PRIu32, *tally.raised, *tally.lost);
        out_.Line(line);
        if (tally.leftActive) {
            out_.Line(Format("board %" PRIu32 ": its interrupt input stays active until acknowledged (--ack REG=VALUE)",
                             board.number));
        }
    }

    void DemoCall(const std::string& call, std::int32_t result, const std::string& value) override {
        std::string line = Format("%-42s %" PRId32 " %s", call.c_str(), result, ResultName(result));
        if (result == GALVOR_NoError && !value.empty()) line += ": " + value;
        out_.Line(line);
    }

    void DemoValue(const std::string& call, const std::string& value) override {
        out_.Line(Format("%-42s %s", call.c_str(), value.c_str()));
    }

    void DemoSummary(const DemoResults& results) override {
        std::string line = Format("demo: %" PRIu32 " calls, %" PRIu32 " failed", results.calls, results.failed);
        for (const DemoCount& count : results.boards) {
            line += Format("; board %" PRIu32 ": ", count.board) + Counted(count.counted, "interrupt") +
                    Format(", raised %" PRIu32, count.raised);
        }
        out_.Line(line);
    }

    void Check(const SetupCheck& check) override {
        std::string subject;
        if (check.board != nullptr) subject = Format("board %" PRIu32 " (%s): ", check.board->number, check.function.c_str());
        if (!check.winePrefix.empty()) subject = "wine (" + check.winePrefix + "): ";
        out_.Line(subject + check.text);
    }

    void WineSetUp(const std::string&, const std::string&, const std::string& text) override { out_.Line(text); }

    void Bound(const BoundBoard& bound) override {
        const std::string subject = Format("board %" PRIu32 " (%s): ", bound.board.number, bound.function.c_str());
        const std::string was =
            bound.was == bound.driver ? "already" : bound.was.empty() ? "was unbound" : "was " + bound.was;
        out_.Line(subject + "bound to " + bound.driver + " (" + was + "), " +
                  (bound.group.empty() ? "in no IOMMU group: the IOMMU is off (galvor-tool doctor says what to do)"
                                       : "IOMMU group " + bound.group + ": " + bound.node));
        if (bound.others.empty()) return;
        std::string members;
        for (const GroupMember& member : bound.others) {
            members += (members.empty() ? "" : ", ") + member.function + " (" +
                       (member.driver.empty() ? std::string("unbound") : member.driver) + ")";
        }
        out_.Line(subject + "IOMMU group " + bound.group + " also holds " + members +
                  ": leave them unbound or bind them to pci-stub, or move the board to another slot; never bind them "
                  "to " + bound.driver + ", which would hand them to whoever opens " + bound.node);
    }

private:
    // -v: the subsystem ids, the interrupt and the address spaces.
    void Details(const ProbedBoard& board) {
        const PciBoard& pci = board.pci;
        out_.Line("\tSubsystem: " + Hex4(pci.subsystemVendor) + ":" + Hex4(pci.subsystem));
        if (pci.interruptPin != 0) {
            out_.Line(Format("\tInterrupt: pin %c routed to IRQ %u", 'A' + pci.interruptPin - 1, pci.interruptLine));
        }
        for (const AddressSpace& space : board.spaces) {
            const std::optional<Window> window = WindowOfSpace(space.index);
            out_.Line(Format("\tRegion %" PRIu32 ": ", space.index) + Range(space.memory, space.base, space.length) +
                      (window ? Format(" [window %s]", WindowName(*window)) : ""));
        }
    }

    void Resources(const GalvorCardResources& resources) {
        out_.Line("\tDriver resources:");
        for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
            out_.Line(Format("\t\t%" PRIu32 ": ", i) + ItemText(resources.items[i]));
        }
    }

    Output& out_;
    const Command& command_;
    double shown_ = 0;  // when the count's last progress line came, in seconds from its start
};

}  // namespace

std::unique_ptr<Renderer> TextRenderer(Output& out, const Command& command) {
    return std::make_unique<Text>(out, command);
}

}  // namespace galvor::tool
