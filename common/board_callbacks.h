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

template <void (*Handler)(std::uint32_t board), std::uint32_t Board>
void GALVOR_CALL BoardCallbackOf() {
    Handler(Board);
}

template <void (*Handler)(std::uint32_t board), std::size_t... Index>
constexpr std::array<GalvorBoardCallback, sizeof...(Index)> MakeBoardCallbacks(std::index_sequence<Index...>) {
    return {BoardCallbackOf<Handler, Index + 1>...};
}

// kBoardCallbacks<Handler>[board - 1] calls Handler(board), for every board
// the library serves.
template <void (*Handler)(std::uint32_t board)>
inline constexpr std::array<GalvorBoardCallback, GALVOR_MAX_BOARDS> kBoardCallbacks =
    MakeBoardCallbacks<Handler>(std::make_index_sequence<GALVOR_MAX_BOARDS>());

}  // namespace galvor
