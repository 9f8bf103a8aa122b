// Drives the simulated machine directly through its device seam, the way
// the library's driver link does, without the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>

#include "bridge.h"
#include "galvor_driver.h"
#include "machine.h"
#include "test_support.h"

namespace galvor::testing {


// The record first: a packed record after the flag would misalign its fields.
struct WaitOutcome {
    GalvorInterruptRecord record;
    bool success;
};

class DeviceSeam : public ::testing::Test {
protected:
    sim::Machine machine;
    GalvorDevice device = machine.Device();
    std::int32_t handle = device.open(device.context);

    template <typename Record>
    bool Send(std::uint32_t code, Record& record) {
        return device.control(device.context, handle, code, &record, sizeof record) != 0;
    }

    // PciCardInfo then CardRegister, as an open with or without interrupts
    // sends them.
    GalvorCardRegistrationRecord Register(const sim::PciCard& card, bool withInterrupt = true) {
        GalvorPciCardInfoRecord info{};
        info.slot = card.location();
        EXPECT_TRUE(Send(GALVOR_REQUEST_PCI_CARD_INFO, info));
        GalvorCardRegistrationRecord registration{};
        registration.resources = info.resources;
        for (GalvorCardItem& item : registration.resources.items) {
            if (item.type == GALVOR_ITEM_INTERRUPT) {
                if (withInterrupt) {
                    item.notShareable = 0;
                } else {
                    item.type = GALVOR_ITEM_NONE;
                }
            }
        }
        EXPECT_TRUE(Send(GALVOR_REQUEST_CARD_REGISTER, registration));
        return registration;
    }

    void Unregister(GalvorCardRegistrationRecord& registration) {
        EXPECT_TRUE(Send(GALVOR_REQUEST_CARD_UNREGISTER, registration));
    }

    bool Transfer(std::uint32_t command, std::uint32_t address, std::uint32_t byteCount, GalvorAddress data,
                  std::uint32_t autoIncrement = 1) {
        GalvorTransferRecord transfer{};
        transfer.command = command;
        transfer.address = address;
        transfer.byteCount = byteCount;
        transfer.autoIncrement = autoIncrement;
        transfer.data = data;
        return Send(GALVOR_REQUEST_TRANSFER, transfer);
    }

    std::uint32_t PortRead32(std::uint32_t port) {
        std::uint32_t value = 0xAAAAAAAA;
        EXPECT_TRUE(Transfer(GALVOR_PORT_READ_BUF32, port, 4, GalvorAddressOf(&value)));
        return value;
    }

    void PortWrite32(std::uint32_t port, std::uint32_t value) {
        EXPECT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF32, port, 4, GalvorAddressOf(&value)));
    }

    // The default board's kill command, through BAR1's ports or BAR0's
    // transfer address.
    static GalvorTransferRecord KillCommand(const GalvorCardRegistrationRecord& registration, bool throughMemory) {
        const GalvorCardItem& window = registration.resources.items[throughMemory ? 0 : 1];
        GalvorTransferRecord kill{};
        kill.command = throughMemory ? GALVOR_MEM_WRITE_IMM32 : GALVOR_PORT_WRITE_IMM32;
        kill.address = (throughMemory ? window.word2.transferAddress : window.base) + GALVOR_BRIDGE_INTERRUPT_CONTROL;
        return kill;
    }

    // The interrupt record of a registered default board, enabled with one
    // command.
    GalvorInterruptRecord Enable(const GalvorCardRegistrationRecord& registration, const GalvorTransferRecord& command) {
        GalvorInterruptRecord interrupt{};
        interrupt.interruptHandle = registration.resources.items[3].word2.interruptHandle;
        interrupt.options = GALVOR_INTERRUPT_OPTIONS;
        interrupt.commandList = GalvorAddressOf(&command);
        interrupt.commandCount = 1;
        EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt));
        EXPECT_EQ(interrupt.enableOk, 1u);
        return interrupt;
    }

    // An InterruptWait on a thread of its own, with its own copy of the record.
    std::future<WaitOutcome> WaitAsync(const GalvorInterruptRecord& interrupt) {
        return std::async(std::launch::async, [this, interrupt] {
            GalvorInterruptRecord record = interrupt;
            const bool success = Send(GALVOR_REQUEST_INTERRUPT_WAIT, record);
            return WaitOutcome{record, success};
        });
    }

    WaitOutcome WaitNow(const GalvorInterruptRecord& interrupt) {
        GalvorInterruptRecord record = interrupt;
        const bool success = Send(GALVOR_REQUEST_INTERRUPT_WAIT, record);
        return WaitOutcome{record, success};
    }

    // A wait started on another thread, once the machine sees it blocked.
    std::future<WaitOutcome> BlockedWait(const GalvorInterruptRecord& interrupt) {
        const int before = machine.PendingWaits();
        auto wait = WaitAsync(interrupt);
        EXPECT_TRUE(Eventually([&] { return machine.PendingWaits() == before + 1; }));
        return wait;
    }
};

}  // namespace galvor::testing
