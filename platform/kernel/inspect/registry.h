// Looking inside the kernel's registry service, for tests and tools: a test proves a driver
// closed every key it opened; a leak message names the keys still open.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace kern::inspect {

// Registry handles opened and not yet closed.
size_t OpenRegistryHandles();
// The hive path of each (as it was when opened), in the order they were opened.
std::vector<std::string> OpenRegistryKeyPaths();

}  // namespace kern::inspect
