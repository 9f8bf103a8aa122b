// The texts a failed open leaves in the device layer's lastErrorText, which
// the tests pin byte for byte: they tell which step of an open failed.
#pragma once

namespace galvor::testing {

inline constexpr char kNoDriverText[] = "Cannot open WinDriver device\n";
inline constexpr char kOldDriverText[] = "error - incorrect WinDriver version\n";
inline constexpr char kNoCardText[] = "error - Cannot find PCI card\n";
inline constexpr char kCardOutOfRangeText[] = "Card out of range of available cards\n";
inline constexpr char kCardInUseText[] = "error - could not lock device, already in use\n";
inline constexpr char kMissingItemsText[] = "error - card does not have all items expected for P9050\n";

}  // namespace galvor::testing
