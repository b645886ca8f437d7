// A small MIDI miniport for the framework's tests: one filter with a render pin (0), its bridge
// (1), a capture pin (2) and its bridge (3), byte FIFOs a test fills and drains, and a service
// group of its own that capture streams hand to the port.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/portcls/internal.h"
#include "platform/portcls/portcls.h"
#include "sim/machine.h"

namespace pc::testing {

// The range that both streaming pins offer; the bridge pins offer the bus range below instead.
inline const KsDataRangeMusic kMidiRange{{sizeof(KsDataRangeMusic), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                          KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE},
                                         KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
inline const KsDataRange kBusRange{sizeof(KsDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                   KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};
inline const KsDataRange* const kMidiRanges[] = {&kMidiRange.DataRange};
inline const KsDataRange* const kBusRanges[] = {&kBusRange};
// Pins 0 and 2 are the streaming sink pins, render (in) and capture (out); pins 1 and 3 are their
// bridges, with no communication. The order matters: render_only keeps only the first two entries.
inline const PinDescriptor kMidiPins[] = {
    {1, 1, 0, nullptr, 1, kMidiRanges, KsDataFlow::In, KsCommunication::Sink, &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI},
    {0, 0, 0, nullptr, 1, kBusRanges, KsDataFlow::Out, KsCommunication::None, nullptr, nullptr},
    {1, 1, 0, nullptr, 1, kMidiRanges, KsDataFlow::Out, KsCommunication::Sink, &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI},
    {0, 0, 0, nullptr, 1, kBusRanges, KsDataFlow::In, KsCommunication::None, nullptr, nullptr},
};
// Render pin 0 feeds bridge 1, and bridge 3 feeds capture pin 2, with kFilterNode on both ends;
// render_only keeps only the first connection.
inline const Connection kMidiConnections[] = {{kFilterNode, 0, kFilterNode, 1}, {kFilterNode, 3, kFilterNode, 2}};

// The MIDI stream format a client opens a pin with.
inline KsDataFormat MidiFormat() {
    return KsDataFormat{sizeof(KsDataFormat), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                        KSDATAFORMAT_SPECIFIER_NONE};
}

// Shared by a test, its miniport and every stream that miniport makes; the test owns it, and it
// must outlive them all, because each stream's destructor writes to it.
struct FakeMidiState {
    std::deque<uint8_t> input;        // bytes waiting to be read
    uint32_t read_chunk = 3;          // most bytes one Read hands out
    std::vector<uint8_t> output;      // bytes written
    uint32_t output_room = 1000;      // bytes the output FIFO takes before it is full
    std::vector<std::string> calls;   // state changes, as "SetState RUN"
    uint32_t streams = 0;             // live streams
    bool render_only = false;         // a filter of pins 0 and 1 alone
};

class FakeMidiStream final : public IMiniportMidiStream, public RefCounted {
public:
    explicit FakeMidiStream(FakeMidiState* s) : s_(s) { ++s_->streams; }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IMiniportMidiStream)) {
            AddRef();
            *out = static_cast<IMiniportMidiStream*>(this);
            return kern::STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    NtStatus SetFormat(const KsDataFormat*) override { return kern::STATUS_SUCCESS; }
    NtStatus SetState(KsState state) override {
        s_->calls.push_back(std::string("SetState ") + KsStateName(state));
        return kern::STATUS_SUCCESS;
    }
    // Moves at most min(length, read_chunk) bytes from the front of input. With 4 bytes waiting
    // and read_chunk 3, the reads answer 3, then 1, then 0, and the 0 tells the port there is
    // nothing more now.
    NtStatus Read(void* buffer, uint32_t length, uint32_t* count) override {
        uint32_t n = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (n < length && n < s_->read_chunk && !s_->input.empty()) {
            out[n++] = s_->input.front();
            s_->input.pop_front();
        }
        *count = n;
        return kern::STATUS_SUCCESS;
    }
    // Takes at most output_room bytes and shrinks the room by that much. With room 2, a 3-byte
    // write stores 2, answers count 2 and leaves room 0, so later writes store nothing until the
    // test raises output_room.
    NtStatus Write(const void* buffer, uint32_t length, uint32_t* count) override {
        uint32_t n = std::min(length, s_->output_room);
        auto* in = static_cast<const uint8_t*>(buffer);
        s_->output.insert(s_->output.end(), in, in + n);
        s_->output_room -= n;
        *count = n;
        return kern::STATUS_SUCCESS;
    }

private:
    // Decrements the live stream count, so a test can see that the port released every stream.
    ~FakeMidiStream() override { --s_->streams; }
    FakeMidiState* s_;
};

class FakeMidiMiniport final : public IMiniportMidi, public RefCounted {
public:
    // The group is made here and shared by all capture streams; render_only cuts the descriptor
    // down to the first two pins and the first connection.
    explicit FakeMidiMiniport(FakeMidiState* s) : s_(s) {
        EXPECT_EQ(PcNewServiceGroup(group_.Out(), nullptr), kern::STATUS_SUCCESS);
        descriptor_.PinCount = s->render_only ? 2 : 4;
        descriptor_.Pins = kMidiPins;
        descriptor_.ConnectionCount = s->render_only ? 1 : 2;
        descriptor_.Connections = kMidiConnections;
    }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IMiniport) || SameGuid(iid, IID_IMiniportMidi)) {
            AddRef();
            *out = static_cast<IMiniportMidi*>(this);
            return kern::STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    NtStatus GetDescription(const FilterDescriptor** d) override {
        *d = &descriptor_;
        return kern::STATUS_SUCCESS;
    }
    NtStatus DataRangeIntersection(uint32_t, const KsDataRange*, const KsDataRange*, uint32_t, void*,
                                   uint32_t*) override {
        return kern::STATUS_NOT_IMPLEMENTED;
    }
    // Keeps the port without taking a reference and answers no group, so the port joins only the
    // groups that streams hand it.
    NtStatus Init(IUnknown*, const kern::ResourceList*, IPortMidi* port, IServiceGroup** group) override {
        port_ = port;
        *group = nullptr;
        return kern::STATUS_SUCCESS;
    }
    void Service() override { ++services; }
    // A capture stream answers the shared group with a reference added, as the interface asks; a
    // render stream answers null. capture_without_group lets a test open a capture stream that has
    // no group.
    NtStatus NewStream(IMiniportMidiStream** stream, IUnknown*, kern::PoolType, uint32_t, bool capture,
                       const KsDataFormat*, IServiceGroup** group) override {
        *stream = new FakeMidiStream(s_);
        *group = nullptr;
        if (capture && !capture_without_group) {
            group_->AddRef();
            *group = group_.get();
        }
        return kern::STATUS_SUCCESS;
    }
    // What the driver's poll does when input arrived.
    void Poll() { group_->RequestService(); }

    // Counts calls to Service.
    uint32_t services = 0;
    bool capture_without_group = false;
    IPortMidi* port_ = nullptr;
    // Public so a fixture can add nodes or an automation table before the port is initialised.
    FilterDescriptor descriptor_{};

private:
    FakeMidiState* s_;
    Ref<IServiceGroup> group_;
};

// Length counts bytes, so it is halved to get a count of char16_t; the result needs no terminator.
inline std::u16string LinkText(const kern::UnicodeString& s) {
    return std::u16string(s.Buffer, s.Length / 2);
}

// A simulated PC with one physical device and the audio framework's adapter device on it.
class AdapterFixture : public ::testing::Test {
protected:
    // Builds a PDO on the bus driver and sets up the adapter driver with an add-device routine
    // that does nothing. It then adds the adapter device with a start routine that succeeds, room
    // for 4 subdevices, and an extension holding only the framework's bytes.
    AdapterFixture() : machine_(sim::RecordingViolations()) {
        EXPECT_EQ(kern::detail::CreatePhysicalDevice(&bus_, 0, u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02", &pdo_),
                  kern::STATUS_SUCCESS);
        kern::UnicodeString path{};
        kern::InitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\test");
        EXPECT_EQ(PcInitializeAdapterDriver(&driver_, &path, [](kern::DriverObject*, kern::DeviceObject*) {
                      return kern::STATUS_SUCCESS;
                  }),
                  kern::STATUS_SUCCESS);
        EXPECT_EQ(PcAddAdapterDevice(
                      &driver_, pdo_, [](kern::DeviceObject*, kern::Irp*, const kern::ResourceList*) {
                          return kern::STATUS_SUCCESS;
                      },
                      4, kFrameworkExtensionBytes),
                  kern::STATUS_SUCCESS);
        // PcAddAdapterDevice attaches the FDO on top of the PDO, so it is found there.
        fdo_ = pdo_->AttachedDevice;
        baseline_objects_ = LiveFrameworkObjects();
    }
    // Subdevices go first, which gives back the references their ports hold; then the FDO is
    // detached, and the FDO is deleted before the PDO.
    ~AdapterFixture() override {
        detail::RemoveSubdevices(fdo_);
        kern::DetachDevice(pdo_);
        kern::DeleteDevice(fdo_);
        kern::DeleteDevice(pdo_);
    }
    // Creates a MIDI port on a fake miniport and registers it as `name`.
    NtStatus RegisterMidi(const char16_t* name, FakeMidiState* state, FakeMidiMiniport** miniport = nullptr) {
        // Adopt takes over the reference from the constructor. The pointer answered through
        // `miniport` is not a held reference, so it stays usable only while something else holds
        // the miniport.
        auto mp = Ref<FakeMidiMiniport>::Adopt(new FakeMidiMiniport(state));
        Ref<IPort> port;
        NtStatus s = PcNewPort(port.Out(), CLSID_PortMidi);
        // Each step runs only if the one before it succeeded, and the first failure's status is
        // returned; `miniport` is answered even on failure.
        if (kern::NtSuccess(s)) s = port->Init(fdo_, nullptr, mp.get(), nullptr, nullptr);
        if (kern::NtSuccess(s)) s = PcRegisterSubdevice(fdo_, name, port.get());
        if (miniport != nullptr) *miniport = mp.get();
        return s;
    }
    // The link of `category` that ends in the subdevice name.
    std::u16string LinkOf(const Guid& category, const std::u16string& name) {
        char16_t* list = nullptr;
        std::u16string found;
        if (PcGetDeviceInterfaces(category, &list) != kern::STATUS_SUCCESS) return found;
        // Walks the list one zero-terminated link at a time, stepping past each terminator, and
        // stops at the empty string that ends it.
        for (const char16_t* p = list; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) {
            std::u16string link(p);
            // A link matches only when it ends in a backslash followed by the name, so "m" does
            // not match a link ending in "am"; when several links match, the last one wins.
            if (link.size() > name.size() && link.compare(link.size() - name.size() - 1, std::u16string::npos,
                                                          u"\\" + name) == 0) {
                found = link;
            }
        }
        PcFreeDeviceInterfaceList(list);
        return found;
    }

    sim::Machine machine_;
    kern::DriverObject bus_;
    kern::DriverObject driver_;
    kern::DeviceObject* pdo_ = nullptr;
    kern::DeviceObject* fdo_ = nullptr;
    size_t baseline_objects_ = 0;
};

}  // namespace pc::testing
