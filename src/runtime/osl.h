// User-space operating-system layer: semaphores, threads, time, environment, raw memory.
#pragma once
#include <atomic>
#include <mutex>
#include <cstdint>

#include "runtime/types.h"

typedef void* OslSemaphore;
typedef void* (*OslThreadProc)(void*);

OslSemaphore OSL_SemCreate(int count);
int OSL_SemCreateM(int count, void* storage);
int OSL_SemDown(OslSemaphore s);
int OSL_SemDownInterruptible(OslSemaphore s);
int OSL_SemUp(OslSemaphore s);
int OSL_SemIsTaken(OslSemaphore s);
// Takes the semaphore only when it is free at once: 1 when taken, else 0.
int OSL_SemTryDown(OslSemaphore s);
int OSL_SemDestroyM(void* storage);
int32_t OSL_SemDestroy(OslSemaphore s);
int OSL_SemSize();

int OSL_CreateThread(OslThreadProc proc, void* arg);
void OSL_SleepMS(uint32_t ms);
uint32_t OSL_MSeconds();
const char* OSL_GetEnv(const char* name);
void* OSL_getmem(uint32_t size);
void OSL_freemem(void* p, uint32_t size);
int OSL_GetProcessId();
// Starts a daemon in the background. The parent waits for the child's
// start-up status (OSL_ReportReady) and exits with it: 0 ready, 1 not, also
// when the child ends first. The child gets 0 and *readyFd; -1 (in the
// caller, with errno) when no channel or child can be made.
int OSL_ForkAwaitingReady(int* readyFd);
// Tells the waiting parent how start-up ended, and closes fd (-1: no parent).
void OSL_ReportReady(int fd, char status);
// Random bytes from the system's source; 0, or -1 when it failed.
int OSL_RandomBytes(void* buf, uint32_t len);
void OSL_TransPath(FSUNI* path);

// Wrap-safe comparison of two 32-bit millisecond clock values: the signed
// 32-bit difference a - b (negative when a is before b). All timing code uses it.
inline int32_t OSL_TimeDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Holds a semaphore for a scope: taken on construction, released at the end.
class OslSemHold {
 public:
  explicit OslSemHold(OslSemaphore s) : sem_(s) { OSL_SemDown(sem_); }
  // Holds it only if it was free at once (held() says).
  OslSemHold(OslSemaphore s, std::try_to_lock_t) : sem_(OSL_SemTryDown(s) == 1 ? s : nullptr) {}
  ~OslSemHold() {
    if (sem_ != nullptr) OSL_SemUp(sem_);
  }
  bool held() const { return sem_ != nullptr; }
  OslSemHold(const OslSemHold&) = delete;
  OslSemHold& operator=(const OslSemHold&) = delete;

 private:
  OslSemaphore sem_;
};

namespace osl_detail {
template <typename Slot>
OslSemaphore semOnce(Slot slot) {
  OslSemaphore s = slot.load();
  if (s != nullptr) return s;
  OslSemaphore fresh = OSL_SemCreate(1);
  if (slot.compare_exchange_strong(s, fresh)) return fresh;
  OSL_SemDestroy(fresh);
  return s;
}
}  // namespace osl_detail

// The semaphore (count 1) kept in slot, made on first use; a racing maker's
// spare is destroyed.
inline OslSemaphore OSL_SemOnce(std::atomic<OslSemaphore>& slot) {
  return osl_detail::semOnce<std::atomic<OslSemaphore>&>(slot);
}
inline OslSemaphore OSL_SemOnce(OslSemaphore& slot) {
  return osl_detail::semOnce(std::atomic_ref<OslSemaphore>(slot));
}
