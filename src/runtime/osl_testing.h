// Test seams of the operating-system layer.
#pragma once
#include <cstdint>

#include "runtime/osl.h"

// Replace the clock and the sleep (nullptr restores the real ones).
typedef uint32_t (*OslClockFn)();
typedef void (*OslSleepFn)(uint32_t ms);
void OSL_SetClockForTest(OslClockFn fn);
void OSL_SetSleepForTest(OslSleepFn fn);

// Replace thread creation (nullptr restores pthread_create): the replacement
// gets the routine and its argument and returns 0 or an error number.
typedef int (*OslCreateThreadFn)(OslThreadProc proc, void* arg);
void OSL_SetCreateThreadForTest(OslCreateThreadFn fn);
