// Library state, process attach, and the exports that touch no board.
#include "board/board_state.h"
#include "interrupt/interrupt_slots.h"
#include "platform/whole_value.h"

namespace galvor::board {

BoardTable boardTable{};
std::uint32_t LibraryVersion = 0;

void ProcessAttach() {
    LibraryVersion = kLibraryVersionNumber;
    platform::StoreWhole<std::uint32_t>(boardTable.driverReady, 0);
    platform::StoreWhole<std::uint32_t>(boardTable.boardCount, 0);
    interrupt::ProcessAttach();
}

}  // namespace galvor::board

using namespace galvor::board;

extern "C" {

GALVOR_API uint32_t GALVOR_CALL GALVOR_GetDllVersion(void) { return LibraryVersion; }

GALVOR_API float GALVOR_CALL GALVOR_FloatSub(float a, float b) { return a - b; }

GALVOR_API int32_t GALVOR_CALL GALVOR_IntSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}

// One function under two names: the 32-bit arguments are used whole. The
// alias names the target's symbol, which 32-bit Windows decorates with the
// bytes of __stdcall arguments; g++ takes that __stdcall target as nothrow
// and wants its alias to say so too.
#if defined(_WIN32) && !defined(_WIN64)
#define GALVOR_INT_SUB_ALIAS nothrow, alias("GALVOR_IntSub@8")
#else
#define GALVOR_INT_SUB_ALIAS alias("GALVOR_IntSub")
#endif
extern "C" GALVOR_API int32_t GALVOR_CALL GALVOR_ShortSub(int32_t a, int32_t b) __attribute__((GALVOR_INT_SUB_ALIAS));
