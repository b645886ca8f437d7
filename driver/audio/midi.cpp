#include "driver/audio/midi.h"

#include <charconv>
#include <cstring>

#include "driver/core/card_hooks.h"
#include "driver/core/register_access.h"
#include "driver/core/registers.h"
#include "driver/support/kernel_string.h"
#include "driver/support/kernel_time.h"
#include "driver/support/pool_tags.h"

namespace nelvo8 {

using namespace kern;

namespace {

constexpr uint32_t kLatchPollUs = 1;
// A byte takes 320 us on the wire: polling an output's full bit more often only loads the bus.
constexpr uint32_t kOutputPollUs = 10;
constexpr uint32_t kDiscardChunk = 4;
constexpr uint32_t kMidiDiscardUs = 5000;

// "text" + decimal number into an ANSI buffer, always terminated.
void AnsiName(char* out, size_t capacity, const char* text, uint32_t number) {
    const size_t text_length = std::strlen(text);
    if (capacity == 0) return;
    size_t used = text_length < capacity - 1 ? text_length : capacity - 1;
    std::memcpy(out, text, used);
    const auto result = std::to_chars(out + used, out + capacity - 1, number);
    if (result.ec == std::errc()) used = static_cast<size_t>(result.ptr - out);
    out[used] = 0;
}

// Lower-case hexadecimal without leading zeros.
void HexDigits(char16_t (&out)[9], uint32_t n) {
    char16_t digits[8];
    uint32_t count = 0;
    do {
        const uint32_t d = n & 0xF;
        digits[count++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
        n >>= 4;
    } while (n != 0);
    for (uint32_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = 0;
}

void InitPorts(MidiCard* card, uint32_t card_number) {
    MidiPort& in = card->input;
    in.kind = kMidiPortInput;
    in.index = 0;
    AnsiName(in.name, sizeof in.name, "Nelvo 8 Midi In ", card_number + 1);
    in.status_register = kRegMidiStatus;
    in.available_mask = kMidiDataAvailable;
    in.ready_mask = kMidiByteReady;
    in.request_register = kRegMidiFetch;
    in.data_register = kRegMidiData;
    for (uint32_t j = 0; j < kMidiOutputPorts; ++j) {
        MidiPort& out = card->outputs[j];
        out.kind = kMidiPortOutput;
        out.index = j;
        AnsiName(out.name, sizeof out.name, "Nelvo 8 Midi Out ", card_number * 3 + j + 1);
        out.status_register = kRegMidiStatus;
        out.full_mask = kMidiOutputFull << j;
        out.data_register = kRegMidiOut0 + j;
    }
}

void InitSubdevices(MidiCard* card, CardCore* core) {
    const uint32_t number = core->card_number;
    // A card the identification gave no name still shows under the product's name.
    const char16_t* display =
        core->instance != nullptr && core->instance->display_name != nullptr ? core->instance->display_name : u"Nelvo 8";
    for (uint32_t i = 0; i < kMidiSubdevices; ++i) {
        MidiSubdevice& sub = card->subdevices[i];
        sub.core = core;
        sub.index = i;
        sub.input = i == 0 ? &card->input : nullptr;
        sub.output = &card->outputs[i];
        char16_t card_hex[9];
        char16_t index_hex[9];
        HexDigits(card_hex, number);
        HexDigits(index_hex, i);
        NameWriter(sub.name, kMidiSubdeviceNameChars).Text(u"nelvo8_midi_").Text(card_hex).Text(index_hex);
        NameWriter(sub.friendly_name, kMidiFriendlyNameChars).Text(display).Text(u" Midi ").Number(number * 3 + i + 1);
    }
}

void PollCardMidi(CardCore* core, uint32_t /*tick*/, uint32_t /*unused*/) {
    for (uint32_t i = 0; i < kMidiSubdevices; ++i) PollMidi(MidiSubdeviceOf(core, i));
}

void ReleaseMidiCard(CardCore* /*core*/, void* state) {
    auto* card = static_cast<MidiCard*>(state);
    // Owners give their streams back while the ports and the stream mutex still exist.
    for (MidiSubdevice& sub : card->subdevices) {
        MidiSubdeviceOwner* owner = sub.owner;
        sub.owner = nullptr;
        if (owner != nullptr && owner->subdevice_gone != nullptr) owner->subdevice_gone(owner, &sub);
    }
    FreePool(state, kTagPortSupport);
}

uint32_t Status(CardCore* core, const MidiPort* port) {
    return ReadRegister(core, port->status_register);
}

// Polls the status word until `mask` reads as `wanted` (all set or all clear), stalling `step_us`
// between reads. The first wait of a call sets its deadline `limit_us` ahead; later waits share
// it. False once the deadline has passed.
bool WaitStatus(CardCore* core, const MidiPort* port, uint32_t mask, uint32_t wanted, uint32_t step_us,
                uint32_t limit_us, uint64_t* deadline) {
    for (;;) {
        if ((Status(core, port) & mask) == wanted) return true;
        const uint64_t now = NanosecondClock();
        if (*deadline == 0) *deadline = now + uint64_t{limit_us} * 1000;
        if (now >= *deadline) return false;
        StallExecutionProcessor(step_us);
    }
}

Mutex* StreamMutexOf(const MidiSubdevice* sub) {
    CardCore* core = sub->core;
    if (core == nullptr || core->instance == nullptr || core->instance->globals == nullptr) return nullptr;
    return &core->instance->globals->stream_mutex;
}

bool Holds(const MidiStream* stream) {
    return stream != nullptr && stream->holds_port != 0 && stream->port != nullptr && stream->subdevice != nullptr;
}

// Drops the input bytes that waited before the stream ran, in reads of a few bytes, as the
// port framework would read them. A full input FIFO empties in well under the bound; a card
// whose data-available bit never clears must not hold the caller here.
void DiscardPendingInput(MidiStream* stream) {
    const uint64_t deadline = NanosecondClock() + uint64_t{kMidiDiscardUs} * 1000;
    uint8_t scratch[kDiscardChunk];
    uint32_t got = 0;
    do {
        if (!NtSuccess(ReadMidi(stream, scratch, sizeof scratch, &got))) return;
    } while (got != 0 && NanosecondClock() < deadline);
}

}  // namespace

NtStatus CreateMidiCard(CardCore* core) {
    if (core == nullptr) return STATUS_INVALID_PARAMETER;
    if (MidiCardOf(core) != nullptr) return STATUS_SUCCESS;
    auto* card = static_cast<MidiCard*>(AllocatePoolZero(PoolType::NonPaged, sizeof(MidiCard), kTagPortSupport));
    if (card == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    InitPorts(card, core->card_number);
    InitSubdevices(card, core);
    if (!AddCardHook(core, kHookTimerTick, PollCardMidi)) {
        FreePool(card, kTagPortSupport);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SetCardPart(core, kPartMidi, card, ReleaseMidiCard);
    return STATUS_SUCCESS;
}

MidiCard* MidiCardOf(const CardCore* core) {
    return static_cast<MidiCard*>(CardPartState(core, kPartMidi));
}

MidiSubdevice* MidiSubdeviceOf(const CardCore* core, uint32_t index) {
    MidiCard* card = MidiCardOf(core);
    return card != nullptr && index < kMidiSubdevices ? &card->subdevices[index] : nullptr;
}

void SetMidiServiceSink(MidiSubdevice* subdevice, MidiServiceSink* sink) {
    if (subdevice == nullptr) return;
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&subdevice->sink), sink);
}

void SetMidiSubdeviceOwner(MidiSubdevice* subdevice, MidiSubdeviceOwner* owner) {
    if (subdevice != nullptr) subdevice->owner = owner;
}

NtStatus OpenMidiStream(MidiSubdevice* subdevice, bool capture, MidiStream* stream) {
    if (stream != nullptr) *stream = MidiStream{};
    if (subdevice == nullptr || stream == nullptr) return STATUS_INVALID_PARAMETER;
    MidiPort* port = capture ? subdevice->input : subdevice->output;
    Mutex* mutex = StreamMutexOf(subdevice);
    if (port == nullptr || mutex == nullptr) return STATUS_INVALID_PARAMETER;
    WaitForSingleObject(mutex, nullptr);
    NtStatus status = STATUS_UNSUCCESSFUL;
    // One stream a port: whoever finds the word free takes it.
    if (InterlockedCompareExchange(&port->state, kMidiPortOpened, kMidiPortFree) == kMidiPortFree) {
        InterlockedIncrement(&subdevice->core->midi_streams);
        stream->port = port;
        stream->holds_port = 1;
        stream->subdevice = subdevice;
        status = STATUS_SUCCESS;
    }
    ReleaseMutex(mutex);
    return status;
}

void CloseMidiStream(MidiStream* stream) {
    if (!Holds(stream)) return;
    Mutex* mutex = StreamMutexOf(stream->subdevice);
    if (mutex == nullptr) return;
    WaitForSingleObject(mutex, nullptr);
    InterlockedExchange(&stream->port->state, kMidiPortFree);
    CardCore* core = stream->subdevice->core;
    if (InterlockedDecrement(&core->midi_streams) < 0) InterlockedExchange(&core->midi_streams, 0);
    stream->holds_port = 0;
    ReleaseMutex(mutex);
}

NtStatus SetMidiStreamState(MidiStream* stream, pc::KsState state) {
    if (!Holds(stream)) return STATUS_INVALID_DEVICE_STATE;
    MidiPort* port = stream->port;
    switch (state) {
        case pc::KsState::Stop:
            InterlockedExchange(&port->state, kMidiPortStopped);
            return STATUS_SUCCESS;
        case pc::KsState::Acquire:
            return STATUS_SUCCESS;
        case pc::KsState::Pause:
            InterlockedExchange(&port->state, kMidiPortPaused);
            return STATUS_SUCCESS;
        case pc::KsState::Run:
            // What arrived while nobody listened is stale; the poll sees the port running only
            // once it is gone.
            if (port->kind == kMidiPortInput) DiscardPendingInput(stream);
            InterlockedExchange(&port->state, kMidiPortRunning);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NtStatus ReadMidi(MidiStream* stream, void* buffer, uint32_t length, uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (count == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    if (!Holds(stream)) return STATUS_INVALID_DEVICE_STATE;
    const MidiPort* port = stream->port;
    if (port->kind != kMidiPortInput) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = stream->subdevice->core;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t deadline = 0;
    uint32_t n = 0;
    while (n < length) {
        if ((Status(core, port) & port->available_mask) == 0) break;
        WriteRegister(core, port->request_register, 0);
        // A latch that never fills would otherwise hold the caller (a DPC) for good.
        if (!WaitStatus(core, port, port->ready_mask, port->ready_mask, kLatchPollUs, kMidiLatchWaitUs, &deadline)) {
            break;
        }
        bytes[n++] = static_cast<uint8_t>(ReadRegister(core, port->data_register) & 0xFF);
    }
    *count = n;
    return STATUS_SUCCESS;
}

NtStatus WriteMidi(MidiStream* stream, const void* buffer, uint32_t length, uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (count == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    if (!Holds(stream)) return STATUS_INVALID_DEVICE_STATE;
    const MidiPort* port = stream->port;
    if (port->kind != kMidiPortOutput) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = stream->subdevice->core;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t n = 0;
    while (n < length && (Status(core, port) & port->full_mask) == 0) {
        WriteRegister(core, port->data_register, bytes[n++]);
    }
    // Cut short, the write still ends on a multiple of four bytes, so that the port's next call
    // starts where a message may begin; the room for those few bytes is waited for, within a
    // bound, since an output that never drains must not hold the caller.
    if (n < length && n % 4 != 0) {
        const uint32_t target = (n + 3) / 4 * 4 < length ? (n + 3) / 4 * 4 : length;
        uint64_t deadline = 0;
        while (n < target &&
               WaitStatus(core, port, port->full_mask, 0, kOutputPollUs, kMidiOutputWaitUs, &deadline)) {
            WriteRegister(core, port->data_register, bytes[n++]);
        }
    }
    *count = n;
    return STATUS_SUCCESS;
}

void PollMidi(MidiSubdevice* subdevice) {
    if (subdevice == nullptr || subdevice->input == nullptr) return;
    MidiPort* port = subdevice->input;
    if (InterlockedCompareExchange(&port->state, 0, 0) != kMidiPortRunning) return;
    if ((Status(subdevice->core, port) & port->available_mask) == 0) return;
    auto* sink = static_cast<MidiServiceSink*>(
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&subdevice->sink), nullptr, nullptr));
    if (sink != nullptr && sink->request_service != nullptr) sink->request_service(sink);
}

}  // namespace nelvo8
