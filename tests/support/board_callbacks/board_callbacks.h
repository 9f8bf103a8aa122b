// A callback for each board, built from one handler that takes the board's
// number: the library calls a board's callback without arguments, so each
// board needs a function of its own. Tests, benchmarks and the tool build
// their tables here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "galvor.h"

namespace galvor {

inline constexpr std::size_t kCallbackBoards = 8;  // boards 1 to 8, all the library serves

template <void (*Handler)(std::uint32_t board), std::uint32_t Board>
void GALVOR_CALL BoardCallbackOf() {
    Handler(Board);
}

template <void (*Handler)(std::uint32_t board), std::size_t... Index>
constexpr std::array<GalvorBoardCallback, sizeof...(Index)> MakeBoardCallbacks(std::index_sequence<Index...>) {
    return {BoardCallbackOf<Handler, Index + 1>...};
}

// kBoardCallbacks<Handler>[board - 1] calls Handler(board).
template <void (*Handler)(std::uint32_t board)>
inline constexpr std::array<GalvorBoardCallback, kCallbackBoards> kBoardCallbacks =
    MakeBoardCallbacks<Handler>(std::make_index_sequence<kCallbackBoards>());

}  // namespace galvor
