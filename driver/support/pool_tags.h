// Pool tags of the driver. Every allocation names its kind, so that the pool's ledger can show
// what a teardown left behind.
#pragma once

#include "platform/kernel/types.h"

namespace nelvo8 {

inline constexpr kern::PoolTag kTagDriverGlobals = kern::MakeTag("PDRV");
inline constexpr kern::PoolTag kTagCardInstance = kern::MakeTag("PCI ");
// Zeroed general allocations: CardCore, stream and clock objects, tables.
inline constexpr kern::PoolTag kTagZeroed = kern::MakeTag("UNI1");
// Other general allocations: work queues, pending-request queues, notification records,
// shared-record tables.
inline constexpr kern::PoolTag kTagGeneral = kern::MakeTag("UNI ");
inline constexpr kern::PoolTag kTagListHead = kern::MakeTag("LST ");
inline constexpr kern::PoolTag kTagListItem = kern::MakeTag("LSTI");
// The mixer's and metering's state of a card.
inline constexpr kern::PoolTag kTagMixer = kern::MakeTag("MIXR");
// Mutex objects made on demand.
inline constexpr kern::PoolTag kTagMutex = kern::MakeTag("THRP");
inline constexpr kern::PoolTag kTagSpinWord = kern::MakeTag("ILCX");
// Audio adapter and port support objects.
inline constexpr kern::PoolTag kTagPortSupport = kern::MakeTag("PcCr");
// The ASIO engine's device entries, clients, sessions and slots.
inline constexpr kern::PoolTag kTagAsio = kern::MakeTag("ASIO");
// String buffers: device names, hardware id queries, registry paths.
inline constexpr kern::PoolTag kTagStringName = kern::MakeTag("str1");
inline constexpr kern::PoolTag kTagStringQuery = kern::MakeTag("str2");
inline constexpr kern::PoolTag kTagStringPath = kern::MakeTag("str4");

}  // namespace nelvo8
