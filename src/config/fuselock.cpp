// The fuse lock: a robust process-shared mutex at the start of a System V
// segment that outlives every process, with its initialised flag at 48.
#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstring>

#include "config/configtool.h"

namespace {

// Lets the processes of one host exclude each other through a mutex kept in shared memory. Taking
// the lock attaches the segment once per process, initialises the mutex if its flag is not ready,
// then locks it. The flag is stored with release and read with acquire, so a process that sees
// kReady also sees the finished mutex. The lock is given back by the process that took it.
constexpr key_t kKey = 50004;
constexpr size_t kSize = 52;
constexpr size_t kFlagOffset = 48;
static_assert(sizeof(pthread_mutex_t) <= kFlagOffset);

// Flag: 0 fresh, 2 being initialised, 1 ready.
constexpr int32_t kReady = 1;
constexpr int32_t kBusy = 2;

char* g_segment = nullptr;
bool g_held = false;

pthread_mutex_t* mutexOf(char* seg) { return reinterpret_cast<pthread_mutex_t*>(seg); }
int32_t* flagOf(char* seg) { return reinterpret_cast<int32_t*>(seg + kFlagOffset); }

bool initialise(char* seg, std::string* why) {
  int32_t expected = 0;
  // The exchange from 0 to kBusy succeeds for one process at a time; the others fall through to
  // the wait below.
  if (__atomic_compare_exchange_n(flagOf(seg), &expected, kBusy, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(mutexOf(seg), &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
      // Back to 0, so that a later caller can try again; a waiter that sees 0 leaves its loop and
      // fails.
      __atomic_store_n(flagOf(seg), 0, __ATOMIC_RELEASE);
      *why = std::string("mutex: ") + std::strerror(rc);
      return false;
    }
    __atomic_store_n(flagOf(seg), kReady, __ATOMIC_RELEASE);
    return true;
  }
  // Another process initialises it: wait (bounded) for it to finish.
  for (int i = 0; i < 30000 && __atomic_load_n(flagOf(seg), __ATOMIC_ACQUIRE) == kBusy; ++i) {
    // One millisecond a turn, so the 30000 turns last at least 30 seconds.
    struct timespec t {0, 1000000};
    nanosleep(&t, nullptr);
  }
  if (__atomic_load_n(flagOf(seg), __ATOMIC_ACQUIRE) != kReady) {
    *why = "the fuse lock was never initialised";
    return false;
  }
  return true;
}

bool attach(std::string* why) {
  if (g_segment) return true;
  // The kernel fills a new segment with zeros, so its flag starts as fresh.
  const int id = shmget(kKey, kSize, IPC_CREAT | 0660);
  if (id < 0) {
    *why = std::string("shmget: ") + std::strerror(errno);
    return false;
  }
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    *why = std::string("shmctl: ") + std::strerror(errno);
    return false;
  }
  // Only a segment of root's that others cannot write is trusted.
  if (ds.shm_perm.uid != 0 || ds.shm_perm.cuid != 0 || (ds.shm_perm.mode & 0002) != 0 ||
      ds.shm_segsz < kSize) {
    *why = "the segment is not root's";
    return false;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    *why = std::string("shmat: ") + std::strerror(errno);
    return false;
  }
  g_segment = static_cast<char*>(p);
  return true;
}

}  // namespace

int fuseLock_take(std::string* why) {
  if (!attach(why)) return -1;
  if (__atomic_load_n(flagOf(g_segment), __ATOMIC_ACQUIRE) != kReady && !initialise(g_segment, why))
    return -1;
  int rc = pthread_mutex_lock(mutexOf(g_segment));
  // The last holder died with the mutex held. This process now owns it and must mark it
  // consistent, or the next unlock would make it permanently unusable.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutexOf(g_segment));
  if (rc != 0) {
    *why = std::string("lock: ") + std::strerror(rc);
    return -1;
  }
  g_held = true;
  return 0;
}

void fuseLock_give() {
  // Without a successful take this does nothing.
  if (!g_held) return;
  g_held = false;
  pthread_mutex_unlock(mutexOf(g_segment));
}
