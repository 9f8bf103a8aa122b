// galvor-tool: list, dump, read and write the registers of, and count the
// interrupts of PCI 9050 boards through the library; `galvor-tool --help`
// lists the commands.
#include <cstdio>

#include "console.h"
#include "tool.h"

int main(int argc, char** argv) {
    galvor::tool::TakeOverConsole();
    galvor::tool::EndProcess(
        galvor::tool::RunTool(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout, stderr));
}
