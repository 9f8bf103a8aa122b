// Process attach where no load notification runs it: when the POSIX shared
// library is loaded, or when a program that links the library's code
// statically starts (the test programs, on every system). A load entry point
// is the one place below the board layer that calls up into it.
#include "board/library.h"

namespace {

[[gnu::constructor]] void OnProcessAttach() { galvor::board::ProcessAttach(); }

}  // namespace
