// galvor-tool: detect, read, write, dump and watch the interrupts of PCI 9050
// boards through the library; `galvor-tool --help` lists the commands.
#include <cstdio>

#include "console.h"
#include "tool.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    galvor::tool::CatchInterruptKey();
    return galvor::tool::RunTool(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout, stderr);
}
