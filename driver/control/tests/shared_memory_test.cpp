// Buffers and register windows a card maps into control programs, reached from user mode: only
// administrators get them, only their owner frees them, and an ending program takes them (and
// the meters it left attached) along.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/control/card_control.h"
#include "driver/mixer/mixer_card.h"

#include "driver/core/register_access.h"
#include "driver/tests/plugged_card.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/section.h"
#include "platform/user/io.h"
#include "platform/user/registers.h"
#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"

namespace nelvo8 {
namespace {

size_t PoolAllocations() { return kern::inspect::AllLivePoolAllocations().size(); }

// DMA adapters and the common buffers allocated through them.
size_t DmaMemory() {
    size_t n = 0;
    for (const auto& a : kern::inspect::LiveDmaAdapters()) n += 1 + a.common_buffers;
    return n;
}

class SharedMemory : public PluggedCard {
  protected:
    void TearDown() override {
        // What the programs hold goes with them before the card and the driver do.
        for (sim::Process* p : sim::ProcessTable::For(machine_).All()) p->End();
        PluggedCard::TearDown();
    }

    sim::Process& Program(bool admin) {
        return sim::ProcessTable::For(machine_).Create(admin ? "admin tool" : "user tool",
                                                       sim::UserIdentity{admin ? "admin" : "user", admin});
    }
    // A handle of `p` on the card's control device.
    user::Handle Open(sim::Process& p) {
        sim::ProcessScope as(p);
        user::Handle h = user::kNullHandle;
        EXPECT_EQ(user::OpenDevice("\\\\.\\nelvo8Crd000", &h), kern::STATUS_SUCCESS);
        return h;
    }
    kern::NtStatus Send(sim::Process& p, user::Handle h, uint32_t code, const void* in, uint32_t in_length, void* out,
                        uint32_t out_length, uint32_t* returned = nullptr) {
        sim::ProcessScope as(p);
        return user::DeviceIoControl(h, code, in, in_length, out, out_length, returned);
    }
    kern::NtStatus Alloc(sim::Process& p, user::Handle h, uint32_t size, CardCtlSharedBuffer* answer) {
        CardCtlSharedBuffer q{};
        q.size = size;
        *answer = CardCtlSharedBuffer{};
        return Send(p, h, CARDCTL_ALLOC_SHARED_BUFFER, &q, sizeof q, answer, sizeof *answer);
    }
    // A page of shared buffer and the card's register window, held by `p`.
    void HoldBufferAndWindow(sim::Process& p, user::Handle h, CardCtlSharedBuffer* b, CardCtlRegisterAddress* a) {
        ASSERT_EQ(Alloc(p, h, 4096, b), kern::STATUS_SUCCESS);
        const CardCtlRegisterWindow w{0, 0};
        ASSERT_EQ(Send(p, h, CARDCTL_MAP_REGISTERS, &w, sizeof w, a, sizeof *a), kern::STATUS_SUCCESS);
    }
    kern::NtStatus Transfer(sim::Process& p, user::Handle h, uint32_t code, const CardCtlSharedBuffer& b,
                            uint32_t offset, uint32_t count, void* data, uint32_t data_length) {
        CardCtlSharedTransfer q{b, offset, count};
        return Send(p, h, code, &q, sizeof q, data, data_length);
    }

};

TEST_F(SharedMemory, OnlyAdministratorsGetRawAccess) {
    sim::Process& user = Program(false);
    const user::Handle h = Open(user);
    const size_t pool = PoolAllocations();
    uint8_t in[60] = {};
    uint8_t out[60] = {};
    in[8] = 64;  // a size, so that an allocation would have something to do
    const struct {
        uint32_t code;
        uint32_t in_length;
        uint32_t out_length;
    } codes[] = {
        {CARDCTL_ALLOC_SHARED_BUFFER, 52, 52}, {CARDCTL_FREE_SHARED_BUFFER, 52, 0}, {CARDCTL_READ_SHARED_BUFFER, 60, 16},
        {CARDCTL_WRITE_SHARED_BUFFER, 60, 16}, {CARDCTL_MAP_REGISTERS, 8, 8},      {CARDCTL_UNMAP_REGISTERS, 8, 0},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Send(user, h, c.code, in, c.in_length, out, c.out_length), kern::STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(PoolAllocations(), pool);
    EXPECT_TRUE(kern::inspect::PhysicalViews().empty());
    // Everything else stays open to the user.
    uint16_t version = 0;
    EXPECT_EQ(Send(user, h, CARDCTL_GET_VERSION, nullptr, 0, &version, 2), kern::STATUS_SUCCESS);
}

TEST_F(SharedMemory, BufferIsSeenByItsOwnerAndCopiedOnlyInsideIt) {
    sim::Process& admin = Program(true);
    const user::Handle h = Open(admin);
    const size_t pool = PoolAllocations();
    CardCtlSharedBuffer b;
    ASSERT_EQ(Alloc(admin, h, 256, &b), kern::STATUS_SUCCESS);
    EXPECT_EQ(uint32_t{b.size}, 256u);
    EXPECT_NE(uint64_t{b.logical_address}, 0u);
    EXPECT_EQ(uint64_t{b.owner_process}, admin.id());
    auto* view = reinterpret_cast<uint8_t*>(b.process_address);
    ASSERT_TRUE(admin.CanAccess(view, 256, sim::Protection::ReadWrite));
    EXPECT_EQ(view[0], 0);  // zeroed

    uint8_t data[16];
    for (uint8_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_EQ(Transfer(admin, h, CARDCTL_WRITE_SHARED_BUFFER, b, 240, 16, data, 16), kern::STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(view + 240, data, 16), 0);
    view[0] = 0x5A;
    uint8_t back[4] = {};
    uint32_t returned = 0;
    const CardCtlSharedTransfer first{b, 0, 4};
    ASSERT_EQ(Send(admin, h, CARDCTL_READ_SHARED_BUFFER, &first, sizeof first, back, 4, &returned), kern::STATUS_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(back[0], 0x5A);

    // Refused, and nothing copied: past the end, a wrapping offset, more than the caller's
    // buffer holds, a record the driver never gave out, wrong sizes.
    CardCtlSharedBuffer forged = b;
    forged.driver_address += 16;
    CardCtlSharedBuffer resized = b;
    resized.size = 4096;
    const struct {
        const char* what;
        CardCtlSharedBuffer record;
        uint32_t offset, count, length;
    } bad[] = {
        {"past the end", b, 250, 16, 16},
        {"wrapping offset", b, 0xFFFFFFF8u, 16, 16},
        {"count above the buffer given", b, 0, 16, 8},
        {"forged driver address", forged, 0, 4, 4},
        {"another size", resized, 0, 4, 4},
    };
    std::memset(data, 0xEE, sizeof data);
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Transfer(admin, h, CARDCTL_WRITE_SHARED_BUFFER, c.record, c.offset, c.count, data, c.length),
                  kern::STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Transfer(admin, h, CARDCTL_READ_SHARED_BUFFER, c.record, c.offset, c.count, data, c.length),
                  kern::STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(view[250], 0xCA);
    CardCtlSharedBuffer q{};
    q.size = 16;
    CardCtlSharedBuffer a{};
    EXPECT_EQ(Send(admin, h, CARDCTL_ALLOC_SHARED_BUFFER, &q, 52, &a, 51), kern::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(admin, h, CARDCTL_ALLOC_SHARED_BUFFER, &q, 51, &a, 52), kern::STATUS_INVALID_PARAMETER);
    q.size = 0;
    EXPECT_EQ(Send(admin, h, CARDCTL_ALLOC_SHARED_BUFFER, &q, 52, &a, 52), kern::STATUS_INVALID_PARAMETER);

    // Another administrator's process may not free memory the owner still sees.
    sim::Process& other = Program(true);
    const user::Handle h2 = Open(other);
    EXPECT_EQ(Send(other, h2, CARDCTL_FREE_SHARED_BUFFER, &b, sizeof b, nullptr, 0), kern::STATUS_ACCESS_DENIED);
    EXPECT_TRUE(admin.CanAccess(view, 256, sim::Protection::ReadWrite));
    EXPECT_EQ(Send(admin, h, CARDCTL_FREE_SHARED_BUFFER, &forged, sizeof b, nullptr, 0), kern::STATUS_INVALID_PARAMETER);

    ASSERT_EQ(Send(admin, h, CARDCTL_FREE_SHARED_BUFFER, &b, sizeof b, nullptr, 0), kern::STATUS_SUCCESS);
    EXPECT_FALSE(admin.CanAccess(view, 1, sim::Protection::ReadOnly));
    EXPECT_EQ(Send(admin, h, CARDCTL_FREE_SHARED_BUFFER, &b, sizeof b, nullptr, 0), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PoolAllocations(), pool);
}

TEST_F(SharedMemory, RegisterWindowReachesTheCardUntilUnmapped) {
    sim::Process& admin = Program(true);
    const user::Handle h = Open(admin);
    CardCtlRegisterWindow w{0, 0};
    CardCtlRegisterAddress a{};
    ASSERT_EQ(Send(admin, h, CARDCTL_MAP_REGISTERS, &w, sizeof w, &a, sizeof a), kern::STATUS_SUCCESS);
    auto* base = reinterpret_cast<volatile uint8_t*>(a.address);
    sim::CardModel* card = machine_.pnp().Card(index_);
    ASSERT_NE(card, nullptr);
    {
        sim::ProcessScope as(admin);
        EXPECT_EQ(user::WriteRegister32(base + sim::card::wr::kPeakIndex, 0x2A), kern::STATUS_SUCCESS);
    }
    uint32_t value = 0;
    EXPECT_TRUE(card->LastWrite(sim::card::wr::kPeakIndex, &value));
    EXPECT_EQ(value, 0x2Au);

    CardCtlRegisterWindow second{0, 1};
    EXPECT_EQ(Send(admin, h, CARDCTL_MAP_REGISTERS, &second, sizeof second, &a, sizeof a), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(admin, h, CARDCTL_MAP_REGISTERS, &w, sizeof w, &a, 4), kern::STATUS_BUFFER_TOO_SMALL);

    // Another process cannot take the window away; its owner can, once.
    sim::Process& other = Program(true);
    const user::Handle h2 = Open(other);
    CardCtlRegisterAddress mine{reinterpret_cast<uint64_t>(base)};
    EXPECT_EQ(Send(other, h2, CARDCTL_UNMAP_REGISTERS, &mine, sizeof mine, nullptr, 0), kern::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(admin, h, CARDCTL_UNMAP_REGISTERS, &mine, sizeof mine, nullptr, 0), kern::STATUS_SUCCESS);
    EXPECT_EQ(Send(admin, h, CARDCTL_UNMAP_REGISTERS, &mine, sizeof mine, nullptr, 0), kern::STATUS_UNSUCCESSFUL);
    sim::ProcessScope as(admin);
    EXPECT_EQ(user::WriteRegister32(base + sim::card::wr::kPeakIndex, 0x2B), user::STATUS_ACCESS_VIOLATION);
}

TEST_F(SharedMemory, AnEndingProgramTakesItsBuffersWindowsAndMetersAlong) {
    sim::Process& admin = Program(true);
    const user::Handle h = Open(admin);
    const size_t pool = PoolAllocations();
    CardCtlSharedBuffer b;
    CardCtlRegisterAddress a{};
    ASSERT_NO_FATAL_FAILURE(HoldBufferAndWindow(admin, h, &b, &a));
    CardCtlMeterRecord rec{};
    rec.entries[0].attach_request = 1;
    rec.entries[32].attach_request = 1;
    CardCtlMeterRecord answer{};
    ASSERT_EQ(Send(admin, h, CARDCTL_METER_ATTACH, &rec, sizeof rec, &answer, sizeof answer), kern::STATUS_SUCCESS);
    ASSERT_EQ(answer.entries[0].state, kMeterEntryAttached);
    ASSERT_EQ(PairMeterOf(&core_->groups[0].record[0]).meter.attached, 1);
    ASSERT_EQ(MetersOf(core_).bus[0].attached, 1);
    // A second program's meter is its own and stays.
    sim::Process& manager = Program(false);
    const user::Handle hm = Open(manager);
    ASSERT_EQ(Send(manager, hm, CARDCTL_METER_ATTACH, &rec, sizeof rec, &answer, sizeof answer), kern::STATUS_SUCCESS);
    ASSERT_EQ(PairMeterOf(&core_->groups[0].record[0]).meter.attached, 2);
    EXPECT_EQ(kern::inspect::PhysicalViews().size(), 2u);

    admin.End();
    EXPECT_TRUE(kern::inspect::PhysicalViews().empty());
    EXPECT_EQ(PairMeterOf(&core_->groups[0].record[0]).meter.attached, 1);
    EXPECT_EQ(MetersOf(core_).bus[0].attached, 1);
    // The manager's meters and handle are what is left of the pool's growth.
    manager.End();
    EXPECT_EQ(PairMeterOf(&core_->groups[0].record[0]).meter.attached, 0);
    EXPECT_EQ(PoolAllocations(), pool);
    EXPECT_TRUE(machine_.violations().empty());
}

// The card goes while a program still holds a handle, a buffer and its register window: the
// handle closes cleanly and the program's end still gives everything back.
TEST_F(SharedMemory, WhatOutlivesTheCardIsGivenBackWhenTheProgramEnds) {
    sim::Process& admin = Program(true);
    const user::Handle h = Open(admin);
    CardCtlSharedBuffer b;
    CardCtlRegisterAddress a{};
    ASSERT_NO_FATAL_FAILURE(HoldBufferAndWindow(admin, h, &b, &a));
    ASSERT_TRUE(machine_.pnp().Unplug(index_));
    uint16_t version = 0;
    EXPECT_EQ(Send(admin, h, CARDCTL_GET_VERSION, nullptr, 0, &version, 2), kern::STATUS_NO_SUCH_DEVICE);
    admin.End();
    EXPECT_TRUE(kern::inspect::PhysicalViews().empty());
    EXPECT_TRUE(machine_.violations().empty());
    index_ = machine_.pnp().Plug(kRev02);
}

// A program that holds a buffer and the register window of a card, and runs on, loses both when
// the card stops or goes: the card in the slot after it answers at the same bus addresses, and
// a write through the old window must not reach it. The buffer goes back to the system at once.
TEST_F(SharedMemory, StopAndRemovalTakeTheCardsViewsOutOfPrograms) {
    struct Case {
        const char* what;
        bool (*event)(sim::PnpManager& pnp, int index);
        bool card_comes_back;  // the program's handle reaches the card again
    };
    const Case cases[] = {
        {"orderly removal", [](sim::PnpManager& pnp, int index) { return pnp.Unplug(index); }, false},
        {"surprise removal",
         [](sim::PnpManager& pnp, int index) { return pnp.Unplug(index, sim::RemovalKind::Surprise); }, false},
        {"stop and start", [](sim::PnpManager& pnp, int index) { return pnp.Rebalance(index); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Process& admin = Program(true);
        const user::Handle h = Open(admin);
        const size_t dma_memory = DmaMemory();
        CardCtlSharedBuffer b;
        CardCtlRegisterAddress a{};
        ASSERT_NO_FATAL_FAILURE(HoldBufferAndWindow(admin, h, &b, &a));
        auto* window = reinterpret_cast<volatile uint8_t*>(a.address);

        ASSERT_TRUE(c.event(machine_.pnp(), index_));
        EXPECT_TRUE(kern::inspect::PhysicalViews().empty());
        EXPECT_FALSE(admin.CanAccess(reinterpret_cast<void*>(b.process_address), 1, sim::Protection::ReadOnly));
        // The card that answers in the slot now: the same card after a start, a new one after a
        // removal. Either has its ring again, and the program's buffer is gone.
        if (machine_.pnp().Find(index_) == nullptr) {
            ASSERT_EQ(machine_.pnp().Plug(kRev02), index_);
        }
        EXPECT_EQ(DmaMemory(), dma_memory) << "the buffer outlived its card";
        sim::CardModel* card = machine_.pnp().Card(index_);
        ASSERT_NE(card, nullptr);
        const size_t writes = card->WritesTo(sim::card::wr::kPeakIndex).size();
        {
            sim::ProcessScope as(admin);
            EXPECT_EQ(user::WriteRegister32(window + sim::card::wr::kPeakIndex, 0x2A), user::STATUS_ACCESS_VIOLATION);
        }
        EXPECT_EQ(card->WritesTo(sim::card::wr::kPeakIndex).size(), writes);
        // The driver has forgotten the buffer: a card that came back does not free it twice.
        EXPECT_EQ(Send(admin, h, CARDCTL_FREE_SHARED_BUFFER, &b, sizeof b, nullptr, 0),
                  c.card_comes_back ? kern::STATUS_INVALID_PARAMETER : kern::STATUS_NO_SUCH_DEVICE);
        admin.End();
        EXPECT_EQ(DmaMemory(), dma_memory);
        ASSERT_NE(Globals()->cards, nullptr);
        inst_ = Globals()->cards;
        core_ = inst_->core;
    }
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// The driver is unloaded while a program that closed its handle still holds a buffer and a
// register window: both leave the program before the memory and the driver go.
TEST_F(SharedMemory, UnloadTakesTheViewsOutOfPrograms) {
    sim::Process& admin = Program(true);
    const user::Handle h = Open(admin);
    CardCtlSharedBuffer b;
    CardCtlRegisterAddress a{};
    ASSERT_NO_FATAL_FAILURE(HoldBufferAndWindow(admin, h, &b, &a));
    {
        sim::ProcessScope as(admin);
        ASSERT_EQ(user::CloseHandle(h), kern::STATUS_SUCCESS);
    }
    ASSERT_TRUE(machine_.pnp().Unplug(index_));
    index_ = -1;
    ASSERT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    driver_ = nullptr;
    EXPECT_TRUE(kern::inspect::PhysicalViews().empty());
    EXPECT_FALSE(admin.CanAccess(reinterpret_cast<void*>(b.process_address), 1, sim::Protection::ReadOnly));
    sim::ProcessScope as(admin);
    EXPECT_EQ(user::WriteRegister32(reinterpret_cast<volatile uint8_t*>(a.address) + sim::card::wr::kPeakIndex, 1),
              user::STATUS_ACCESS_VIOLATION);
}

}  // namespace
}  // namespace nelvo8
