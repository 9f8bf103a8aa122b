// The library's state: one record per board and what the boards share, in
// one static object, zero at load. Every function that changes a board's
// record holds the board's lock; library-wide changes hold the library's
// lock and then every board's, in board order. Nobody waits for a board's
// threads while holding a lock: stopping an interrupt lets go of the locks
// while it waits for the threads to end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/driver_records.h"
#include "galvor.h"
#include "galvor_pci.h"
#include "interrupt/board_interrupt.h"

namespace galvor::bridge {
struct BridgeDevice;
}

namespace galvor::board {

inline constexpr std::uint32_t kLibraryVersionNumber = 0x102;

// How long stopping an interrupt waits for a board's threads outside its
// callback (blocked in a driver that does not end its wait, or in a register
// access the driver holds), for one board or for several together, and an
// enable for its re-arm thread's start: far beyond what a working driver
// takes, and short enough that an application sees a stuck driver reported
// rather than hanging with it.
inline constexpr std::chrono::milliseconds kStopLimit{10000};

// One window as the register exports reach it without a lock: published
// while the board is open, counted by detection and the driver is ready.
// For units of 1, 2 and 4 bytes, the counts say at how many offsets a unit
// may start; 0 while out of reach, which sends an access to the slow path,
// under the board's lock.
struct RegisterWindow {
    std::atomic<std::uintptr_t> address{0};  // where a memory window is mapped
    std::array<std::atomic<std::uint32_t>, 3> mappedStarts{};  // a memory window's counts
    std::array<std::atomic<std::uint32_t>, 3> portStarts{};    // a port window's counts
};

enum WindowIndex : std::uint32_t {
    BoardWindow = 0,   // the board's register window, bytes and words
    BridgeWindow = 1,  // the bridge's registers, dwords
};

// A power of two apart, so that the register path finds a board's windows
// by a shift.
struct alignas(128) Board {
    // First, for the register path.
    std::array<RegisterWindow, 2> windows;
    std::mutex lock;
    // Where detection found the card: the open looks for it there.
    PciSlot location{};
    // From a successful open to its close, whatever the open flag says
    // (detection clears the flag without closing).
    std::atomic<bridge::BridgeDevice*> device{nullptr};
    std::atomic<bool> open{false};
    std::uint32_t closes = 0;  // closes under way: no enable meanwhile
    interrupt::BoardInterrupt interrupt;
};

// What Reset could not release: an interrupt whose wait the driver never
// ended. Its thread still uses the device's interrupt record.
struct Retired {
    std::shared_ptr<interrupt::Session> session;
    bridge::BridgeDevice* device;
};

struct Library {
    std::mutex lock;
    std::atomic<std::uint32_t> boardCount{0};  // not capped at eight: numbers above are refused separately
    std::atomic<bool> driverReady{false};
    std::array<Board, GALVOR_MAX_BOARDS> boards;
    std::atomic<interrupt::RearmPath> rearmPath{interrupt::RearmPath::Sleeping};
    std::atomic<std::chrono::milliseconds::rep> stopLimitMs{kStopLimit.count()};
    std::vector<Retired> retired;
    // Detections so far, under the library's lock: a close-all that let go
    // of the locks tells by it that a detection came meanwhile.
    std::uint32_t detections = 0;
};

// Hidden from the shared library's exports, so that the code reaches the
// state directly rather than through the global offset table.
#pragma GCC visibility push(hidden)
extern Library library;
extern std::uint32_t LibraryVersion;
#pragma GCC visibility pop

// Board n's record for n in 1..8, else none.
inline Board* BoardOf(std::uint32_t number) {
    return number - 1 < GALVOR_MAX_BOARDS ? &library.boards[number - 1] : nullptr;
}
inline std::uint32_t NumberOf(const Board& board) {
    return static_cast<std::uint32_t>(&board - library.boards.data()) + 1;
}
inline bridge::BridgeDevice* LiveDevice(const Board& board) { return board.device.load(); }

// The library's lock and every board's, in order.
class AllLocks {
public:
    AllLocks();
    ~AllLocks();
    AllLocks(const AllLocks&) = delete;
    AllLocks& operator=(const AllLocks&) = delete;
};

// Publishes the board's windows when it is reachable, and takes them out of
// reach when not; a window taken out of reach stays mapped. At level 3 of
// the debug log none is published: every access takes the slow path, which
// logs it. Board lock held.
void UpdateWindows(Board& board);
// Takes the board's windows out of reach and returns once no register
// access is inside them. Board lock held.
void TakeOutOfReach(Board& board);
// Releases a board's device, its interrupt stopped, once it is out of
// reach; the board is closed. Board lock held.
void ReleaseDevice(Board& board);

// Run when a process attaches the library; the load entry points call it.
void ProcessAttach();
// Brings the whole library back to its state at load, as an application
// thread: interrupts stopped (all together, within one stop limit) and
// boards closed first. A board whose interrupt wait the driver never ends
// leaves its device and session to library.retired.
void Reset();

// The limit of the waits for a board's threads outside their callbacks;
// kStopLimit unless a test shortens it.
std::chrono::milliseconds StopLimit();
void SetStopLimit(std::chrono::milliseconds limit);
// The re-arm path of the enables from now on; the environment's at load.
void SetRearmPath(interrupt::RearmPath path);

}  // namespace galvor::board
