#include "interrupt_counter.h"

#include "board_registers.h"
#include "counting_callbacks.h"
#include "text_format.h"

namespace galvor::tool {

std::optional<RegisterWrite> AcknowledgeFor(const CountRequest& request, const Backend& backend) {
    if (request.acknowledge) return request.acknowledge;
    if (const Simulation* simulation = backend.Simulated()) return simulation->Acknowledge();
    return std::nullopt;
}

std::int32_t InterruptCounter::Start(std::uint32_t board, const CountRequest& request) {
    BoardCount& count = counts_[board - 1];
    count.acknowledge = AcknowledgeFor(request, backend_);
    count.limit = count.acknowledge ? request.count.value_or(UINT32_MAX) : 1;
    const GalvorBoardCallback callback = StartInterruptCount(board, count.acknowledge, count.limit);
    // An input already active (a raise that an earlier count ended before
    // it was delivered) interrupts as soon as the interrupt is enabled: it
    // is this count's.
    const Simulation* simulation = backend_.Simulated();
    const SimulatedInput input = simulation ? simulation->Input(board) : SimulatedInput{0, false};
    count.raisesAtStart = input.raises - (input.active ? 1 : 0);
    std::int32_t result = GALVOR_InstallCallBackFunc(board, request.mode, callback);
    if (result == GALVOR_NoError) result = GALVOR_EnableInt(board);
    if (result != GALVOR_NoError) return result;
    count.counting = true;
    count.start = Clock::now();
    return GALVOR_NoError;
}

std::uint32_t InterruptCounter::Counted(std::uint32_t board) const { return InterruptsCounted(board); }

double InterruptCounter::Seconds(std::uint32_t board) const {
    return std::chrono::duration<double>(Clock::now() - counts_[board - 1].start).count();
}

bool InterruptCounter::Complete(std::uint32_t board) const {
    return InterruptsCounted(board) >= counts_[board - 1].limit;
}

CountEnd InterruptCounter::End(std::uint32_t board) {
    BoardCount& count = counts_[board - 1];
    StopInterruptCount(board);
    CountEnd end{GALVOR_DisableInt(board), GALVOR_NoError, GALVOR_NoError, {}};
    end.tally.seconds = Seconds(board);
    count.counting = false;
    const InterruptCountEnd counted = EndInterruptCount(board);
    end.callbackAcknowledge = counted.acknowledgeResult;
    end.tally.counted = counted.counted;
    end.tally.rate = Rate(counted.counted, end.tally.seconds);
    end.tally.leftActive = counted.unacknowledged && !count.acknowledge;
    // The board's input is read before the acknowledge below, after which
    // the board may raise it again uncounted. A raise that no callback saw
    // and that still holds the input active came while the count ended: it
    // is not lost.
    if (const Simulation* simulation = backend_.Simulated()) {
        const SimulatedInput input = simulation->Input(board);
        const std::uint32_t raised = input.raises - count.raisesAtStart;
        const std::uint32_t pending = input.active && !counted.unacknowledged ? 1 : 0;
        end.tally.raised = raised;
        end.tally.lost = raised > counted.counted + pending ? raised - counted.counted - pending : 0;
    }
    // No further interrupt can come now: the last one counted is
    // acknowledged.
    if (counted.unacknowledged && count.acknowledge) {
        end.acknowledged = WriteBoardRegister(board, count.acknowledge->reg, count.acknowledge->value);
    }
    return end;
}

void InterruptCounter::EndAll() {
    for (std::uint32_t board = 1; board <= counts_.size(); ++board) {
        if (counts_[board - 1].counting) End(board);
    }
}

}  // namespace galvor::tool
