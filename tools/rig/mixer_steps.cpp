// Steps on the cards' mixers and meters: a signal at an input, mixer values through the driver,
// and what the DSP image and the meters show for them.
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "driver/mixer/mixer.h"
#include "sim/card/card_model.h"
#include "sim/card/dsp.h"
#include "sim/registry_names.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// mix N TARGET INDEX KIND SUB VALUE: one mixer value, through the path the card control
// requests take.
void Mix(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    // The step is exactly seven words: "mix", the card number, then target, index, kind, sub and
    // value.
    Expect(call, 7, 7);
    const uint32_t number = CardNumber(w[1]);
    int64_t field[5];
    // Words 2 to 6 are each parsed as signed numbers and kept in int64_t until they are narrowed
    // to int32_t for the address and the value.
    for (int i = 0; i < 5; ++i) field[i] = ParseSigned(w[2 + i]);
    nelvo8::CardCore* core = rig.Core(number);
    nelvo8::MixerAddress a{static_cast<int32_t>(field[0]), static_cast<int32_t>(field[1]),
                           static_cast<int32_t>(field[2]), static_cast<int32_t>(field[3])};
    // Whatever SetMixerValue returns is printed after the arrow as it stands, so "= 5 -> 3" shows
    // the requested value 5 beside the returned 3.
    int32_t result = nelvo8::SetMixerValue(core, a, static_cast<int32_t>(field[4]));
    rig.out() << "card " << number << ": mixer " << a.target << "/" << a.index << "/" << a.kind << "/"
              << a.sub << " = " << field[4] << " -> " << result << "\n";
}

// Formats one DSP word as the instruction in four zero-padded hex digits and the coefficient in
// decimal, for example instruction 0x12 with coefficient 8192 gives "0x0012/8192".
std::string Word(uint16_t instruction, uint16_t coefficient) {
    std::ostringstream os;
    // std::dec is restored before the coefficient because std::hex stays set on the stream for
    // every later integer.
    os << "0x" << std::hex << std::setw(4) << std::setfill('0') << instruction << "/" << std::dec
       << coefficient;
    return os.str();
}

// The whole DSP side of the mixer as the driver keeps it: its values in DSP order, where the
// sums go, the mute lock, and the program image word by word beside what the card holds.
void ShowDspImage(std::ostream& out, const nelvo8::MixerState& mixer, const sim::DspUnit* card) {
    const nelvo8::DspMixer& dsp = mixer.dsp;
    out << "  DSP: level " << dsp.level << ", mixing words " << dsp.mixing_words << ", any solo "
        << dsp.any_solo << ", rebuilding " << dsp.rebuilding << ", last channel " << dsp.last_channel
        << ", last output " << dsp.last_output << ", last stereo sum " << dsp.last_stereo_sum
        << ", last aux bus " << dsp.last_aux_bus << "\n";
    // The header's column widths match the setw calls below (11, 7, 7, then 11 per aux bus, 7, 5,
    // 5, 7), so changing one without the other misaligns the table.
    out << "  DSP channel  insel   gain  send0/pre0 send1/pre1 send2/pre2 send3/pre3 send4/pre4 send5/pre5"
           "    pan mute solo  fader\n";
    for (int32_t c = 0; c < nelvo8::kDspChannels; ++c) {
        const int32_t* r = dsp.channels[c];
        out << "  " << std::setw(11) << c << std::setw(7) << r[nelvo8::kRecInputSelect] << std::setw(7)
            << r[nelvo8::kRecGain];
        for (int32_t bus = 0; bus < nelvo8::kDspAuxBuses; ++bus) {
            std::ostringstream send;
            // Each aux bus has two interleaved record slots, a level and a pre flag, so bus 2
            // reads the slots four places after kRecSendLevel and kRecSendPre.
            send << r[nelvo8::kRecSendLevel + 2 * bus] << "/" << r[nelvo8::kRecSendPre + 2 * bus];
            out << std::setw(11) << send.str();
        }
        out << std::setw(7) << r[nelvo8::kRecPan] << std::setw(5) << r[nelvo8::kRecMute] << std::setw(5)
            << r[nelvo8::kRecSolo] << std::setw(7) << r[nelvo8::kRecFader] << "\n";
    }
    // The names are indexed by the sum number k, so the loop below stays inside this table only
    // while kDspSums is at most eight.
    static const char* const kSums[] = {"master left", "master right", "aux 0", "aux 1",
                                        "aux 2",       "aux 3",        "aux 4", "aux 5"};
    out << "  sum volumes:";
    for (int32_t k = 0; k < nelvo8::kDspSums; ++k)
        out << (k == 0 ? " " : ", ") << kSums[k] << " " << dsp.sum_volume[k];
    // sum_owner holds one entry for each sum pair: master, aux 0/1, aux 2/3, aux 4/5; -1 means no
    // output takes that pair.
    out << "\n  sums to outputs: master " << dsp.sum_owner[0] << ", aux 0/1 " << dsp.sum_owner[1]
        << ", aux 2/3 " << dsp.sum_owner[2] << ", aux 4/5 " << dsp.sum_owner[3] << " (-1: none)\n";
    // Like the channel header, these column widths (10, 7, 6, 7, 7, 12, 8) must match the setw
    // calls in the loop.
    out << "  DSP output  route  mute   left  right  TDM-routed  locked\n";
    for (int32_t o = 0; o < nelvo8::kDspOutputs; ++o) {
        const int32_t* r = dsp.outputs[o];
        out << "  " << std::setw(10) << o << std::setw(7) << r[nelvo8::kOutRecRoute] << std::setw(6)
            << r[nelvo8::kOutRecMute] << std::setw(7) << r[nelvo8::kOutRecLeft] << std::setw(7)
            << r[nelvo8::kOutRecRight] << std::setw(12) << mixer.output_tdm_lock[o] << std::setw(8)
            << mixer.output_locked[o] << "\n";
    }
    out << "  mute lock of the TDM inputs: " << (mixer.lock_applied != 0 ? "held" : "free")
        << " (last reading " << mixer.lock_previous << ", " << mixer.lock_count << " in a row)\n";
    out << "  program image (instruction/coefficient, 8192 = unity; '!' where the card holds another "
           "word):\n";
    int differing = 0;
    // The image is printed in rows of eight words, each row labelled with the index of its first
    // word; for example, row 16 holds words 16 to 23.
    for (int32_t k = 0; k < nelvo8::kDspWords; k += 8) {
        out << "    " << std::setw(3) << k << ":";
        for (int32_t j = k; j < k + 8; ++j) {
            // A word is flagged when the card's instruction or its coefficient differs from the
            // driver's copy; with no DSP unit, nothing is flagged and nothing is counted.
            const bool differs =
                card != nullptr && (card->instructions()[static_cast<size_t>(j)] != dsp.instructions[j] ||
                                    card->coefficients()[static_cast<size_t>(j)] != dsp.coefficients[j]);
            differing += differs ? 1 : 0;
            out << " " << std::setw(11) << Word(dsp.instructions[j], dsp.coefficients[j])
                << (differs ? "!" : " ");
        }
        out << "\n";
    }
    // Without a card the count would always read zero, so a note that the card is off the bus is
    // printed instead.
    if (card == nullptr) {
        out << "  the card is off the bus\n";
    } else {
        out << "  " << differing << " of " << nelvo8::kDspWords << " words differ from the card's\n";
    }
}

void ShowMixer(Rig& rig, const StepCall& call) {
    // The form is "show mixer N" with an optional fourth word, which must be exactly "full".
    Expect(call, 3, 4);
    const uint32_t number = CardNumber(call.words[2]);
    if (call.words.size() == 4 && call.words[3] != "full") throw StepError{"expected: " + Form(call.step)};
    const bool full = call.words.size() == 4;
    std::ostream& out = rig.out();
    nelvo8::CardCore* core = rig.Core(number);
    static const char* const kTargets[] = {"channel", "sum", "output"};
    // kTargets is indexed by target number t, so it must list a name for each of the kMixerTargets
    // targets.
    out << "card " << number << " mixer, DSP level " << nelvo8::MixerOf(core).dsp.level << "\n";
    bool any = false;
    // Walks every combination of target, index, kind and sub, and prints only valid addresses
    // whose read succeeds and whose value differs from the default.
    for (int32_t t = 0; t < nelvo8::kMixerTargets; ++t) {
        for (int32_t i = 0; i < nelvo8::kMixerIndexes; ++i) {
            for (int32_t k = 0; k < nelvo8::kMixerKinds; ++k) {
                for (int32_t sub = 0; sub < nelvo8::kMixerSubs; ++sub) {
                    if (!nelvo8::CheckMixerAddress(t, i, k, sub)) continue;
                    nelvo8::MixerAddress a{t, i, k, sub};
                    int32_t value = 0;
                    if (nelvo8::GetMixerValue(core, a, &value) != 1) continue;
                    int32_t preset = 0;
                    bool claimed = false;
                    int32_t result = 0;
                    // The default comes from calling the address's handler with kHandlerDefault;
                    // only preset is used, and the claimed and result outputs are ignored.
                    nelvo8::CallMixerHandler(core, a, nelvo8::kHandlerDefault, &preset, &claimed, &result);
                    if (value == preset) continue;
                    any = true;
                    // The hex form is taken from the value cast to uint32_t, so -1 prints as
                    // 0xffffffff; std::dec then returns the stream to decimal.
                    out << "  " << kTargets[t] << " " << i << " kind " << k << " sub " << sub << ": " << value
                        << " (0x" << std::hex << static_cast<uint32_t>(value) << std::dec << "), default "
                        << preset << "\n";
                }
            }
        }
    }
    if (!any) out << "  every value at its default\n";
    const nelvo8::DspMixer& dsp = nelvo8::MixerOf(core).dsp;
    int shown = 0;
    // Compares each DSP word with the copy kept from the bulk load; the header is printed only
    // when the first changed word is found, because shown is post-incremented.
    for (int32_t k = 0; k < nelvo8::kDspWords; ++k) {
        if (dsp.coefficients[k] == dsp.bulk_coefficients[k] &&
            dsp.instructions[k] == dsp.bulk_instructions[k]) {
            continue;
        }
        if (shown++ == 0)
            out << "  DSP words changed since the bulk load (instruction/coefficient, 8192 = unity):\n";
        out << "    word " << k << ": " << Word(dsp.bulk_instructions[k], dsp.bulk_coefficients[k]) << " -> "
            << Word(dsp.instructions[k], dsp.coefficients[k]) << "\n";
    }
    if (shown == 0) out << "  the DSP image is as the bulk load sent it\n";
    // The full image is added only on request; it gets a null DSP unit when the card has no model
    // or the model has no DspUnit.
    if (full) {
        sim::CardModel* model = rig.ModelOf(number);
        ShowDspImage(out, nelvo8::MixerOf(core), model != nullptr ? model->Find<sim::DspUnit>() : nullptr);
    }
}

// The meter model as the last scan left it, the bus sums, and the slots clients attached.
void ShowMeters(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    std::ostream& out = rig.out();
    nelvo8::CardCore* core = rig.Core(number);
    const nelvo8::MeterState& m = nelvo8::MetersOf(core);
    out << "card " << number << " peak table (position: raw peak), the positions above 0:";
    bool any_peak = false;
    // Only nonzero peak positions are listed; when all of them are zero, " none" ends the line.
    for (uint32_t p = 0; p < nelvo8::kPeakPositions; ++p) {
        if (m.peaks[p] == 0) continue;
        any_peak = true;
        out << " " << p << ": " << m.peaks[p];
    }
    out << (any_peak ? "" : " none") << "\n";
    out << "meter model of the channels (raw / post-gain / post-fader of the pairs with meters attached;"
           " master left/right in thousandths):\n";
    for (uint32_t c = 0; c < nelvo8::kMeterChannels; ++c) {
        const nelvo8::ChannelMeterModel& ch = m.channels[c];
        out << "  channel " << std::setw(2) << c << ": " << ch.raw_peak << " / " << ch.post_gain_peak << " / "
            << ch.post_fader_peak << ", master " << ch.master_factor[0] << "/" << ch.master_factor[1]
            << (ch.analog_peak ? ", analog peak" : "") << (ch.mute ? ", muted" : "")
            << (ch.meter_lock ? ", locked" : "") << "\n";
    }
    int attached = 0;
    // Prints each slot in use in one owner's slot set and counts it in attached; the kernel holder
    // is named as such, and any other owner value is shown as a process number.
    auto slots = [&](const std::string& owner, const nelvo8::MeterSlots& s) {
        for (uint32_t i = 0; i < nelvo8::kMeterSlotsPerOwner; ++i) {
            const nelvo8::MeterSlot& slot = s.slots[i];
            if (!slot.in_use) continue;
            ++attached;
            out << "  " << owner << " slot " << i << " of "
                << (s.owner[i] == nelvo8::kMeterKernelHolder ? std::string("the kernel")
                                                             : "process " + std::to_string(s.owner[i]))
                << ": running " << slot.running << ", raw " << slot.raw_peak[0] << "/" << slot.raw_peak[1]
                << ", master " << slot.master_peak[0] << "/" << slot.master_peak[1] << ", post-fader "
                << slot.post_fader_peak[0] << "/" << slot.post_fader_peak[1] << "\n";
        }
    };
    // Slots are listed bus group by bus group, then for each wave group its playback pairs
    // (labelled "out") and its record pairs (labelled "in").
    for (uint32_t g = 0; g < nelvo8::kBusMeterGroups; ++g) slots("bus " + std::to_string(g), m.bus[g]);
    for (const nelvo8::WaveGroup& group : core->groups) {
        for (const nelvo8::StreamPair& pair : group.play)
            slots(sim::reg::Utf8(pair.name) + " out", nelvo8::PairMeterOf(&pair).meter);
        for (const nelvo8::StreamPair& pair : group.record)
            slots(sim::reg::Utf8(pair.name) + " in", nelvo8::PairMeterOf(&pair).meter);
    }
    // attached is counted across all of these groups, so this line appears only when no slot is in
    // use anywhere.
    if (attached == 0) out << "  no meter slot is attached\n";
}

// signal N analogI|tdmI off|constant V|sine HZ PEAK|ramp START STEP
void SignalStep(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    if (w.size() < 4) throw StepError{"expected: " + Form(call.step)};
    const uint32_t number = CardNumber(w[1]);
    sim::InputKind kind;
    std::string digits;
    // rfind(prefix, 0) == 0 tests for a prefix; for "analog3" the digits left are "3", and for
    // "tdm7" they are "7".
    if (w[2].rfind("analog", 0) == 0) {
        kind = sim::InputKind::Analog;
        digits = w[2].substr(6);
    } else if (w[2].rfind("tdm", 0) == 0) {
        kind = sim::InputKind::Tdm;
        digits = w[2].substr(3);
    } else {
        throw StepError{"'" + w[2] + "' is no input (analog0..7, tdm0..7)"};
    }
    uint64_t channel = 0;
    // The channel must pass ParseNumber with a limit of 7; any failure is reported with the whole
    // input word.
    if (!ParseNumber(digits, 7, &channel))
        throw StepError{"'" + w[2] + "' is no input (analog0..7, tdm0..7)"};
    sim::Signal signal;
    const std::string& what = w[3];
    // Each signal takes its own exact word count (off 4, constant 5, sine and ramp 6); this is
    // checked only after the input name is accepted, so a bad input name is reported first.
    if (what == "off") {
        Expect(call, 4, 4);
        signal = sim::Signal::Silence();
    } else if (what == "constant") {
        Expect(call, 5, 5);
        signal = sim::Signal::Constant(static_cast<int32_t>(ParseSigned(w[4])));
    } else if (what == "sine") {
        Expect(call, 6, 6);
        uint64_t hz = 0;
        // The frequency is limited to 1000000 Hz; the peak and the ramp values are parsed signed
        // and narrowed to int32_t.
        if (!ParseNumber(w[4], 1000000, &hz)) throw StepError{"'" + w[4] + "' is not a frequency in Hz"};
        signal = sim::Signal::Sine(static_cast<double>(hz), static_cast<int32_t>(ParseSigned(w[5])));
    } else if (what == "ramp") {
        Expect(call, 6, 6);
        signal = sim::Signal::Ramp(static_cast<int32_t>(ParseSigned(w[4])),
                                   static_cast<int32_t>(ParseSigned(w[5])));
    } else {
        throw StepError{"unknown signal '" + what + "' (off, constant, sine, ramp)"};
    }
    // The card's DSP unit is looked up only after the signal is built, so syntax errors come
    // before the off-the-bus error.
    sim::CardModel* model = rig.ModelOf(number);
    sim::DspUnit* dsp = model != nullptr ? model->Find<sim::DspUnit>() : nullptr;
    if (dsp == nullptr) throw StepError{"card " + w[1] + " is off the bus"};
    // The DSP unit can still refuse an accepted signal; that refusal becomes its own step error.
    if (!dsp->SetInputSignal(kind, static_cast<uint32_t>(channel), signal)) {
        throw StepError{"the card refused the signal"};
    }
    rig.out() << "card " << number << ": " << w[2] << " carries " << what << "\n";
}

// Each entry gives the step name (some of two words, matched as "show mixer"), its argument form,
// its help text and the function it calls.
const Step kSteps[] = {
    {"mix", "N TARGET INDEX KIND SUB VALUE",
     "set one of the driver's card N's mixer values as the card control requests do", Mix},
    {"show mixer", "N [full]",
     "the driver's card N's mixer values and DSP words that changed; full: the whole DSP image", ShowMixer},
    {"show meters", "N", "the driver's card N's peak table, channel meter model, attached meter slots",
     ShowMeters},
    {"signal", "N analog0..7|tdm0..7 off|constant V|sine HZ PEAK|ramp START STEP",
     "the signal at one input of the driver's card N", SignalStep},
};

}  // namespace

// The mixer family passes no notes function, so only the table's help text describes these steps.
StepFamily MixerSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
