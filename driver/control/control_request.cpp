/*
 * Returns the caller's out-direct buffer as a system address, mapping the request's locked pages
 * only when no system mapping exists yet.
 */
#include "driver/control/control_request.h"

namespace nelvo8 {

using namespace kern;

uint8_t* MapCallerBuffer(Irp* irp) {
    Mdl* mdl = irp->MdlAddress;
    if (mdl == nullptr) return nullptr;
    // An existing system mapping is reused rather than mapped a second time.
    if (mdl->MappedSystemVa != nullptr) return static_cast<uint8_t*>(mdl->MappedSystemVa);
    return static_cast<uint8_t*>(
        MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
}

}  // namespace nelvo8
