// The whole kernel interface.
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/dma.h"
#include "platform/kernel/dpc.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/resources.h"
#include "platform/kernel/rundown.h"
#include "platform/kernel/section.h"
#include "platform/kernel/status.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/types.h"
#include "platform/kernel/usermem.h"
