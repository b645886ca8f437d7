#include "driver/core/transport.h"

#include "driver/support/kernel_string.h"
#include "driver/support/kernel_time.h"

#include "driver/core/card_hooks.h"
#include "driver/core/clock.h"
#include "driver/core/core_lock.h"
#include "driver/core/dma.h"
#include "driver/core/register_access.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

constexpr WaveGroupDescriptor kGroups[kWaveGroups] = {
    {.first_channel = 0,
     .container_lowest = 1,
     .container_highest = 4,
     .play_rate_lowest = 6000,
     .play_rate_highest = 192000,
     .record_rate_lowest = 6000,
     .record_rate_highest = 212000,
     .play_delay = 28,
     .record_delay = 40,
     .play_pairs = 4,
     .record_pairs = 4},
    {.first_channel = 8,
     .container_lowest = 1,
     .container_highest = 4,
     .play_rate_lowest = 1800,
     .play_rate_highest = 272000,
     .record_rate_lowest = 1800,
     .record_rate_highest = 272000,
     .play_delay = 1,
     .record_delay = 1,
     .play_pairs = 4,
     .record_pairs = 4},
};

constexpr uint32_t kFormatPcm = 1;
constexpr uint32_t kFormatAc3 = 146;

uint32_t RingLength(const CardCore* core) {
    return core->position.ring_length;
}

bool Running(const CardCore* core) {
    return core->position.state == 2;
}

// How long a start waits for the DPC to finish the halves the card reported before.
constexpr uint64_t kDpcIdleWaitNs = 5'000'000;

// A half reported before the last stop may still be on its way to the DPC; it is served before
// the new start, or the first half of the new run would be taken for a half of the old one. A
// DPC that never comes (a card that stopped answering) must not hold the caller for ever: false
// when the wait gives up.
bool WaitForIdleDpc(CardCore* core) {
    const uint64_t start = NanosecondClock();
    while (kern::InterlockedCompareExchange(&core->dpc_entries, 0, 0) != 0 ||
           kern::InterlockedCompareExchange(&core->halves_pending, 0, 0) != 0) {
        if (NanosecondClock() - start >= kDpcIdleWaitNs) return false;
        kern::YieldProcessor();
    }
    return true;
}

template <class F>
void ForEachPair(CardCore* core, F f) {
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
            f(&core->groups[g].play[i]);
            f(&core->groups[g].record[i]);
        }
    }
}

// "Nelvo 8 n+1-n+2": the channels as the user counts them, card after card.
void NamePair(StreamPair* pair, uint32_t card_number, uint32_t first_channel) {
    const uint32_t n = 16 * card_number + first_channel + 2 * pair->index;
    NameWriter(pair->name, sizeof pair->name / sizeof pair->name[0]).Text(u"Nelvo 8 ").Number(n + 1).Text(u"-").Number(n + 2);
}

// The pair's enable bits: counted per channel pair, and held at most once by each pair so that
// unprepare and close together give back only what was taken.
void AcquireEnable(StreamPair* pair) {
    if (pair->enable_held) return;
    pair->enable_held = 1;
    if (pair->enable_users++ == 0) SetBits(pair->core, pair->enable_register, pair->enable_mask);
}

void ReleaseEnable(StreamPair* pair) {
    if (!pair->enable_held) return;
    pair->enable_held = 0;
    if (--pair->enable_users <= 0) {
        pair->enable_users = 0;
        ClearBits(pair->core, pair->enable_register, pair->enable_mask);
    }
}

uint32_t CurrentPosition(CardCore* core) {
    uint32_t position = 0;
    Position(core, &position, nullptr);
    return position;
}

// Moves a pair's transfer position on by `samples`, wrapping at the ring's end.
void Advance(StreamPair* pair, uint32_t samples) {
    const uint32_t l = RingLength(pair->core);
    if (l == 0) return;
    pair->transfer = (pair->transfer + samples) % l;
    pair->remaining = l - pair->transfer;
}

// Places the pair's transfer position on the transport's; returns how far it moved (0 while
// the transport runs, which keeps its own alignment).
uint32_t AlignToTransport(StreamPair* pair) {
    CardCore* core = pair->core;
    const uint32_t l = RingLength(core);
    if (Running(core) || l == 0) return 0;
    const uint32_t position = CurrentPosition(core) % l;
    const uint32_t moved = (l + position - pair->transfer % l) % l;
    pair->transfer = position;
    pair->remaining = l - position;
    return moved;
}

void HandUp(StreamPair* pair, uint32_t samples) {
    if (samples == 0 || pair->client.hand_up == nullptr) return;
    pair->client.hand_up(pair, samples);
}

// Hands the pending samples of a record pair (at most one ring) to its client.
void HandUpPending(StreamPair* pair) {
    if (pair->pending <= 0) return;
    uint32_t samples = static_cast<uint32_t>(pair->pending);
    if (samples > RingLength(pair->core)) samples = RingLength(pair->core);
    pair->pending -= static_cast<int32_t>(samples);
    HandUp(pair, samples);
}

void PairStarted(StreamPair* pair) {
    if ((pair->flags & kPairRunning) == 0) return;
    CardCore* core = pair->core;
    const bool asio = (pair->flags & kPairAsio) != 0;
    if (Running(core) && !asio) pair->flags |= kPairResync;
    // Released from its halt: the counterpart of the stop, which marked it halted and not ready.
    if ((pair->flags & kPairHalted) != 0) pair->flags = (pair->flags & ~kPairHalted) | kPairReady;
    if (pair->direction == kDirectionPlay && !asio) {
        const uint32_t l = RingLength(core);
        const uint32_t position = CurrentPosition(core);
        if (Running(core) && l != 0) {
            pair->transfer = (position + l / 2) % l;
            pair->pending = -static_cast<int32_t>(l / 2);
        } else {
            pair->transfer = l != 0 ? position % l : 0;
        }
        pair->remaining = l - pair->transfer;
    }
}

void PairStopped(StreamPair* pair) {
    if ((pair->flags & kPairRunning) == 0) return;
    pair->flags |= kPairHalted;
    if (pair->direction == kDirectionPlay && (pair->flags & kPairAsio) == 0) {
        const uint32_t l = RingLength(pair->core);
        if (l != 0) pair->pending = static_cast<int32_t>((l + CurrentPosition(pair->core) - pair->transfer) % l);
        pair->flags &= ~kPairReady;
    }
}

// The pair's own handling of a transport event; its client hears of every event afterwards.
void DeliverEvent(StreamPair* pair, uint32_t code, uint32_t value) {
    CardCore* core = pair->core;
    const uint32_t mode = core->transport.start_stop_mode;
    const bool asio = (pair->flags & kPairAsio) != 0;
    switch (code) {
        case kEventTransportStarting:
            if (pair->direction == kDirectionRecord && !asio) HandUpPending(pair);
            break;
        case kEventDmaStarting:
            if (mode != kStartStopIndependent) {
                PairStarted(pair);
            } else if (pair->direction == kDirectionRecord && !asio && (pair->flags & kPairRunning) != 0 &&
                       (pair->flags & kPairHalted) != 0) {
                HandUpPending(pair);
                pair->flags |= kPairResync;
            }
            break;
        case kEventHalted:
            if (mode != kStartStopIndependent) PairStopped(pair);
            break;
        case kEventPrepared:
            pair->flags |= kPairRunning | kPairReady;
            if (Running(core) && !asio) pair->flags |= kPairResync;
            break;
        case kEventStarted:
            PairStarted(pair);
            break;
        case kEventStopped:
            PairStopped(pair);
            break;
        case kEventClosed:
            pair->flags &= ~kPairRunning;
            break;
        default:
            break;
    }
    if (pair->client.event != nullptr) pair->client.event(pair, code, value);
}

void DeliverLocked(StreamPair* pair, uint32_t code) {
    AcquireSpinWord(&pair->core->stream_lock);
    DeliverEvent(pair, code, 0);
    ReleaseSpinWord(&pair->core->stream_lock);
}

// Clears the sync-bus start bits; in the sync-bus start/stop mode they are set again, which
// lets every card on the bus go at once.
void RearmSyncStart(CardCore* core, bool set_again) {
    // The register also carries the master bit, which the clock settings rewrite.
    CoreLock lock(core);
    ClearBits(core, kRegSyncBus, kSyncBusStartBits);
    if (set_again) SetBits(core, kRegSyncBus, kSyncBusStartBits);
}

void ResetPosition(CardCore* core) {
    SendTransportEvent(core, kEventDisabling, 0);
    DisableDma(core);
    SendTransportEvent(core, kEventDisabled, 0);
    SendTransportEvent(core, kEventResetting, 0);
    AcquireSpinWord(&core->stream_lock);
    core->position.state = 0;
    core->position.previous = 0;
    core->half_offset = 0;
    ReleaseSpinWord(&core->stream_lock);
    SendTransportEvent(core, kEventReset, 0);
}

void HaltTransport(CardCore* core) {
    StopDma(core);
    core->position.state = 1;
    SendTransportEvent(core, kEventHalted, 0);
    ResetPosition(core);
    RearmSyncStart(core, core->transport.start_stop_mode == kStartStopSyncBus);
}

// The pairs heard that DMA was starting, and it did not: they hear that the transport halted,
// so that none of them counts on halves that will not come.
void DmaStartFailed(CardCore* core) {
    AcquireSpinWord(&core->stream_lock);
    SendTransportEvent(core, kEventHalted, 0);
    ReleaseSpinWord(&core->stream_lock);
}

// False when the card's DMA did not start: the transport stays as it was.
bool StartTransport(CardCore* core) {
    RearmSyncStart(core, false);
    SendTransportEvent(core, kEventTransportStarting, 0);
    SendTransportEvent(core, kEventTransportStarting2, 0);
    SendTransportEvent(core, kEventDmaStarting, 0);
    if (StartDma(core) == 0) {
        DmaStartFailed(core);
        RearmSyncStart(core, core->transport.start_stop_mode == kStartStopSyncBus);
        return false;
    }
    core->position.state = 2;
    return true;
}

// What a client's Run or Resume may undo when its start fails.
struct RunMark {
    uint32_t flags;
    uint32_t enable_held;
};
RunMark MarkRun(const StreamPair* pair) {
    return RunMark{pair->flags, pair->enable_held};
}

// A client's Run or Resume whose start failed: the pair goes back to what it was before the
// request (a pair the request prepared gives that preparation back, and the channels it took),
// and the transport is left as the failed start left it.
void UndoRun(StreamPair* pair, const RunMark& before) {
    if ((before.flags & kPairRunning) == 0 && (pair->flags & kPairRunning) != 0) {
        Transport& t = pair->core->transport;
        if (before.enable_held == 0) ReleaseEnable(pair);
        if (--t.prepare_count < 0) t.prepare_count = 0;
    }
    pair->flags = before.flags;
}

const WaveGroupDescriptor& GroupOf(const StreamPair* pair) {
    return *pair->core->groups[pair->group].descriptor;
}

uint32_t PairSource(const StreamPair* pair) {
    return SourceForRequest(pair->core, pair->requested_source);
}

void DirectionRange(const StreamPair* pair, uint32_t* lowest, uint32_t* highest) {
    const WaveGroupDescriptor& d = GroupOf(pair);
    *lowest = pair->direction == kDirectionPlay ? d.play_rate_lowest : d.record_rate_lowest;
    *highest = pair->direction == kDirectionPlay ? d.play_rate_highest : d.record_rate_highest;
}

}  // namespace

void InitTransport(CardCore* core) {
    if (core == nullptr) return;
    Transport& t = core->transport;
    t = Transport{};
    // The clock's events (rate, lock, source switch) reach every pair that holds the clock.
    AddCardHook(core, kHookClockEvent, SendTransportEvent);
    t.start_stop_mode = static_cast<uint32_t>(core->working_info.start_stop_mode);
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        WaveGroup& group = core->groups[g];
        group = WaveGroup{};
        group.descriptor = &kGroups[g];
        group.index = g;
        for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
            for (uint32_t dir = 0; dir < 2; ++dir) {
                StreamPair* pair = dir == kDirectionPlay ? &group.play[i] : &group.record[i];
                pair->core = core;
                pair->direction = dir;
                pair->group = g;
                pair->index = i;
                NamePair(pair, core->card_number, kGroups[g].first_channel);
                pair->channel = kGroups[g].first_channel + 2 * i + (dir == kDirectionRecord ? 32 : 0);
                pair->enable_register = kRegPlayEnable + pair->channel / 32;
                pair->enable_mask = 3u << (pair->channel % 32);
                pair->requested_source = kNoSource;
                pair->clock_client.requested = kNoSource;
                pair->clock_client.source = kNoSource;
            }
        }
    }
    LayOutPairs(core);
}

void LayOutPairs(CardCore* core) {
    if (core == nullptr) return;
    const uint32_t l = RingLength(core);
    auto* buffer = core->instance != nullptr ? static_cast<int32_t*>(core->instance->dma_virtual) : nullptr;
    ForEachPair(core, [&](StreamPair* pair) {
        pair->ring_start = buffer != nullptr ? buffer + static_cast<size_t>(pair->channel) * l : nullptr;
        pair->transfer = 0;
        pair->remaining = l;
        if (pair->direction == kDirectionPlay) {
            pair->pending = 0;
            pair->silence = 0;
            pair->silence_room = l;
            return;
        }
        if ((pair->flags & kPairRunning) != 0) {
            // A running recording gets the whole new ring at once and finds its place again; the
            // ring still holds the old layout's samples, other channels' among them, so what it
            // gets is silence.
            FillSilence(pair, 0, l);
            if (pair->client.notify != nullptr) pair->client.notify(pair, l);
            pair->flags |= kPairResync;
        } else if ((pair->flags & kPairOpen) != 0) {
            pair->pending = 0;
            pair->flags = (pair->flags & (kPairOpen | kPairAsio)) | kPairReady;
        }
    });
}

void SendTransportEvent(CardCore* core, uint32_t code, uint32_t value) {
    if (core == nullptr) return;
    ForEachPair(core, [&](StreamPair* pair) {
        if (pair->clock_registered) DeliverEvent(pair, code, value);
    });
}

void TransportLostDma(CardCore* core) {
    if (core == nullptr) return;
    Transport& t = core->transport;
    const bool independent = t.start_stop_mode == kStartStopIndependent;
    AcquireSpinWord(&core->stream_lock);
    // As the last stop does: in the independent mode each started pair hears its own stop, in
    // the others the halt stops them all.
    ForEachPair(core, [&](StreamPair* p) {
        if (independent && p->started != 0 && p->clock_registered) DeliverEvent(p, kEventStopped, 0);
        p->started = 0;
    });
    t.run_count = 0;
    if (Running(core)) core->position.state = 1;
    SendTransportEvent(core, kEventHalted, 0);
    ReleaseSpinWord(&core->stream_lock);
}

int32_t OpenPair(StreamPair* pair) {
    if (pair == nullptr || pair->core == nullptr) return kSourceUnavailable;
    CardCore* core = pair->core;
    if (pair->clock_registered) return kClockOk;
    AcquireEnable(pair);
    if (BindClient(core, &pair->clock_client, pair->requested_source) != kClockOk) {
        ReleaseEnable(pair);
        return kSourceUnavailable;
    }
    pair->clock_registered = 1;
    if (core->position.state == 0 && !StartTransport(core)) {
        pair->clock_registered = 0;
        ReleaseClient(core, &pair->clock_client);
        ReleaseEnable(pair);
        return kStreamStartFailed;
    }
    ++core->transport.open_count;
    return kClockOk;
}

void ClosePair(StreamPair* pair) {
    if (pair == nullptr || !pair->clock_registered) return;
    CardCore* core = pair->core;
    Transport& t = core->transport;
    if (--t.open_count <= 0) {
        t.open_count = 0;
        if (t.run_count == 0 && Running(core)) HaltTransport(core);
    }
    ReleaseClient(core, &pair->clock_client);
    pair->clock_registered = 0;
    ReleaseEnable(pair);
}

bool PreparePair(StreamPair* pair) {
    if (pair == nullptr || !pair->clock_registered) return false;
    CardCore* core = pair->core;
    Transport& t = core->transport;
    // A pair that unprepared gave its channels back; preparing again takes them again.
    AcquireEnable(pair);
    // The halt before the first start must not reach the pair being prepared as its own stop,
    // or in the synchronous modes that pair would never start: halt first, then prepare it.
    if (t.prepare_count == 0 && t.open_count > 0 && core->position.state != 0) HaltTransport(core);
    DeliverEvent(pair, kEventPrepared, 0);
    if (t.prepare_count == 0) {
        SendTransportEvent(core, kEventTransportStarting, 0);
        SendTransportEvent(core, kEventTransportStarting2, 0);
    }
    ++t.prepare_count;
    return true;
}

void UnpreparePair(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairRunning) == 0) return;
    CardCore* core = pair->core;
    Transport& t = core->transport;
    pair->flags &= ~kPairRunning;
    ReleaseEnable(pair);
    if (--t.prepare_count > 0) return;
    t.prepare_count = 0;
    if (t.open_count == 0) {
        ResetPosition(core);
    } else if (!Running(core)) {
        // The open pairs keep the position moving. A start that fails leaves the transport
        // halted, and they heard of it.
        StartTransport(core);
    }
}

bool StartPair(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairRunning) == 0) return false;
    CardCore* core = pair->core;
    Transport& t = core->transport;
    // The first half after the start must not be served by a DPC that began before it.
    if (!Running(core) && !WaitForIdleDpc(core)) return false;
    const bool independent = t.start_stop_mode == kStartStopIndependent;
    if (independent || Running(core)) DeliverLocked(pair, kEventStarted);
    if (!Running(core)) {
        SendTransportEvent(core, kEventDmaStarting, 0);
        if (StartDma(core) == 0) {
            if (independent) DeliverLocked(pair, kEventStopped);
            DmaStartFailed(core);
            return false;
        }
        core->position.state = 2;
    }
    // Each pair counts once, so that stopping a pair that never started takes nothing away.
    if (!pair->started) {
        pair->started = 1;
        ++t.run_count;
    }
    return true;
}

bool StopPair(StreamPair* pair) {
    if (pair == nullptr) return false;
    CardCore* core = pair->core;
    Transport& t = core->transport;
    bool transport_stopped = false;
    const bool started = pair->started != 0;
    pair->started = 0;
    if (Running(core) && started) {
        --t.run_count;
        if (t.start_stop_mode != kStartStopIndependent || t.run_count <= 0) {
            ForEachPair(core, [](StreamPair* p) { p->started = 0; });
            AcquireSpinWord(&core->stream_lock);
            t.run_count = 0;
            StopDma(core);
            core->position.state = 1;
            SendTransportEvent(core, kEventHalted, 0);
            ReleaseSpinWord(&core->stream_lock);
            transport_stopped = true;
        }
    }
    if (!(transport_stopped && t.start_stop_mode != kStartStopIndependent)) DeliverLocked(pair, kEventStopped);
    return true;
}

// ---- Client operations ----

bool IsRateValid(const StreamPair* pair, uint32_t rate) {
    if (pair == nullptr) return false;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    DirectionRange(pair, &lowest, &highest);
    if (rate < lowest || rate > highest) return false;
    const uint32_t source = PairSource(pair);
    if (source >= kSourceCount) return false;
    const ClockSource& s = pair->core->clock.sources[source];
    return rate >= s.lowest && rate <= s.highest;
}

bool CheckFormat(const StreamPair* pair, const StreamRequest* format) {
    if (pair == nullptr || format == nullptr) return false;
    const WaveGroupDescriptor& d = GroupOf(pair);
    if (format->format_tag != kFormatPcm && format->format_tag != kFormatAc3) return false;
    if (format->bytes_per_sample < d.container_lowest || format->bytes_per_sample > d.container_highest) return false;
    if (format->channels == 0 || format->bytes_per_frame != format->channels * format->bytes_per_sample) return false;
    if (format->channels > 2) {
        if (format->bytes_per_sample != 2 && format->bytes_per_sample != 4) return false;
        // Only the first pair of its direction carries a stream over the group's pairs.
        const uint32_t pairs = pair->direction == kDirectionPlay ? d.play_pairs : d.record_pairs;
        if (pair->index != 0 || format->channels > 2 * pairs) return false;
    }
    return IsRateValid(pair, format->rate);
}

void RateRange(const StreamPair* pair, uint32_t* lowest, uint32_t* highest) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (pair != nullptr) {
        DirectionRange(pair, &lo, &hi);
        const uint32_t source = PairSource(pair);
        if (source < kSourceCount) {
            const ClockSource& s = pair->core->clock.sources[source];
            const int32_t half_channels = static_cast<int32_t>((pair->channels + 1) / 2);
            // Only the internal oscillator's rate can be programmed; the others are measured.
            if (s.users > half_channels || source != kSourceInternal) {
                lo = hi = CurrentRate(pair->core, source);
            } else {
                if (s.lowest > lo) lo = s.lowest;
                if (s.highest < hi) hi = s.highest;
            }
        }
    }
    if (lowest != nullptr) *lowest = lo;
    if (highest != nullptr) *highest = hi;
}

int32_t OpenStream(StreamPair* pair, const StreamRequest* request, const PairClient* client, uint32_t* rate) {
    if (pair == nullptr || request == nullptr || client == nullptr) return kStreamNoTransfer;
    CardCore* core = pair->core;
    const uint32_t source = PairSource(pair);
    if ((pair->flags & kPairOpen) != 0) {
        if (rate != nullptr) *rate = source < kSourceCount ? CurrentRate(core, source) : 0;
        return kStreamAlreadyOpen;
    }
    pair->client = *client;
    if (pair->client.format != nullptr) pair->client.format(pair, request);
    const bool member = request->multichannel_member != 0 && pair->index != 0;
    if (pair->client.transfer == nullptr && !member) {
        pair->client = PairClient{};
        return kStreamNoTransfer;
    }
    // The rate is asked of the source the pair asks for, also when the pair is not bound yet.
    if (!pair->clock_client.bound) pair->clock_client.requested = pair->requested_source;
    uint32_t r = request->rate;
    int32_t code = RequestRate(core, &pair->clock_client, &r);
    if (rate != nullptr) *rate = r;
    if (code != kClockOk) {
        pair->client = PairClient{};
        return code;
    }
    // The only user just set the rate: give the measurement time to confirm it.
    if (r != 0 && source < kSourceCount && core->clock.sources[source].users == 1) WaitForRate(core, source);
    pair->flags |= kPairOpen;
    pair->channels = request->channels;
    pair->frame_bytes = request->bytes_per_frame;
    ++core->groups[pair->group].open_streams;
    return kClockOk;
}

void CloseStream(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairOpen) == 0) return;
    CardCore* core = pair->core;
    StopStream(pair);
    pair->flags = 0;
    if (--core->groups[pair->group].open_streams < 0) core->groups[pair->group].open_streams = 0;
    ReleaseRate(core, &pair->clock_client);
    pair->client = PairClient{};
}

void StopStream(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairOpen) == 0 || (pair->flags & kPairRunning) == 0) return;
    if ((pair->flags & kPairHalted) == 0) StopPair(pair);
    UnpreparePair(pair);
    ResetPairPositions(pair);
}

void ResetPairPositions(StreamPair* pair) {
    const uint32_t l = RingLength(pair->core);
    pair->transfer = 0;
    pair->remaining = l;
    pair->total = 0;
    if (pair->direction == kDirectionPlay) {
        pair->silence = 0;
        pair->pending = static_cast<int32_t>(l);
        pair->silence_room = l;
        pair->flags = (pair->flags & (kPairOpen | kPairAsio)) | kPairReady;
    } else {
        pair->pending = 0;
        pair->flags |= kPairHalted | kPairReady;
    }
}

int32_t ResumeStream(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairOpen) == 0 || (pair->flags & kPairHalted) == 0) return kClockOk;
    CardCore* core = pair->core;
    if (pair->direction == kDirectionPlay && core->transport.start_stop_mode == kStartStopIndependent &&
        !Running(core)) {
        AlignToTransport(pair);
    }
    const RunMark before = MarkRun(pair);
    if ((pair->flags & kPairRunning) == 0) PreparePair(pair);
    if (!StartPair(pair)) {
        UndoRun(pair, before);
        return kStreamStartFailed;
    }
    return kClockOk;
}

int32_t RunStream(StreamPair* pair) {
    if (pair == nullptr || (pair->flags & kPairOpen) == 0) return kClockOk;
    CardCore* core = pair->core;
    const uint32_t l = RingLength(core);
    if (pair->direction == kDirectionRecord) {
        // A record pair only joins a transport that runs; it never starts DMA itself.
        if ((pair->flags & kPairRunning) == 0) PreparePair(pair);
        if (core->transport.start_stop_mode == kStartStopSynchronous && Running(core) &&
            (pair->flags & kPairHalted) != 0) {
            StartPair(pair);
        }
        return kClockOk;
    }
    if ((pair->flags & kPairRunning) != 0 && (pair->flags & kPairHalted) == 0) return kClockOk;
    const RunMark before = MarkRun(pair);
    if ((pair->flags & kPairRunning) == 0) {
        uint32_t count = pair->silence_room < l ? pair->silence_room : l;
        FillSilence(pair, pair->silence, count);
        pair->silence_room -= count;
    }
    const uint32_t aligned = AlignToTransport(pair);
    if ((pair->flags & kPairRunning) == 0) PreparePair(pair);
    if ((pair->flags & kPairAsio) == 0 && (pair->flags & kPairRunning) != 0) {
        pair->silence_room += aligned;
        if (pair->silence_room >= l) {
            pair->silence_room = l;
            pair->silence = pair->transfer;
        }
    }
    if ((pair->flags & kPairHalted) == 0 && !StartPair(pair)) {
        UndoRun(pair, before);
        return kStreamStartFailed;
    }
    return kClockOk;
}

int AttachClient(CardCore* core, uint32_t requested) {
    if (core == nullptr) return -1;
    Transport& t = core->transport;
    for (uint32_t i = 0; i < kClientSlots; ++i) {
        ClientSlot& slot = t.slots[i];
        if (slot.used) continue;
        slot = ClientSlot{};
        slot.used = 1;
        slot.clock_client.requested = kNoSource;
        slot.clock_client.source = kNoSource;
        slot.bind_result = BindClient(core, &slot.clock_client, requested);
        ++t.clients;
        return static_cast<int>(i);
    }
    return -1;
}

void DetachClient(CardCore* core, int slot_index) {
    if (core == nullptr || slot_index < 0 || slot_index >= static_cast<int>(kClientSlots)) return;
    ClientSlot& slot = core->transport.slots[slot_index];
    if (!slot.used) return;
    ReleaseRate(core, &slot.clock_client);
    if (slot.bind_result == kClockOk) ReleaseClient(core, &slot.clock_client);
    slot = ClientSlot{};
    --core->transport.clients;
}

void FillSilence(StreamPair* pair, uint32_t position, uint32_t count) {
    if (pair == nullptr || pair->ring_start == nullptr) return;
    const uint32_t l = RingLength(pair->core);
    if (l == 0) return;
    if (count > l) count = l;
    int32_t* rings[2] = {pair->ring_start, pair->ring_start + l};
    for (int32_t* ring : rings) {
        uint32_t at = position % l;
        for (uint32_t n = 0; n < count; ++n) {
            ring[at] = 0;
            if (++at == l) at = 0;
        }
    }
}

void MoveTransfer(StreamPair* pair, uint32_t samples) {
    if (pair != nullptr) Advance(pair, samples);
}

void AdvancePairs(CardCore* core) {
    if (core == nullptr) return;
    const uint32_t mode = core->transport.start_stop_mode;
    uint32_t advance = 0;
    Position(core, nullptr, &advance);
    if (advance == 0) return;
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        WaveGroup& group = core->groups[g];
        if (!group.active) continue;
        for (StreamPair& pair : group.record) {
            const uint32_t f = pair.flags;
            if ((f & kPairOpen) == 0 || (f & kPairReady) == 0 || (f & kPairAsio) != 0) continue;
            const bool running = (f & kPairRunning) != 0;
            const bool halted = (f & kPairHalted) != 0;
            if (running && (mode != kStartStopIndependent || !halted)) {
                pair.pending += static_cast<int32_t>(advance);
                pair.total += advance;
                if (pair.client.notify != nullptr) pair.client.notify(&pair, advance);
                if (pair.client.port_notify != nullptr) pair.client.port_notify(&pair);
            } else if (mode == kStartStopIndependent) {
                uint32_t samples = pair.pending > 0 ? static_cast<uint32_t>(pair.pending) : 0;
                if (samples > advance) samples = advance;
                pair.pending -= static_cast<int32_t>(samples);
                HandUp(&pair, samples);
            }
        }
        for (StreamPair& pair : group.play) {
            const uint32_t f = pair.flags;
            if ((f & (kPairOpen | kPairReady | kPairRunning)) != (kPairOpen | kPairReady | kPairRunning)) continue;
            if ((f & kPairAsio) != 0) continue;
            if (mode == kStartStopIndependent && (f & kPairHalted) != 0) continue;
            pair.total += advance;
            pair.total_played += advance;
            if (pair.total > 0) {
                if (pair.client.transfer != nullptr) pair.client.transfer(&pair, advance);
                if (pair.client.port_notify != nullptr) pair.client.port_notify(&pair);
            }
        }
    }
}

}  // namespace nelvo8
