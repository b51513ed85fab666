// Lease list: circular, doubly linked, newest first, under leaseListLock.
// Leases are indexed by key and by request in hash tables whose bucket
// chains run through the records; every FileCookie with a lease (or an
// unlock in progress) has a LeaseFile that counts its leases.
#include "mdc/leases.h"

#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "mdc/leases_testing.h"
#include "mdc/voldispatch.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

// One FileCookie's state. While unlocking, the map is being unlocked in the
// back end outside the lease lock; the gate semaphore is held meanwhile and
// new leases of the file wait on it.
struct LeaseFile {
  LeaseFile* chainNext;  // bucket chain by FileCookie
  FileCookie file;
  LeaseRecord* leases;   // the file's leases, newest first
  uint32_t count;        // live leases
  uint32_t waiters;      // threads waiting for the unlock to finish
  bool unlocking;
  OslSemaphore gate;
};

namespace {

LeaseRecord leaseListHeadGlb = {&leaseListHeadGlb, &leaseListHeadGlb, nullptr, {}, {}, {}, {},
                                0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
bool inAddSection = false;  // guarded by the lease lock

OslSemaphore leaseListLock() {
  static OslSemaphore sem = OSL_SemCreate(1);
  return sem;
}

std::atomic<uint32_t (*)()> testClock{nullptr};
std::atomic<uint32_t (*)()> testKeySource{nullptr};
std::atomic<uint32_t> testCap{0};

uint64_t hashSeed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (getrandom(&s, sizeof(s), 0) != static_cast<ssize_t>(sizeof(s))) {
      s = static_cast<uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
    }
    return s | 1;
  }();
  return seed;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Seeded hash of byte ranges: the bytes of cookies come from clients.
uint64_t hashBytes(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}

uint32_t keyHash(const LeaseRecord* r) {
  return static_cast<uint32_t>(mix(hashSeed() ^ r->key));
}
uint64_t requestHashOf(const FileCookie* f, const MsgCookie* m, const CommCookie* s) {
  uint64_t h = hashBytes(hashSeed(), f, sizeof(FileCookie));
  h = hashBytes(h, m, sizeof(MsgCookie));
  return mix(hashBytes(h, s, sizeof(CommCookie)));
}
uint32_t requestHash(const LeaseRecord* r) {
  return static_cast<uint32_t>(requestHashOf(&r->file, &r->request, &r->sender));
}
uint32_t fileHashOf(const FileCookie* f) {
  return static_cast<uint32_t>(mix(hashBytes(hashSeed(), f, sizeof(FileCookie))));
}
uint32_t fileHash(const LeaseFile* f) { return fileHashOf(&f->file); }

// Intrusive hash table: buckets of chains through T::*Link, grown (doubled)
// when it holds more entries than buckets. Without memory to grow it keeps
// working with longer chains. Under the lease lock.
template <typename T, T* T::*Link, uint32_t (*Hash)(const T*)>
class ChainTable {
 public:
  template <typename Match>
  T* find(uint32_t hash, Match match) const {
    if (buckets_ == nullptr) return nullptr;
    for (T* e = buckets_[hash & mask_]; e != nullptr; e = e->*Link) {
      if (match(e)) return e;
    }
    return nullptr;
  }
  // False when there is no memory for the first bucket array.
  bool insert(T* e) {
    if (buckets_ == nullptr && !resize(kInitialBuckets)) return false;
    if (count_ >= mask_ + 1 && mask_ + 1 < kMaxBuckets) resize((mask_ + 1) * 2);
    T** b = &buckets_[Hash(e) & mask_];
    e->*Link = *b;
    *b = e;
    ++count_;
    return true;
  }
  void remove(T* e) {
    if (buckets_ == nullptr) return;
    for (T** p = &buckets_[Hash(e) & mask_]; *p != nullptr; p = &((*p)->*Link)) {
      if (*p == e) {
        *p = e->*Link;
        e->*Link = nullptr;
        --count_;
        return;
      }
    }
  }
  void clear() {
    if (buckets_ != nullptr) sanmem_free(buckets_);
    buckets_ = nullptr;
    mask_ = 0;
    count_ = 0;
  }

 private:
  static constexpr uint32_t kInitialBuckets = 256;
  static constexpr uint32_t kMaxBuckets = 1u << 22;

  bool resize(uint32_t n) {
    auto** fresh = static_cast<T**>(sanmem_memalign(-8, n * sizeof(T*), "lshb"));
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; buckets_ != nullptr && i <= mask_; ++i) {
      for (T* e = buckets_[i]; e != nullptr;) {
        T* next = e->*Link;
        T** b = &fresh[Hash(e) & (n - 1)];
        e->*Link = *b;
        *b = e;
        e = next;
      }
    }
    if (buckets_ != nullptr) sanmem_free(buckets_);
    buckets_ = fresh;
    mask_ = n - 1;
    return true;
  }

  T** buckets_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t count_ = 0;
};

ChainTable<LeaseRecord, &LeaseRecord::keyNext, keyHash> byKey;
ChainTable<LeaseRecord, &LeaseRecord::requestNext, requestHash> byRequest;
ChainTable<LeaseFile, &LeaseFile::chainNext, fileHash> byFile;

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

bool senderMatches(const LeaseRecord* r, const CommCookie* sender) {
  return sender == nullptr || std::memcmp(&r->sender, sender, sizeof(CommCookie)) == 0;
}

LeaseRecord* findKeyLocked(FSULONG key, const CommCookie* sender) {
  LeaseRecord probe{};
  probe.key = key;
  LeaseRecord* r = byKey.find(keyHash(&probe), [key](const LeaseRecord* e) { return e->key == key; });
  return r != nullptr && senderMatches(r, sender) ? r : nullptr;
}

LeaseFile* findFileLocked(const FileCookie* file) {
  return byFile.find(fileHashOf(file), [file](const LeaseFile* f) {
    return CompareFileCookies(&f->file, file) == 0;
  });
}

// The file's record, made when missing; null when memory runs out.
LeaseFile* getFileLocked(const FileCookie* file) {
  if (LeaseFile* f = findFileLocked(file)) return f;
  auto* f = static_cast<LeaseFile*>(sanmem_memalign(-8, sizeof(LeaseFile), "sefl"));
  if (f == nullptr) return nullptr;
  std::memcpy(&f->file, file, sizeof(FileCookie));
  f->gate = OSL_SemCreate(1);
  if (f->gate == nullptr || !byFile.insert(f)) {
    if (f->gate != nullptr) OSL_SemDestroy(f->gate);
    sanmem_free(f);
    return nullptr;
  }
  return f;
}

// Frees the file's record once nothing refers to it any more.
void releaseFileLocked(LeaseFile* f) {
  if (f->count != 0 || f->unlocking || f->waiters != 0 || f->leases != nullptr) return;
  byFile.remove(f);
  OSL_SemDestroy(f->gate);
  sanmem_free(f);
}

// Returns (with the lease lock held again) once no unlock of the file runs.
void waitForUnlockLocked(LeaseFile* f) {
  while (f->unlocking) {
    ++f->waiters;
    OSL_SemUp(leaseListLock());
    OSL_SemDown(f->gate);
    OSL_SemUp(f->gate);
    OSL_SemDown(leaseListLock());
    --f->waiters;
  }
}

// An unlock decided under the lease lock and made after it is released.
struct PendingUnlock {
  LeaseFile* file;
  FSLibTable* backend;
  VolCookie volume;
  FileCookie cookie;
};

PendingUnlock beginUnlockLocked(LeaseFile* f, FSLibTable* backend, const VolCookie* volume) {
  f->unlocking = true;
  OSL_SemDown(f->gate);  // a waiter passing through holds it only for a moment
  PendingUnlock p{f, backend, {}, {}};
  std::memcpy(&p.volume, volume, sizeof(VolCookie));
  std::memcpy(&p.cookie, &f->file, sizeof(FileCookie));
  return p;
}

void endUnlockLocked(const PendingUnlock& p) {
  p.file->unlocking = false;
  OSL_SemUp(p.file->gate);
  releaseFileLocked(p.file);
}

// Without the lease lock: the back end's unlock, then the end of the state.
void finishUnlock(PendingUnlock p) {
  p.backend->FS_UnlockMap(&p.volume, &p.cookie);
  OslSemHold lock(leaseListLock());
  endUnlockLocked(p);
}

bool canUnlock(const FSLibTable* backend) {
  return backend != nullptr && backend->FS_UnlockMap != nullptr;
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

// Another lease holding the file (after its record was taken out), logged.
LeaseRecord* MoreCookiesInList(const LeaseFile* f) {
  LeaseRecord* r = f != nullptr ? f->leases : nullptr;
  if (r != nullptr) {
    OSL_Log(LOG_Debug1, "MoreCookiesInList\n");
    DumpKey(r);
  }
  return r;
}

// The lease of the same request: FileCookie, MsgCookie and CommCookie equal.
LeaseRecord* MoreCookiesInList2(const LeaseRecord* n) {
  LeaseRecord* r = byRequest.find(requestHash(n), [n](const LeaseRecord* e) {
    return CompareFileCookies(&e->file, &n->file) == 0 &&
           std::memcmp(&e->request, &n->request, sizeof(MsgCookie)) == 0 &&
           std::memcmp(&e->sender, &n->sender, sizeof(CommCookie)) == 0;
  });
  if (r != nullptr) {
    OSL_Log(LOG_Debug1, "MoreCookiesInList2\n");
    DumpKey(r);
  }
  return r;
}

// A fresh key, never 0 and unused by any live lease.
FSULONG newKeyLocked() {
  for (;;) {
    FSULONG k = randomKey();
    if (k != 0 && findKeyLocked(k, nullptr) == nullptr) return k;
  }
}

// Links a new record into the list, the indexes and its file.
bool linkLocked(LeaseRecord* r, LeaseFile* f) {
  if (!byKey.insert(r)) return false;
  if (!byRequest.insert(r)) {
    byKey.remove(r);
    return false;
  }
  r->next = leaseListHeadGlb.next;
  r->previous = &leaseListHeadGlb;
  leaseListHeadGlb.next->previous = r;
  leaseListHeadGlb.next = r;
  r->owner = f;
  r->filePrevious = nullptr;
  r->fileNext = f->leases;
  if (f->leases != nullptr) f->leases->filePrevious = r;
  f->leases = r;
  ++f->count;
  return true;
}

// Takes the record out of the list, the indexes and its file; its file.
LeaseFile* unlinkLocked(LeaseRecord* r) {
  r->previous->next = r->next;
  r->next->previous = r->previous;
  r->next = r->previous = nullptr;
  byKey.remove(r);
  byRequest.remove(r);
  LeaseFile* f = r->owner;
  if (r->filePrevious != nullptr) {
    r->filePrevious->fileNext = r->fileNext;
  } else {
    f->leases = r->fileNext;
  }
  if (r->fileNext != nullptr) r->fileNext->filePrevious = r->filePrevious;
  r->fileNext = r->filePrevious = nullptr;
  r->owner = nullptr;
  --f->count;
  return f;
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

uint32_t Lease_CapMs() {
  const uint32_t cap = testCap.load();
  return cap != 0 ? cap : Lease_CapFromEnvironment();
}

void Lease_SetCapForTest(uint32_t ms) { testCap.store(ms); }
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
  if (lease > Lease_CapMs()) lease = Lease_CapMs();
  return static_cast<FSULONG>(lease);
}

namespace {

void fillRecord(LeaseRecord* n, const VolCookie* volume, const FileCookie* file,
                const MsgCookie* request, const CommCookie* sender, FSLibTable* backend) {
  std::memcpy(&n->volume, volume, sizeof(VolCookie));
  std::memcpy(&n->file, file, sizeof(FileCookie));
  std::memcpy(&n->request, request, sizeof(MsgCookie));
  std::memcpy(&n->sender, sender, sizeof(CommCookie));
  n->backend = backend;
}

LeaseRecord* newRecord() {
  auto* n = static_cast<LeaseRecord*>(sanmem_memalign(8, sizeof(LeaseRecord), "sael"));
  if (n == nullptr) {
    OSL_Log(LOG_Error, "Out of memory in AddToLeaseList\n");
    return nullptr;
  }
  std::memset(n, 0, sizeof(*n));
  return n;
}

// AddLeaseToList under the lease lock, no unlock of the file running: n
// (filled but for intention, times and key) is linked, or freed when the
// lease of the same request exists.
int addLocked(LeaseRecord* n, LeaseFile* f, FSULONG intention, uint64_t durationMs, FSULONG* key,
              const FSUNI* path) {
  if (inAddSection) OSL_Log(LOG_Error, "Semaphore breakdown in AddLeaseToList\n");
  inAddSection = true;
  LeaseRecord* r = MoreCookiesInList2(n);
  const bool reused = r != nullptr;
  if (reused) {
    OSL_Log(LOG_Info, "Duplicate lease detected.  Bailing...\n");
    sanmem_free(n);
    OSL_Log(LOG_Debug1, "Re-using key 0x%x\n", r->key);
  } else {
    if (f == nullptr) f = getFileLocked(&n->file);
    n->key = newKeyLocked();
    if (f == nullptr || !linkLocked(n, f)) {
      if (f != nullptr) releaseFileLocked(f);
      sanmem_free(n);
      inAddSection = false;
      OSL_Log(LOG_Error, "Out of memory in AddToLeaseList\n");
      return -1;
    }
    r = n;
  }
  r->intention = intention;
  r->creation = Lease_Now();
  r->duration = clampDuration(durationMs);
  *key = r->key;
  if (reused) {
    OSL_Log(LOG_Debug1, "Modified lease list  key:0x%x\n", r->key);
  } else if (GetLogLevel() >= LOG_Debug1) {
    char name[1024] = "";
    char shown[4 * 1024 + 1];
    if (path != nullptr) fsuni2mb(name, path, sizeof(name));
    OSL_Log(LOG_Debug1, "Added to lease list  key:0x%x  name:[%s]\n", r->key,
            log_escape(name, shown, sizeof(shown)));
  }
  inAddSection = false;
  return 0;
}

}  // namespace

int AddLeaseToList(const VolCookie* volume, const FileCookie* file, const MsgCookie* request,
                   const CommCookie* sender, FSULONG intention, uint64_t durationMs,
                   FSULONG* key, FSLibTable* backend, const FSUNI* path) {
  LeaseRecord* n = newRecord();
  if (n == nullptr) return -1;
  fillRecord(n, volume, file, request, sender, backend);

  OslSemHold lock(leaseListLock());
  // A lease begins only once the last one's unlock has finished.
  LeaseFile* f = findFileLocked(file);
  if (f != nullptr) waitForUnlockLocked(f);
  return addLocked(n, f, intention, durationMs, key, path);
}

int AddNamedLeaseToList(LeaseNamer namer, void* context, const MsgCookie* request,
                        const CommCookie* sender, FSULONG intention, FSULONG* key,
                        VolCookie* volume, FileCookie* file, FSLibTable** backend,
                        const FSUNI* path) {
  LeaseRecord* n = newRecord();
  OslSemHold lock(leaseListLock());
  for (;;) {
    uint64_t durationMs = 0;
    FSLibTable* lib = namer(context, volume, file, &durationMs);
    if (lib == nullptr) {
      if (n != nullptr) sanmem_free(n);
      return 1;
    }
    *backend = lib;
    LeaseFile* f = findFileLocked(file);
    if (f != nullptr && f->unlocking) {
      // The unlock may end the record of these cookies: name the file again.
      waitForUnlockLocked(f);
      releaseFileLocked(f);
      continue;
    }
    if (n == nullptr) return -1;
    fillRecord(n, volume, file, request, sender, lib);
    return addLocked(n, f, intention, durationMs, key, path);
  }
}

int GetLeaseCopy(FSULONG key, const CommCookie* sender, LeaseRecord* out) {
  OslSemHold lock(leaseListLock());
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return 407;
  *out = *r;
  out->next = out->previous = nullptr;
  out->keyNext = out->requestNext = out->fileNext = out->filePrevious = nullptr;
  out->owner = nullptr;
  return 0;
}

int GetCookiesFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                       FileCookie* file) {
  OslSemHold lock(leaseListLock());
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return 407;
  std::memcpy(volume, &r->volume, sizeof(VolCookie));
  std::memcpy(file, &r->file, sizeof(FileCookie));
  return 0;
}

int ChangeLeaseEntry(FSULONG key, const CommCookie* sender, uint64_t durationMs) {
  FSLibTable* backend = nullptr;
  VolCookie volume{};
  FileCookie file{};
  {
    OslSemHold lock(leaseListLock());
    LeaseRecord* r = findKeyLocked(key, sender);
    if (r == nullptr) return -1;
    backend = r->backend;
    volume = r->volume;
    file = r->file;
  }
  // A change waiting for the file's leases to end: they run out unrenewed.
  if (backend != nullptr && backend->FS_ChangeWaiting != nullptr &&
      backend->FS_ChangeWaiting(&volume, &file) == 1) {
    OSL_Log(LOG_Debug1, "ChangeLeaseEntry: a change waits for the leases of 0x%x\n", key);
    return -1;
  }
  OslSemHold lock(leaseListLock());
  LeaseRecord* r = findKeyLocked(key, sender);
  if (r == nullptr) return -1;
  r->creation = Lease_Now();
  r->duration = clampDuration(durationMs);
  return 0;
}

int RemoveLeaseFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                        FileCookie* file, FSLibTable* backend, const char* caller) {
  PendingUnlock pending{};
  {
    OslSemHold lock(leaseListLock());
    LeaseRecord* r = findKeyLocked(key, sender);
    if (r == nullptr) return 408;
    std::memcpy(volume, &r->volume, sizeof(VolCookie));
    std::memcpy(file, &r->file, sizeof(FileCookie));
    OSL_Log(LOG_Debug1, "RemoveLeaseFromList (%s) 0x%x\n", caller, key);
    LeaseFile* f = unlinkLocked(r);
    if (MoreCookiesInList(f) != nullptr) {
      OSL_Log(LOG_Debug1, "Skipping unlock,dup key detect (below)\n");
      DumpKey(r);
    } else if (canUnlock(backend)) {
      pending = beginUnlockLocked(f, backend, &r->volume);
    }
    releaseFileLocked(f);
    sanmem_free(r);
  }
  if (pending.file != nullptr) finishUnlock(pending);
  return 0;
}

int UnlockMapIfNoLease(FSLibTable* backend, VolCookie* volume, FileCookie* file) {
  if (!canUnlock(backend)) return 0;
  PendingUnlock pending{};
  {
    OslSemHold lock(leaseListLock());
    LeaseFile* f = findFileLocked(file);
    if (f != nullptr) {
      // An unlock in progress may have run before this caller's map call:
      // wait for it, then unlock again unless a lease came meanwhile.
      waitForUnlockLocked(f);
      if (f->count != 0) return 0;
    } else {
      f = getFileLocked(file);
    }
    OSL_Log(LOG_Debug1, "unlocking map without lease\n");
    if (f == nullptr) {
      // No memory for the file's record: unlock under the lease lock.
      backend->FS_UnlockMap(volume, file);
      return 1;
    }
    pending = beginUnlockLocked(f, backend, volume);
  }
  finishUnlock(pending);
  return 1;
}

namespace {

// True when r's back end holds a change of its file until its leases end.
bool changeWaits(LeaseRecord* r) {
  return r->backend != nullptr && r->backend->FS_ChangeWaiting != nullptr &&
         r->backend->FS_ChangeWaiting(&r->volume, &r->file) == 1;
}

}  // namespace

void PurgeLeaseList() {
  std::vector<PendingUnlock> unlocks;
  {
    OslSemHold lock(leaseListLock());
    LeaseRecord* r = leaseListHeadGlb.next;
    while (r != &leaseListHeadGlb) {
      LeaseRecord* next = r->next;
      const uint32_t now = Lease_Now();
      // Durations stay far below 2^31, so the signed difference reaches them.
      const int32_t elapsed = OSL_TimeDiff(now, r->creation);
      // A lease past its duration while a change of its file waits is not
      // renewed any more: it ends without the grace.
      const bool over = elapsed >= 0 && int64_t{elapsed} >= int64_t{r->duration};
      if (over && (int64_t{elapsed} >= int64_t{r->duration} + Lease_GraceMs() || changeWaits(r))) {
        LeaseFile* f = unlinkLocked(r);
        OSL_Log(LOG_Debug1,
                "Purged lease  key:0x%x, intention:%d  duration:%u creation:%u time:%u\n", r->key,
                static_cast<int>(r->intention), r->duration, r->creation, now);
        if (MoreCookiesInList(f) == nullptr) {
          OSL_Log(LOG_Debug1, "purging expired lease 0x%x\n", r->key);
          if (canUnlock(r->backend)) {
            bool room = true;
            try {
              unlocks.reserve(unlocks.size() + 1);
            } catch (...) {
              room = false;
            }
            if (room) {
              unlocks.push_back(beginUnlockLocked(f, r->backend, &r->volume));
            } else {
              // No memory to defer it: unlock under the lease lock.
              r->backend->FS_UnlockMap(&r->volume, &r->file);
            }
          }
        }
        releaseFileLocked(f);
        sanmem_free(r);
      }
      r = next;
    }
  }
  for (const PendingUnlock& p : unlocks) finishUnlock(p);
}

void* PurgeLeaseThread(void*) {
  for (;;) {
    PurgeLeaseList();
    OSL_SleepMS(LEASE_PURGE_PERIOD_MS);
  }
  return nullptr;
}

int Lease_CountForTest() {
  OslSemHold lock(leaseListLock());
  int n = 0;
  for (LeaseRecord* r = leaseListHeadGlb.next; r != &leaseListHeadGlb; r = r->next) ++n;
  return n;
}

int Lease_FileCountForTest(const FileCookie* file, bool* unlocking) {
  OslSemHold lock(leaseListLock());
  LeaseFile* f = findFileLocked(file);
  if (unlocking != nullptr) *unlocking = f != nullptr && f->unlocking;
  return f != nullptr ? static_cast<int>(f->count) : 0;
}

int Lease_FileWaitersForTest(const FileCookie* file) {
  OslSemHold lock(leaseListLock());
  LeaseFile* f = findFileLocked(file);
  return f != nullptr ? static_cast<int>(f->waiters) : 0;
}

void Lease_ResetForTest() {
  OslSemHold lock(leaseListLock());
  LeaseRecord* r = leaseListHeadGlb.next;
  while (r != &leaseListHeadGlb) {
    LeaseRecord* next = r->next;
    LeaseFile* f = unlinkLocked(r);
    releaseFileLocked(f);
    sanmem_free(r);
    r = next;
  }
  leaseListHeadGlb.next = leaseListHeadGlb.previous = &leaseListHeadGlb;
  byKey.clear();
  byRequest.clear();
  inAddSection = false;
}
