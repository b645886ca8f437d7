// The frame of the card model: split read and write registers, the write log, the status word,
// the interrupt line, and the lifetime of what behaviours schedule.
#include "sim/card/card_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/phys_memory.h"

namespace sim {
namespace {

constexpr uint64_t kBase = 0xF0000000;
constexpr int kVector = 16;
constexpr uint32_t kPing = 0x100;  // a cause of the test behaviour

// A behaviour of the kind later ones are: one register read and written at the same offset with
// different meanings, an interrupt it raises from a clock event, acknowledged by reading the
// status word, and a knob.
class Pinger : public CardBehaviour {
  public:
    std::string_view name() const override { return "pinger"; }
    void Attach(CardModel& card) override {
        card_ = &card;
        card.ClaimWrite(card::wr::kOscillator, this, [this](uint32_t v) { written.push_back(v); });
        card.ClaimRead(card::rd::kGatedMeter, this, [this] { return ++meter_reads + 0xA000; });
        card.ClaimWrite(card::wr::kDmaControl, this, [this](uint32_t v) {
            if (v & 1) card_->After(period, [this] { Fire(); });
        });
    }
    void Reset() override {
        ++resets;
        written.clear();
    }
    void StatusRead(uint32_t value) override {
        if ((value & card::status::kBlock) && !stuck) {
            card_->ClearStatus(card::status::kBlock);
            card_->line().Lower(kPing);
        }
    }
    std::vector<KnobInfo> KnobInfos() const override {
        return {{"stuck", "the ping stays raised", 0, 1}, {"period_us", "time to the ping", 1, 1000}};
    }
    bool SetKnob(std::string_view knob, int64_t value) override {
        if (knob == "stuck") {
            stuck = value != 0;
        } else if (knob == "period_us") {
            period = value * kMicro;
        } else {
            return false;
        }
        return true;
    }

    void Fire() {
        ++fired;
        card_->SetStatus(card::status::kBlock);
        card_->line().Raise(kPing);
    }

    std::vector<uint32_t> written;
    uint32_t meter_reads = 0;
    int resets = 0;
    int fired = 0;
    bool stuck = false;
    Nanos period = kMilli;

  private:
    CardModel* card_ = nullptr;
};

MachineOptions Recording() {
    MachineOptions o;
    o.violations = ViolationPolicy::Record;
    return o;
}

// Bus access as the kernel makes it: through the machine's windows.
uint32_t BusRead(Machine& m, uint64_t bus) {
    auto hit = m.memory().FindWindow(bus);
    return hit ? hit->device->Read32(hit->offset) : 0xFFFFFFFFu;
}
void BusWrite(Machine& m, uint64_t bus, uint32_t v) {
    if (auto hit = m.memory().FindWindow(bus)) hit->device->Write32(hit->offset, v);
}

TEST(CardModelRegisters, ReadAndWriteAtOneOffsetAreSeparateRegistersAndWritesAreLogged) {
    Machine m;
    CardModel card(m, "PCI\\VEN_5AD1&DEV_6C30", kBase, kVector);
    EXPECT_EQ(card.Find<Pinger>(), nullptr);
    Pinger& p = card.Add<Pinger>();
    EXPECT_EQ(p.resets, 1);
    EXPECT_EQ(card.Find<Pinger>(), &p) << "a behaviour added after a look-up that found none";

    m.RunFor(5 * kMicro);
    BusWrite(m, kBase + 0x88, 0x1234);
    EXPECT_EQ(BusRead(m, kBase + 0x88), 0xA001u);  // the meter, not the value written
    EXPECT_EQ(p.written, std::vector<uint32_t>{0x1234});
    BusWrite(m, kBase + 0x200, 7);  // nobody answers
    EXPECT_EQ(BusRead(m, kBase + 0x204), 0u);
    BusWrite(m, kBase + 0x88, 0x5678);

    ASSERT_EQ(card.write_log().size(), 3u);
    const auto& first = card.write_log()[0];
    EXPECT_EQ(first.time, 5 * kMicro);
    EXPECT_EQ(first.offset, 0x88u);
    EXPECT_EQ(first.value, 0x1234u);
    EXPECT_TRUE(first.claimed);
    EXPECT_FALSE(card.write_log()[1].claimed);
    EXPECT_EQ(card.WritesTo(0x88), (std::vector<uint32_t>{0x1234, 0x5678}));
    EXPECT_EQ(card.counters().reads, 2u);
    EXPECT_EQ(card.counters().writes, 3u);
    EXPECT_EQ(card.counters().unclaimed_reads, 1u);
    EXPECT_EQ(card.counters().unclaimed_writes, 1u);

    // The log keeps the newest entries and counts what it dropped.
    card.set_write_log_capacity(2);
    EXPECT_EQ(card.write_log_dropped(), 1u);
    BusWrite(m, kBase + 0x88, 9);
    EXPECT_EQ(card.WritesTo(0x88), (std::vector<uint32_t>{0x5678, 9}));
    EXPECT_EQ(card.write_log_dropped(), 2u);
    card.ClearWriteLog();
    EXPECT_TRUE(card.write_log().empty());
}

TEST(CardModelRegisters, AccessOutsideTheWindowOrOffTheWordIsAViolation) {
    Machine m(Recording());
    CardModel card(m, "card", kBase, kVector);
    for (uint64_t offset : {uint64_t{0x1000}, uint64_t{0x82}}) {
        m.ClearViolations();
        EXPECT_EQ(card.Read32(offset), 0xFFFFFFFFu);
        card.Write32(offset, 1);
        EXPECT_EQ(m.violations().size(), 2u) << offset;
    }
    EXPECT_EQ(card.counters().reads + card.counters().writes, 0u);
    EXPECT_TRUE(card.write_log().empty());
}

TEST(CardModelInterrupt, LineStaysAssertedUntilTheCauseIsAcknowledged) {
    Machine m;
    std::vector<int> edges;
    m.interrupts().SetListener([&](int v) { edges.push_back(v); });
    CardModel card(m, "card", kBase, kVector);
    Pinger& p = card.Add<Pinger>();

    BusWrite(m, kBase + card::wr::kDmaControl, 1);
    m.RunFor(2 * kMilli);
    EXPECT_EQ(p.fired, 1);
    EXPECT_TRUE(m.interrupts().Asserted(kVector));
    EXPECT_EQ(BusRead(m, kBase) & card::status::kBlock, card::status::kBlock);
    // The status read acknowledged it: level released, status bit gone.
    EXPECT_FALSE(m.interrupts().Asserted(kVector));
    EXPECT_EQ(BusRead(m, kBase), 0u);

    // A stuck cause keeps the line up however often the status is read, and a second cause
    // raised meanwhile makes no new edge.
    ASSERT_TRUE(card.SetKnob("pinger.stuck", 1));
    EXPECT_FALSE(card.SetKnob("pinger.stuck", 2));
    EXPECT_FALSE(card.SetKnob("pinger.nothing", 1));
    EXPECT_FALSE(card.SetKnob("dma.stuck", 1));
    EXPECT_EQ(card.KnobNames(), (std::vector<std::string>{"pinger.stuck", "pinger.period_us"}));
    BusWrite(m, kBase + card::wr::kDmaControl, 1);
    m.RunFor(2 * kMilli);
    card.line().Raise(0x1);
    BusRead(m, kBase);
    BusRead(m, kBase);
    EXPECT_TRUE(m.interrupts().Asserted(kVector));
    EXPECT_EQ(edges, (std::vector<int>{kVector, kVector}));
    EXPECT_EQ(card.line().assertions(), 2u);
    card.line().Lower(kPing);
    EXPECT_TRUE(m.interrupts().Asserted(kVector));  // cause 0x1 still holds it
    card.line().Lower(0x1);
    EXPECT_FALSE(m.interrupts().Asserted(kVector));
}

TEST(CardModelInterrupt, TwoCardsShareOneLevelSensitiveLine) {
    Machine m;
    int edges = 0;
    m.interrupts().SetListener([&](int) { ++edges; });
    CardModel a(m, "a", kBase, kVector);
    CardModel b(m, "b", kBase + 0x1000, kVector);
    a.line().Raise(kPing);
    b.line().Raise(kPing);
    EXPECT_EQ(edges, 1);  // the line was already asserted when b joined
    a.line().Lower(kPing);
    EXPECT_TRUE(m.interrupts().Asserted(kVector));
    b.line().Lower(kPing);
    EXPECT_FALSE(m.interrupts().Asserted(kVector));
    b.line().Raise(kPing);
    EXPECT_EQ(edges, 2);
    // A card that leaves the bus lets go of the line.
    {
        CardModel c(m, "c", kBase + 0x2000, kVector);
        c.line().Raise(kPing);
        b.line().Lower(kPing);
        EXPECT_TRUE(m.interrupts().Asserted(kVector));
    }
    EXPECT_FALSE(m.interrupts().Asserted(kVector));
}

TEST(CardModelLifetime, ResetRestoresPowerOnStateAndEventsDieWithTheCard) {
    Machine m(Recording());
    auto card = std::make_unique<CardModel>(m, "card", kBase, kVector);
    Pinger& p = card->Add<Pinger>();
    p.stuck = true;
    p.Fire();
    BusWrite(m, kBase + 0x88, 1);
    card->Reset();
    EXPECT_EQ(p.resets, 2);
    EXPECT_TRUE(p.written.empty());
    EXPECT_EQ(card->status(), 0u);
    EXPECT_FALSE(m.interrupts().Asserted(kVector));

    // A second card cannot sit on the first one's window.
    {
        CardModel clash(m, "clash", kBase + 0x800, kVector);
        ASSERT_EQ(m.violations().size(), 1u);
        EXPECT_NE(m.violations()[0].find("overlaps"), std::string::npos);
    }
    EXPECT_TRUE(m.memory().FindWindow(kBase));  // the clash did not take the first card's window

    BusWrite(m, kBase + card::wr::kDmaControl, 1);
    EXPECT_EQ(card->pending_events(), 1u);
    size_t pending = m.scheduler().PendingEvents();
    card.reset();
    EXPECT_FALSE(m.memory().FindWindow(kBase));
    EXPECT_EQ(m.scheduler().PendingEvents(), pending - 1);  // its event is off the clock
    m.RunFor(5 * kMilli);
}

// A knob is found by "<behaviour>.<knob>" with its meaning and range, and a value outside the
// range never reaches the behaviour.
TEST(CardModelKnobs, AreFoundByPathAndSetOnlyInsideTheirRange) {
    Machine m;
    CardModel card(m, "card", kBase, kVector);
    Pinger& p = card.Add<Pinger>();
    const std::vector<KnobInfo> knobs = card.KnobInfos();
    ASSERT_EQ(knobs.size(), 2u);
    EXPECT_EQ(knobs[1].name, "pinger.period_us");
    EXPECT_EQ(knobs[1].meaning, "time to the ping");
    EXPECT_EQ(knobs[1].min, 1);
    EXPECT_EQ(knobs[1].max, 1000);
    ASSERT_TRUE(card.FindKnob("pinger.period_us"));
    EXPECT_EQ(card.FindKnob("pinger.period_us")->max, 1000);
    for (const char* missing : {"pinger.nothing", "pinger", "pinger.", ".stuck", "dma.period_us", "pinger.period_us.x"}) {
        EXPECT_FALSE(card.FindKnob(missing)) << missing;
        EXPECT_FALSE(card.SetKnob(missing, 1)) << missing;
    }

    struct Case {
        int64_t value;
        bool set;
    };
    const Case cases[] = {{0, false}, {1, true}, {1000, true}, {1001, false}, {-1, false}, {INT64_MIN, false}};
    for (const Case& k : cases) {
        p.period = 0;
        EXPECT_EQ(card.SetKnob("pinger.period_us", k.value), k.set) << k.value;
        EXPECT_EQ(p.period, k.set ? k.value * kMicro : 0) << k.value;
    }
}

TEST(CardModelDma, MovesDataOnlyThroughCheckedMemory) {
    Machine m(Recording());
    CardModel card(m, "card", kBase, kVector);
    uint64_t logical = 0;
    auto* ring = static_cast<uint32_t*>(
        m.memory().Allocate(64, 0xFFFFFFFF, BlockKind::CommonBuffer, nullptr, &logical, &card));
    ASSERT_NE(ring, nullptr);
    uint32_t samples[16];
    for (uint32_t i = 0; i < 16; ++i) samples[i] = i * 3;
    ASSERT_TRUE(card.DmaWrite(logical, samples, sizeof samples));
    EXPECT_EQ(ring[15], 45u);
    uint32_t back[17] = {};
    EXPECT_FALSE(card.DmaRead(logical, back, sizeof back));  // one word past the block
    EXPECT_EQ(back[0], 0u);
    EXPECT_EQ(m.violations().size(), 1u);
}

}  // namespace
}  // namespace sim
