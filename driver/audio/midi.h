// The card's MIDI data path: one input port and three output ports, each a byte FIFO of the
// card, and the three MIDI subdevices the port framework shows (subdevice i drives output i, and
// subdevice 0 the input too). The miniport objects call these routines; nothing here knows them.
//
// Input has no interrupt: the timer service's tick polls it and asks the subdevice's service sink
// for a read while bytes wait. Output bytes go straight into the card's FIFO. Every wait for the
// card is bounded, so a card whose latch or output stalls costs a caller a little time, never the
// machine.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/ks.h"

namespace nelvo8 {

inline constexpr uint32_t kMidiSubdevices = 3;
inline constexpr uint32_t kMidiOutputPorts = 3;

enum MidiPortKind : uint32_t {
    kMidiPortInput = 4,
    kMidiPortOutput = 5,
};

// A port's state word.
enum MidiPortState : int32_t {
    kMidiPortFree = 0,
    kMidiPortOpened = 1,
    kMidiPortStopped = 2,
    kMidiPortPaused = 3,
    kMidiPortRunning = 4,
};

// How long a call waits for the card in all. The latch is the card's own logic and answers in
// microseconds; an output needs about 1 ms to free room for three bytes on the wire.
inline constexpr uint32_t kMidiLatchWaitUs = 100;
inline constexpr uint32_t kMidiOutputWaitUs = 5000;

inline constexpr uint32_t kMidiPortNameChars = 32;
inline constexpr uint32_t kMidiSubdeviceNameChars = 32;
inline constexpr uint32_t kMidiFriendlyNameChars = 96;

struct MidiPort {
    uint32_t kind;
    uint32_t index;
    char name[kMidiPortNameChars];  // "Nelvo 8 Midi In 1", "Nelvo 8 Midi Out 3"
    uint32_t status_register;
    uint32_t available_mask;    // input: a byte waits
    uint32_t ready_mask;        // input: the fetched byte is in the data register
    uint32_t full_mask;         // output: the FIFO has no room
    uint32_t request_register;  // input: written with 0 to fetch the next byte
    uint32_t data_register;     // read for the input, written for an output
    volatile int32_t state;     // MidiPortState; changed atomically
};

// What a subdevice calls to have its input read: the port framework's service group once the
// subdevice is registered. Called at dispatch level from the timer's tick; it must stay valid as
// long as the subdevice has it.
struct MidiSubdevice;

struct MidiServiceSink {
    void (*request_service)(MidiServiceSink* self) = nullptr;
};

// Whoever builds on a subdevice (the miniport the port framework drives) is told when it goes
// with the core, while its ports still exist, so that it can give back the streams it holds and
// never reach the subdevice again. Called at passive level.
struct MidiSubdeviceOwner {
    void (*subdevice_gone)(MidiSubdeviceOwner* self, MidiSubdevice* subdevice) = nullptr;
};

struct MidiSubdevice {
    CardCore* core;
    uint32_t index;
    MidiPort* input;   // subdevice 0 only
    MidiPort* output;  // output port `index`
    char16_t name[kMidiSubdeviceNameChars];            // "nelvo8_midi_12"
    char16_t friendly_name[kMidiFriendlyNameChars];    // "Nelvo 8 Midi 6"
    MidiServiceSink* volatile sink;                    // none until the port framework gives one
    MidiSubdeviceOwner* owner;                         // told when the subdevice goes
};

// What a card keeps of its MIDI side, in the core's MIDI slot.
struct MidiCard {
    MidiPort input;
    MidiPort outputs[kMidiOutputPorts];
    MidiSubdevice subdevices[kMidiSubdevices];
};

// A stream on one port; the miniport's stream object holds one.
struct MidiStream {
    MidiPort* port;
    uint32_t holds_port;
    MidiSubdevice* subdevice;
};

// Builds the ports and subdevices of the card with their names (from the card number and the
// instance's display name), hands them to the core, which releases them when it goes, and has the
// timer's tick poll them. STATUS_INSUFFICIENT_RESOURCES when the pool or the hook list is full.
kern::NtStatus CreateMidiCard(CardCore* core);
MidiCard* MidiCardOf(const CardCore* core);
// Subdevice 0..2 of the card; none without the MIDI side or for another index.
MidiSubdevice* MidiSubdeviceOf(const CardCore* core, uint32_t index);

// Gives the subdevice the sink its input requests go to (none: polled input asks nobody).
void SetMidiServiceSink(MidiSubdevice* subdevice, MidiServiceSink* sink);
// Gives the subdevice the owner it tells when it goes (none: nobody is told). Passive level.
void SetMidiSubdeviceOwner(MidiSubdevice* subdevice, MidiSubdeviceOwner* owner);

// Opens a stream on the subdevice's input (capture) or its output. Passive level; takes the
// driver-wide stream mutex. STATUS_UNSUCCESSFUL when the port already has a stream (the card's
// in-use count stays as it was), STATUS_INVALID_PARAMETER for a capture stream on a subdevice
// without input.
kern::NtStatus OpenMidiStream(MidiSubdevice* subdevice, bool capture, MidiStream* stream);
// Gives the port back when the stream holds it; a second close does nothing. Passive level.
void CloseMidiStream(MidiStream* stream);

// STOP, PAUSE and RUN set the port's state word; RUN on the input first drops the bytes that
// waited for it. ACQUIRE changes nothing. STATUS_INVALID_DEVICE_STATE for a stream that holds no
// port, STATUS_INVALID_PARAMETER for an unknown state.
kern::NtStatus SetMidiStreamState(MidiStream* stream, pc::KsState state);

// Moves waiting input bytes into `buffer` until it is full or none waits; `*count` says how many.
// A latch that does not become ready within kMidiLatchWaitUs ends the read with what it has.
kern::NtStatus ReadMidi(MidiStream* stream, void* buffer, uint32_t length, uint32_t* count);
// Puts bytes into the output's FIFO while it has room. A write cut short ends on a multiple of
// four bytes (or the end of the data), waiting for room as needed, but no longer than
// kMidiOutputWaitUs: an output that does not drain gets what fitted. `*count` says how many went;
// the caller sends the rest later.
kern::NtStatus WriteMidi(MidiStream* stream, const void* buffer, uint32_t length, uint32_t* count);

// Asks the subdevice's sink for a read when its input runs and a byte waits. Dispatch level or
// below; one status read, none when the input does not run.
void PollMidi(MidiSubdevice* subdevice);

}  // namespace nelvo8
