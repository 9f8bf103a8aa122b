// Process attach where no load notification runs it: when the POSIX shared
// library is loaded, or when a program that links the library's code
// statically starts (the test programs, on every system).
#include "board/board_state.h"

namespace {

[[gnu::constructor]] void OnProcessAttach() { galvor::board::ProcessAttach(); }

}  // namespace
