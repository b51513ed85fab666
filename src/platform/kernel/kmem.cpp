// Kernel memory and the clock.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/kernel/khost_testing.h"

namespace {
// Allocates kernel memory from the host's heap and keeps a clock whose tick is one millisecond.
// Readings go through ddi_get_lbolt64, so g_clock_offset shifts them all, while the sleeps are
// relative and ignore it.
std::atomic<int64_t> g_clock_offset{0};
}

extern "C" {

void* kmem_alloc(size_t size, int kmflag) {
  // malloc(0) may return null, which the KM_SLEEP loop would take for lack of memory and retry
  // forever.
  if (size == 0) size = 1;
  for (;;) {
    void* p = std::malloc(size);
    if (p || (kmflag & KM_NOSLEEP)) return p;
    usleep(10000);  // KM_SLEEP: wait for memory to come back
  }
}

void* kmem_zalloc(size_t size, int kmflag) {
  void* p = kmem_alloc(size, kmflag);
  if (p) std::memset(p, 0, size ? size : 1);
  return p;
}

void kmem_free(void* buf, size_t) { std::free(buf); }

int64_t ddi_get_lbolt64(void) { return kclock_boot_ms() + g_clock_offset.load(); }
clock_t ddi_get_lbolt(void) { return static_cast<clock_t>(ddi_get_lbolt64()); }
// Rounds up, so a short wait never becomes zero ticks: 1 gives 1, 1000 gives 1, 1001 gives 2.
clock_t drv_usectohz(clock_t usec) { return (usec + 999) / 1000; }
clock_t drv_hztousec(clock_t ticks) { return ticks * 1000; }

void delay(clock_t ticks) {
  if (ticks <= 0) return;
  timespec ts{static_cast<time_t>(ticks / 1000), static_cast<long>(ticks % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void drv_usecwait(clock_t usec) {
  if (usec <= 0) return;
  timespec ts{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Keeps the low 32 bits, so it wraps after 2^32 ms, about 49.7 days.
uint32_t kclock_ms(void) { return static_cast<uint32_t>(ddi_get_lbolt64()); }

}  // extern "C"

void kclock_set_offset_ms(int64_t offset) { g_clock_offset = offset; }
