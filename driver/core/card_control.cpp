#include "driver/core/card_control.h"

#include <cstring>

#include "driver/core/mixer.h"
#include "driver/core/parameters.h"
#include "nelvo8/card_control.h"

namespace nelvo8 {

using namespace kern;

namespace {

// The priority boost of a completed sound request.
constexpr int8_t kSoundIncrement = 8;

// The version request and the two unlocked numbered codes must answer while another request
// holds the driver-wide mutex for long (a DMA setup change across all cards).
bool TakesControlMutex(uint32_t code) {
    return code != CARDCTL_GET_VERSION && code != CARDCTL_QUERY_NOLOCK && code != CARDCTL_COMMAND_NOLOCK;
}

struct Request {
    CardCore* core;
    uint32_t code;
    const uint8_t* input;  // nullptr when there is no input
    uint32_t input_length;
    uint32_t output_length;
    uint64_t* information;
};

// ---- Buffered codes: the answer goes back in the system buffer ----

NtStatus GetVersion(const Request& r, void* system) {
    if (r.output_length != kCardCtlVersionBytes) return STATUS_BUFFER_TOO_SMALL;
    const uint16_t version = kCardControlProductNumber;
    std::memcpy(system, &version, sizeof(version));
    *r.information = sizeof(version);
    return STATUS_SUCCESS;
}

NtStatus QueryConfigurable(const Request& r, void* system) {
    if (r.output_length != kCardCtlConfigurableBytes) return STATUS_BUFFER_TOO_SMALL;
    const uint32_t configurable = CardInUseCount(r.core) == 0 ? 1 : 0;
    std::memcpy(system, &configurable, sizeof(configurable));
    *r.information = sizeof(configurable);
    return STATUS_SUCCESS;
}

NtStatus GetCardInfo(const Request& r, void* system) {
    if (r.output_length < kCardCtlCardInfoBytes) return STATUS_BUFFER_TOO_SMALL;
    const CardInfo* card = CardInfoRecord(r.core->card_number);
    if (card == nullptr) return STATUS_DEVICE_NOT_READY;
    CardInfo answer = *card;
    answer.block_interrupts = static_cast<int32_t>(r.core->counters.block);
    answer.wc_term = static_cast<int32_t>(r.core->clock.wc_term);
    answer.wc_mode = static_cast<int32_t>(r.core->clock.wc_mode);
    std::memcpy(system, &answer, sizeof(answer));
    // Only the record goes back: the rest of a larger buffer holds nothing of ours.
    *r.information = sizeof(answer);
    return STATUS_SUCCESS;
}

NtStatus SetCardInfo(const Request& r) {
    if (r.input_length < kCardCtlCardInfoBytes || r.input == nullptr) return STATUS_INVALID_PARAMETER;
    CardInfo info;
    std::memcpy(&info, r.input, sizeof(info));
    ApplyCardParameters(r.core, &info);
    return STATUS_SUCCESS;
}

// ---- Out-direct codes: the answer goes into the caller's locked buffer ----

// The handler results: 0 served (answer length set), 1 sizes refused.
constexpr int32_t kHandled = 0;
constexpr int32_t kSizesRefused = 1;

int32_t MixerRequest(const Request& r, uint8_t* output) {
    if (r.output_length != sizeof(CardCtlMixerAnswer)) return kSizesRefused;
    CardCtlMixerAnswer answer{kCardCtlRefused, 0};
    if (r.code == CARDCTL_GET_MIXER_VALUE && r.input_length == sizeof(CardCtlMixerGet) && r.input != nullptr) {
        CardCtlMixerGet q;
        std::memcpy(&q, r.input, sizeof(q));
        if (CheckMixerAddress(q.target, q.index, q.kind, q.sub)) {
            MixerLock lock(r.core);
            int32_t value = 0;
            answer.status = GetMixerValue(r.core, MixerAddress{q.target, q.index, q.kind, q.sub}, &value);
            answer.value = value;
        }
    } else if (r.code == CARDCTL_SET_MIXER_VALUE && r.input_length == sizeof(CardCtlMixerSet) &&
               r.input != nullptr) {
        CardCtlMixerSet q;
        std::memcpy(&q, r.input, sizeof(q));
        if (CheckMixerAddress(q.target, q.index, q.kind, q.sub)) {
            MixerLock lock(r.core);
            answer.status = SetMixerValue(r.core, MixerAddress{q.target, q.index, q.kind, q.sub}, q.value);
        }
    }
    std::memcpy(output, &answer, sizeof(answer));
    *r.information = sizeof(answer);
    return kHandled;
}

// The caller's buffer in system space; nullptr when there is none or it cannot be mapped.
uint8_t* MapOutput(Irp* irp) {
    Mdl* mdl = irp->MdlAddress;
    if (mdl == nullptr) return nullptr;
    if (mdl->MappedSystemVa != nullptr) return static_cast<uint8_t*>(mdl->MappedSystemVa);
    return static_cast<uint8_t*>(
        MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
}

NtStatus OutDirect(const Request& r, Irp* irp, int32_t (*handler)(const Request&, uint8_t*)) {
    uint8_t* output = MapOutput(irp);
    if (output == nullptr) return STATUS_INVALID_PARAMETER;
    if (handler(r, output) != kHandled) {
        *r.information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NtStatus Serve(const Request& r, Irp* irp) {
    const bool buffered_answer = r.code == CARDCTL_GET_VERSION || r.code == CARDCTL_QUERY_CONFIGURABLE ||
                                 r.code == CARDCTL_GET_CARD_INFO;
    if (buffered_answer && r.output_length > 0 && irp->SystemBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    switch (r.code) {
        case CARDCTL_GET_VERSION:
            return GetVersion(r, irp->SystemBuffer);
        case CARDCTL_QUERY_CONFIGURABLE:
            return QueryConfigurable(r, irp->SystemBuffer);
        case CARDCTL_GET_CARD_INFO:
            return GetCardInfo(r, irp->SystemBuffer);
        case CARDCTL_SET_CARD_INFO:
            return SetCardInfo(r);
        case CARDCTL_GET_MIXER_VALUE:
        case CARDCTL_SET_MIXER_VALUE:
            return OutDirect(r, irp, MixerRequest);
        default:
            // Converter re-initialisation, shared buffers, register windows, the numbered
            // queries and commands and the meter exchange come later; until then they are
            // refused like unknown codes.
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

int32_t CardInUseCount(const CardCore* core) {
    if (core == nullptr) return 0;
    // Wave streams and the ASIO engine's pairs are opened through the wave groups; MIDI streams
    // join the count with the MIDI ports.
    int32_t count = 0;
    for (const WaveGroup& group : core->groups) count += group.open_streams;
    return count;
}

NtStatus CardControlRequest(CardInstance* instance, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        irp->IoStatus.Status = status;
        CompleteRequest(irp, kSoundIncrement);
        return status;
    }
    const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    Mutex* mutex = nullptr;
    if (instance != nullptr && TakesControlMutex(code)) {
        mutex = &instance->globals->control_mutex;
        WaitForSingleObject(mutex, nullptr);
    }
    Request r{};
    r.core = instance != nullptr ? instance->core : nullptr;
    r.code = code;
    r.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    r.input = r.input_length > 0 ? static_cast<const uint8_t*>(irp->SystemBuffer) : nullptr;
    r.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    r.information = &irp->IoStatus.Information;
    if (instance == nullptr) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (r.core == nullptr && code != CARDCTL_GET_VERSION) {
        // A card whose bring-up failed before its core was built has nothing to serve.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        status = Serve(r, irp);
    }
    if (!NtSuccess(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    CompleteRequest(irp, kSoundIncrement);
    if (mutex != nullptr) ReleaseMutex(mutex);
    return status;
}

}  // namespace nelvo8
