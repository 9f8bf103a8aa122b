// list and dump: the boards as the driver lists them, through the tool's
// own requests; neither opens a board.
#include "commands.h"

namespace galvor::tool {

int ListBoards(CommandContext& context, const Step& step, Renderer& renderer) {
    const LibraryView& library = context.library;
    BoardList list{library.driverVersion, library.detected, {}};
    PciProbe probe(*library.channel);
    for (const ProbedBoard* board : step.boards) {
        std::optional<GalvorCardResources> resources;
        if (step.command->verbose > 1) resources = probe.Resources(board->pci.slot);
        list.boards.push_back({board, resources});
    }
    renderer.List(list);
    return 0;
}

int DumpConfigSpace(CommandContext& context, const Step& step, Renderer& renderer) {
    PciProbe probe(*context.library.channel);
    for (const ProbedBoard* board : step.boards) {
        renderer.ConfigSpace(board->pci, probe.ConfigSpace(board->pci.slot, step.command->dumpBytes));
    }
    return 0;
}

}  // namespace galvor::tool
