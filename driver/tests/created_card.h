// Cards for the tests of the DMA engine, the interrupt path, the timer service, the clock, the
// sync bus and the mixer that reach the core directly: each card is a card model with its DMA
// engine behind a mapped register window, an instance linked into the driver's card list as
// bring-up links it, and a core made by CreateCardCore, the routine bring-up uses. The worker
// stays off so a suite can call the scans itself; Connect adds the connected interrupt, the
// place in the timer service and the worker on request. A clocked card adds the model's clocks
// and a physical device object for its notifications, and applies its settings as the hardware
// start does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/card_core.h"
#include "driver/core/card.h"
#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/interrupt.h"
#include "driver/core/parameters.h"
#include "driver/core/register_access.h"
#include "driver/core/ring_size.h"
#include "driver/core/timer_service.h"
#include "driver/core/transport.h"
#include "driver/support/spin_word.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"

namespace nelvo8::test {

// The driver object whose cards the test interrupt routine serves.
inline DriverGlobals* g_driver = nullptr;

inline bool TestCardInterrupt(kern::InterruptObject* /*interrupt*/, void* context) {
    return ServiceCardInterrupt(g_driver, context);
}

// The driver-wide state the cards hang from: the card list, the control mutex and the timer
// service, without a driver object or Plug and Play.
class TestDriver {
  public:
    explicit TestDriver(uint32_t timer_interval_us = 1000) : globals_(std::make_unique<DriverGlobals>()) {
        kern::InitializeMutex(&globals_->control_mutex, 0);
        InitDmaGlobals(&globals_->dma);
        SetGlobals(globals_.get());
        ok_ = kern::NtSuccess(InitTimerService(globals_.get(), timer_interval_us));
        g_driver = globals_.get();
    }
    ~TestDriver() {
        TeardownTimerService(globals_.get());
        SetGlobals(nullptr);
        g_driver = nullptr;
    }
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    DriverGlobals* globals() { return globals_.get(); }
    TimerService& timer() { return globals_->timer_service; }
    bool ok() const { return ok_; }

  private:
    std::unique_ptr<DriverGlobals> globals_;
    bool ok_ = false;
};

inline constexpr const char* kCreatedCardId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

class CreatedCard {
  public:
    // What a suite fits into the card model before the core is made, since the core's creation
    // already programs the card.
    using Fit = std::function<void(sim::CardModel&)>;

    // Card `number` in the slot of the same index of the simulated bus (its window and line).
    // Without a physical device object the ring comes from a bare device.
    CreatedCard(DriverGlobals* globals, uint32_t number, kern::DeviceObject* pdo = nullptr, const Fit& fit = nullptr)
        : base_(sim::PnpManager::kWindowBase + number * sim::PnpManager::kWindowStride),
          vector_(sim::PnpManager::kFirstVector + number),
          model_(sim::Machine::Current(), kCreatedCardId, base_, static_cast<int>(vector_)),
          instance_(std::make_unique<CardInstance>()) {
        dma_ = &model_.Add<sim::DmaEngine>();
        if (fit) fit(model_);
        window_ = kern::MapIoSpace(base_, sim::CardModel::kWindowLength, kern::CacheType::NonCached);

        CardInstance* i = instance_.get();
        i->card_number = number;
        i->globals = globals;
        i->resources.registers = window_;
        i->audio_adapter = this;  // any object: the DPC only asks whether there is one
        kern::InitializeSpinLock(&i->interrupt_lock);
        kern::InitializeDpcRequest(&control_, CardDpc);
        i->control_device[0] = &control_;
        if (pdo != nullptr) {
            i->display_name = u"Nelvo 8";
            i->slot = number;
            globals->slots[number].pdo = pdo;
        }

        // The card list is sorted by card number.
        CardInstance* before = nullptr;
        CardInstance* after = globals->cards;
        while (after != nullptr && after->card_number < number) {
            before = after;
            after = after->next;
        }
        i->prev = before;
        i->next = after;
        if (after != nullptr) after->prev = i;
        (before != nullptr ? before->next : globals->cards) = i;
        globals_ = globals;

        CardCore* c = nullptr;
        CardCoreOptions options;
        options.start_worker = false;
        status_ = CreateCardCore(globals, i, pdo != nullptr ? pdo : &pdo_, options, &c);
        if (!kern::NtSuccess(status_)) {
            ADD_FAILURE() << "the card's core was not created: " << status_;
            return;
        }
        // The card is no device of the bus, so its ring is mapped for it here, as the system
        // maps a plugged card's ring for it.
        sim::Machine::Current().memory().MapForDevice(i->dma_logical, &model_);
        // As the hardware start leaves a card whose transport runs.
        WriteRegister(c, kRegDmaBase, static_cast<uint32_t>(i->dma_logical));
        BlockRequest request{static_cast<int32_t>(kDefaultBlocks), 0, 0, 0};
        SetDmaBlocks(c, &request);
        c->started = 1;
        c->position.state = 2;  // a running transport
        c->timer_suspend = 1;   // as StartCard leaves it
    }

    ~CreatedCard() { Remove(); }
    CreatedCard(const CreatedCard&) = delete;
    CreatedCard& operator=(const CreatedCard&) = delete;

    // As StartInterrupt does up to the start of DMA: the interrupt, the timer list, the resumed
    // timer; and the worker that the core's creation left off.
    kern::NtStatus Connect(bool resume_timer = true) {
        kern::InterruptConnection c;
        c.Routine = TestCardInterrupt;
        c.Context = instance_.get();
        c.Lock = &instance_->interrupt_lock;
        c.Vector = vector_;
        kern::NtStatus s = kern::ConnectInterrupt(&instance_->interrupt, &c);
        if (!kern::NtSuccess(s)) return s;
        s = StartCardWorker(core());
        if (!kern::NtSuccess(s)) return s;
        s = AddTimerCard(core());
        if (kern::NtSuccess(s) && resume_timer) ResumeTimer(core());
        return s;
    }

    // The reverse of everything above, in the order StopCard and the core's teardown use; only
    // what exists is undone.
    void Remove() {
        if (globals_ == nullptr) return;
        CardInstance* i = instance_.get();
        if (CardCore* c = i->core; c != nullptr) {
            while (c->dma_run_count > 0) StopDma(c);
            DisableDma(c);
            if (i->interrupt != nullptr) {
                SuspendTimerAndWait(c);
                kern::DisconnectInterrupt(i->interrupt);
                i->interrupt = nullptr;
                RemoveTimerCard(c);
            }
        }
        QuiesceCardDpc(i);
        DestroyCardCore(i);
        if (window_ != nullptr) kern::UnmapIoSpace(window_, sim::CardModel::kWindowLength);
        window_ = nullptr;
        if (i->prev != nullptr) i->prev->next = i->next;
        if (i->next != nullptr) i->next->prev = i->prev;
        if (globals_->cards == i) globals_->cards = i->next;
        globals_ = nullptr;
    }

    CardInstance* instance() { return instance_.get(); }
    CardCore* core() { return instance_->core; }
    sim::CardModel& model() { return model_; }
    sim::DmaEngine& dma() { return *dma_; }
    // The ring comes with the core, so its status is the creation's.
    kern::NtStatus ring_status() const { return status_; }
    const int32_t* ring() const { return static_cast<const int32_t*>(instance_->dma_virtual); }
    uint32_t vector() const { return vector_; }

  private:
    DriverGlobals* globals_ = nullptr;
    uint64_t base_;
    uint32_t vector_;
    sim::CardModel model_;
    sim::DmaEngine* dma_ = nullptr;
    volatile uint32_t* window_ = nullptr;
    kern::DeviceObject pdo_;
    kern::DeviceObject control_;
    std::unique_ptr<CardInstance> instance_;
    kern::NtStatus status_ = kern::STATUS_UNSUCCESSFUL;
};

// A created card with the model's clocks and a physical device object for its notifications;
// its settings go into the card's record and are applied as the hardware start applies them
// (before the card counts as started). The clock's housekeeping share is stepped by hand: Step
// is one housekeeping run, Rounds lets every source be measured and evaluated `n` times.
class ClockedCard {
  public:
    using Settings = std::function<void(CardInfo&)>;

    ClockedCard(DriverGlobals* globals, uint32_t number, const Settings& settings = nullptr)
        : pdo_status_(MakePdo(number, &bus_, &pdo_)),
          card_(globals, number, pdo_, [this](sim::CardModel& model) { unit_ = &model.Add<sim::ClockUnit>(); }) {
        CardCore* c = card_.core();
        if (c == nullptr) return;
        if (settings) settings(*CardInfoRecord(number));
        c->hardware_ready = 1;
        c->started = 0;
        ApplyClockSettings(c);
        c->started = 1;
    }
    ~ClockedCard() {
        // Notification records go back to the pool once their listeners were told.
        sim::Machine::Current().RunFor(sim::kMilli);
    }
    ClockedCard(const ClockedCard&) = delete;
    ClockedCard& operator=(const ClockedCard&) = delete;

    // Changes the card's record and applies it, as the card control protocol does.
    void Apply(const Settings& settings) {
        settings(*CardInfoRecord(card_.core()->card_number));
        ApplyClockSettings(card_.core());
    }

    // One housekeeping run, and the time to the next one.
    void Step() {
        MeasureClockSources(card_.core());
        sim::Machine::Current().RunFor(3 * sim::kMilli);
    }
    // Steps until every source has been evaluated `n` more times.
    void Rounds(int n) {
        for (int r = 0; r < n; ++r) {
            for (uint32_t next = 1; next <= kSourceCount; ++next) {
                int guard = 0;
                while (card_.core()->clock.measuring_source != next % kSourceCount) {
                    Step();
                    if (++guard > 100) {
                        ADD_FAILURE() << "the measurement of source " << next - 1 << " never completes";
                        return;
                    }
                }
            }
        }
    }

    CardCore* core() { return card_.core(); }
    CardInstance* instance() { return card_.instance(); }
    sim::ClockUnit& unit() { return *unit_; }
    CreatedCard& card() { return card_; }
    kern::DeviceObject* pdo() { return pdo_; }
    kern::NtStatus pdo_status() const { return pdo_status_; }

  private:
    static kern::NtStatus MakePdo(uint32_t number, kern::DriverObject* bus, kern::DeviceObject** pdo) {
        const std::string id = kCreatedCardId;
        return kern::detail::CreatePhysicalDevice(bus, static_cast<int>(number), std::u16string(id.begin(), id.end()),
                                                  pdo);
    }

    kern::DriverObject bus_;
    kern::DeviceObject* pdo_ = nullptr;
    kern::NtStatus pdo_status_ = kern::STATUS_UNSUCCESSFUL;
    sim::ClockUnit* unit_ = nullptr;
    CreatedCard card_;
};

}  // namespace nelvo8::test
