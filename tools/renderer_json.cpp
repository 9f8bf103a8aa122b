// --json: one JSON object a line, its keys in a fixed order; ids,
// addresses and register values are hex strings as lspci writes them.
#include <cinttypes>

#include <nlohmann/json.hpp>

#include "galvor_driver.h"
#include "renderer.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

using Json = nlohmann::ordered_json;

Json ItemJson(std::uint32_t index, const GalvorCardItem& item) {
    Json json = {{"item", index}};
    if (item.type == GALVOR_ITEM_MEMORY || item.type == GALVOR_ITEM_IO) {
        const bool memory = item.type == GALVOR_ITEM_MEMORY;
        json["type"] = memory ? "memory" : "port";
        json["base"] = memory ? Hex8(item.base) : Hex4(item.base);
        json["length"] = item.length;
    } else if (item.type == GALVOR_ITEM_INTERRUPT) {
        json["type"] = "interrupt";
        json["line"] = item.base;
    } else {
        json["type"] = item.type;
    }
    return json;
}

Json SpaceJson(const AddressSpace& space) {
    Json json = {{"index", space.index},
                 {"kind", space.memory ? "memory" : "port"},
                 {"base", space.memory ? Hex8(space.base) : Hex4(space.base)},
                 {"length", space.length}};
    if (const std::optional<Window> window = WindowOfSpace(space.index)) json["window"] = WindowName(*window);
    return json;
}

class JsonLines : public Renderer {
public:
    JsonLines(Output& out, const Command& command) : out_(out), command_(command) {}

    void List(const BoardList& list) override {
        Json json = {{"driverVersion", list.driverVersion}, {"boardsDetected", list.detected}, {"boards", Json::array()}};
        for (const ListedBoard& listed : list.boards) json["boards"].push_back(BoardJson(listed));
        out_.Line(json.dump());
    }

    void ConfigSpace(const PciBoard& board, const std::vector<std::uint8_t>& bytes) override {
        std::string hex;
        for (const std::uint8_t byte : bytes) hex += Format("%02x", byte);
        out_.Line(Json{{"board", board.number}, {"location", Location(board)}, {"config", hex}}.dump());
    }

    void Access(const RegisterAccess& access) override {
        const std::uint32_t bytes = access.reg.bytes;
        Json json = {{"access", access.write ? "write" : "read"},
                     {"board", access.board.number},
                     {"location", Location(access.board)},
                     {"window", WindowName(access.reg.window)},
                     {"offset", Format("%02" PRIx32, access.reg.offset)},
                     {"width", std::string(1, WidthLetter(bytes))},
                     {"value", HexValue(access.value, bytes)}};
        if (access.mask) {
            json["mask"] = HexValue(*access.mask, bytes);
            json["was"] = HexValue(*access.was, bytes);
        }
        out_.Line(json.dump());
    }

    // The lines that follow say what changed.
    void BoardState(std::uint32_t, const char*) override {}
    void CountProgress(std::uint32_t, std::uint32_t, double) override {}
    void EndProgress() override {}

    void CountSummary(const std::string& command, const PciBoard& board, const InterruptTally& tally) override {
        Json json = {{"command", command},       {"board", board.number},    {"location", Location(board)},
                     {"interrupts", tally.counted}, {"seconds", tally.seconds}, {"rate", tally.rate}};
        if (tally.raised) {
            json["raised"] = *tally.raised;
            json["lost"] = *tally.lost;
        }
        if (tally.leftActive) json["acknowledged"] = false;
        out_.Line(json.dump());
    }

    // The demo's summary counts its calls.
    void DemoCall(const std::string&, std::int32_t, const std::string&) override {}
    void DemoValue(const std::string&, const std::string&) override {}

    void DemoSummary(const DemoResults& results) override {
        Json json = {{"command", "demo"}, {"boards", Json::array()}};
        for (const DemoCount& count : results.boards) {
            json["boards"].push_back({{"board", count.board}, {"interrupts", count.counted}, {"raised", count.raised}});
        }
        json["calls"] = results.calls;
        json["failed"] = results.failed;
        out_.Line(json.dump());
    }

    void Check(const SetupCheck& check) override {
        Json json = {{"command", "doctor"}};
        if (check.board != nullptr) {
            json["board"] = check.board->number;
            json["location"] = Location(*check.board);
            json["function"] = check.function;
        }
        if (!check.winePrefix.empty()) json["wine"] = check.winePrefix;
        json["ready"] = check.ready;
        json["text"] = check.text;
        out_.Line(json.dump());
    }

    void WineSetUp(const std::string& prefix, const std::string& copy, const std::string& text) override {
        out_.Line(Json{{"command", "wine-setup"}, {"wine", prefix}, {"copied", copy}, {"text", text}}.dump());
    }

    void Bound(const BoundBoard& bound) override {
        Json json = {{"command", "bind"},          {"board", bound.board.number},
                     {"location", Location(bound.board)}, {"function", bound.function},
                     {"driver", bound.driver},      {"was", bound.was.empty() ? Json() : Json(bound.was)},
                     {"group", bound.group.empty() ? Json() : Json(bound.group)},
                     {"node", bound.node.empty() ? Json() : Json(bound.node)},
                     {"others", Json::array()}};
        for (const GroupMember& member : bound.others) {
            json["others"].push_back(
                {{"function", member.function}, {"driver", member.driver.empty() ? Json() : Json(member.driver)}});
        }
        out_.Line(json.dump());
    }

private:
    Json BoardJson(const ListedBoard& listed) const {
        const PciBoard& pci = listed.board->pci;
        Json json = {{"board", pci.number},
                     {"location", Location(pci)},
                     {"vendor", Hex4(pci.vendor)},
                     {"device", Hex4(pci.device)},
                     {"subsystemVendor", Hex4(pci.subsystemVendor)},
                     {"subsystem", Hex4(pci.subsystem)},
                     {"revision", Format("%02x", pci.revision)}};
        if (command_.verbose > 0) {
            if (pci.interruptPin != 0) {
                json["interrupt"] = {{"pin", std::string(1, static_cast<char>('A' + pci.interruptPin - 1))},
                                     {"line", pci.interruptLine}};
            }
            json["spaces"] = Json::array();
            for (const AddressSpace& space : listed.board->spaces) json["spaces"].push_back(SpaceJson(space));
        }
        if (listed.resources) {
            json["resources"] = Json::array();
            for (std::uint32_t i = 0; i < listed.resources->itemCount; ++i) {
                json["resources"].push_back(ItemJson(i, listed.resources->items[i]));
            }
        }
        return json;
    }

    Output& out_;
    const Command& command_;
};

}  // namespace

std::unique_ptr<Renderer> JsonRenderer(Output& out, const Command& command) {
    return std::make_unique<JsonLines>(out, command);
}

}  // namespace galvor::tool
