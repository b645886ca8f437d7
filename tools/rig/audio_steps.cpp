// Steps on a card's audio as a user meets it: WAV files in and out, what the card puts out at its
// physical outputs, the filters the driver registered with the system, and the wave streams and
// node values a program and the system mixer use on them.
//
// Programs reach the card the way the system's own do: the device interfaces the subdevices
// registered, a filter opened by its link, a wave stream through the system's audio client. The
// wave filter of pair couple PAIR of card N is the subdevice "nelvo8" + N, PAIR / 4 (its group)
// and PAIR % 4 (its place in the group), four lower-case hex digits each.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/audio/midi.h"
#include "driver/core/card.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/audio_client.h"
#include "platform/portcls/ks_filter.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/card/dsp.h"
#include "sim/machine.h"
#include "sim/registry_names.h"
#include "tools/rig/rig.h"
#include "tools/rig/steps.h"
#include "tools/rig/wav.h"

namespace rig {

namespace {

using pc::sysaudio::WaveStream;

// The wave filter's pins and nodes, as every pair couple's filter has them.
constexpr uint32_t kRenderPin = 0;
// Record opens its capture stream on this pin and Play opens its render stream on kRenderPin; no
// step here opens pin 1.
constexpr uint32_t kCapturePin = 2;
constexpr uint32_t kVolumeNode = 0;
constexpr uint32_t kMuteNode = 1;
constexpr uint32_t kGainNode = 2;  // group 0 only
// Bounds PairNumber and the loops in ShowNodes. With kPairsPerGroup it gives two groups: pairs
// 0..3 in group 0 and pairs 4..7 in group 1.
constexpr uint32_t kPairs = 8;
constexpr uint32_t kPairsPerGroup = 4;
// The audio property set's level and mute properties (the ids the streaming protocol gives
// them); a level is 16.16 fixed-point dB, and its lowest value stands for -inf.
constexpr uint32_t kPropertyVolumeLevel = pc::KSPROPERTY_AUDIO_VOLUMELEVEL;
constexpr uint32_t kPropertyMute = pc::KSPROPERTY_AUDIO_MUTE;
// ParseLevel returns this for the word "-inf", and FormatLevel prints it back as "-inf" rather
// than as a number of dB.
constexpr int32_t kMinusInfinity = INT32_MIN;
// How often a playing stream is looked at while the machine runs: a stream closes at most this
// long after its file played out.
constexpr int64_t kPlayerCheck = 10 * sim::kMilli;

// ---- Words ----

uint32_t PairNumber(const std::string& word) {
    // ParseNumber is given kPairs - 1 as its limit, so a word above 7, or one it cannot read as a
    // number, throws.
    uint64_t pair = 0;
    if (!ParseNumber(word, kPairs - 1, &pair)) throw StepError{"'" + word + "' is not a pair (0..7)"};
    return static_cast<uint32_t>(pair);
}

// Masks to 16 bits, so the digit count never grows past four. For example, 10 gives "000a" and
// 0x12345 gives "2345".
std::string Hex4(uint32_t v) {
    std::ostringstream os;
    os << std::hex << std::setw(4) << std::setfill('0') << (v & 0xFFFF);
    return os.str();
}

// Card 1 pair 5 gives "nelvo8" + "0001" + "0001" + "0001", because 5 / 4 = 1 and 5 % 4 = 1. A
// card's names differ only in their last eight digits, which ShowFilters relies on.
std::u16string WaveFilterName(uint32_t number, uint32_t pair) {
    return sim::reg::Utf16("nelvo8" + Hex4(number) + Hex4(pair / kPairsPerGroup) +
                           Hex4(pair % kPairsPerGroup));
}

// strtod stops at the first character it cannot use. A non-empty remainder, an empty text, or an
// infinite or NaN result throws, so "3x", "" and "inf" are all refused.
double ParseDouble(const std::string& text, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) throw StepError{"'" + text + "' is not " + what};
    return v;
}

// A level in dB as the node carries it: 16.16 fixed point, "-inf" its lowest value.
int32_t ParseLevel(const std::string& text) {
    // Checked before ParseDouble, which would refuse "-inf" because its value is not finite.
    if (text == "-inf") return kMinusInfinity;
    const double db = ParseDouble(text, "a level in dB (like -6.5 or -inf)");
    // The bounds keep db * 65536 inside int32_t before lround. For example, "-6.5" becomes -6.5 *
    // 65536 = -425984.
    if (db <= -32768.0 || db >= 32768.0) throw StepError{"'" + text + "' dB is out of range"};
    return static_cast<int32_t>(std::lround(db * 65536.0));
}

// Shows two decimals of the 16.16 value: -425984 prints "-6.50", and 1 (1/65536 dB) prints "0.00".
std::string FormatLevel(int32_t value) {
    if (value == kMinusInfinity) return "-inf";
    std::ostringstream os;
    os << std::fixed << std::setprecision(2) << static_cast<double>(value) / 65536.0;
    return os.str();
}

// BITS/CHANNELS/RATE, "16/2/48000".
void ParseFormat(const std::string& text, uint32_t* bits, uint32_t* channels, uint32_t* rate) {
    // a is the first slash and b the second; b stays npos when either is missing. "16/2/48000"
    // gives a = 2 and b = 4, so the three parts are "16", "2" and "48000".
    const size_t a = text.find('/');
    const size_t b = a == std::string::npos ? a : text.find('/', a + 1);
    // The output parameters are written only after every part passed. On a throw, the caller's
    // defaults are left as they were.
    uint64_t v[3] = {};
    if (b == std::string::npos || !ParseNumber(text.substr(0, a), 32, &v[0]) ||
        !ParseNumber(text.substr(a + 1, b - a - 1), 2, &v[1]) ||
        !ParseNumber(text.substr(b + 1), 1000000, &v[2]) || !wav::ValidBits(static_cast<uint32_t>(v[0])) ||
        v[1] == 0 || v[2] == 0) {
        throw StepError{"'" + text +
                        "' is not a format BITS/CHANNELS/RATE (8, 16, 24 or 32 bits, 1 or 2 channels)"};
    }
    *bits = static_cast<uint32_t>(v[0]);
    *channels = static_cast<uint32_t>(v[1]);
    *rate = static_cast<uint32_t>(v[2]);
}

// ---- The card model ----

sim::DspUnit* DspOf(Rig& rig, uint32_t number) {
    // Throws when the rig has no model for the card or the model has no DSP unit. Steps call it
    // just to check that the card is still on the bus.
    sim::CardModel* model = rig.ModelOf(number);
    sim::DspUnit* dsp = model != nullptr ? model->Find<sim::DspUnit>() : nullptr;
    if (dsp == nullptr) throw StepError{"card " + std::to_string(number) + " is off the bus"};
    return dsp;
}

// The rate the card's clock runs the rings at; 0 while it has none.
uint32_t CardRate(Rig& rig, uint32_t number) {
    // Any missing link, whether the model or its DMA engine, yields 0. Callers then use a default
    // rate of their own.
    sim::CardModel* model = rig.ModelOf(number);
    sim::DmaEngine* dma = model != nullptr ? model->Find<sim::DmaEngine>() : nullptr;
    return dma != nullptr ? dma->sample_rate() : 0;
}

// The length of the card's rings in frames; 0 while its DMA has not started.
uint32_t RingFrames(Rig& rig, uint32_t number) {
    sim::CardModel* model = rig.ModelOf(number);
    sim::DmaEngine* dma = model != nullptr ? model->Find<sim::DmaEngine>() : nullptr;
    return dma != nullptr ? dma->ring_length() : 0;
}

// ---- Device interfaces and filters ----

bool EndsWithName(std::u16string_view link, std::u16string_view name) {
    // The link must be longer than the name and have a backslash just before it, so a name only
    // matches a whole last component. Case is folded for A..Z only; other characters must match
    // exactly.
    if (link.size() <= name.size() || link[link.size() - name.size() - 1] != u'\\') return false;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    for (size_t i = 0; i < name.size(); ++i) {
        if (lower(link[link.size() - name.size() + i]) != lower(name[i])) return false;
    }
    return true;
}

// The list is a run of null-terminated strings ended by an empty one. Each string is copied before
// the list is freed. When the query fails, the result is empty and nothing is freed.
std::vector<std::u16string> Links(const pc::Guid& category) {
    std::vector<std::u16string> links;
    char16_t* list = nullptr;
    if (pc::PcGetDeviceInterfaces(category, &list) != kern::STATUS_SUCCESS) return links;
    for (const char16_t* l = list; *l != 0; l += std::char_traits<char16_t>::length(l) + 1)
        links.emplace_back(l);
    pc::PcFreeDeviceInterfaceList(list);
    return links;
}

// The link of `category` the subdevice `name` registered; empty when none.
std::u16string LinkOf(const pc::Guid& category, std::u16string_view name) {
    // The first matching link wins; the order is whatever PcGetDeviceInterfaces returned.
    for (const std::u16string& link : Links(category)) {
        if (EndsWithName(link, name)) return link;
    }
    return {};
}

// The part after the last backslash, which is what the subdevice name is matched against. A link
// with no backslash is returned whole.
std::u16string ReferenceOf(const std::u16string& link) {
    const size_t slash = link.rfind(u'\\');
    return slash == std::u16string::npos ? link : link.substr(slash + 1);
}

// A filter a step opened, closed when the step is done with it.
struct FilterCloser {
    // Closes the filter rather than deleting it; a null filter is skipped.
    void operator()(pc::KsFilter* f) const {
        if (f != nullptr) f->Close();
    }
};
using Filter = std::unique_ptr<pc::KsFilter, FilterCloser>;

// The wave filter of the pair couple, or nullptr when the card registered none.
Filter OpenWaveFilter(uint32_t number, uint32_t pair) {
    // Returns nullptr when no link is registered, but throws when a link exists and Open fails.
    // Callers can thus tell "no filter" apart from "cannot open it".
    const std::u16string link = LinkOf(pc::KSCATEGORY_AUDIO, WaveFilterName(number, pair));
    if (link.empty()) return nullptr;
    pc::KsFilter* f = nullptr;
    const kern::NtStatus status = pc::KsFilter::Open(link, &f);
    if (status != kern::STATUS_SUCCESS) {
        throw StepError{"cannot open the wave filter of card " + std::to_string(number) + " pair " +
                        std::to_string(pair) + " (status " + Hex(status) + ")"};
    }
    return Filter(f);
}

// Turns OpenWaveFilter's nullptr into a StepError. Play, Record and Node use it; ShowNodes calls
// OpenWaveFilter directly so it can list pairs that lack a filter.
Filter RequireWaveFilter(Rig& rig, uint32_t number, uint32_t pair) {
    rig.Instance(number);  // "there is no card N" before anything else
    Filter f = OpenWaveFilter(number, pair);
    if (!f) {
        throw StepError{"card " + std::to_string(number) + " has no wave filter for pair " +
                        std::to_string(pair)};
    }
    return f;
}

// The format a stream got, read back from its format record: the sample size, the channels, the
// rate, and the bytes each sample takes in the stream's buffer (its container).
struct StreamLayout {
    uint32_t bits = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t container = 0;
};
// The layout is filled in before the divisibility check, so a false return can still leave fields
// set. For example, 24-bit stereo with nBlockAlign 8 gives container 8 / 2 = 4 and returns true.
bool StreamFormat(const WaveStream* s, StreamLayout* layout) {
    const auto& record = s->Format();
    const auto* head = reinterpret_cast<const pc::KsDataFormat*>(record.data());
    const pc::WaveFormatEx* wf = pc::WaveFormatOf(head, static_cast<uint32_t>(record.size()));
    // False when the record holds no WAVEFORMATEX that WaveFormatOf can find, or when it has zero
    // channels. The zero check also keeps the divisions below from dividing by zero.
    if (wf == nullptr || wf->nChannels == 0) return false;
    layout->bits = wf->wBitsPerSample;
    layout->channels = wf->nChannels;
    layout->rate = wf->nSamplesPerSec;
    layout->container = wf->nBlockAlign / wf->nChannels;
    return wf->nBlockAlign % wf->nChannels == 0;
}

// A file's samples and a stream's buffer differ only where the stream puts a sample in a wider
// container than the file (24 bits in 4 bytes): the sample then fills the container's top bytes,
// its lowest byte zero, so that the container read as a whole is the sample at full scale.
std::vector<uint8_t> ToContainers(const std::vector<uint8_t>& file, uint32_t bytes, uint32_t container) {
    // With equal sizes the file is returned unchanged as a copy.
    if (bytes == container) return file;
    // Whole samples only, so a trailing partial sample is dropped. Bytes 3 and container 4: a
    // 6-byte file gives 8 bytes, with the samples at offsets 1..3 and 5..7 and offsets 0 and 4
    // left zero.
    std::vector<uint8_t> out(file.size() / bytes * container, 0);
    for (size_t i = 0, o = 0; i + bytes <= file.size(); i += bytes, o += container)
        std::copy_n(file.data() + i, bytes, out.data() + o + (container - bytes));
    return out;
}

// The inverse of ToContainers: it keeps the top `bytes` of each container and drops the low ones,
// and a trailing partial container is ignored.
std::vector<uint8_t> FromContainers(const std::vector<uint8_t>& stream, uint32_t bytes, uint32_t container) {
    if (bytes == container) return stream;
    std::vector<uint8_t> out(stream.size() / container * bytes);
    for (size_t i = 0, o = 0; i + container <= stream.size(); i += container, o += bytes)
        std::copy_n(stream.data() + i + (container - bytes), bytes, out.data() + o);
    return out;
}

// The ranges a pin of the filter takes, for a message that says why a format was refused.
std::string PinRanges(pc::KsFilter* f, uint32_t pin) {
    // Returns an empty string for a pin number past PinCount or a pin with no usable audio range.
    // Otherwise the text begins with "; " so it can follow the status inside a message.
    const pc::FilterDescriptor* d = f->Descriptor();
    if (pin >= d->PinCount) return {};
    std::ostringstream os;
    const pc::PinDescriptor& p = d->Pins[pin];
    for (uint32_t r = 0; r < p.DataRangeCount; ++r) {
        const pc::KsDataRange* range = p.DataRanges[r];
        // The size check comes before the cast to KsDataRangeAudio, so a shorter range is never
        // read as the audio form.
        if (!pc::SameGuid(range->MajorFormat, pc::KSDATAFORMAT_TYPE_AUDIO) ||
            range->FormatSize < sizeof(pc::KsDataRangeAudio)) {
            continue;
        }
        const auto* a = reinterpret_cast<const pc::KsDataRangeAudio*>(range);
        os << "; the pin takes " << a->MinimumBitsPerSample << ".." << a->MaximumBitsPerSample
           << " bits, up to " << a->MaximumChannels << " channels, " << a->MinimumSampleFrequency << ".."
           << a->MaximumSampleFrequency << " Hz";
        break;  // the ranges differ only in their specifier
    }
    return os.str();
}

// ---- Programs that outlive a step ----

// A program playing a file through a pair's render pin.
struct Player {
    // Compared with the rig's current instance after each slice; a mismatch means the card went
    // and the player is closed.
    nelvo8::CardInstance* instance = nullptr;
    // Owned by the player once Play releases its Filter into it; Close closes it.
    pc::KsFilter* filter = nullptr;
    WaveStream* stream = nullptr;
    std::string path;
    wav::Audio audio;
    std::vector<uint8_t> buffered;  // the file's frames as the stream's buffer holds them
    uint32_t frame_bytes = 0;       // of the stream
    uint64_t fed = 0;               // bytes of `buffered` handed to the stream

    // Whole stream frames only. The min keeps the count at the buffer's end.
    uint64_t FramesFed() const {
        return frame_bytes == 0 ? 0 : std::min<uint64_t>(fed, buffered.size()) / frame_bytes;
    }
    // The stream's source callback; the context is the Player itself. It copies the next unfed
    // bytes of `buffered` and fills the rest of the request with silence, so a request past the
    // end of the file still gets all `bytes`.
    static void Feed(void* context, uint8_t* data, uint32_t bytes) {
        auto* self = static_cast<Player*>(context);
        const uint64_t left = self->buffered.size() - std::min<uint64_t>(self->fed, self->buffered.size());
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, bytes));
        std::copy_n(self->buffered.data() + self->fed, take, data);
        self->fed += take;
        // The silence byte comes from the file's sample size, not the container's.
        std::fill(data + take, data + bytes, wav::SilenceByte(self->audio.bits));
    }
    // The stream starts with a full buffer and refills what the driver took into the card's
    // ring; once it moved the file and a whole buffer after it, the file's last frame is in the
    // ring, and once a whole ring more went after it, the card has played it.
    bool PlayedOut(uint32_t ring_frames) const {
        uint8_t* base = nullptr;
        uint32_t size = 0;
        // A stream whose buffer cannot be read counts as played out, so AudioAfterSlice closes it
        // rather than waiting forever.
        if (stream->Pin()->Buffer(&base, &size) != kern::STATUS_SUCCESS) return true;
        // For example, a 96000-byte file with a 19200-byte buffer and a 1024-frame ring of 8-byte
        // frames needs 96000 + 19200 + 8192 = 123392 bytes moved.
        return stream->BytesMoved() >= buffered.size() + size + uint64_t{ring_frames} * frame_bytes;
    }
    // The stream is stopped before it is closed. Both pointers are cleared, so a second Close does
    // nothing; `buffered` and `instance` are left as they are.
    void Close() {
        if (stream != nullptr) {
            stream->SetState(pc::KsState::Stop);
            stream->Close();
        }
        if (filter != nullptr) filter->Close();
        stream = nullptr;
        filter = nullptr;
    }
};

// What card N's outputs are being captured for: the file, written when the run ends.
struct OutputCapture {
    uint32_t number = 0;
    std::string path;
    // Set by AudioBeforeRun from the card's clock. WriteOutputs falls back to it when the card has
    // no rate once the run has ended.
    uint32_t rate_at_start = 0;
    // AudioBeforeRun sets a capture limit only for captures not yet armed, so further calls before
    // AudioAfterRun leave an armed capture's limit alone.
    bool armed = false;  // a run started since the step
};

struct AudioPrograms {
    // At most one player per (card, pair); Play refuses a second one. The unique_ptr keeps each
    // Player at a fixed address, which its stream holds as its callback context.
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Player>> players;  // by card, pair
    // Emptied by AudioAfterRun, so each outputs step covers only the next run.
    std::vector<OutputCapture> captures;
};

// The hooks at the bottom look this up with FindExtension instead, and return at once when it is
// absent.
AudioPrograms& Programs(Rig& rig) {
    return rig.machine().Extension<AudioPrograms>();
}

// An unknown key does nothing. The frame count is read before Close, and the entry is erased last
// because the message still reads the player's audio and path.
void ClosePlayer(Rig& rig, std::pair<uint32_t, uint32_t> key, const char* why) {
    AudioPrograms& p = Programs(rig);
    auto it = p.players.find(key);
    if (it == p.players.end()) return;
    Player& player = *it->second;
    const uint64_t frames = player.FramesFed();
    player.Close();
    rig.out() << "card " << key.first << " pair " << key.second << ": " << why << " after " << frames
              << " of " << player.audio.Frames() << " frames of " << player.path << ", stream closed\n";
    p.players.erase(it);
}

// ---- Steps ----

// tone FILE.wav HZ DURATION [BITS] [CHANNELS] [RATE] [LEVEL_DB]
void Tone(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    // The limits count the step's own word, so 4..8 words means FILE, HZ and DURATION plus up to
    // four optional ones.
    Expect(call, 4, 8);
    const double hz = ParseDouble(w[2], "a frequency in Hz");
    int64_t nanos = 0;
    if (!ParseDuration(w[3], &nanos))
        throw StepError{"'" + w[3] + "' is not a duration (for example 500ms, 1s)"};
    // The defaults named in the step's help; later words override them in order, so a rate needs
    // the bits and channels given before it.
    uint64_t bits = 16, channels = 2, rate = 48000;
    if (w.size() > 4 && (!ParseNumber(w[4], 32, &bits) || !wav::ValidBits(static_cast<uint32_t>(bits))))
        throw StepError{"'" + w[4] + "' is not a sample size (8, 16, 24 or 32 bits)"};
    if (w.size() > 5 && (!ParseNumber(w[5], 2, &channels) || channels == 0))
        throw StepError{"'" + w[5] + "' is not a channel count (1 or 2)"};
    if (w.size() > 6 && (!ParseNumber(w[6], 1000000, &rate) || rate < 1000))
        throw StepError{"'" + w[6] + "' is not a sample rate (1000 to 1000000 Hz)"};
    const double db = w.size() > 7 ? ParseDouble(w[7], "a level in dBFS (like -6)") : -6.0;
    // w[7] exists whenever db > 0, since the default of -6 never gets here.
    if (db > 0) throw StepError{"a level above 0 dBFS would clip ('" + w[7] + "')"};
    // The frequency must lie strictly between 0 and half the rate. At the default 48000 Hz, 24000
    // is refused and 23999 is allowed.
    if (hz <= 0 || hz >= static_cast<double>(rate) / 2)
        throw StepError{"'" + w[2] + "' Hz is not below half the rate of " + std::to_string(rate) + " Hz"};

    wav::Audio a;
    a.bits = static_cast<uint32_t>(bits);
    a.channels = static_cast<uint32_t>(channels);
    a.rate = static_cast<uint32_t>(rate);
    // Truncates to whole frames: 500ms at 48000 Hz gives 500000000 * 48000 / 1000000000 = 24000
    // frames.
    const uint64_t frames = static_cast<uint64_t>(nanos) * rate / static_cast<uint64_t>(sim::kSecond);
    a.data.resize(frames * a.BlockAlign());
    // The peak at the file's own depth, so that 0 dBFS is its largest positive sample.
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    const double peak = full * std::pow(10.0, db / 20.0);
    const double two_pi = 2.0 * std::acos(-1.0);
    for (uint64_t k = 0; k < frames; ++k) {
        const double v =
            std::round(peak * std::sin(two_pi * hz * static_cast<double>(k) / static_cast<double>(rate)));
        // Shifts the sample to the top of a 32-bit word, going through uint32_t so a negative
        // value shifts with defined results. For 16 bits, 1000 becomes 1000 << 16; for 32 bits the
        // shift is 0.
        const int32_t word =
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << (32 - bits));
        // Every channel gets the same sample.
        for (uint32_t c = 0; c < a.channels; ++c)
            wav::PutSample(a.data.data() + k * a.BlockAlign() + c * a.BytesPerSample(), a.bits, word);
    }
    std::string error;
    if (!wav::Write(w[1], a, &error)) throw StepError{error};
    std::ostringstream level;
    level << std::fixed << std::setprecision(1) << db;
    rig.out() << "wrote " << w[1] << ": " << frames << " frames, "
              << wav::Describe(a.bits, a.channels, a.rate) << ", a " << w[2] << " Hz sine at " << level.str()
              << " dBFS\n";
}

// outputs N FILE.wav
void Outputs(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[1]);
    // Checks that the card is on the bus now. The rate and the capture limit are only taken when
    // the next run starts.
    DspOf(rig, number);
    AudioPrograms& p = Programs(rig);
    // One capture per card until AudioAfterRun writes it and clears the list.
    for (OutputCapture& c : p.captures) {
        if (c.number == number)
            throw StepError{"card " + std::to_string(number) + "'s outputs already go to " + c.path};
    }
    // rate_at_start 0 and armed false: AudioBeforeRun fills in both.
    p.captures.push_back(OutputCapture{number, call.words[2], 0, false});
    rig.out() << "card " << number << ": the 16 physical outputs go to " << call.words[2]
              << " when the next run ends\n";
}

// Writes the capture of card N's outputs: 16 channels of 24 bits. An output sample is the
// DSP's 32-bit result word (saturated; full scale at the top, as the inputs carry it); its top
// 24 bits are the WAV sample, the 8 bits below dropped (an arithmetic shift by 8, rounding
// toward minus infinity).
void WriteOutputs(Rig& rig, const OutputCapture& c) {
    // A card that went, or has no DSP, prints a line and returns instead of throwing, so
    // AudioAfterRun goes on to the next capture.
    sim::DspUnit* dsp = nullptr;
    uint32_t rate = 0;
    try {
        dsp = DspOf(rig, c.number);
        rate = CardRate(rig, c.number);
    } catch (const StepError& e) {
        rig.out() << "card " << c.number << ": no outputs written to " << c.path << " (" << e.message
                  << ")\n";
        return;
    }
    // The order is the clock now, then the clock at the start of the run, then 48000.
    if (rate == 0) rate = c.rate_at_start != 0 ? c.rate_at_start : 48000;
    std::vector<std::vector<int32_t>> outputs(sim::DspUnit::kOutputs);
    // The shortest output sets the frame count, so every channel gets the same number of frames.
    size_t frames = SIZE_MAX;
    for (uint32_t o = 0; o < sim::DspUnit::kOutputs; ++o) {
        outputs[o] = dsp->output(o);
        frames = std::min(frames, outputs[o].size());
    }
    wav::Audio a;
    a.channels = sim::DspUnit::kOutputs;
    a.bits = 24;
    a.rate = rate;
    a.data.resize(frames * a.BlockAlign());
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t o = 0; o < a.channels; ++o) {
            // The top 24 bits of the word; PutSample takes them from the top.
            const size_t back = outputs[o].size() - frames;  // all alike; the newest `frames`
            // Each 24-bit sample takes 3 bytes, so output o starts at byte o * 3 of its frame.
            wav::PutSample(a.data.data() + f * a.BlockAlign() + o * 3, 24, outputs[o][back + f]);
        }
    }
    std::string error;
    if (!wav::Write(c.path, a, &error)) throw StepError{error};
    rig.out() << "card " << c.number << ": wrote " << c.path << ": " << frames
              << " frames of the 16 outputs, "
              << "24-bit " << rate << " Hz (the top 24 bits of each output word)\n";
}

// A null Guid reads "none". A Guid not in the table is shown in its string form.
std::string GuidName(const pc::Guid* g) {
    if (g == nullptr) return "none";
    struct Known {
        const pc::Guid* guid;
        const char* name;
    };
    static const Known kKnown[] = {
        {&pc::KSCATEGORY_AUDIO, "audio"},
        {&pc::KSCATEGORY_RENDER, "render"},
        {&pc::KSCATEGORY_CAPTURE, "capture"},
        {&pc::KSNODETYPE_VOLUME, "volume"},
        {&pc::KSNODETYPE_MUTE, "mute"},
        {&pc::KSNODETYPE_ADC, "ADC"},
        {&pc::KSNODETYPE_DEV_SPECIFIC, "device specific"},
        {&pc::KSNODETYPE_SPEAKER, "speaker"},
        {&pc::KSNODETYPE_LINE_CONNECTOR, "line connector"},
        {&pc::KSAUDFNAME_MIDI, "MIDI"},
        {&pc::KSDATAFORMAT_TYPE_AUDIO, "audio"},
        {&pc::KSDATAFORMAT_TYPE_MUSIC, "music"},
        {&pc::KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
        {&pc::KSDATAFORMAT_SUBTYPE_MIDI, "MIDI"},
        {&pc::KSDATAFORMAT_SUBTYPE_MIDI_BUS, "MIDI bus"},
        {&pc::KSDATAFORMAT_SUBTYPE_ANALOG, "analog"},
        {&pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "WAVEFORMATEX"},
        {&pc::KSDATAFORMAT_SPECIFIER_DSOUND, "DSOUND"},
        {&pc::KSDATAFORMAT_SPECIFIER_NONE, "no specifier"},
    };
    // Linear search; the first entry that matches gives the name.
    for (const Known& k : kKnown) {
        if (pc::SameGuid(*k.guid, *g)) return k.name;
    }
    return pc::GuidToString(*g);
}

// Audio and music ranges are cast to their larger forms only when FormatSize covers them. Any
// other range is shown by the names of its three Guids.
void ShowRange(std::ostream& out, const pc::KsDataRange* r) {
    out << "      range:";
    if (pc::SameGuid(r->MajorFormat, pc::KSDATAFORMAT_TYPE_AUDIO) &&
        r->FormatSize >= sizeof(pc::KsDataRangeAudio)) {
        const auto* a = reinterpret_cast<const pc::KsDataRangeAudio*>(r);
        out << " audio "
            << (pc::SameGuid(r->SubFormat, pc::KSDATAFORMAT_SUBTYPE_PCM) ? "PCM"
                                                                         : pc::GuidToString(r->SubFormat))
            << ", channels up to " << a->MaximumChannels << ", bits " << a->MinimumBitsPerSample << ".."
            << a->MaximumBitsPerSample << ", rates " << a->MinimumSampleFrequency << ".."
            << a->MaximumSampleFrequency << " Hz, specifier " << GuidName(&r->Specifier) << "\n";
        return;
    }
    if (pc::SameGuid(r->MajorFormat, pc::KSDATAFORMAT_TYPE_MUSIC) &&
        r->FormatSize >= sizeof(pc::KsDataRangeMusic)) {
        const auto* m = reinterpret_cast<const pc::KsDataRangeMusic*>(r);
        out << " music "
            << (pc::SameGuid(r->SubFormat, pc::KSDATAFORMAT_SUBTYPE_MIDI) ? "MIDI"
                : pc::SameGuid(r->SubFormat, pc::KSDATAFORMAT_SUBTYPE_MIDI_BUS)
                    ? "MIDI bus"
                    : pc::GuidToString(r->SubFormat))
            << ", channels " << m->Channels << ", notes " << m->Notes << "\n";
        return;
    }
    out << " " << GuidName(&r->MajorFormat) << ", " << GuidName(&r->SubFormat) << ", "
        << GuidName(&r->Specifier) << "\n";
}

// A text value beside a device interface; "(none)" when it cannot be read.
std::string InterfaceValue(const std::u16string& link, const char16_t* value) {
    // The lengths are in bytes and count no terminator, so the link's data needs no trailing zero.
    kern::UnicodeString l{static_cast<uint16_t>(link.size() * 2), static_cast<uint16_t>(link.size() * 2),
                          const_cast<char16_t*>(link.data())};
    kern::Handle key = nullptr;
    // This case reads "(no key)", which sets a missing key apart from a missing value.
    if (kern::OpenDeviceInterfaceRegistryKey(&l, &key) != kern::STATUS_SUCCESS) return "(no key)";
    kern::UnicodeString name{};
    kern::InitUnicodeString(&name, value);
    // Zeroed, and the query is given two bytes less than its size, so the last char16_t stays zero
    // and Utf8 finds an end.
    char16_t text[256] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    const kern::NtStatus s = kern::RegQueryValue(key, &name, &type, text, sizeof text - 2, &size);
    kern::RegCloseKey(key);
    // A value of any type other than REG_SZ is reported as "(none)".
    if (s != kern::STATUS_SUCCESS || type != kern::REG_SZ) return "(none)";
    return "\"" + sim::reg::Utf8(text) + "\"";
}

// Opens its own filter through the link, and the Filter closes it when the function returns. A
// failed open prints the status and stops.
void ShowFilter(std::ostream& out, const std::u16string& name, const std::u16string& link) {
    out << "  " << sim::reg::Utf8(name) << "\n";
    pc::KsFilter* raw = nullptr;
    const kern::NtStatus status = pc::KsFilter::Open(link, &raw);
    if (status != kern::STATUS_SUCCESS) {
        out << "    cannot open it (status " << Hex(status) << ")\n";
        return;
    }
    Filter f(raw);
    const pc::FilterDescriptor* d = f->Descriptor();
    // Indexed by the pin's communication value; any value of 5 or more prints "?".
    static const char* const kCommunication[] = {"none", "sink", "source", "both", "bridge"};
    for (uint32_t i = 0; i < d->PinCount; ++i) {
        const pc::PinDescriptor& pin = d->Pins[i];
        const uint32_t c = static_cast<uint32_t>(pin.Communication);
        out << "    pin " << i << ": " << (pin.DataFlow == pc::KsDataFlow::In ? "in" : "out") << ", "
            << (c < 5 ? kCommunication[c] : "?") << ", instances " << pin.MaxGlobalInstanceCount
            << " in all, " << pin.MaxFilterInstanceCount << " a filter (at least "
            << pin.MinFilterInstanceCount << "), category " << GuidName(pin.Category) << ", name "
            << GuidName(pin.Name) << "\n";
        for (uint32_t r = 0; r < pin.DataRangeCount; ++r) ShowRange(out, pin.DataRanges[r]);
    }
    for (uint32_t i = 0; i < d->NodeCount; ++i) {
        out << "    node " << i << ": " << GuidName(d->Nodes[i].Type) << ", name "
            << GuidName(d->Nodes[i].Name) << "\n";
    }
    // kFilterNode as the node means a pin of the filter itself, not of one of its nodes.
    auto end = [](uint32_t node, uint32_t pin) {
        return node == pc::kFilterNode ? "filter pin " + std::to_string(pin)
                                       : "node " + std::to_string(node) + " pin " + std::to_string(pin);
    };
    for (uint32_t i = 0; i < d->ConnectionCount; ++i) {
        const pc::Connection& c = d->Connections[i];
        out << "    connection: " << end(c.FromNode, c.FromPin) << " -> " << end(c.ToNode, c.ToPin) << "\n";
    }
    // Audio, render and capture are always tried first. Any other category the descriptor lists is
    // added once, and only the categories with a link for this name are printed.
    std::vector<const pc::Guid*> categories = {&pc::KSCATEGORY_AUDIO, &pc::KSCATEGORY_RENDER,
                                               &pc::KSCATEGORY_CAPTURE};
    for (uint32_t i = 0; i < d->CategoryCount; ++i) {
        if (std::none_of(categories.begin(), categories.end(),
                         [&](const pc::Guid* g) { return pc::SameGuid(*g, d->Categories[i]); })) {
            categories.push_back(&d->Categories[i]);
        }
    }
    for (const pc::Guid* category : categories) {
        const std::u16string l = LinkOf(*category, name);
        if (l.empty()) continue;
        out << "    interface " << GuidName(category) << ": FriendlyName "
            << InterfaceValue(l, u"FriendlyName") << ", CLSID " << InterfaceValue(l, u"CLSID") << "\n";
    }
}

// show filters N
void ShowFilters(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    // words[2], because "show filters" takes up the first two words.
    const uint32_t number = CardNumber(call.words[2]);
    // Throws for an unknown card before any lookup; the instance's core gives the MIDI subdevice
    // names.
    nelvo8::CardInstance* inst = rig.Instance(number);
    // The card's subdevices: its wave filters by their names, its MIDI filters as the driver
    // named them.
    const std::string wave_prefix = "nelvo8" + Hex4(number);
    std::set<std::u16string> midi;
    for (uint32_t i = 0; i < nelvo8::kMidiSubdevices; ++i) {
        if (const nelvo8::MidiSubdevice* sub = nelvo8::MidiSubdeviceOf(inst->core, i)) midi.insert(sub->name);
    }
    std::vector<std::pair<std::u16string, std::u16string>> found;  // name, audio link
    for (const std::u16string& link : Links(pc::KSCATEGORY_AUDIO)) {
        const std::u16string name = ReferenceOf(link);
        const std::string narrow = sim::reg::Utf8(name);
        // A wave filter is known by its shape: the card's prefix plus exactly eight more
        // characters, the two groups of four digits. MIDI filters are known by the names the
        // driver gave them.
        const bool wave = narrow.size() == wave_prefix.size() + 8 &&
                          narrow.compare(0, wave_prefix.size(), wave_prefix) == 0;
        if (wave || midi.count(name) != 0) found.emplace_back(name, link);
    }
    // Sorted by name, so the wave filters come out in pair order, since their digits are
    // fixed-width hex.
    std::sort(found.begin(), found.end());
    std::ostream& out = rig.out();
    out << "card " << number << " filters: " << found.size() << "\n";
    for (const auto& [name, link] : found) ShowFilter(out, name, link);
    if (found.empty()) out << "  none registered\n";
}

// play N PAIR FILE.wav
void Play(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 4, 4);
    const uint32_t number = CardNumber(w[1]);
    const uint32_t pair = PairNumber(w[2]);
    AudioPrograms& programs = Programs(rig);
    const auto key = std::make_pair(number, pair);
    // A pair plays one file at a time; a second play is refused until stop, or until the first is
    // played out.
    if (auto it = programs.players.find(key); it != programs.players.end()) {
        throw StepError{"card " + w[1] + " pair " + w[2] + " is still playing " + it->second->path +
                        " (stop " + w[1] + " " + w[2] + " first)"};
    }
    auto player = std::make_unique<Player>();
    std::string error;
    if (!wav::Read(w[3], &player->audio, &error)) throw StepError{error};
    player->path = w[3];
    player->instance = rig.Instance(number);
    // The file is read before the filter is opened, so a bad file never opens one.
    Filter filter = RequireWaveFilter(rig, number, pair);
    const wav::Audio& a = player->audio;
    WaveStream::Request request;
    request.channels = a.channels;
    request.bits = a.bits;
    request.rate = a.rate;
    request.source = &Player::Feed;
    request.context = player.get();
    const std::string format = wav::Describe(a.bits, a.channels, a.rate);
    // If Open fails, the throw leaves `filter` to close the filter, since the player does not own
    // it yet.
    kern::NtStatus status = WaveStream::Open(filter.get(), kRenderPin, request, &player->stream);
    if (status != kern::STATUS_SUCCESS) {
        throw StepError{"card " + w[1] + " pair " + w[2] + " refused to play " + format + " (status " +
                        Hex(status) + PinRanges(filter.get(), kRenderPin) + ")"};
    }
    // From here on the player owns the filter, so each player->Close below closes both the stream
    // and the filter.
    player->filter = filter.release();
    StreamLayout got;
    // The stream must keep the file's format exactly, with a container at least as wide as a file
    // sample.
    if (!StreamFormat(player->stream, &got) || got.bits != a.bits || got.channels != a.channels ||
        got.rate != a.rate || got.container < a.BytesPerSample()) {
        player->Close();
        throw StepError{"card " + w[1] + " pair " + w[2] + " offered " +
                        wav::Describe(got.bits, got.channels, got.rate) + " instead of " + format};
    }
    // Feed reads `buffered` from here on, so it must be set before the stream runs.
    player->buffered = ToContainers(a.data, a.BytesPerSample(), got.container);
    player->frame_bytes = got.container * got.channels;
    status = player->stream->SetState(pc::KsState::Run);
    if (status != kern::STATUS_SUCCESS) {
        player->Close();
        throw StepError{"card " + w[1] + " pair " + w[2] + " did not start playing " + format + " (status " +
                        Hex(status) + ")"};
    }
    rig.out() << "card " << number << " pair " << pair << ": playing " << w[3] << ", " << a.Frames()
              << " frames of " << format << "\n";
    // The Player moves only as a pointer, so the context the stream holds stays valid.
    programs.players[key] = std::move(player);
}

// stop N PAIR
void Stop(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[1]);
    const uint32_t pair = PairNumber(call.words[2]);
    // Checked here so the step fails; ClosePlayer alone would do nothing for an unknown key.
    if (Programs(rig).players.count({number, pair}) == 0)
        throw StepError{"card " + call.words[1] + " pair " + call.words[2] + " plays nothing"};
    ClosePlayer(rig, {number, pair}, "stopped");
}

// record N PAIR FILE.wav DURATION [FORMAT]
void Record(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 5, 6);
    const uint32_t number = CardNumber(w[1]);
    const uint32_t pair = PairNumber(w[2]);
    int64_t nanos = 0;
    if (!ParseDuration(w[4], &nanos))
        throw StepError{"'" + w[4] + "' is not a duration (for example 500ms, 1s)"};
    // With no FORMAT word the rate comes from the card's clock, or 48000 when it has none.
    // rig.Instance runs first, so a missing card is reported before that.
    uint32_t bits = 24, channels = 2, rate = 0;
    if (w.size() == 6) {
        ParseFormat(w[5], &bits, &channels, &rate);
    } else {
        rig.Instance(number);
        rate = CardRate(rig, number);
        if (rate == 0) rate = 48000;
    }
    Filter filter = RequireWaveFilter(rig, number, pair);
    // The capture callback appends every byte the stream hands over. It lives on this step's
    // stack, so each path out of the step closes the stream before it goes.
    struct Sink {
        std::vector<uint8_t> bytes;
        static void Take(void* context, const uint8_t* data, uint32_t n) {
            auto* self = static_cast<Sink*>(context);
            self->bytes.insert(self->bytes.end(), data, data + n);
        }
    } sink;
    WaveStream::Request request;
    request.channels = channels;
    request.bits = bits;
    request.rate = rate;
    request.sink = &Sink::Take;
    request.context = &sink;
    const std::string format = wav::Describe(bits, channels, rate);
    WaveStream* stream = nullptr;
    kern::NtStatus status = WaveStream::Open(filter.get(), kCapturePin, request, &stream);
    if (status != kern::STATUS_SUCCESS) {
        throw StepError{"card " + w[1] + " pair " + w[2] + " refused to record " + format + " (status " +
                        Hex(status) + PinRanges(filter.get(), kCapturePin) + ")"};
    }
    wav::Audio a;
    StreamLayout got;
    // The file is written in the format the stream got, not the one requested. The check only asks
    // that the format is one WAV can hold and that the container fits a sample.
    if (!StreamFormat(stream, &got) || !wav::ValidBits(got.bits) || got.container < got.bits / 8) {
        stream->Close();
        throw StepError{"card " + w[1] + " pair " + w[2] + " gave a format the rig cannot write"};
    }
    a.bits = got.bits;
    a.channels = got.channels;
    a.rate = got.rate;
    status = stream->SetState(pc::KsState::Run);
    if (status != kern::STATUS_SUCCESS) {
        stream->Close();
        throw StepError{"card " + w[1] + " pair " + w[2] + " did not start recording " + format +
                        " (status " + Hex(status) + ")"};
    }
    bool whole = false;
    try {
        // RunMachine's result says whether the whole duration ran; it is only used for the
        // message.
        whole = RunMachine(rig, nanos);
    } catch (const StepError&) {
        stream->Close();  // an outputs file that could not be written ends the step, not the stream's owner
        throw;
    }
    stream->SetState(pc::KsState::Stop);
    stream->Close();
    const size_t stream_frame = size_t{got.container} * got.channels;
    // Drops a trailing partial frame: with 4-byte containers in stereo, 100 bytes become 96.
    sink.bytes.resize(sink.bytes.size() / stream_frame * stream_frame);
    a.data = FromContainers(sink.bytes, a.BytesPerSample(), got.container);
    std::string error;
    if (!wav::Write(w[3], a, &error)) throw StepError{error};
    rig.out() << "card " << number << " pair " << pair << ": recorded " << a.Frames() << " frames of "
              << wav::Describe(a.bits, a.channels, a.rate) << " into " << w[3]
              << (whole ? "" : " (stopped before the end)") << ", time " << FormatTime(rig.machine().Now())
              << "\n";
}

// node N PAIR volume|mute|gain VALUE [CHANNEL]
void Node(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 5, 6);
    const uint32_t number = CardNumber(w[1]);
    const uint32_t pair = PairNumber(w[2]);
    uint32_t node = 0;
    // Volume and gain both use the level property; only mute changes it.
    uint32_t id = kPropertyVolumeLevel;
    int32_t value = 0;
    if (w[3] == "volume" || w[3] == "gain") {
        node = w[3] == "volume" ? kVolumeNode : kGainNode;
        // Only group 0 has a gain node: pairs 4..7 are refused before any filter is opened.
        if (node == kGainNode && pair >= kPairsPerGroup)
            throw StepError{"pair " + w[2] + " has no input gain (only pairs 0..3, the first group)"};
        value = ParseLevel(w[4]);
    } else if (w[3] == "mute") {
        node = kMuteNode;
        id = kPropertyMute;
        if (w[4] != "0" && w[4] != "1") throw StepError{"mute takes 0 or 1, not '" + w[4] + "'"};
        value = w[4] == "1" ? 1 : 0;
    } else {
        throw StepError{"unknown node '" + w[3] + "' (volume, mute, gain)"};
    }
    // -1 is passed to SetNodeValue as the channel to set both channels at once.
    int64_t channel = -1;
    if (w.size() == 6) {
        channel = ParseSigned(w[5]);
        if (channel < -1 || channel > 1)
            throw StepError{"'" + w[5] + "' is not a channel (0, 1, or -1 for both)"};
    }
    Filter filter = RequireWaveFilter(rig, number, pair);
    const std::string what =
        "card " + w[1] + " pair " + w[2] + " " + w[3] + " " +
        (channel < 0 ? std::string("(both channels)") : "(channel " + std::to_string(channel) + ")") + " = " +
        (id == kPropertyMute ? std::to_string(value) : FormatLevel(value) + " dB");
    const kern::NtStatus status = pc::sysaudio::SetNodeValue(filter.get(), node, pc::KSPROPSETID_Audio, id,
                                                             static_cast<int32_t>(channel), value);
    if (status != kern::STATUS_SUCCESS) throw StepError{what + " was refused (status " + Hex(status) + ")"};
    // What the node holds now: a level may have been limited to the node's range.
    int32_t now = 0;
    // After setting both channels, channel 0 is read back as their sample.
    const kern::NtStatus read = pc::sysaudio::GetNodeValue(
        filter.get(), node, pc::KSPROPSETID_Audio, id, channel < 0 ? 0 : static_cast<int32_t>(channel), &now);
    rig.out() << what << ": done, the node reads "
              << (read != kern::STATUS_SUCCESS ? "(status " + Hex(read) + ")"
                  : id == kPropertyMute        ? std::to_string(now)
                                               : FormatLevel(now) + " dB")
              << "\n";
}

// show nodes N
void ShowNodes(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    rig.Instance(number);
    std::ostream& out = rig.out();
    out << "card " << number << " nodes as the system mixer reads them\n";
    // Turns a failed read into "(status ...)" so one bad node does not end the listing.
    auto read = [&](pc::KsFilter* f, uint32_t node, uint32_t id, int32_t channel, bool level) {
        int32_t v = 0;
        const kern::NtStatus s = pc::sysaudio::GetNodeValue(f, node, pc::KSPROPSETID_Audio, id, channel, &v);
        if (s != kern::STATUS_SUCCESS) return "(status " + Hex(s) + ")";
        return level ? FormatLevel(v) : std::to_string(v);
    };
    // All eight filters stay open until the step returns; a missing one is left null.
    std::vector<Filter> filters(kPairs);
    bool any = false;
    for (uint32_t pair = 0; pair < kPairs; ++pair) {
        filters[pair] = OpenWaveFilter(number, pair);
        any = any || filters[pair] != nullptr;
    }
    if (!any) {
        out << "  card " << number << " has no wave filter for any pair\n";
        return;
    }
    for (uint32_t pair = 0; pair < kPairs; ++pair) {
        pc::KsFilter* f = filters[pair].get();
        if (f == nullptr) {
            out << "  pair " << pair << ": card " << number << " has no wave filter for pair " << pair
                << "\n";
            continue;
        }
        out << "  pair " << pair << ": volume " << read(f, kVolumeNode, kPropertyVolumeLevel, 0, true) << "/"
            << read(f, kVolumeNode, kPropertyVolumeLevel, 1, true) << " dB, mute "
            << read(f, kMuteNode, kPropertyMute, 0, false) << "/"
            << read(f, kMuteNode, kPropertyMute, 1, false);
        // The gain node is read only for the first group's pairs, matching the check in Node.
        if (pair < kPairsPerGroup) {
            out << ", input gain " << read(f, kGainNode, kPropertyVolumeLevel, 0, true) << "/"
                << read(f, kGainNode, kPropertyVolumeLevel, 1, true) << " dB";
        }
        out << "\n";
    }
}

// Each entry gives the step's words, its usage, its help line and its function.
const Step kSteps[] = {
    {"tone", "FILE.wav HZ DURATION [BITS] [CHANNELS] [RATE] [LEVEL_DB]",
     "write a sine tone as a WAV file (default 16 bits, 2 channels, 48000 Hz, -6 dBFS)", Tone},
    {"outputs", "N FILE.wav",
     "capture the driver's card N's 16 physical outputs until the next run (or record) ends, then write "
     "them as a 16-channel 24-bit WAV at the card's rate",
     Outputs},
    {"show filters", "N",
     "the driver's card N's filters (wave and MIDI): pins, ranges, nodes, connections, device interfaces",
     ShowFilters},
    {"play", "N PAIR FILE.wav",
     "a program plays the file through the driver's card N's pair PAIR (0..7) while the machine runs; it "
     "closes when played out",
     Play},
    {"stop", "N PAIR", "the program playing on the driver's card N's pair PAIR stops and closes its stream",
     Stop},
    {"record", "N PAIR FILE.wav DURATION [BITS/CHANNELS/RATE]",
     "a program records the driver's card N's pair PAIR for DURATION (the machine runs); default 24/2 at "
     "the card's rate",
     Record},
    {"node", "N PAIR volume|mute|gain VALUE [CHANNEL]",
     "the system mixer sets a node of the driver's card N's pair PAIR: dB (-6.5, -inf) or 0/1; channel -1 "
     "= both",
     Node},
    {"show nodes", "N",
     "each pair's volume, mute and input gain on the driver's card N as the system mixer reads them",
     ShowNodes},
};

// Printed with the steps' help; it states the rules shared by all of this family's steps.
void Notes(std::ostream& out) {
    out << "audio: PAIR numbers the pair couples 0..7 of a card (group PAIR / 4, place PAIR % 4). WAV files\n"
           "  are integer PCM, 8, 16, 24 or 32 bits, mono or stereo (outputs writes 16 channels of 24 bits:\n"
           "  the top 24 bits of each 32-bit output word). Levels are dB in steps of 1/65536; -inf mutes.\n";
}

}  // namespace

StepFamily AudioSteps() {
    return {kSteps, Notes};
}

// Called before each run. Each capture that is not yet armed gets a DSP capture limit; a card that
// has gone is skipped, and WriteOutputs reports it after the run.
void AudioBeforeRun(Rig& rig, int64_t nanos) {
    AudioPrograms* p = rig.machine().FindExtension<AudioPrograms>();
    if (p == nullptr) return;
    for (OutputCapture& c : p->captures) {
        if (c.armed) continue;
        try {
            sim::DspUnit* dsp = DspOf(rig, c.number);
            c.rate_at_start = CardRate(rig, c.number);
            // Room for the whole run at the rate it starts with and a second more, in case the
            // clock changes or a half completes past the end.
            const uint64_t rate = c.rate_at_start != 0 ? c.rate_at_start : 192000;
            dsp->set_capture_limit(
                static_cast<size_t>(static_cast<uint64_t>(nanos) * rate / sim::kSecond + rate));
            c.armed = true;
        } catch (const StepError&) {
            // The card went; AudioAfterRun says so.
        }
    }
}

// Keys are collected first and closed afterwards, because ClosePlayer erases from the map being
// walked. A player whose card instance changed is never asked PlayedOut. Returns true while any
// player remains.
bool AudioAfterSlice(Rig& rig) {
    AudioPrograms* p = rig.machine().FindExtension<AudioPrograms>();
    if (p == nullptr) return false;
    std::vector<std::pair<uint32_t, uint32_t>> done;
    std::vector<std::pair<uint32_t, uint32_t>> gone;
    for (auto& [key, player] : p->players) {
        if (rig.FindInstance(key.first) != player->instance) {
            gone.push_back(key);
        } else if (player->PlayedOut(RingFrames(rig, key.first))) {
            done.push_back(key);
        }
    }
    for (const auto& key : done) ClosePlayer(rig, key, "played out");
    for (const auto& key : gone) ClosePlayer(rig, key, "the card went");
    return !p->players.empty();
}

// While anything plays, slices are cut to kPlayerCheck so AudioAfterSlice looks at the streams
// often enough.
int64_t AudioSlice(Rig& rig, int64_t slice) {
    AudioPrograms* p = rig.machine().FindExtension<AudioPrograms>();
    return p != nullptr && !p->players.empty() ? std::min(slice, kPlayerCheck) : slice;
}

// The list is swapped out before writing, so it is empty afterwards even when a write throws. The
// next run captures only after a new outputs step.
void AudioAfterRun(Rig& rig) {
    AudioPrograms* p = rig.machine().FindExtension<AudioPrograms>();
    if (p == nullptr) return;
    std::vector<OutputCapture> captures;
    captures.swap(p->captures);
    for (const OutputCapture& c : captures) WriteOutputs(rig, c);
}

// Closes every stream and filter without the per-player message ClosePlayer prints.
void CloseAudioPrograms(Rig& rig) {
    AudioPrograms* p = rig.machine().FindExtension<AudioPrograms>();
    if (p == nullptr) return;
    for (auto& [key, player] : p->players) player->Close();
    p->players.clear();
}

}  // namespace rig
