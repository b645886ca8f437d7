// Who sent a request, and the name a file object was opened with. A driver decides from these
// what a caller may do (some requests are for administrators only) and which of its faces a
// file stands for (the remainder of an interface link, its reference string).
#pragma once

#include "platform/kernel/irp.h"

namespace kern {

// True when the request comes from a process whose user has administrator rights, and for
// every request built in kernel mode: kernel callers are trusted with everything.
bool RequestorIsAdmin(const Irp* irp);
// Id of the process that sent the request; 0 for a request built in kernel mode.
uint32_t RequestorProcessId(const Irp* irp);
// Copies the requesting process's user name into `name` (replacing its contents). A request
// built in kernel mode gives "SYSTEM". STATUS_BUFFER_TOO_SMALL, with nothing changed, when the
// buffer cannot hold it.
NtStatus GetRequestorUserName(const Irp* irp, UnicodeString* name);

// What was left of the name the file was opened by after the device's own name ("" for a
// plain open, "\{...}" for an interface opened with a reference string). The string stays
// valid until the file is closed; an unknown file object gives an empty string.
UnicodeString FileObjectName(const FileObject* file);

}  // namespace kern
