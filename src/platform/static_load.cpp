// Process attach on POSIX: runs when the shared library is loaded, or when a
// program that links the library statically starts.
#include "board/board_state.h"

namespace {

[[gnu::constructor]] void OnProcessAttach() { galvor::board::ProcessAttach(); }

}  // namespace
