#include "filter/fsfcore.h"

#include <atomic>
#include <cstring>

#include "directio/stripeio.h"
#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/corecalls.h"
#include "filter/mapcache.h"
#include "filter/mount.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

FsfTableLock g_tableLock;
IR* IRs[FSF_MAX_IRS];
OslSemaphore getVolSem;
OslSemaphore mapsem;
OslSemaphore bigALock;

namespace {

std::atomic<OslSemaphore> fsf_lock_semaphore{nullptr};
std::atomic<OslSemaphore> g_idsem{nullptr};
std::atomic<OslSemaphore> ghost_lock{nullptr};

void disposeRecord(IR* ir);
IR* findLocked(uint64_t inode, uint64_t inode2) REQUIRES(g_tableLock);
// Clears the record's slot.
void takeOutLocked(IR* ir) REQUIRES(g_tableLock);
// Frees a record no one uses any more, then lets its mount go when that was
// all that held it.
void freeRecord(IR* ir);

}  // namespace

int32_t fsf_initialize(FsfConfig* config, FsfStats* stats) {
  g_BrimvexConfig = config;
  g_BrimvexStats = stats;
  if (config->initialised == 0) fsf_fillDefaults(config);
  OSL_SemOnce(mapsem);
  OSL_SemOnce(getVolSem);
  OSL_SemOnce(bigALock);
  return stripeio_Initialize({&config->pio, &config->pioThreads});
}

void fsf_setFileSize(IR* ir, int64_t size) {
  if (ir == nullptr) return;
  // The high-water mark only rises, while the size itself may fall: setting 4096 after 8192 leaves
  // the mark at 8192.
  if (size > ir->sizeHighWater) ir->sizeHighWater = size;
  fsf_setFileSize_cb(ir, size);
}

void fsf_noteWritten(IR* ir, int64_t end) {
  if (ir == nullptr) return;
  if (end > ir->sizeHighWater) ir->sizeHighWater = end;
  if (end > fsf_getFileSize_cb(ir)) fsf_setFileSize_cb(ir, end);
}

uint64_t timeLeftMS(IR* ir) {
  if (ir->leaseMs >= FSF_INFINITE_LEASE_MS) return FSF_INFINITE_LEASE_MS;
  // The end of the lease is a 32-bit sum that may wrap, so the signed difference decides. A lease
  // of 5000 ms started at 1000 has 2000 left at 4000, and at 7000 the difference is -1000, which
  // becomes 0.
  const int32_t left = OSL_TimeDiff(ir->leaseStart + ir->leaseMs, OSL_MSeconds());
  return left <= 0 ? 0 : static_cast<uint64_t>(left);
}

// The semaphore itself is beyond the checks; g_tableLock stands for it.
void fsf_lock() NO_THREAD_SAFETY_ANALYSIS { OSL_SemDown(OSL_SemOnce(fsf_lock_semaphore)); }
void fsf_unlock() NO_THREAD_SAFETY_ANALYSIS { OSL_SemUp(OSL_SemOnce(fsf_lock_semaphore)); }
void fsf_idLock() { OSL_SemDown(OSL_SemOnce(g_idsem)); }
void fsf_idUnlock() { OSL_SemUp(OSL_SemOnce(g_idsem)); }
void fsf_ghostLock() { OSL_SemDown(OSL_SemOnce(ghost_lock)); }
void fsf_ghostUnlock() { OSL_SemUp(OSL_SemOnce(ghost_lock)); }

IR* addOrIncrement(IR* ir) {
  IR* found = nullptr;
  {
    FsfTableHold hold;
    for (IR* existing : IRs) {
      if (existing != nullptr && existing->retired == 0 && existing->inode == ir->inode) {
        ++existing->openCount;
        found = existing;
        break;
      }
    }
    if (found == nullptr) {
      for (IR*& slot : IRs) {
        if (slot == nullptr) {
          OSL_Log(LOG_FSF, "fsf: Adding IR %x\n", low32(ir));
          slot = ir;
          return ir;
        }
      }
      OSL_Log(LOG_Error, "fsf: REALLY Out of IR space i=%d\n", FSF_MAX_IRS);
      return nullptr;
    }
  }
  // The new record was never in the table: it goes after the table lock, as
  // its map may go to the map cache, which may close leases.
  disposeRecord(ir);
  return found;
}

IR* fsf_findIR_(uint64_t inode, uint64_t inode2, int addRef) {
  FsfTableHold hold;
  IR* ir = findLocked(inode, inode2);
  if (ir != nullptr && addRef != 0) ++ir->openCount;
  return ir;
}

IR* fsf_findIR(uint64_t inode, uint64_t inode2) { return fsf_findIR_(inode, inode2, 0); }

IR* fsf_getIR(uint64_t inode, uint64_t inode2) {
  FsfTableHold hold;
  IR* ir = findLocked(inode, inode2);
  if (ir != nullptr) ++ir->users;
  return ir;
}

void fsf_holdIR(IR* ir) {
  if (ir == nullptr) return;
  FsfTableHold hold;
  ++ir->users;
}

void fsf_putIR(IR* ir) {
  if (ir == nullptr) return;
  {
    FsfTableHold hold;
    if (ir->users > 0) --ir->users;
    if (ir->users != 0 || ir->disposed == 0) return;
    takeOutLocked(ir);
  }
  freeRecord(ir);
}

int findAnyIR() {
  FsfTableHold hold;
  for (IR* ir : IRs) {
    if (ir != nullptr && ir->retired == 0) return 1;
  }
  return 0;
}

void fsf_addOpener(IR* ir, uint64_t pid) {
  if (ir == nullptr) return;
  bool kept = false;
  {
    FsfTableHold hold;
    constexpr int32_t room = static_cast<int32_t>(sizeof ir->openerPid / sizeof ir->openerPid[0]);
    if (ir->openers < room) {
      ir->openerPid[ir->openers++] = pid;
      kept = true;
    }
  }
  if (kept) core_stripeOpen(pid);
}

void fsf_dropOpener(IR* ir, uint64_t pid) {
  if (ir == nullptr) return;
  uint64_t owner = 0;
  {
    FsfTableHold hold;
    if (ir->openers <= 0) return;
    int32_t at = 0;
    for (int32_t i = 0; i < ir->openers; ++i)
      if (ir->openerPid[i] == pid) {
        at = i;
        break;
      }
    owner = ir->openerPid[at];
    for (int32_t i = at + 1; i < ir->openers; ++i) ir->openerPid[i - 1] = ir->openerPid[i];
    --ir->openers;
  }
  core_stripeClose(owner);
}

int decrementOrRemove(IR* ir) {
  FsfTableHold hold;
  --ir->openCount;
  if (FsfMount* m = ir->mount) {
    --m->refCount;
    OSL_Log(LOG_Debug1, "dec ref cnt %d here %s\n", static_cast<int>(m->refCount), m->name);
  }
  if (ir->openCount >= 1) return 0;
  // A record still in use keeps its slot, so its mount stays, until the
  // last user gives it back.
  ir->retired = 1;
  if (ir->users == 0) takeOutLocked(ir);
  return 1;
}

void disposeIR(IR* ir) {
  if (ir == nullptr) {
    OSL_Log(LOG_FSF, "attempt to dispose of NULL ir\n");
    return;
  }
  {
    FsfTableHold hold;
    ir->retired = 1;
    ir->disposed = 1;
    if (ir->users != 0) return;
    takeOutLocked(ir);
  }
  freeRecord(ir);
}

namespace {
IR* findLocked(uint64_t inode, uint64_t inode2) {
  for (IR* ir : IRs) {
    if (ir != nullptr && ir->retired == 0 && ir->inode == inode && ir->inode2 == inode2) return ir;
  }
  return nullptr;
}

void takeOutLocked(IR* ir) {
  for (IR*& slot : IRs) {
    if (slot == ir) slot = nullptr;
  }
}

void freeRecord(IR* ir) {
  FsfMount* mount = ir->mount;
  disposeRecord(ir);
  // A retired mount may have waited for this record alone.
  if (mount != nullptr) {
    FsfTableHold hold;
    fsf_reapMountLocked(mount);
  }
}

// disposeIR without the mount's release, for a record out of the table; never
// under the table lock, as the map cache may close leases.
void disposeRecord(IR* ir) {
  if (ir == nullptr) {
    OSL_Log(LOG_FSF, "attempt to dispose of NULL ir\n");
    return;
  }
  if (ir->map != nullptr) {
    if (core_addToMapCache(ir) == 0 && ir->map != nullptr) sanmem_free(ir->map);
    ir->map = nullptr;
  }
  fsf_discardAhead(ir);
  sharedsem_Destroy(ir->mapLock);
  sharedsem_Destroy(ir->sizeLock);
  if (ir->fileSem != nullptr) OSL_SemDestroy(ir->fileSem);
  if (ir->path != nullptr) sanmem_free(ir->path);
  OSL_Log(LOG_FSF, "fsf: disposeIR:%x\n", low32(ir));
  sanmem_free(ir);
}
}  // namespace

void fsf_shutdown() {
  // Taken out under the table lock, disposed of after it: a disposal may
  // close leases.
  IR* taken[FSF_MAX_IRS] = {};
  {
    FsfTableHold hold;
    for (int i = 0; i < FSF_MAX_IRS; ++i) {
      taken[i] = IRs[i];
      IRs[i] = nullptr;
    }
  }
  for (IR* ir : taken) {
    if (ir != nullptr) disposeRecord(ir);
  }
  mapcache_clear();
  fsf_RemoveMountsForced();
  OslSemaphore id = g_idsem.exchange(nullptr);
  if (id != nullptr) OSL_SemDestroy(id);
}

void fsf_clearAll() {
  OslSemaphore table = fsf_lock_semaphore.load();
  if (table != nullptr && OSL_SemIsTaken(table)) OSL_SemUp(table);
  OslSemaphore ghost = ghost_lock.load();
  if (ghost != nullptr && OSL_SemIsTaken(ghost)) OSL_SemUp(ghost);
  // The old table lock is forgotten, not destroyed: a late holder may still give it.
  fsf_lock_semaphore.store(nullptr);
  // The map locks stay: I/O in progress holds them and gives them back.
}
