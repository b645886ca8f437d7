// What every audio subdevice of the card writes beside its device interfaces once the framework
// registered it: the proxy class user mode loads for it and the name a person sees.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/portcls/guid.h"

namespace nelvo8 {

// Writes "CLSID" (the proxy class) and "FriendlyName" into the interface key of the subdevice
// `subdevice` in `category`. A friendly name the framework could not carry (empty, or 64
// characters and more) is left out. STATUS_OBJECT_NAME_NOT_FOUND when the subdevice has no
// interface of that category. Passive level.
kern::NtStatus WriteSubdeviceInterfaceKey(const pc::Guid& category, const char16_t* subdevice,
                                          const char16_t* friendly);

}  // namespace nelvo8
