// The library object, process attach, the reset, and the exports that touch
// no board.
#include "board/export_log.h"
#include "board/library.h"
#include "bridge/bridge_device.h"
#include "platform/access_guard.h"

#include <utility>
#include <vector>

namespace galvor::board {

Library library;
std::uint32_t LibraryVersion = 0;

AllLocks::AllLocks() {
    library.lock.lock();
    for (Board& board : library.boards) board.lock.lock();
}

AllLocks::~AllLocks() {
    for (auto board = library.boards.rbegin(); board != library.boards.rend(); ++board) board->lock.unlock();
    library.lock.unlock();
}

namespace {

constexpr std::uint32_t UnitIndex(std::uint32_t bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : 2; }

// Publishes a space as a window: its address before the counts that let an
// access reach it, so that an access that finds a count finds the address.
void Publish(RegisterWindow& window, const bridge::BridgeDevice& device, std::uint32_t space) {
    if (!bridge::IsSpaceActive(device, space)) return;
    const bridge::SpaceWindow& mapped = bridge::Window(device, space);
    const bool memory = bridge::Space(device, space).memory;
    if (memory) window.address.store(mapped.mappedAddress);
    for (const std::uint32_t bytes : {1u, 2u, 4u}) {
        const std::uint32_t starts = mapped.length >= bytes ? mapped.length - bytes + 1 : 0;
        (memory ? window.mappedStarts : window.portStarts)[UnitIndex(bytes)].store(starts);
    }
}

void Withdraw(RegisterWindow& window) {
    for (auto& starts : window.mappedStarts) starts.store(0);
    for (auto& starts : window.portStarts) starts.store(0);
}

// Drops what Reset retired once its thread has ended at last. The device's
// link may belong to a driver device that is gone: nothing is sent.
void ReleaseEndedRetired() {
    std::erase_if(library.retired, [](const Retired& retired) {
        if (!interrupt::Ended(*retired.session)) return false;
        bridge::Forget(retired.device);
        return true;
    });
}

}  // namespace

void UpdateWindows(Board& board) {
    bridge::BridgeDevice* device = LiveDevice(board);
    const bool reachable = device != nullptr && board.open.load() && library.driverReady.load() &&
                           NumberOf(board) <= library.boardCount.load() &&
                           !platform::log::On(platform::log::Level::Accesses);
    for (RegisterWindow& window : board.windows) Withdraw(window);
    if (!reachable) return;
    Publish(board.windows[BoardWindow], *device, bridge::BoardRegisterSpace);
    Publish(board.windows[BridgeWindow], *device, bridge::BridgeRegisterSpace);
}

void TakeOutOfReach(Board& board) {
    for (RegisterWindow& window : board.windows) Withdraw(window);
    platform::WaitUntilNoAccessInside(NumberOf(board));
    for (RegisterWindow& window : board.windows) window.address.store(0);
}

void ReleaseDevice(Board& board) {
    TakeOutOfReach(board);
    bridge::Close(board.device.exchange(nullptr));
    board.open.store(false);
}

void ProcessAttach() {
    platform::log::ReadEnvironment();
    LibraryVersion = kLibraryVersionNumber;
    Reset();
}

void Reset() {
    // Every interrupt asked to stop first, then waited for together without
    // a lock.
    std::vector<Board*> stopped;
    std::vector<std::shared_ptr<interrupt::Session>> sessions;
    {
        AllLocks locks;
        for (Board& board : library.boards) {
            if (auto session = interrupt::RequestStop(board)) {
                stopped.push_back(&board);
                sessions.push_back(std::move(session));
            }
        }
    }
    const std::vector<interrupt::StopEnd> ends = interrupt::WaitForStops(sessions);

    AllLocks locks;
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        if (ends[i] == interrupt::StopEnd::Ended) interrupt::FinishStop(*stopped[i], sessions[i]);
    }
    for (Board& board : library.boards) {
        if (LiveDevice(board) != nullptr) TakeOutOfReach(board);
        if (board.interrupt.session) {
            library.retired.push_back({std::move(board.interrupt.session), board.device.exchange(nullptr)});
        } else if (bridge::BridgeDevice* device = board.device.exchange(nullptr)) {
            bridge::Close(device);
        }
        board.open.store(false);
        board.location = {};
        board.closes = 0;
        interrupt::ResetRegistration(board);
    }
    library.boardCount.store(0);
    library.driverReady.store(false);
    library.rearmPath.store(interrupt::RearmPathOfEnvironment());
    library.stopLimitMs.store(kStopLimit.count());
    library.detections = 0;
    ReleaseEndedRetired();
}

std::chrono::milliseconds StopLimit() { return std::chrono::milliseconds(library.stopLimitMs.load()); }

void SetStopLimit(std::chrono::milliseconds limit) { library.stopLimitMs.store(limit.count()); }

void SetRearmPath(interrupt::RearmPath path) { library.rearmPath.store(path); }

}  // namespace galvor::board

using namespace galvor::board;

extern "C" {

GALVOR_API uint32_t GALVOR_CALL GALVOR_GetDllVersion(void) {
    BeginExport(0);
    ReportCall("GALVOR_GetDllVersion() = 0x%x", LibraryVersion);
    return LibraryVersion;
}

GALVOR_API float GALVOR_CALL GALVOR_FloatSub(float a, float b) {
    BeginExport(0);
    ReportCall("GALVOR_FloatSub(%g, %g) = %g", static_cast<double>(a), static_cast<double>(b),
               static_cast<double>(a - b));
    return a - b;
}

// GALVOR_ShortSub is this function under another name: its line names both.
GALVOR_API int32_t GALVOR_CALL GALVOR_IntSub(int32_t a, int32_t b) {
    const auto difference = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    BeginExport(0);
    ReportCall("GALVOR_IntSub or GALVOR_ShortSub(%d, %d) = %d", a, b, difference);
    return difference;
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
