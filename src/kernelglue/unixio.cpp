#include "kernelglue/unixio.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "directio/vmem.h"
#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfdio.h"
#include "filter/fsfcore.h"
#include "filter/fsfrw.h"
#include "filter/linecache.h"
#include "filter/maputils.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "filter/open.h"
#include "kernelglue/unixio_testing.h"
#include "lan/header.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

constexpr int UNIX_TOKEN_CHARS = 31;
constexpr int UNIX_LIST_CHARS = 1023;

// Scoped hold on the global semaphore, taken only when syncIO is 1 and the semaphore exists. The
// destructor releases what was recorded in big_ and does not look at the configuration again, so a
// change of syncIO in between cannot unbalance it. Copying is deleted because a copy would release
// twice.
class BigLock {
 public:
  BigLock() {
    if (g_BrimvexConfig->syncIO == 1 && bigALock != nullptr) {
      big_ = bigALock;
      OSL_SemDown(big_);
    }
  }
  ~BigLock() {
    if (big_ != nullptr) OSL_SemUp(big_);
  }
  BigLock(const BigLock&) = delete;
  BigLock& operator=(const BigLock&) = delete;

 private:
  OslSemaphore big_ = nullptr;
};

void dropHandle(IR* ir) {
  UnixOpenHandle* h = ir->openHandle;
  if (h == nullptr) return;
  // The record lets go of the handle before it is freed, so it never points at freed memory. The
  // cache is not closed here; a caller whose handle has one closes it first.
  ir->openHandle = nullptr;
  sanmem_free(h);
}

// Writes back and drops the lines over a range before a transfer that passes
// them by. A failed write-back is the transfer's error: the line stays
// cached and dirty, and a transfer past it would read older bytes from the
// disk or put newer ones there that the line's later write-back undoes.
[[nodiscard]] int32_t writeBackRange(UnixOpenHandle* h, int64_t offset, int64_t count) {
  return cache_flush(h->cache, offset, count, CACHE_FLUSH_WRITE_DROP);
}

// A line keeps the valid length it had at the end of the file; a write that
// starts beyond the end makes the bytes up to it part of the file, so the
// lines over that gap are written back and dropped first.
[[nodiscard]] int32_t dropLinesOverGap(UnixOpenHandle* h, IR* ir, int64_t offset) {
  const int64_t size = fsf_getFileSize_cb(ir);
  return offset > size ? writeBackRange(h, size, offset - size) : 0;
}

// A file forced onto NFS: what the cache holds goes back first (its
// write-back takes NFS too), or NFS would answer with older bytes and a later
// write-back would overwrite newer ones. A failed write-back is the error.
int32_t leaveToNfs(UnixOpenHandle* h) {
  if (h != nullptr && h->cache != nullptr) {
    const int32_t r = cache_flush(h->cache, 0, -1, CACHE_FLUSH_WRITE_DROP);
    if (r != 0) return r;
  }
  return UNIX_E_FORCED_LAN;
}

// The file's NFS size and change time as this record sees them now.
void takeAttributes(IR* ir) {
  const uint32_t requests = ir->mapRequests;
  int64_t size = 0, change = 0;
  if (unix_getAttr_cb(reinterpret_cast<void*>(static_cast<uintptr_t>(ir->inode)), &size, &change) != 0) return;
  ir->attrSize = size;
  ir->attrChange = change;
  ir->attrMapRequests = requests;
  ir->attrKnown = 1;
}

// The attributes after a good transfer that made a map exchange (the
// controller may have grown the file for this record): what a later size set
// over NFS compares with to see whether anyone changed the file since. A
// failed exchange (a lease that ran out) takes no new look.
void noteAttributes(IR* ir) {
  if ((ir->mode & IR_MODE_WRITE) == 0 || ir->ghost != 0 || ir->lazyMap != 0) return;
  if (ir->attrKnown != 0 && ir->attrMapRequests == ir->mapRequests) return;
  takeAttributes(ir);
}

// Closes no helper could take to the controller: sent again once one serves,
// so the controller's lease ends with the writer's size.
struct PendingClose {
  LeaseKey key;
  int64_t size;
  char host[FSF_MOUNT_HOST_BYTES];
};
std::mutex g_pendingLock;
std::vector<PendingClose> g_pending;  // under g_pendingLock

void keepClose(LeaseKey key, int64_t size, const char* host) {
  PendingClose p{};
  p.key = key;
  p.size = size;
  std::memcpy(p.host, host, sizeof(p.host));
  p.host[sizeof(p.host) - 1] = 0;
  std::lock_guard<std::mutex> hold(g_pendingLock);
  try {
    g_pending.push_back(p);
  } catch (const std::bad_alloc&) {
    OSL_Log(LOG_Error, "unix_close: close of key 0x%x not kept, %d waiting\n", key,
            static_cast<int>(g_pending.size()));
  }
}

// Closes sent at once: the rest go with the next opens.
constexpr int kClosesAtOnce = 64;

void sendKeptCloses() {
  for (int sent = 0; sent < kClosesAtOnce; ++sent) {
    PendingClose p{};
    {
      std::lock_guard<std::mutex> hold(g_pendingLock);
      if (g_pending.empty()) return;
      p = g_pending.back();
      g_pending.pop_back();
    }
    const int32_t r = fsfsp_CloseKey(p.key, p.size, p.host);
    OSL_Log(LOG_Info, "unix: kept close of key 0x%x size %lld sent: %d\n", p.key, static_cast<long long>(p.size),
            static_cast<int>(r));
    if (r == FS_E_SANQ_QKILLED) {
      keepClose(p.key, p.size, p.host);
      return;
    }
  }
}

// True when the file over NFS is as the record last saw it (size, when it
// is, in *size); false when it changed since, or cannot be seen.
bool unchangedSince(void* vnode, int64_t seenSize, int64_t seenChange, int64_t* size) {
  int64_t change = 0;
  if (unix_getAttr_cb(vnode, size, &change) != 0) {
    OSL_Log(LOG_Error, "unix: no attributes over NFS\n");
    return false;
  }
  if (*size == seenSize && change == seenChange) return true;
  OSL_Log(LOG_Error, "unix: the file changed since this client's lease (size %lld, was %lld)\n",
          static_cast<long long>(*size), static_cast<long long>(seenSize));
  return false;
}

// A last close the controller did not take: the size this client wrote goes
// to the file over NFS, unless the file changed since this record last saw
// it (another client rewrote it after the lease ended).
bool sizeOverNfs(void* vnode, void* filp, int64_t written, int64_t seenSize, int64_t seenChange) {
  int64_t size = 0;
  if (!unchangedSince(vnode, seenSize, seenChange, &size)) return false;
  if (size == written) return true;
  return unix_setSize_cb(vnode, filp, written) == 0;
}

// A write the cache takes is acknowledged before it reaches the disk: a lease
// due for renewal is renewed first, and one the controller no longer knows
// fails the write, as it would a direct one.
int32_t leaseForCachedWrite(IR* ir) {
  if (ir->lazyMap != 0 || ir->infiniteLease != 0 || timeLeftMS(ir) >= g_BrimvexConfig->renew) return 0;
  const int32_t r = fsfsp_renewLease(ir);
  return r == FS_E_BADKEY ? r : 0;
}

}  // namespace

// Tells whether any comma-separated token of list occurs anywhere in name. A null argument, an
// empty list or a leading '-' matches nothing, and a leading '*' matches every name. For example,
// the list ".tmp,/scratch/" matches "/data/scratch/a" by its second token.
int unix_match(const char* name, const char* list) {
  if (name == nullptr || list == nullptr) return 0;
  // Only the first 1023 characters of the list are looked at.
  const size_t len = strnlen(list, UNIX_LIST_CHARS);
  if (len == 0 || list[0] == '-') return 0;
  if (list[0] == '*') return 1;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < len && list[end] != ',') ++end;
    size_t n = end - start;
    // A longer token is compared by its first 31 characters only, which keeps the copy and its
    // terminator inside the buffer.
    if (n > UNIX_TOKEN_CHARS) n = UNIX_TOKEN_CHARS;
    char token[UNIX_TOKEN_CHARS + 1];
    std::memcpy(token, list + start, n);
    token[n] = 0;
    if (std::strstr(name, token) != nullptr) return 1;
    if (end >= len) return 0;
    start = end + 1;
  }
}

int32_t unix_open(const char* path, uint64_t inode, uint64_t inode2, void* vnode, int64_t size,
                  uint32_t mode, uint64_t reuse, int32_t noCache, bool* counted) {
  if (counted != nullptr) *counted = false;
  OSL_Log(LOG_FSF, "unix_open [%s] inode:%x filp:%x siz:%lld mode:%d reuse:%d hint:%d\n",
          path != nullptr ? path : "", static_cast<unsigned>(inode), low32(vnode),
          static_cast<long long>(size), static_cast<int>(mode), static_cast<int>(reuse),
          static_cast<int>(noCache));
  FsfMount* mount = fsf_FindMountForOpen(path);
  if (mount == nullptr) return 0;
  const FsfConfig* c = g_BrimvexConfig;
  int32_t result = 0;
  bool recorded = false;
  const bool serving = unix_helperServes_cb() != 0;
  if (serving) sendKeptCloses();
  if (!serving && fsf_findIR(inode, inode2) == nullptr) {
    // No exchange with the controller could be made: NFS serves this open.
    OSL_Log(LOG_FSF, "unix_open: [%s] no helper serves, left to NFS.\n", path);
  } else if (unix_match(path, c->excludeFuse)) {
    OSL_Log(LOG_FSF, "unix_open: [%s] Excluded from fusing.\n", path);
    result = UNIX_E_EXCLUDED;
  } else {
    uint32_t hyperOff = 0;
    if (unix_match(path, c->excludeHyper)) {
      OSL_Log(LOG_FSF, "unix_open: [%s] Hyper Extension OFF.\n", path);
      hyperOff = 1;
    }
    result = fsf_open(mount, path, inode, inode2, mode, size, reuse, hyperOff);
    if (result == 0) {
      IR* ir = fsf_findIR(inode, inode2);
      recorded = ir != nullptr;
      if (ir != nullptr) noteAttributes(ir);
      bool cacheOff = noCache != 0;
      if (unix_match(path, c->excludeCache)) {
        OSL_Log(LOG_FSF, "unix_open: [%s] Excluded from using the cache.\n", path);
        cacheOff = true;
      }
      if (c->cacheMode == 1) cacheOff = true;
      if (cacheOff && !unix_match(path, c->forceInclude)) {
        // No handle and no cache.
      } else if (ir == nullptr) {
        OSL_Log(LOG_Error, "unix_fsf: Couldn't re-find IR for [%s]!\n", path);
      } else {
        if (ir->fileSem != nullptr) OSL_SemDown(ir->fileSem);
        if (ir->openCount >= 2) {
          BigLock big;
          if (ir->openHandle != nullptr && ir->openHandle->cache != nullptr) {
            OSL_Log(LOG_FSF,
                    "uninx_open: [%s] referecnceCount:%d Closing cache due to multiple opens\n",
                    path, static_cast<int>(ir->openCount));
            cache_close(ir->openHandle->cache);
          }
          dropHandle(ir);
        } else if (ir->openHandle == nullptr && ir->ghost == 0) {
          BigLock big;
          auto* h = static_cast<UnixOpenHandle*>(
              sanmem_memalign(8, sizeof(UnixOpenHandle), "UNOP"));
          if (h == nullptr) {
            result = FS_E_NOMEM;
          } else {
            std::memset(h, 0, sizeof(UnixOpenHandle));
            h->ir = ir;
            h->openVnode = vnode;
            ir->openHandle = h;
            if (cache_open(&h->cache, h) != 0) h->cache = nullptr;
          }
        }
        if (ir->fileSem != nullptr) OSL_SemUp(ir->fileSem);
      }
    }
  }
  OSL_Log(LOG_FSF, "unix_open: result:%d\n", static_cast<int>(result));
  // The open's reference stays only with a record that counts it.
  if (!recorded) fsf_UnrefMount(mount);
  if (counted != nullptr) *counted = recorded;
  fsf_OpenDone(mount);
  return result;
}

int32_t unix_read(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved) {
  int32_t result = 0;
  {
    UnixIoLocks locks(ir);
    UnixOpenHandle* h = ir->openHandle;
    const FsfConfig* c = g_BrimvexConfig;
    if (ir->forceLAN != 0) {
      result = leaveToNfs(h);
    } else if (ir->lazyMap != 0 && c->minAccum != 0 && h != nullptr &&
               static_cast<int64_t>(c->minAccum) >=
                   static_cast<int64_t>(buffer->nBytes) + ir->bytesUnderMin) {
      *moved = static_cast<int64_t>(buffer->nBytes);
      result = cache_io_cb(h, 0, buffer, *offset, moved);
      if (result == 0) *offset += *moved;
    } else if (h != nullptr && h->cache != nullptr && direct != 0) {
      result = writeBackRange(h, *offset, static_cast<int64_t>(buffer->nBytes));
      if (result == 0) result = g_unixCoreCalls.read(ir, offset, buffer, moved);
      else *moved = 0;
    } else if (h != nullptr && h->cache != nullptr) {
      // Lines read under a lease that ended may hold bytes the file gave up.
      int askedAgain = 0;
      result = fsf_renewIfDue(ir, &askedAgain);
      if (askedAgain != 0) {
        const int32_t dropped = cache_flush(h->cache, 0, -1, CACHE_FLUSH_WRITE_DROP);
        result = fsf_firstError(result, dropped);
      }
      *moved = 0;
      if (result == 0) {
        *moved = static_cast<int64_t>(buffer->nBytes);
        result = cache_io(h->cache, 0, buffer, *offset, moved);
      }
      if (result == 0) {
        *offset += *moved;
        if (*moved == 0) result = g_unixCoreCalls.read(ir, offset, buffer, moved);
      }
    } else {
      result = g_unixCoreCalls.read(ir, offset, buffer, moved);
    }
  }
  if (result == 0) noteAttributes(ir);
  IncIOStats(*moved, g_BrimvexStats->usrIO);
  return result;
}

namespace {
// An append finds the end under the locks that every write of the file holds.
int32_t writeUnderLocks(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved,
                        bool append) {
  int32_t result = 0;
  {
    UnixIoLocks locks(ir);
    if (append) *offset = fsf_getFileSize_cb(ir);
    UnixOpenHandle* h = ir->openHandle;
    if (ir->forceLAN != 0) {
      result = leaveToNfs(h);
    } else if (h != nullptr && h->cache != nullptr && direct != 0) {
      result = dropLinesOverGap(h, ir, *offset);
      result = fsf_firstError(result, writeBackRange(h, *offset, static_cast<int64_t>(buffer->nBytes)));
      if (result == 0) result = g_unixCoreCalls.write(ir, offset, buffer, moved);
      else *moved = 0;
    } else if (h != nullptr && h->cache != nullptr) {
      result = dropLinesOverGap(h, ir, *offset);
      if (result == 0) result = leaseForCachedWrite(ir);
      if (result == 0) result = g_unixCoreCalls.appriseZ(ir, *offset);
      if (result != 0) {
        *moved = 0;
        OSL_Log(LOG_Error, "Error %d during fsf_appriseZ\n", static_cast<int>(result));
      } else if ((result = g_unixCoreCalls.reserve(ir, *offset, static_cast<int64_t>(buffer->nBytes))) != 0) {
        // The cache takes only what has room on the disk: its write-back
        // comes after the application was told the bytes were written.
        *moved = 0;
        OSL_Log(LOG_Error, "unix_write: no room for %lld bytes at %lld of %s: %d\n",
                static_cast<long long>(buffer->nBytes), static_cast<long long>(*offset),
                ir->path != nullptr ? ir->path : "", static_cast<int>(result));
      } else {
        *moved = static_cast<int64_t>(buffer->nBytes);
        result = cache_io(h->cache, 1, buffer, *offset, moved);
        if (result == 0) {
          *offset += *moved;
          if (ir->fileSize < *offset) fsf_setFileSize(ir, *offset);
        }
      }
    } else {
      result = g_unixCoreCalls.write(ir, offset, buffer, moved);
    }
  }
  if (result == 0) noteAttributes(ir);
  IncIOStats(*moved, g_BrimvexStats->usrIO);
  return result;
}
}  // namespace

int32_t unix_write(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved) {
  return writeUnderLocks(ir, buffer, offset, direct, moved, false);
}

int32_t unix_append(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved) {
  return writeUnderLocks(ir, buffer, offset, direct, moved, true);
}

namespace {

// The lease given back with the final size: by the core's close of the
// record (close: its last close, after which the record is gone) or, while
// the record lives on, by the core's give-back. A lease the controller no
// longer knows, and a cut it never takes, reach the file over NFS.
int32_t endLease(IR* ir, bool lastWriter, bool close) {
  // The record is gone after the core's last close; what a refused close
  // needs of it is kept here.
  const int64_t size = fsf_getFileSize_cb(ir);
  const int64_t written = ir->sizeHighWater < size ? ir->sizeHighWater : size;
  const bool seen = ir->attrKnown != 0;
  const int64_t seenSize = ir->attrSize, seenChange = ir->attrChange;
  const LeaseKey key = ir->leaseKey;
  char host[FSF_MOUNT_HOST_BYTES] = "";
  if (ir->mount != nullptr) std::memcpy(host, ir->mount->host, sizeof(host) - 1);
  void* fileVnode = reinterpret_cast<void*>(static_cast<uintptr_t>(ir->inode));
  void* filp = ir->filp;
  const bool shrunkBefore = ir->shrunk != 0;
  int32_t core = close ? g_unixCoreCalls.close(ir) : g_unixCoreCalls.giveBackLease(ir);
  // A give-back under a new lease (the controller restarted) leaves the cut
  // of the old lease's preallocation to this close.
  const bool shrunk = close ? shrunkBefore : ir->shrunk != 0;
  if (!close && core == 0) ir->shrunk = 0;
  const bool unknown = core == FS_E_BADKEY, undelivered = core == FS_E_SANQ_QKILLED;
  if ((unknown || undelivered) && lastWriter && filp != nullptr) {
    // The controller lost the lease (it restarted, or the lease ran out), or
    // no helper took the close to it: the size goes to the file over NFS
    // instead, and an undelivered close goes again once a helper serves.
    OSL_Log(LOG_Error, "unix_close: %s, size %lld set over NFS\n",
            unknown ? "lease unknown to the controller" : "close not delivered", static_cast<long long>(written));
    if (seen && sizeOverNfs(fileVnode, filp, written, seenSize, seenChange)) {
      if (undelivered) keepClose(key, written, host);
      core = 0;
    } else {
      OSL_Log(LOG_Error, "unix_close: size %lld could not be set over NFS\n", static_cast<long long>(written));
    }
  } else if (core == 0 && lastWriter && shrunk && filp != nullptr) {
    // A truncation cut the file: the controller never sets a size below one
    // it was told, so the cut goes over NFS once the lease is given back.
    if (unix_setSize_cb(fileVnode, filp, size) != 0) {
      OSL_Log(LOG_Error, "unix_close: truncation to %lld could not be set over NFS\n",
              static_cast<long long>(size));
    }
  }
  return core;
}

// The size the controller is to know, told now: SetSize, or over NFS when
// the controller does not take it. Cut over NFS, the file frees blocks the
// map still names, so its transfers go over NFS from then on.
int32_t sendSize(IR* ir) {
  if (ir->ghost || ir->lazyMap || fsf_getFileSize_cb(ir) == ir->mdcSize) return 0;
  // A reader has no size to give: it would undo another host's truncation.
  if ((ir->mode & IR_MODE_WRITE) == 0) return 0;
  const int32_t r = g_unixCoreCalls.flushFileSize(ir);
  if (r == 0) return 0;
  const int64_t size = fsf_getFileSize_cb(ir);
  void* fileVnode = reinterpret_cast<void*>(static_cast<uintptr_t>(ir->inode));
  // A lease the controller lost: only a file nobody changed since takes it.
  const bool lost = r == FS_E_BADKEY || r == FS_E_SANQ_QKILLED;
  int64_t now = 0;
  if (ir->filp == nullptr ||
      (lost && (ir->attrKnown == 0 || !unchangedSince(fileVnode, ir->attrSize, ir->attrChange, &now))) ||
      unix_setSize_cb(fileVnode, ir->filp, size) != 0) {
    OSL_Log(LOG_Error, "unix_sync: size %lld reached neither the controller (%d) nor NFS\n",
            static_cast<long long>(size), static_cast<int>(r));
    return r;
  }
  OSL_Log(LOG_Error, "unix_sync: size %lld set over NFS, the controller answered %d\n",
          static_cast<long long>(size), static_cast<int>(r));
  ir->forceLAN = 1;
  ir->forceLANError = r;
  return 0;
}

// Writes back the cache's dirty lines (mode CACHE_FLUSH_KEEP or
// CACHE_FLUSH_WRITE_DROP); the first error. Locks held by the caller.
int32_t writeBackLocked(IR* ir, int32_t mode) {
  UnixOpenHandle* h = ir->openHandle;
  return h != nullptr && h->cache != nullptr ? cache_flush(h->cache, 0, -1, mode) : 0;
}

}  // namespace

int32_t unix_close(IR* ir, void* vnode) {
  int32_t cacheResult = 0;
  bool lastWriter = false;
  {
    UnixIoLocks locks(ir);
    OSL_Log(LOG_FSF, "unix_close:  ir:%x\n", low32(ir));
    lastWriter = ir->openCount == 1 && (ir->mode & IR_MODE_WRITE) != 0 && ir->ghost == 0;
    // An ask ahead ends before the lease does, and before the file's attributes are seen.
    if (ir->openCount == 1) (void)fsf_takeAhead(ir, AheadTake::Drop);
    UnixOpenHandle* h = ir->openHandle;
    if (h != nullptr && h->cache != nullptr) {
      if (ir->openCount == 1) {
        h->lastClose = 1;
        cacheResult = cache_close(h->cache);
        dropHandle(ir);
      } else if (h->openVnode == vnode) {
        h->openVnode = nullptr;
      }
    } else if (h != nullptr && ir->openCount == 1) {
      dropHandle(ir);
    }
  }
  if (lastWriter && cacheResult == 0) noteAttributes(ir);
  const int32_t core = endLease(ir, lastWriter, true);
  const int32_t result = fsf_firstError(cacheResult, core);
  OSL_Log(LOG_FSF, "unix_close: returning:%d\n", static_cast<int>(result));
  return result;
}

int32_t unix_sync(IR* ir) {
  if (ir == nullptr) return -1;
  UnixIoLocks locks(ir);
  int32_t result = writeBackLocked(ir, CACHE_FLUSH_KEEP);
  // A size beyond what reached the disk would show what lies there.
  if (result == 0) result = sendSize(ir);
  OSL_Log(LOG_Hook, "unix_sync: ir:%x exit:%d\n", low32(ir), static_cast<int>(result));
  return result;
}

int32_t unix_closeFlush(IR* ir) {
  if (ir == nullptr) return -1;
  UnixIoLocks locks(ir);
  // The last open of this host's writer gives its lease back now, with the
  // final size, so the controller trims the file before close(2) returns.
  const bool lastWriter = ir->openCount == 1 && (ir->mode & IR_MODE_WRITE) != 0 && ir->ghost == 0;
  int32_t result = writeBackLocked(ir, lastWriter ? CACHE_FLUSH_WRITE_DROP : CACHE_FLUSH_KEEP);
  if (result == 0 && lastWriter) noteAttributes(ir);
  if (result == 0) result = lastWriter ? endLease(ir, true, false) : sendSize(ir);
  OSL_Log(LOG_Hook, "unix_closeFlush: ir:%x exit:%d\n", low32(ir), static_cast<int>(result));
  return result;
}

int32_t unix_flush(IR* ir, int64_t start, int64_t length, int32_t mode) {
  if (ir == nullptr) return -1;
  int32_t result = 0;
  {
    UnixIoLocks locks(ir);
    OSL_Log(LOG_Hook, "unix_flush: ir:%x uc:%x\n", low32(ir), low32(ir->openHandle));
    UnixOpenHandle* h = ir->openHandle;
    if (h != nullptr && h->cache != nullptr) {
      result = cache_flush(h->cache, start, length, mode);
      OSL_Log(LOG_Hook, "flushed cache:%d\n", static_cast<int>(result));
      if (result == 0 && ir->lazyMap == 0) result = g_unixCoreCalls.flush(ir);
    }
  }
  OSL_Log(LOG_Hook, "unix_flush: exit:%d\n", static_cast<int>(result));
  return result;
}

namespace {

// The MIN settings, while the file has no map yet: -1 (the transfer goes
// over NFS) until the bytes asked for reach them, else 0.
int32_t belowMinimum(UnixOpenHandle* handle, int32_t op, int64_t offset, int64_t asked) {
  IR* ir = handle->ir;
  const FsfConfig* c = g_BrimvexConfig;
  if (op == 1 && c->minWrite != 0) {
    ir->bytesUnderMin += asked;
    if (ir->bytesUnderMin < static_cast<int64_t>(c->minWrite)) return -1;
    unix_flush_cb(ir, handle->openVnode);
  } else if (op == 0 && c->minAccum != 0) {
    int64_t left = fsf_getFileSize_cb(ir) - offset;
    if (left < 0) left = 0;
    ir->bytesUnderMin += asked < left ? asked : left;
    if (static_cast<int64_t>(c->minAccum) >= ir->bytesUnderMin) return -1;
  }
  return 0;
}

// The controller no longer knows this client's lease: NFS may write only
// while nobody changed the file since.
bool leaseGoneAndFileChanged(IR* ir, int32_t op, int32_t direct) {
  if (op != 1 || direct != FS_E_BADKEY) return false;
  int64_t now = 0;
  return ir->attrKnown == 0 ||
         !unchangedSince(reinterpret_cast<void*>(static_cast<uintptr_t>(ir->inode)), ir->attrSize, ir->attrChange, &now);
}

// The range over NFS, for the result direct that sent it there (a direct
// path's failure, or -1 and -359 when it was passed by); what NFS moved is
// counted as missed by the direct path.
int32_t overNfs(UnixOpenHandle* handle, int32_t op, VmemDesc* buffer, int64_t offset, int64_t asked,
                bool closing, int32_t direct) {
  IR* ir = handle->ir;
  uint64_t n = static_cast<uint64_t>(asked);
  const int32_t result = unix_cache_cb(ir, handle->openVnode, op, buffer, offset, &n);
  OSL_Log(LOG_Debug1, "unix cache cb, over lan, result:%d nbytes:%d\n", static_cast<int>(result),
          static_cast<int>(asked));
  if (result != 0 && closing) {
    OSL_Log(LOG_Error, "unix_kernel: %lld bytes at %lld of %s lost at close, error %d, over NFS %d\n",
            ll(asked), ll(offset), ir->path != nullptr ? ir->path : "", static_cast<int>(direct),
            static_cast<int>(result));
  }
  if (result != 0) return result;
  if (op == 0) {
    fsf_count(g_BrimvexStats->missedRead, static_cast<uint64_t>(asked));
  } else {
    fsf_count(g_BrimvexStats->missedWritten, static_cast<uint64_t>(asked));
    // The size follows what NFS wrote: a failed direct write may have
    // taken back the size the cache's writes had set.
    fsf_noteWritten(ir, offset + asked);
    // This write changed the file over NFS itself.
    if (ir->attrKnown != 0) takeAttributes(ir);
  }
  return 0;
}

}  // namespace

int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* buffer, int64_t offset,
                    int64_t* count) {
  IR* ir = handle->ir;
  const int64_t asked = *count;
  OSL_Log(LOG_Debug2, "unix_kernel:cache_io_cb: nbytes:%d pos:%lld\n", static_cast<int>(asked), ll(offset));
  // A file forced onto NFS: reads fail over to NFS in the hook; a line the
  // cache acknowledged has no one left to send it but this write.
  const bool forced = ir->forceLAN != 0;
  if (forced && op == 0) return UNIX_E_FORCED_LAN;
  int32_t result = forced ? UNIX_E_FORCED_LAN : ir->lazyMap != 0 ? belowMinimum(handle, op, offset, asked) : 0;
  const bool lan = result != 0;
  if (result == 0) {
    int64_t position = offset;
    result = op == 0 ? g_unixCoreCalls.read(ir, &position, buffer, count)
                     : g_unixCoreCalls.write(ir, &position, buffer, count);
  }
  if (result == BLKIO_PROCESS_TERM_ERROR) {
    OSL_Log(LOG_Error, "Failed to %s for file %s error: BLKIO_PROCESS_TERM_ERROR\n",
            op == 0 ? "READ" : "WRITE", ir->path != nullptr ? ir->path : "");
    return result;
  }
  if (result == 0) return 0;
  // The write-back of the last close: its error reaches no application, so
  // the acknowledged bytes go over NFS whatever ONFAIL says.
  const bool closing = op == 1 && handle->lastClose != 0;
  if (g_BrimvexConfig->onFail != ONFAIL_LAN && !lan && !closing) return result;
  // The NFS transfer goes through the record's own vnode and open, which
  // stay until its last close is done.
  if (handle->openVnode == nullptr && ir->filp == nullptr) {
    OSL_Log(LOG_Error, "unix_kernel: Could not do cache-back to LAN due to filp closed.\n");
    if (closing) {
      OSL_Log(LOG_Error, "unix_kernel: %lld bytes at %lld of %s lost at close, error %d\n", ll(asked),
              ll(offset), ir->path != nullptr ? ir->path : "", static_cast<int>(result));
    }
    return result;
  }
  if (leaseGoneAndFileChanged(ir, op, result)) {
    OSL_Log(LOG_Error, "unix_kernel: %lld bytes at %lld of %s not written: lease unknown to the controller\n",
            ll(asked), ll(offset), ir->path != nullptr ? ir->path : "");
    return result;
  }
  *count = asked;
  return overNfs(handle, op, buffer, offset, asked, closing, result);
}

// Does nothing. cache_io_cb ignores the result, so the write that reaches minWrite simply goes on
// to fsf_write.
int32_t unix_flush_cb(IR*, void*) { return 0; }
