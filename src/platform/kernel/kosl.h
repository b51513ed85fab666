// Kernel flavour of the operating-system layer (runtime/osl.h) and of the log
// (runtime/log.h) for module code, on the kernel host's services: console
// notes, kernel semaphores, kernel threads of the calling process, the boot
// clock, delays, the signal test, kernel memory and the caller's process id.
// Modules link brimvex_kosl (it brings brimvex_runtime after it), so these
// definitions take the place of the user-space ones. The module's own
// byte-copy, byte-fill and byte-compare routines (memcpy, memset, memcmp) are
// in the library too, hidden inside the module.
#pragma once
#include <cstdint>

#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/osl_testing.h"

// Bytes of storage of one semaphore (OSL_SemSize).
constexpr int KOSL_SEM_BYTES = 48;

// 1 when the calling process has a signal pending (its call was interrupted
// or it went away), else 0.
int OSL_CheckSignal();

// Level names padded to 6 characters, levels 0 to 12.
extern const char* const LogLevel2Str[13];
