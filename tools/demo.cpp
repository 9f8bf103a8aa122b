// The demo: each export called on simulated boards in the order an
// application calls them, each call shown with its result, then a count of
// the interrupts each board's timer raises.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "commands.h"
#include "console.h"
#include "galvor.h"
#include "galvor_bridge.h"
#include "counting_callbacks.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

// Scratch registers in the board window, clear of the demo board's command
// bytes, and the interrupts the demo waits for on each board.
constexpr std::uint32_t kByteOffset = 0x10;
constexpr std::uint32_t kWordOffset = 0x12;
constexpr std::uint32_t kBytePattern = 0xA0;  // plus the board's number
constexpr std::uint32_t kWordPattern = 0xBEEF;
constexpr std::uint32_t kInterrupts = 100;
// A bound for a library that delivers none; they come within a fraction
// of it.
constexpr auto kInterruptTime = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(5);

std::string Hex(std::uint32_t value, std::uint32_t bytes) {
    return Format("0x%0*" PRIX32, static_cast<int>(2 * bytes), value);
}

class Demo {
public:
    Demo(Renderer& renderer, const Simulation& simulation) : renderer_(renderer), simulation_(simulation) {}

    int Run(LibraryView& library) {
        Show("GALVOR_GetDllVersion()", Format("0x%" PRIX32, GALVOR_GetDllVersion()));
        Call("GALVOR_DriverInit()", GALVOR_DriverInit());
        library.detected = GALVOR_DetectBoards();
        library.ready = true;
        Show("GALVOR_DetectBoards()", std::to_string(library.detected));
        boards_ = std::min(library.detected, GALVOR_MAX_BOARDS);
        for (std::uint32_t board = 1; board <= boards_; ++board) Registers(board);
        for (std::uint32_t board = 1; board <= boards_; ++board) StartCount(board);
        WaitForCounts();
        DemoResults results{};
        for (std::uint32_t board = 1; board <= boards_; ++board) results.boards.push_back(EndCount(board));
        Call("GALVOR_RemoveAllCallBackFunc()", GALVOR_RemoveAllCallBackFunc());
        Show("GALVOR_ReadBoardStatus(1)", std::to_string(GALVOR_ReadBoardStatus(1)));
        Call("GALVOR_CloseAll()", GALVOR_CloseAll());
        results.calls = calls_;
        results.failed = failed_;
        renderer_.DemoSummary(results);
        return failed_ == 0 ? 0 : 1;
    }

private:
    bool Call(const std::string& call, std::int32_t result, const std::string& value = "") {
        ++calls_;
        if (result != GALVOR_NoError) ++failed_;
        renderer_.DemoCall(call, result, value);
        return result == GALVOR_NoError;
    }

    void Show(const std::string& call, const std::string& value) {
        ++calls_;
        renderer_.DemoValue(call, value);
    }

    // The board's ids, its open, and a write and read back of a byte and a
    // word of its window and a read of the bridge's interrupt control.
    void Registers(std::uint32_t board) {
        std::uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
        const std::int32_t id = GALVOR_ReadBoardId(board, &vendor, &device, &subsystemVendor, &subsystem);
        Call(Format("GALVOR_ReadBoardId(%" PRIu32 ")", board), id,
             Format("%04" PRIX32 ":%04" PRIX32 " %04" PRIX32 ":%04" PRIX32, vendor, device, subsystemVendor, subsystem));
        Call(Format("GALVOR_OpenBoard(%" PRIu32 ", 1)", board), GALVOR_OpenBoard(board, 1));
        const std::uint32_t pattern = kBytePattern + board;
        Call(Format("GALVOR_WriteByte(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kByteOffset, pattern),
             GALVOR_WriteByte(board, kByteOffset, pattern));
        std::uint8_t byte = 0;
        const std::int32_t readByte = GALVOR_ReadByte(board, kByteOffset, &byte);
        Call(Format("GALVOR_ReadByte(%" PRIu32 ", 0x%" PRIX32 ")", board, kByteOffset), readByte, Hex(byte, 1));
        Call(Format("GALVOR_WriteWord(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kWordOffset, kWordPattern),
             GALVOR_WriteWord(board, kWordOffset, kWordPattern));
        std::uint16_t word = 0;
        const std::int32_t readWord = GALVOR_ReadWord(board, kWordOffset, &word);
        Call(Format("GALVOR_ReadWord(%" PRIu32 ", 0x%" PRIX32 ")", board, kWordOffset), readWord, Hex(word, 2));
        std::uint32_t dword = 0;
        const std::int32_t readDword = GALVOR_ReadPciDword(board, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword);
        Call(Format("GALVOR_ReadPciDword(%" PRIu32 ", 0x%" PRIX32 ")", board, GALVOR_BRIDGE_INTERRUPT_CONTROL),
             readDword, Hex(dword, 4));
    }

    void StartCount(std::uint32_t board) {
        const GalvorBoardCallback callback = StartInterruptCount(board, simulation_.Acknowledge(), kInterrupts);
        raisesAtStart_[board - 1] = simulation_.Input(board).raises;
        Call(Format("GALVOR_InstallCallBackFunc(%" PRIu32 ", 1, count)", board),
             GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, callback));
        enabled_[board - 1] = Call(Format("GALVOR_EnableInt(%" PRIu32 ")", board), GALVOR_EnableInt(board));
    }

    // Each board's timer raises its interrupt until its count is reached.
    void WaitForCounts() const {
        const auto deadline = std::chrono::steady_clock::now() + kInterruptTime;
        auto allCounted = [&] {
            for (std::uint32_t board = 1; board <= boards_; ++board) {
                if (enabled_[board - 1] && InterruptsCounted(board) < kInterrupts) return false;
            }
            return true;
        };
        while (!allCounted() && std::chrono::steady_clock::now() < deadline && !Interrupted()) {
            std::this_thread::sleep_for(kPoll);
        }
    }

    DemoCount EndCount(std::uint32_t board) {
        StopInterruptCount(board);
        Call(Format("GALVOR_DisableInt(%" PRIu32 ")", board), GALVOR_DisableInt(board));
        const std::uint32_t counted = EndInterruptCount(board).counted;
        return {board, counted, simulation_.Input(board).raises - raisesAtStart_[board - 1]};
    }

    Renderer& renderer_;
    const Simulation& simulation_;
    std::uint32_t boards_ = 0;
    std::uint32_t calls_ = 0, failed_ = 0;
    std::array<std::uint32_t, GALVOR_MAX_BOARDS> raisesAtStart_{};
    std::array<bool, GALVOR_MAX_BOARDS> enabled_{};
};

}  // namespace

int RunDemo(CommandContext& context, Renderer& renderer) {
    Demo demo(renderer, *context.backend.Simulated());
    return demo.Run(context.library);
}

}  // namespace galvor::tool
