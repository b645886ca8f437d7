// The kernel's record of file objects that the user-mode I/O layer opens: the name each was
// opened with, for the drivers that ask (FileObjectName).
#pragma once

#include <string>

#include "platform/kernel/kernel.h"

namespace kern::inspect {

// Records the remainder of the name `file` was opened by. Names longer than a counted string
// can hold are cut at 32767 characters.
void SetFileObjectName(const FileObject* file, std::u16string name);
// Drops the record once the file object is gone.
void ForgetFileObject(const FileObject* file);
size_t KnownFileObjects();

}  // namespace kern::inspect
