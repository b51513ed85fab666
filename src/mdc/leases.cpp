// Lease list: circular, doubly linked, newest first, under leaseListLock.
#include "mdc/leases.h"

#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <random>

#include "mdc/voldispatch.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

LeaseRecord leaseListHeadGlb = {&leaseListHeadGlb, &leaseListHeadGlb, nullptr, {}, {}, {}, {},
                                0, 0, 0, 0};
bool inAddSection = false;  // guarded by the lease lock

OslSemaphore leaseListLock() {
  static OslSemaphore sem = OSL_SemCreate(1);
  return sem;
}

class LeaseLock {
 public:
  LeaseLock() { OSL_SemDown(leaseListLock()); }
  ~LeaseLock() { OSL_SemUp(leaseListLock()); }
  LeaseLock(const LeaseLock&) = delete;
  LeaseLock& operator=(const LeaseLock&) = delete;
};

std::atomic<uint32_t (*)()> testClock{nullptr};
std::atomic<uint32_t (*)()> testKeySource{nullptr};

uint32_t randomKey() {
  if (auto* source = testKeySource.load()) return source();
  uint32_t k = 0;
  if (getrandom(&k, sizeof(k), 0) == static_cast<ssize_t>(sizeof(k))) return k;
  static std::random_device device;  // called under the lease lock only
  return device();
}

FSULONG clampDuration(uint64_t ms) {
  return ms > LEASE_MAX_DURATION ? LEASE_MAX_DURATION : static_cast<FSULONG>(ms);
}

void unlink(LeaseRecord* r) {
  r->previous->next = r->next;
  r->next->previous = r->previous;
  r->next = r->previous = nullptr;
}

bool senderMatches(const LeaseRecord* r, const CommCookie* sender) {
  return sender == nullptr || std::memcmp(&r->sender, sender, sizeof(CommCookie)) == 0;
}

LeaseRecord* findKeyLocked(FSULONG key, const CommCookie* sender) {
  for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) {
    if (r->key == key) return senderMatches(r, sender) ? r : nullptr;
  }
  return nullptr;
}

void DumpKey(const LeaseRecord* r) {
  if (GetLogLevel() < LOG_Debug1) return;
  char text[3 * 32 + 1];
  OSL_Log(LOG_Debug1, "Key Data for 0x%x\n", r->key);
  OSL_Log(LOG_Debug1, "  intention: %d\n", static_cast<int>(r->intention));
  OSL_Log(LOG_Debug1, "  creation time: %u,  duration %u\n", r->creation, r->duration);
  OSL_Log(LOG_Debug1, "  volcookie:%s\n", bytesToString(&r->volume, sizeof(VolCookie), text));
  OSL_Log(LOG_Debug1, "  filecookie:%s\n", bytesToString(&r->file, sizeof(FileCookie), text));
  OSL_Log(LOG_Debug1, "  commcookie:%s\n", bytesToString(&r->sender, sizeof(CommCookie), text));
  OSL_Log(LOG_Debug1, "  msgcookie:%s\n", bytesToString(&r->request, sizeof(MsgCookie), text));
  OSL_Log(LOG_Debug1, "\n");
}

// Another lease (not skip) holding the FileCookie.
LeaseRecord* MoreCookiesInList(const FileCookie* file, const LeaseRecord* skip) {
  for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) {
    if (r != skip && CompareFileCookies(&r->file, file) == 0) {
      OSL_Log(LOG_Debug1, "MoreCookiesInList\n");
      DumpKey(r);
      return r;
    }
  }
  return nullptr;
}

// The lease of the same request: FileCookie, MsgCookie and CommCookie equal.
LeaseRecord* MoreCookiesInList2(const LeaseRecord* n) {
  for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) {
    if (CompareFileCookies(&r->file, &n->file) == 0 &&
        std::memcmp(&r->request, &n->request, sizeof(MsgCookie)) == 0 &&
        std::memcmp(&r->sender, &n->sender, sizeof(CommCookie)) == 0) {
      OSL_Log(LOG_Debug1, "MoreCookiesInList2\n");
      DumpKey(r);
      return r;
    }
  }
  return nullptr;
}

// A fresh key, never 0 and unused by any live lease.
FSULONG newKeyLocked() {
  for (;;) {
    FSULONG k = randomKey();
    if (k == 0) continue;
    bool used = false;
    for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) {
      if (r->key == k) {
        used = true;
        break;
      }
    }
    if (!used) return k;
  }
}

}  // namespace

void FSMDCSP_InitLists() {
  InitDispatchList();
  if (leaseListLock() == nullptr) {
    OSL_Log(LOG_Panic, "FSMDCSP_InitLists: cannot create the lease list lock\n");
  }
}

uint32_t Lease_Now() {
  if (auto* clock = testClock.load()) return clock();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void Lease_SetClockForTest(uint32_t (*clock)()) { testClock.store(clock); }
void Lease_SetKeySourceForTest(uint32_t (*source)()) { testKeySource.store(source); }

int CompareFileCookies(const FileCookie* a, const FileCookie* b) {
  return std::memcmp(a, b, sizeof(FileCookie)) == 0 ? 0 : 1;
}

FSULONG CalcLease(FSULONG requested, FSULONG intention, FSLibTable* backend, VolCookie* volume) {
  uint64_t lease = requested;
  if (lease == 0) lease = intention == 1 ? defaultReadLease : defaultWriteLease;
  if (backend != nullptr && backend->FS_GetMaxLeases != nullptr && volume != nullptr) {
    FSULONG readMax = static_cast<FSULONG>(lease);
    FSULONG writeMax = static_cast<FSULONG>(lease);
    if (backend->FS_GetMaxLeases(volume, &readMax, &writeMax) == 0) {
      if (readMax == 0) readMax = defaultReadLease;    // used as seconds here
      if (writeMax == 0) writeMax = defaultWriteLease;
      // Maxima are seconds; one that does not fit a signed 32-bit count of
      // milliseconds becomes a day.
      uint64_t readLimit = uint64_t{readMax} * 1000u;
      uint64_t writeLimit = uint64_t{writeMax} * 1000u;
      if (readLimit > 0x7FFFFFFFu) readLimit = 86400u * 1000u;
      if (writeLimit > 0x7FFFFFFFu) writeLimit = 86400u * 1000u;
      uint64_t limit = intention == 1 ? readLimit : writeLimit;
      if (lease > limit) lease = limit;
    }
  }
  if (lease > LEASE_MAX_LEASE) lease = LEASE_MAX_LEASE;
  return static_cast<FSULONG>(lease);
}

int AddLeaseToList(const VolCookie* volume, const FileCookie* file, const MsgCookie* request,
                   const CommCookie* sender, FSULONG intention, uint64_t durationMs,
                   FSULONG* key, FSLibTable* backend, const FSUNI* path) {
  auto* n = static_cast<LeaseRecord*>(sanmem_memalign(8, sizeof(LeaseRecord), "sael"));
  if (n == nullptr) {
    OSL_Log(LOG_Error, "Out of memory in AddToLeaseList\n");
    return -1;
  }
  std::memset(n, 0, sizeof(*n));
  std::memcpy(&n->volume, volume, sizeof(VolCookie));
  std::memcpy(&n->file, file, sizeof(FileCookie));
  std::memcpy(&n->request, request, sizeof(MsgCookie));
  std::memcpy(&n->sender, sender, sizeof(CommCookie));
  n->backend = backend;

  LeaseLock lock;
  if (inAddSection) OSL_Log(LOG_Error, "Semaphore breakdown in AddLeaseToList\n");
  inAddSection = true;
  LeaseRecord* r = MoreCookiesInList2(n);
  const bool reused = r != nullptr;
  if (reused) {
    OSL_Log(LOG_Info, "Duplicate lease detected.  Bailing...\n");
    sanmem_free(n);
    OSL_Log(LOG_Debug1, "Re-using key 0x%x\n", r->key);
  } else {
    r = n;
    r->key = newKeyLocked();
  }
  r->intention = intention;
  r->creation = Lease_Now();
  r->duration = clampDuration(durationMs);
  *key = r->key;
  if (reused) {
    OSL_Log(LOG_Debug1, "Modified lease list  key:0x%x\n", r->key);
  } else {
    r->next = leaseListHeadGlb.next;
    r->previous = &leaseListHeadGlb;
    leaseListHeadGlb.next->previous = r;
    leaseListHeadGlb.next = r;
    if (GetLogLevel() >= LOG_Debug1) {
      char name[1024] = "";
      char shown[4 * 1024 + 1];
      if (path != nullptr) fsuni2mb(name, path, sizeof(name));
      OSL_Log(LOG_Debug1, "Added to lease list  key:0x%x  name:[%s]\n", r->key,
              log_escape(name, shown, sizeof(shown)));
    }
  }
  inAddSection = false;
  return 0;
}

int GetLeaseCopy(FSULONG key, const CommCookie* sender, LeaseRecord* out) {
  LeaseLock lock;
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return 407;
  *out = *r;
  out->next = out->previous = nullptr;
  return 0;
}

int GetCookiesFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                       FileCookie* file) {
  LeaseLock lock;
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return 407;
  std::memcpy(volume, &r->volume, sizeof(VolCookie));
  std::memcpy(file, &r->file, sizeof(FileCookie));
  return 0;
}

int ChangeLeaseEntry(FSULONG key, const CommCookie* sender, uint64_t durationMs) {
  LeaseLock lock;
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return -1;
  r->creation = Lease_Now();
  r->duration = clampDuration(durationMs);
  return 0;
}

int RemoveLeaseFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                        FileCookie* file, FSLibTable* backend, const char* caller) {
  bool unlockMap = false;
  {
    LeaseLock lock;
    LeaseRecord* r = findKeyLocked(key, sender);
    if (r == nullptr) return 408;
    std::memcpy(volume, &r->volume, sizeof(VolCookie));
    std::memcpy(file, &r->file, sizeof(FileCookie));
    OSL_Log(LOG_Debug1, "RemoveLeaseFromList (%s) 0x%x\n", caller, key);
    unlink(r);
    if (MoreCookiesInList(&r->file, nullptr) != nullptr) {
      OSL_Log(LOG_Debug1, "Skipping unlock,dup key detect (below)\n");
      DumpKey(r);
    } else {
      unlockMap = true;
    }
    sanmem_free(r);
  }
  if (unlockMap && backend != nullptr && backend->FS_UnlockMap != nullptr) {
    backend->FS_UnlockMap(volume, file);
  }
  return 0;
}

int UnlockMapIfNoLease(FSLibTable* backend, VolCookie* volume, FileCookie* file) {
  if (backend == nullptr || backend->FS_UnlockMap == nullptr) return 0;
  LeaseLock lock;
  if (MoreCookiesInList(file, nullptr) != nullptr) return 0;
  OSL_Log(LOG_Debug1, "unlocking map without lease\n");
  backend->FS_UnlockMap(volume, file);
  return 1;
}

void PurgeLeaseList() {
  LeaseLock lock;
  LeaseRecord* r = leaseListHeadGlb.next;
  while (r != &leaseListHeadGlb) {
    LeaseRecord* next = r->next;
    const uint32_t now = Lease_Now();
    // Durations stay below 2^31 - grace, so the signed difference reaches them.
    const int32_t elapsed = OSL_TimeDiff(now, r->creation);
    if (elapsed >= 0 && int64_t{elapsed} >= int64_t{r->duration} + LEASE_GRACE_MS) {
      unlink(r);
      OSL_Log(LOG_Debug1, "Purged lease  key:0x%x, intention:%d  duration:%u creation:%u time:%u\n",
              r->key, static_cast<int>(r->intention), r->duration, r->creation, now);
      if (MoreCookiesInList(&r->file, nullptr) == nullptr) {
        OSL_Log(LOG_Debug1, "purging expired lease 0x%x\n", r->key);
        if (r->backend != nullptr && r->backend->FS_UnlockMap != nullptr) {
          r->backend->FS_UnlockMap(&r->volume, &r->file);
        }
      }
      sanmem_free(r);
    }
    r = next;
  }
}

void* PurgeLeaseThread(void*) {
  for (;;) {
    PurgeLeaseList();
    OSL_SleepMS(LEASE_PURGE_PERIOD_MS);
  }
  return nullptr;
}

int Lease_CountForTest() {
  LeaseLock lock;
  int n = 0;
  for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) ++n;
  return n;
}

void Lease_ResetForTest() {
  LeaseLock lock;
  LeaseRecord* r = leaseListHeadGlb.next;
  while (r != &leaseListHeadGlb) {
    LeaseRecord* next = r->next;
    sanmem_free(r);
    r = next;
  }
  leaseListHeadGlb.next = leaseListHeadGlb.previous = &leaseListHeadGlb;
  inAddSection = false;
}
