// Steps on a card's MIDI ports as the outside world and the system's programs see them: bytes
// on the input wire, bytes a program sends through an output filter, what a reading program got
// and what left each output.
//
// For each card the rig keeps one reading program: a stream on the capture pin of the card's
// first MIDI filter, opened through the system's MIDI client at the first midi step on that card
// (or at show midi), and kept until the driver is unloaded. Bytes on the input before it is
// opened are dropped by the driver as stale. Sending programs are opened the same way, one an
// output, at the first midi out on that output.
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "driver/audio/midi.h"
#include "driver/audio/midi_filter.h"
#include "driver/core/card.h"
#include "platform/portcls/audio_client.h"
#include "platform/portcls/ks_filter.h"
#include "sim/card/card_model.h"
#include "sim/card/midi_unit.h"
#include "sim/machine.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

using pc::sysaudio::MidiStream;

struct CardPrograms {
    nelvo8::CardInstance* instance = nullptr;  // the card they were opened on
    pc::KsFilter* filters[nelvo8::kMidiSubdevices] = {};
    MidiStream* reader = nullptr;
    MidiStream* senders[nelvo8::kMidiOutputPorts] = {};
    std::vector<pc::TimedMidiByte> received;

    void Close() {
        for (MidiStream*& s : senders) {
            if (s != nullptr) s->Close();
            s = nullptr;
        }
        if (reader != nullptr) reader->Close();
        reader = nullptr;
        for (pc::KsFilter*& f : filters) {
            if (f != nullptr) f->Close();
            f = nullptr;
        }
        instance = nullptr;
        received.clear();
    }
};

struct MidiPrograms {
    std::map<uint32_t, CardPrograms> cards;
};

MidiPrograms& Programs(Rig& rig) {
    return rig.machine().Extension<MidiPrograms>();
}

std::string Hex2(uint8_t b) {
    static const char* digits = "0123456789abcdef";
    return std::string{digits[b >> 4], digits[b & 0xF]};
}

// Bytes in hex: words of whole bytes, "90 3c 7f" or "903c7f".
std::vector<uint8_t> ParseBytes(const std::vector<std::string>& words, size_t from) {
    std::vector<uint8_t> bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = from; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.empty() || w.size() % 2 != 0) throw StepError{"'" + w + "' is not whole bytes in hex"};
        for (size_t k = 0; k < w.size(); k += 2) {
            const int hi = digit(w[k]);
            const int lo = digit(w[k + 1]);
            if (hi < 0 || lo < 0) throw StepError{"'" + w + "' is not whole bytes in hex"};
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
    }
    if (bytes.empty()) throw StepError{"no bytes given"};
    return bytes;
}

// The programs of card `number`, with its filter `index` open; programs of an earlier card of
// that number are closed first.
CardPrograms& ProgramsOf(Rig& rig, uint32_t number) {
    nelvo8::CardInstance* inst = rig.Instance(number);
    CardPrograms& p = Programs(rig).cards[number];
    if (p.instance != inst) {
        p.Close();
        p.instance = inst;
    }
    return p;
}

pc::KsFilter* FilterOf(CardPrograms& p, uint32_t number, uint32_t index) {
    if (p.filters[index] != nullptr) return p.filters[index];
    const nelvo8::MidiSubdevice* sub = nelvo8::MidiSubdeviceOf(p.instance->core, index);
    if (sub == nullptr) throw StepError{"card " + std::to_string(number) + " has no MIDI filters"};
    const std::u16string name(sub->name);
    char16_t* list = nullptr;
    std::u16string link;
    if (pc::PcGetDeviceInterfaces(pc::KSCATEGORY_AUDIO, &list) == kern::STATUS_SUCCESS) {
        for (const char16_t* l = list; *l != 0; l += std::char_traits<char16_t>::length(l) + 1) {
            std::u16string candidate(l);
            if (candidate.size() > name.size() && candidate.compare(candidate.size() - name.size(), name.size(), name) == 0) {
                link = candidate;
            }
        }
        pc::PcFreeDeviceInterfaceList(list);
    }
    const kern::NtStatus status = pc::KsFilter::Open(link, &p.filters[index]);
    if (status != kern::STATUS_SUCCESS) {
        throw StepError{"cannot open MIDI filter " + std::to_string(index) + " of card " + std::to_string(number) +
                        " (status " + Hex(status) + ")"};
    }
    return p.filters[index];
}

void OpenReader(CardPrograms& p, uint32_t number) {
    if (p.reader != nullptr) return;
    const kern::NtStatus status = MidiStream::Open(FilterOf(p, number, 0), nelvo8::kMidiCapturePin, &p.reader);
    if (status != kern::STATUS_SUCCESS) {
        throw StepError{"cannot open the MIDI input of card " + std::to_string(number) + " (status " + Hex(status) +
                        ")"};
    }
}

// midi N in HEX... | midi N out PORT HEX...
void Midi(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    if (w.size() < 4 || (w[2] != "in" && w[2] != "out")) throw StepError{"expected: " + Form(call.step)};
    const uint32_t number = CardNumber(w[1]);
    CardPrograms& p = ProgramsOf(rig, number);
    OpenReader(p, number);
    if (w[2] == "in") {
        const std::vector<uint8_t> bytes = ParseBytes(w, 3);
        sim::CardModel* model = rig.ModelOf(number);
        sim::MidiUnit* unit = model != nullptr ? model->Find<sim::MidiUnit>() : nullptr;
        if (unit == nullptr) throw StepError{"card " + std::to_string(number) + " is not on the bus"};
        unit->FeedInput(bytes);
        return;
    }
    uint64_t port = 0;
    if (w.size() < 5 || !ParseNumber(w[3], nelvo8::kMidiOutputPorts - 1, &port)) {
        throw StepError{"'" + w[3] + "' is not a MIDI output (0 to 2)"};
    }
    const std::vector<uint8_t> bytes = ParseBytes(w, 4);
    MidiStream*& sender = p.senders[port];
    if (sender == nullptr) {
        const kern::NtStatus status =
            MidiStream::Open(FilterOf(p, number, static_cast<uint32_t>(port)), nelvo8::kMidiRenderPin, &sender);
        if (status != kern::STATUS_SUCCESS) {
            throw StepError{"cannot open MIDI output " + std::to_string(port) + " of card " + std::to_string(number) +
                            " (status " + Hex(status) + ")"};
        }
    }
    const kern::NtStatus status = sender->Send(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (status != kern::STATUS_SUCCESS) throw StepError{"the send failed (status " + Hex(status) + ")"};
}

void ShowMidi(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    CardPrograms& p = ProgramsOf(rig, number);
    OpenReader(p, number);
    p.reader->Receive(&p.received);
    std::ostream& out = rig.out();
    out << "card " << number << " MIDI\n";
    out << "  received by the reading program: " << p.received.size() << " bytes\n";
    for (const auto& b : p.received) out << "    " << FormatTime(b.time_ns) << " " << Hex2(b.byte) << "\n";
    sim::CardModel* model = rig.ModelOf(number);
    sim::MidiUnit* unit = model != nullptr ? model->Find<sim::MidiUnit>() : nullptr;
    for (int j = 0; j < sim::MidiUnit::kOutputs; ++j) {
        const uint32_t unsent = p.senders[j] != nullptr ? p.senders[j]->Unsent() : 0;
        if (unit == nullptr) continue;
        const auto& sent = unit->Sent(j);
        out << "  output " << j << ": " << sent.size() << " bytes on the wire";
        if (unsent != 0) out << ", " << unsent << " waiting in the port";
        out << "\n";
        for (const auto& b : sent) out << "    " << FormatTime(b.time) << " " << Hex2(b.byte) << "\n";
    }
}

const Step kSteps[] = {
    {"midi", "N in HEX... | N out PORT HEX...",
     "bytes on the driver's card N's MIDI input wire, or sent by a program through its output PORT (0..2); "
     "hex, \"90 3c 7f\"",
     Midi},
    {"show midi", "N",
     "what the reading program of the driver's card N received and what left each output, with times",
     ShowMidi},
};

void Notes(std::ostream& out) {
    out << "midi: a reading program opens card N's MIDI input (first filter, capture pin) at the first midi\n"
           "  or show midi step on that card and keeps it until the driver is unloaded; input bytes that\n"
           "  arrive before are dropped as stale. A sending program opens output PORT at its first midi out.\n";
}

}  // namespace

StepFamily MidiSteps() {
    return {kSteps, Notes};
}

void CloseMidiPrograms(Rig& rig) {
    if (MidiPrograms* p = rig.machine().FindExtension<MidiPrograms>()) {
        for (auto& [number, programs] : p->cards) programs.Close();
        p->cards.clear();
    }
}

}  // namespace rig
