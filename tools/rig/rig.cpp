#include "tools/rig/rig.h"
