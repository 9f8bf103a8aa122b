// galvor-bind: galvor-tool's bind and nothing else, the one program of the
// tool's that the set-up has root run, through sudo where a user runs it:
// it takes bind's arguments only, and reads no file and no register.
#include "console.h"
#include "tool.h"

int main(int argc, char** argv) {
    galvor::tool::TakeOverConsole();
    galvor::tool::EndProcess(galvor::tool::RunBind(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr));
}
