// Ports and miniports. A port is the framework's half of a subdevice (it speaks the streaming
// protocol to clients); the adapter driver's miniport is the other half (it knows the
// hardware). The driver creates a port by class, initialises it with its miniport and
// registers it as a subdevice of its adapter device. Service groups carry "something happened"
// from the driver (an interrupt's DPC, a poll) to the port, which then calls back into the
// miniport's streams.
#pragma once

#include "platform/portcls/ks.h"

namespace pc {

// ---- Service sinks and groups ----
struct IServiceSink : IUnknown {
    static constexpr const Guid& kIid = IID_IServiceSink;
    virtual void RequestService() = 0;
};

struct IServiceGroup : IServiceSink {
    static constexpr const Guid& kIid = IID_IServiceGroup;
    // A member gets a reference for as long as it is in the group.
    virtual NtStatus AddMember(IServiceSink* sink) = 0;
    virtual void RemoveMember(IServiceSink* sink) = 0;
    virtual void SupportDelayedService() = 0;
    // Requests service after `due` (a negative, relative time in 100-ns units).
    virtual void RequestDelayedService(int64_t due) = 0;
    virtual void CancelDelayedService() = 0;
};

// The framework's own service group: RequestService calls every member's RequestService in
// the order they joined; a member removed meanwhile is not called.
NtStatus PcNewServiceGroup(IServiceGroup** group, IUnknown* outer);

// ---- Common to every port and miniport ----
struct IPort : IUnknown {
    static constexpr const Guid& kIid = IID_IPort;
    // Binds the port to the adapter device and to its miniport (which is queried for the
    // miniport interface of the port's class and initialised). Once only, at passive level.
    virtual NtStatus Init(kern::DeviceObject* fdo, kern::Irp* irp, IUnknown* miniport, IUnknown* adapter,
                          const kern::ResourceList* resources) = 0;
};

struct IMiniport : IUnknown {
    static constexpr const Guid& kIid = IID_IMiniport;
    virtual NtStatus GetDescription(const FilterDescriptor** description) = 0;
    // The miniport's own intersection of a client's range with one of its pin's ranges. It
    // writes the resulting format into `format` (`output_length` bytes) and its size into
    // `result_length`; STATUS_NOT_IMPLEMENTED lets the framework's default intersection answer,
    // STATUS_NO_MATCH tries the pin's next range. A zero `output_length` asks for the size
    // (STATUS_BUFFER_OVERFLOW).
    virtual NtStatus DataRangeIntersection(uint32_t pin, const KsDataRange* client_range, const KsDataRange* own_range,
                                           uint32_t output_length, void* format, uint32_t* result_length) = 0;
};

// The framework's default intersection of a client's range with a pin's range: identifiers
// equal (the client's may be wildcards); for audio the channels, the bits and the rates must
// overlap, and the result takes the highest of each (bits a whole number of bytes). Audio ranges
// give a wave format record after the head (or after the DSOUND prefix), others the head alone.
NtStatus PcDefaultIntersection(const KsDataRange* client_range, const KsDataRange* own_range, uint32_t output_length,
                               void* format, uint32_t* result_length);

// ---- MIDI ----
struct IMiniportMidiStream : IUnknown {
    static constexpr const Guid& kIid = IID_IMiniportMidiStream;
    virtual NtStatus SetFormat(const KsDataFormat* format) = 0;
    virtual NtStatus SetState(KsState state) = 0;
    // Moves up to `length` bytes; `count` answers how many moved (0: nothing more now).
    virtual NtStatus Read(void* buffer, uint32_t length, uint32_t* count) = 0;
    virtual NtStatus Write(const void* buffer, uint32_t length, uint32_t* count) = 0;
};

struct IPortMidi : IPort {
    static constexpr const Guid& kIid = IID_IPortMidi;
    // Tells the port that the group's streams want service (requests service on the group).
    virtual void Notify(IServiceGroup* group) = 0;
    // Makes the port a member of a group of the driver's.
    virtual void RegisterServiceGroup(IServiceGroup* group) = 0;
};

struct IMiniportMidi : IMiniport {
    static constexpr const Guid& kIid = IID_IMiniportMidi;
    // `service_group` may be answered with a group (reference added) the port joins.
    virtual NtStatus Init(IUnknown* adapter, const kern::ResourceList* resources, IPortMidi* port,
                          IServiceGroup** service_group) = 0;
    virtual void Service() = 0;
    // A capture stream answers the group (reference added) through which it asks for service;
    // the port joins it and reads the stream when it is served.
    virtual NtStatus NewStream(IMiniportMidiStream** stream, IUnknown* outer, kern::PoolType pool, uint32_t pin,
                               bool capture, const KsDataFormat* format, IServiceGroup** service_group) = 0;
};

// ---- Wave, cyclic-buffer model ----
// A channel of the port's that owns the stream's cyclic buffer in host memory.
struct IDmaChannel : IUnknown {
    static constexpr const Guid& kIid = IID_IDmaChannel;
    // Allocates the buffer (at most the channel's maximum length); once.
    virtual NtStatus AllocateBuffer(uint32_t bytes) = 0;
    virtual void FreeBuffer() = 0;
    virtual uint32_t AllocatedBufferSize() = 0;
    virtual uint32_t MaximumBufferSize() = 0;
    // The part of the allocation in use as the cyclic buffer.
    virtual uint32_t BufferSize() = 0;
    virtual void SetBufferSize(uint32_t bytes) = 0;
    virtual void* SystemAddress() = 0;
};

struct IPortEvents : IUnknown {
    static constexpr const Guid& kIid = IID_IPortEvents;
    // Puts a client's enabled event into the list of the port.
    virtual void AddEventToEventList(EventEntry* entry) = 0;
    // Signals every listed entry that matches: the set (nullptr: any set) and id, and the pin or
    // the node when asked for.
    virtual void GenerateEventList(const Guid* set, uint32_t event_id, bool pin_event, uint32_t pin_id,
                                   bool node_event, uint32_t node_id) = 0;
};

struct IMiniportWaveCyclicStream : IUnknown {
    static constexpr const Guid& kIid = IID_IMiniportWaveCyclicStream;
    virtual NtStatus SetFormat(const KsDataFormat* format) = 0;
    // Answers the interval it will notify at; `framing_size` the bytes per interval.
    virtual uint32_t SetNotificationFreq(uint32_t interval_ms, uint32_t* framing_size) = 0;
    virtual NtStatus SetState(KsState state) = 0;
    // Offset of the hardware's position in the cyclic buffer, in bytes.
    virtual NtStatus GetPosition(uint32_t* position) = 0;
    virtual NtStatus NormalizePhysicalPosition(int64_t* position) = 0;
    virtual void Silence(void* buffer, uint32_t bytes) = 0;
};

struct IPortWaveCyclic : IPort {
    static constexpr const Guid& kIid = IID_IPortWaveCyclic;
    virtual void Notify(IServiceGroup* group) = 0;
    // A channel whose buffer may grow to `maximum_length` bytes.
    virtual NtStatus NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, const kern::ResourceList* resources,
                                         uint32_t maximum_length) = 0;
};

struct IMiniportWaveCyclic : IMiniport {
    static constexpr const Guid& kIid = IID_IMiniportWaveCyclic;
    virtual NtStatus Init(IUnknown* adapter, const kern::ResourceList* resources, IPortWaveCyclic* port) = 0;
    // A stream answers its DMA channel (of this port, buffer allocated) and its service group,
    // both with a reference added.
    virtual NtStatus NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, kern::PoolType pool,
                               uint32_t pin, bool capture, const KsDataFormat* format, IDmaChannel** dma_channel,
                               IServiceGroup** service_group) = 0;
};

// ---- Creation and registration ----
// A new port of class CLSID_PortMidi or CLSID_PortWaveCyclic; STATUS_INVALID_PARAMETER for
// another class.
NtStatus PcNewPort(IPort** port, const Guid& class_id);

// Registers an initialised port as subdevice `name` of the adapter device `fdo`: checks the
// miniport's descriptor, and registers and enables one device interface per category of the
// filter (audio always, render with a stream pin of dataflow in, capture with one of dataflow
// out, and the descriptor's own categories), each with `name` as its reference string, so its
// link ends in the name. The port gets a reference held until the adapter device is removed.
NtStatus PcRegisterSubdevice(kern::DeviceObject* fdo, const char16_t* name, IUnknown* port);

// The enabled device interfaces of `category` that subdevices registered, as a list of
// zero-terminated links ending with an empty one; free it with PcFreeDeviceInterfaceList.
// STATUS_OBJECT_NAME_NOT_FOUND when there is none.
NtStatus PcGetDeviceInterfaces(const Guid& category, char16_t** list);
void PcFreeDeviceInterfaceList(char16_t* list);

}  // namespace pc
