// User-space operating-system layer over POSIX.
#include "runtime/osl.h"

#include "runtime/osl_testing.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

constexpr int kSemSize = 48;
static_assert(sizeof(sem_t) <= kSemSize, "semaphore storage too small");

uint32_t realClock() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(tv.tv_sec) * 1000u;
}

void realSleep(uint32_t ms) {
  // Widened before multiplying, since ms above 4294967 would overflow 32 bits; 1500 ms becomes
  // 1500000 us, then 1 s and 500000000 ns.
  uint64_t us = uint64_t{ms} * 1000u;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(us / 1000000u);
  req.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  // A signal ends nanosleep early and leaves the unslept time here, so the loop sleeps only for
  // the rest.
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::atomic<OslClockFn> g_clock{realClock};
std::atomic<OslSleepFn> g_sleep{realSleep};
// Null selects pthread_create; the clock and sleep hooks above are never null, because their
// setters put the real function back.
std::atomic<OslCreateThreadFn> g_createThread{nullptr};

}  // namespace

OslSemaphore OSL_SemCreate(int count) {
  void* storage = sanmem_memalign(-8, static_cast<uint32_t>(kSemSize), "SEMC");
  if (!storage) return nullptr;
  if (OSL_SemCreateM(count, storage) != 0) {
    sanmem_free(storage);
    return nullptr;
  }
  return storage;
}

int OSL_SemCreateM(int count, void* storage) {
  // Preset so that a null storage or a negative count is logged like a failed sem_init, which
  // overwrites it with errno.
  int err = EINVAL;
  if (storage && count >= 0) {
    if (sem_init(static_cast<sem_t*>(storage), 0, static_cast<unsigned>(count)) == 0) return 0;
    err = errno;
  }
  char buf[128];
  const char* text = strerror_r(err, buf, sizeof buf);
  OSL_Log(LOG_Error, "OSL_SemCreateM failed to create semaphore. [%s]\n", text);
  return -1;
}

int OSL_SemDown(OslSemaphore s) {
  if (!s) return -1;
  int rc;
  // Retried after a signal, so a return of 0 means the count was really taken.
  while ((rc = sem_wait(static_cast<sem_t*>(s))) != 0 && errno == EINTR) {
  }
  return rc;
}

int OSL_SemDownInterruptible(OslSemaphore s) { return OSL_SemDown(s); }

int OSL_SemUp(OslSemaphore s) {
  if (!s) return -1;
  return sem_post(static_cast<sem_t*>(s));
}

int OSL_SemIsTaken(OslSemaphore) { return 0; }

int OSL_SemTryDown(OslSemaphore s) {
  if (!s) return 0;
  int rc;
  while ((rc = sem_trywait(static_cast<sem_t*>(s))) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 1 : 0;
}

int OSL_SemDestroyM(void* storage) {
  if (!storage) return -1;
  return sem_destroy(static_cast<sem_t*>(storage));
}

// For handles from OSL_SemCreate, whose storage it frees; OSL_SemDestroyM leaves the storage to
// the caller.
int32_t OSL_SemDestroy(OslSemaphore s) {
  if (!s) return 0;
  sem_destroy(static_cast<sem_t*>(s));
  return sanmem_free(s);
}

int OSL_SemSize() { return kSemSize; }

int OSL_CreateThread(OslThreadProc proc, void* arg) {
  if (OslCreateThreadFn fn = g_createThread.load()) return fn(proc, arg);
  pthread_t t;
  int rc = pthread_create(&t, nullptr, proc, arg);
  // Nobody gets the thread's handle, so it is detached to release its resources when it ends.
  if (rc == 0) pthread_detach(t);
  return rc;
}

void OSL_SleepMS(uint32_t ms) { g_sleep.load()(ms); }

uint32_t OSL_MSeconds() { return g_clock.load()(); }

const char* OSL_GetEnv(const char* name) { return name ? std::getenv(name) : nullptr; }

void* OSL_getmem(uint32_t size) { return std::malloc(size); }

void OSL_freemem(void* p, uint32_t) { std::free(p); }

int OSL_GetProcessId() { return static_cast<int>(getpid()); }

int OSL_RandomBytes(void* buf, uint32_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked, hence the loop.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

void OSL_TransPath(FSUNI* path) {
  if (!path) return;
  for (; *path; ++path)
    if (*path == 0x5C) *path = 0x2F;
}

void OSL_SetClockForTest(OslClockFn fn) { g_clock.store(fn ? fn : realClock); }

void OSL_SetSleepForTest(OslSleepFn fn) { g_sleep.store(fn ? fn : realSleep); }

void OSL_SetCreateThreadForTest(OslCreateThreadFn fn) { g_createThread.store(fn); }

int OSL_ForkAwaitingReady(int* readyFd) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    // close may change errno, which the caller is to read.
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return -1;
  }
  if (pid > 0) {
    // Without this the parent's own copy would keep the channel open, and read would never see the
    // end of a child that died before reporting.
    close(fds[1]);
    char status = 1;
    ssize_t n;
    do {
      n = read(fds[0], &status, 1);
    } while (n < 0 && errno == EINTR);
    // End of file gives n == 0 and so exit code 1; _exit skips the exit handlers and stdio buffers
    // that the child has inherited.
    _exit(n == 1 && status == 0 ? 0 : 1);
  }
  close(fds[0]);
  *readyFd = fds[1];
  return 0;
}

void OSL_ReportReady(int fd, char status) {
  if (fd < 0) return;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished parent into an error return instead of a SIGPIPE that would
    // end the daemon.
    n = send(fd, &status, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  close(fd);
}
