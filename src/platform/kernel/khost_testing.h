// Test seams of the kernel host: the clock offset and a hold on new kernel
// threads before they run.
#pragma once
#include <cstdint>

// Offset added to the boot clock (run past the wrap). kernelhost also takes
// it from BRIMVEX_KCLOCK_OFFSET_MS at start.
void kclock_set_offset_ms(int64_t offset);

// fn runs first on every kernel thread started from now on, before the
// thread's routine; null removes it.
void kt_set_thread_start_hook(void (*fn)());
