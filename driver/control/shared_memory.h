// Memory a card shares with a control program: DMA buffers and the card's register window,
// mapped into the calling process. Both hand the caller raw access to physical memory or to the
// hardware, so only administrators are served.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

struct SharedBufferRecord {
    const CardInstance* card;  // the card whose device the buffer was allocated for
    kern::DmaAdapter* adapter;
    kern::PhysicalAddress logical;
    void* driver_address;
    uint32_t size;
    uint32_t owner;  // process that holds the view
    void* process_address;
    SharedBufferRecord* next;
};

struct RegisterViewRecord {
    const CardInstance* card;  // the card whose registers the view shows
    void* process_address;
    uint32_t owner;
    RegisterViewRecord* next;
};

struct ControlRequest;

// The handlers of CARDCTL_ALLOC/FREE/READ/WRITE_SHARED_BUFFER and CARDCTL_MAP/UNMAP_REGISTERS,
// rows of the card control protocol: they run under the driver-wide control mutex, for
// administrators only, once the request's sizes have been checked against their rows.
kern::NtStatus AllocSharedBufferRequest(ControlRequest& r);
kern::NtStatus FreeSharedBufferRequest(ControlRequest& r);
kern::NtStatus ReadSharedBufferRequest(ControlRequest& r);
kern::NtStatus WriteSharedBufferRequest(ControlRequest& r);
kern::NtStatus MapRegistersRequest(ControlRequest& r);
kern::NtStatus UnmapRegistersRequest(ControlRequest& r);

// Called in the context of an ending process: its views are unmapped and the buffers behind
// them freed. Takes the control mutex.
void ReleaseProcessMemory(DriverGlobals* globals, uint32_t process_id);

// At unload: takes what is left out of the processes that still hold it, then frees it.
void FreeAllSharedMemory(DriverGlobals* globals);

// When a card stops or goes, in two steps around the stop of its hardware. First every register
// window on the card and every view of its buffers leaves the process that holds it: the card
// that takes the slot next answers at the same bus addresses. Then the card's buffers are freed,
// once the card no longer runs. Both take the control mutex.
void TakeCardViews(DriverGlobals* globals, const CardInstance* card);
void FreeCardBuffers(DriverGlobals* globals, const CardInstance* card);

}  // namespace nelvo8
