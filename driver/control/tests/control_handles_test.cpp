// The ways a control program reaches a card besides its control device: a control file opened
// on the card's audio device interface, and what the driver does with every other file and
// request there; the system device; and the Plug and Play requests the card may refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/bringup.h"
#include "driver/control/card_control.h"
#include "driver/core/globals.h"
#include "driver/mixer/mixer.h"
#include "driver/tests/plugged_card.h"
#include "driver/core/transport.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/files.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

constexpr const char* kCard0Key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";
constexpr const char16_t* kControlReference = u"\\{8AABA140-29B9-407a-B57B-E27237A831E4}";

class ControlHandles : public PluggedCard {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        ASSERT_NE(inst_->fdo, nullptr);
        const CardSlot& slot = Globals()->slots[inst_->slot];
        pdo_name_ = kern::inspect::DeviceName(slot.pdo);
        ASSERT_FALSE(pdo_name_.empty());
        // The link as a program finds it: "\\?\" in place of the kernel's "\??\".
        std::u16string link(slot.interface_link.Buffer, slot.interface_link.Length / sizeof(char16_t));
        ASSERT_EQ(link.substr(0, 4), u"\\??\\");
        interface_path_ = u"\\\\?\\" + link.substr(4);
        process_ = &sim::ProcessTable::For(machine_).Create("manager", sim::UserIdentity{"user", false});
    }
    void TearDown() override {
        if (driver_ != nullptr && stream_open_) CloseStream(&core_->groups[0].play[0]);
        PluggedCard::TearDown();
    }

    kern::NtStatus Open(std::u16string_view name, user::Handle* handle) {
        sim::ProcessScope scope(*process_);
        kern::NtStatus status = user::OpenDevice(name, handle);
        EXPECT_FALSE(kern::MutexOwnedByCaller(&Globals()->control_mutex));
        return status;
    }
    kern::NtStatus Close(user::Handle handle) {
        sim::ProcessScope scope(*process_);
        kern::NtStatus status = user::CloseHandle(handle);
        EXPECT_FALSE(kern::MutexOwnedByCaller(&Globals()->control_mutex));
        return status;
    }
    kern::NtStatus Control(user::Handle handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                           uint32_t out_length, uint32_t* returned) {
        sim::ProcessScope scope(*process_);
        return user::DeviceIoControl(handle, code, in, in_length, out, out_length, returned);
    }
    CardCtlMixerAnswer GetFader(user::Handle handle, int32_t index, kern::NtStatus* status) {
        CardCtlMixerGet q{0, kTargetChannel, index, kChnFader, 0};
        CardCtlMixerAnswer a{0x55, 0x55};
        uint32_t returned = 0;
        *status = Control(handle, CARDCTL_GET_MIXER_VALUE, &q, sizeof q, &a, sizeof a, &returned);
        return a;
    }

    // A card in use: one play stream open, as a wave client holds it.
    void OpenStreamOnCard() {
        PairClient client{};
        client.format = [](StreamPair* p, const StreamRequest*) {
            p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
        };
        StreamRequest request{1, 2, 48000, 4, 8, 0, 0};
        uint32_t rate = 0;
        ASSERT_EQ(OpenStream(&core_->groups[0].play[0], &request, &client, &rate), 1);
        stream_open_ = true;
        ASSERT_NE(CardInUseCount(core_), 0);
    }
    void CloseStreamOnCard() {
        CloseStream(&core_->groups[0].play[0]);
        stream_open_ = false;
        ASSERT_EQ(CardInUseCount(core_), 0);
    }

    // Sends a Plug and Play request to the top of the card's stack, as the Plug and Play manager
    // does, and answers the status it completed with.
    kern::NtStatus SendPnp(uint8_t minor) {
        kern::DeviceObject* top = inst_->fdo;
        kern::Irp* irp = kern::AllocateIrp(top->StackSize);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr) return kern::STATUS_UNSUCCESSFUL;
        irp->IoStatus.Status = kern::STATUS_NOT_SUPPORTED;
        kern::IoStackLocation* next = kern::GetNextIrpStackLocation(irp);
        next->MajorFunction = kern::IRP_MJ_PNP;
        next->MinorFunction = minor;
        kern::Event done;
        kern::InitializeEvent(&done, kern::EventType::Notification, false);
        kern::SetCompletionRoutine(
            irp,
            [](kern::DeviceObject*, kern::Irp*, void* context) {
                kern::SetEvent(static_cast<kern::Event*>(context));
                return kern::STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, true, true, true);
        kern::CallDriver(top, irp);
        EXPECT_NE(kern::ReadStateEvent(&done), 0) << "the request was left incomplete";
        kern::NtStatus status = irp->IoStatus.Status;
        kern::FreeIrp(irp);
        return status;
    }

    std::u16string pdo_name_;
    std::u16string interface_path_;
    sim::Process* process_ = nullptr;
    bool stream_open_ = false;
};

// The interface link carries the reference as registered; the device's own name followed by the
// reference shows that its letter case does not matter.
TEST_F(ControlHandles, TheInterfaceOpenedWithTheControlReferenceServesTheCard) {
    const std::u16string names[] = {
        interface_path_,
        pdo_name_ + u"\\{8aaba140-29b9-407A-b57b-e27237a831e4}",
        pdo_name_ + kControlReference,
    };
    int32_t direct = 0;
    ASSERT_EQ(GetMixerValue(core_, MixerAddress{kTargetChannel, 3, kChnFader, 0}, &direct), 1);
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        user::Handle h = user::kNullHandle;
        ASSERT_EQ(Open(name, &h), kern::STATUS_SUCCESS);
        uint16_t version = 0;
        uint32_t returned = 0;
        EXPECT_EQ(Control(h, CARDCTL_GET_VERSION, nullptr, 0, &version, sizeof version, &returned),
                  kern::STATUS_SUCCESS);
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(version, kCardControlProductNumber);
        kern::NtStatus status = 0;
        CardCtlMixerAnswer a = GetFader(h, 3, &status);
        EXPECT_EQ(status, kern::STATUS_SUCCESS);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.value, direct);
        EXPECT_EQ(Close(h), kern::STATUS_SUCCESS);
    }
}

TEST_F(ControlHandles, ClosingTheControlFileSavesWhatItChanged) {
    user::Handle h = user::kNullHandle;
    ASSERT_EQ(Open(interface_path_, &h), kern::STATUS_SUCCESS);
    kern::NtStatus status = 0;
    const int32_t before = GetFader(h, 3, &status).value;
    ASSERT_EQ(status, kern::STATUS_SUCCESS);
    const int32_t wanted = before == 0x4000 ? 0x2000 : 0x4000;
    CardCtlMixerSet set{0, kTargetChannel, 3, kChnFader, 0, wanted};
    CardCtlMixerAnswer a{0x55, 0x55};
    uint32_t returned = 0;
    ASSERT_EQ(Control(h, CARDCTL_SET_MIXER_VALUE, &set, sizeof set, &a, sizeof a, &returned), kern::STATUS_SUCCESS);
    ASSERT_EQ(a.status, 1);
    EXPECT_NE(machine_.hive().GetDword(kCard0Key, "Chn_Master_Vol_3"), static_cast<uint32_t>(wanted))
        << "saved before the handle was closed";

    EXPECT_EQ(Close(h), kern::STATUS_SUCCESS);
    EXPECT_EQ(machine_.hive().GetDword(kCard0Key, "Chn_Master_Vol_3"), static_cast<uint32_t>(wanted));
}

// Opens of the audio device that are not control files belong to the audio port, which has
// nothing to offer on the adapter device yet.
TEST_F(ControlHandles, OtherOpensOfTheAudioDeviceGoToThePort) {
    const std::u16string names[] = {
        pdo_name_,
        pdo_name_ + u"\\{8AABA140-29B9-407a-B57B-E27237A831E5}",
        pdo_name_ + u"\\8AABA140-29B9-407a-B57B-E27237A831E4",
        interface_path_ + u"\\more",
    };
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        user::Handle h = 1234;
        EXPECT_EQ(Open(name, &h), kern::STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(h, user::kNullHandle);
    }
}

// Whether a request belongs to a control file is decided by the marks the open left on the file,
// not by its name: a file the driver never accepted gets the port's answer even when it bears
// the control reference.
TEST_F(ControlHandles, DeviceControlOnTheAudioDeviceNeedsAMarkedFile) {
    struct Case {
        const char* what;
        bool has_file;
        const char16_t* name;
        bool fs_context;   // first context word set
        bool globals_mark; // second context word = the driver's object
        kern::NtStatus expected;
    };
    const Case cases[] = {
        {"no file", false, u"", false, false, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"other reference", true, u"\\{00000000-0000-0000-0000-000000000000}", false, false,
         kern::STATUS_INVALID_DEVICE_REQUEST},
        {"control reference, never opened", true, kControlReference, false, false,
         kern::STATUS_INVALID_DEVICE_REQUEST},
        {"first word set", true, kControlReference, true, true, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"marked", true, kControlReference, false, true, kern::STATUS_SUCCESS},
    };
    int other_object = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kern::FileObject file;
        file.Device = inst_->fdo;
        file.FsContext = c.fs_context ? &other_object : nullptr;
        file.FsContext2 = c.globals_mark ? Globals() : nullptr;
        kern::inspect::SetFileObjectName(&file, c.name);
        uint16_t version = 0;
        kern::IoStatusBlock iosb{};
        kern::Irp* irp = kern::BuildDeviceIoControlRequest(CARDCTL_GET_VERSION, inst_->fdo, nullptr, 0, &version,
                                                           sizeof version, false, nullptr, &iosb);
        ASSERT_NE(irp, nullptr);
        if (c.has_file) kern::GetNextIrpStackLocation(irp)->File = &file;
        EXPECT_EQ(kern::CallDriver(inst_->fdo, irp), c.expected);
        EXPECT_EQ(iosb.Status, c.expected);
        EXPECT_EQ(version, c.expected == kern::STATUS_SUCCESS ? kCardControlProductNumber : 0);
        kern::inspect::ForgetFileObject(&file);
    }
}

// A control file kept open while its card goes is answered as a control device whose card is
// not there: nothing reaches the freed card, and the handle still closes.
TEST_F(ControlHandles, AControlFileOutlivesItsCard) {
    user::Handle h = user::kNullHandle;
    ASSERT_EQ(Open(interface_path_, &h), kern::STATUS_SUCCESS);
    ASSERT_TRUE(machine_.pnp().Unplug(index_));
    index_ = -1;
    EXPECT_EQ(Globals()->cards, nullptr);
    uint16_t version = 0;
    uint32_t returned = 0;
    CardCtlMixerGet q{0, kTargetChannel, 3, kChnFader, 0};
    CardCtlMixerAnswer a{0x55, 0x55};
    EXPECT_EQ(Control(h, CARDCTL_GET_MIXER_VALUE, &q, sizeof q, &a, sizeof a, &returned), kern::STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Control(h, CARDCTL_GET_VERSION, nullptr, 0, &version, sizeof version, &returned),
              kern::STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Close(h), kern::STATUS_SUCCESS);
}

TEST_F(ControlHandles, TheSystemDeviceRefusesEveryOpen) {
    for (std::u16string_view name : {std::u16string_view(u"\\Device\\nelvo8Sys000"),
                                     std::u16string_view(u"\\DosDevices\\nelvo8Sys000"),
                                     std::u16string_view(u"\\\\.\\nelvo8Sys000")}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        // The driver's own refusal: a name the kernel cannot find fails differently.
        user::Handle h = 1234;
        EXPECT_EQ(Open(name, &h), kern::STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(h, user::kNullHandle);
    }
}

// Each case starts from the pending marks it names; a refused query completes at once, so the
// bus below (which accepts everything) never sees it.
TEST_F(ControlHandles, PlugAndPlayQueriesWeighTheCardsUse) {
    struct Case {
        const char* what;
        uint8_t minor;
        bool in_use;
        bool started;
        CardPnpState before;
        kern::NtStatus expected;
        CardPnpState after;
    };
    const Case cases[] = {
        {"query remove in use", kern::IRP_MN_QUERY_REMOVE_DEVICE, true, true, {0, 1}, kern::STATUS_UNSUCCESSFUL, {0, 1}},
        {"query remove idle", kern::IRP_MN_QUERY_REMOVE_DEVICE, false, true, {0, 1}, kern::STATUS_SUCCESS, {1, 1}},
        {"cancel remove", kern::IRP_MN_CANCEL_REMOVE_DEVICE, false, true, {1, 1}, kern::STATUS_SUCCESS, {0, 1}},
        {"query stop in use", kern::IRP_MN_QUERY_STOP_DEVICE, true, true, {1, 0}, kern::STATUS_UNSUCCESSFUL, {1, 0}},
        {"query stop in use, never started", kern::IRP_MN_QUERY_STOP_DEVICE, true, false, {1, 0},
         kern::STATUS_SUCCESS, {1, 0}},
        {"query stop idle", kern::IRP_MN_QUERY_STOP_DEVICE, false, true, {1, 0}, kern::STATUS_SUCCESS, {1, 1}},
        {"cancel stop", kern::IRP_MN_CANCEL_STOP_DEVICE, true, true, {1, 1}, kern::STATUS_SUCCESS, {1, 0}},
    };
    CardPnpState* pnp = PnpStateOf(inst_->fdo);
    ASSERT_NE(pnp, nullptr);
    // One state for the card's whole stack; the control device is not in it.
    EXPECT_EQ(PnpStateOf(Globals()->slots[inst_->slot].pdo), pnp);
    EXPECT_EQ(PnpStateOf(inst_->control_device[0]), nullptr);
    EXPECT_EQ(pnp->remove_pending, 0u);
    EXPECT_EQ(pnp->stop_pending, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.in_use && !stream_open_) OpenStreamOnCard();
        if (!c.in_use && stream_open_) CloseStreamOnCard();
        inst_->started = c.started ? 1 : 0;
        *pnp = c.before;
        EXPECT_EQ(SendPnp(c.minor), c.expected);
        EXPECT_EQ(pnp->remove_pending, c.after.remove_pending);
        EXPECT_EQ(pnp->stop_pending, c.after.stop_pending);
    }
    inst_->started = 1;
    *pnp = CardPnpState{};
    if (stream_open_) CloseStreamOnCard();
}

// Between a stop and the start after it the card holds none of its hardware, and control
// requests on it are answered "not ready" while handles still open and close. The start brings
// it back to the handles opened before the stop.
TEST_F(ControlHandles, AStoppedCardIsNotReadyUntilItStartsAgain) {
    user::Handle on_interface = user::kNullHandle;
    user::Handle on_control = user::kNullHandle;
    ASSERT_EQ(Open(interface_path_, &on_interface), kern::STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\\\.\\nelvo8Crd000", &on_control), kern::STATUS_SUCCESS);
    const sim::DmaEngine* dma = machine_.pnp().Card(index_)->Find<sim::DmaEngine>();
    ASSERT_NE(dma, nullptr);
    ASSERT_EQ(SendPnp(kern::IRP_MN_QUERY_STOP_DEVICE), kern::STATUS_SUCCESS);
    ASSERT_EQ(SendPnp(kern::IRP_MN_STOP_DEVICE), kern::STATUS_SUCCESS);
    EXPECT_EQ(Globals()->cards, inst_);
    EXPECT_EQ(inst_->core, nullptr);
    EXPECT_EQ(inst_->interrupt_connected, 0u);
    EXPECT_EQ(inst_->resources.registers, nullptr);
    EXPECT_EQ(PnpStateOf(inst_->fdo)->stop_pending, 0u);
    EXPECT_FALSE(dma->running());
    for (user::Handle h : {on_interface, on_control}) {
        uint16_t version = 0;
        uint32_t returned = 0;
        EXPECT_EQ(Control(h, CARDCTL_GET_VERSION, nullptr, 0, &version, sizeof version, &returned),
                  kern::STATUS_DEVICE_NOT_READY);
        kern::NtStatus status = 0;
        GetFader(h, 3, &status);
        EXPECT_EQ(status, kern::STATUS_DEVICE_NOT_READY);
    }
    user::Handle more = user::kNullHandle;
    EXPECT_EQ(Open(interface_path_, &more), kern::STATUS_SUCCESS);
    EXPECT_EQ(Close(more), kern::STATUS_SUCCESS);

    // The system's start after its stop.
    ASSERT_TRUE(machine_.pnp().Rebalance(index_));
    ASSERT_EQ(Globals()->cards, inst_);
    core_ = inst_->core;
    ASSERT_NE(core_, nullptr);
    EXPECT_EQ(inst_->interrupt_connected, 1u);
    for (user::Handle h : {on_interface, on_control}) {
        kern::NtStatus status = 0;
        const CardCtlMixerAnswer a = GetFader(h, 3, &status);
        EXPECT_EQ(status, kern::STATUS_SUCCESS);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(Close(h), kern::STATUS_SUCCESS);
    }
}

// Stop and surprise removal take the card off its interrupt before the framework hears of them.
TEST_F(ControlHandles, StopAndSurpriseRemovalStopTheCard) {
    for (uint8_t minor : {kern::IRP_MN_STOP_DEVICE, kern::IRP_MN_SURPRISE_REMOVAL}) {
        SCOPED_TRACE(static_cast<int>(minor));
        if (inst_->interrupt_connected == 0) {
            // The card comes back the way bring-up started it.
            machine_.pnp().Unplug(index_);
            index_ = machine_.pnp().Plug(kRev02);
            ASSERT_NE(Globals()->cards, nullptr);
            inst_ = Globals()->cards;
            core_ = inst_->core;
        }
        ASSERT_EQ(inst_->interrupt_connected, 1u);
        EXPECT_EQ(SendPnp(minor), kern::STATUS_SUCCESS);
        EXPECT_EQ(inst_->interrupt_connected, 0u);
        EXPECT_EQ(inst_->interrupt, nullptr);
    }
}

}  // namespace
}  // namespace nelvo8
