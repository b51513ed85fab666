#include "filter/fsfrw.h"

#include <cstdio>
#include <cstring>

#include "directio/blockio.h"
#include "directio/stripeio.h"
#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/corecalls.h"
#include "filter/fsfcmd.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fsfdio.h"
#include "filter/mapcache.h"
#include "filter/mdcclient.h"
#include "filter/open.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

constexpr uint32_t FORCE_REASON_READ = 1;
constexpr uint32_t FORCE_REASON_WRITE = 2;
constexpr uint32_t FORCE_REASON_ZFILL = 3;
constexpr uint32_t FORCE_REASON_LEASE = 4;
// The I/O is for NFS to do (the kernel glue's forced-onto-NFS status).
constexpr int32_t FSF_OVER_NFS = -359;
constexpr uint32_t ZFILL_CHUNK = 65536;

FsfConfig* cfg() { return g_BrimvexConfig; }

// Holds a record's size lock (when it has one) for a scope.
class SizeLockHold {
 public:
  // A record without a size lock gives a null sem_, and both ends then do nothing. Pointer and
  // mode are kept so that the release matches the acquire.
  SizeLockHold(IR* ir, int32_t mode) : sem_(ir->sizeLock), mode_(mode) {
    if (sem_) sharedsem_Down(sem_, mode_);
  }
  ~SizeLockHold() {
    if (sem_) sharedsem_Up(sem_, mode_);
  }
  // A copy would release the same lock a second time in its destructor.
  SizeLockHold(const SizeLockHold&) = delete;
  SizeLockHold& operator=(const SizeLockHold&) = delete;

 private:
  SharedSem* sem_;
  int32_t mode_;
};

// The ghost lock for a scope.
class GhostHold {
 public:
  GhostHold() { fsf_ghostLock(); }
  ~GhostHold() { fsf_ghostUnlock(); }
  GhostHold(const GhostHold&) = delete;
  GhostHold& operator=(const GhostHold&) = delete;
};

void forceLan(IR* ir, int32_t r, uint32_t reason);

int32_t renewIfDue(IR* ir) { return fsf_renewIfDue(ir, nullptr); }

// Tells the MDC the size every UPDATESIZE while it differs; a lastSizeUpdate
// of 0 asks for it at once.
void updateSizeIfDue(IR* ir, const char* why) {
  const uint32_t since = OSL_MSeconds() - ir->lastSizeUpdate;
  // A failed update leaves mdcSize behind, so it is sent again when due;
  // fsync and close report their own.
  if ((ir->lastSizeUpdate == 0 || since > cfg()->updateSize) && ir->mdcSize != fsf_getFileSize_cb(ir))
    (void)fsf_setSize(ir, why);
}

void forceLan(IR* ir, int32_t r, uint32_t reason) {
  ir->forceLAN = 1;
  ir->forceLANError = r;
  ir->forceLANReason = reason;
}

int32_t onFail(IR* ir, int32_t r, uint32_t reason) {
  if (r == 0) return 0;
  // A caller's buffer that cannot be copied is the caller's fault, not the path's.
  if (r == BLKIO_E_COPY) return r;
  if (r == FSF_OVER_NFS) return r;
  const char* who = reason == FORCE_REASON_READ ? "fsf_read" : "fsf_write";
  switch (cfg()->onFail) {
    case ONFAIL_LAN:
      OSL_Log(LOG_Error, "%s setting forceLAN,  error %d\n", who, r);
      forceLan(ir, r, reason);
      break;
    case ONFAIL_ERROR:
      OSL_Log(LOG_Error, "%s error %d\n", who, r);
      ir->forceLAN = 0;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

int32_t fsf_renewIfDue(IR* ir, int* askedAgain) {
  if (askedAgain != nullptr) *askedAgain = 0;
  if (ir->ghost || ir->lazyMap || timeLeftMS(ir) >= cfg()->renew) return 0;
  const int32_t r = fsfsp_renewLease(ir);
  // A writer whose lease ran out fails its transfer: the file may have
  // changed under it. A lease not renewed while a change waits, and a
  // reader's that ended, ask again: the map may name blocks the file gave up.
  if (r != FS_E_BADKEY && r != FS_E_LEASEGONE) return r;
  if (r == FS_E_BADKEY && (ir->mode & IR_MODE_WRITE) != 0) return r;
  OSL_Log(LOG_FSF, "lease 0x%x ended by the controller: asking for the map again\n", ir->leaseKey);
  if (askedAgain != nullptr) *askedAgain = 1;
  if (getFakeMap(ir) == 0 && core_getMap(ir, 1, -1) == 0) return 0;
  forceLan(ir, r, FORCE_REASON_LEASE);
  return FSF_OVER_NFS;
}

int32_t fsf_setSize(IR* ir, const char* why) {
  const int64_t size = fsf_getFileSize_cb(ir);
  OSL_Log(LOG_FSF, "fsf_setSize ir:%x siz:%lld why:%s\n", low32(ir), ll(size), why);
  return fsfsp_setSize(ir, size);
}

int32_t fsf_flushFileSize(IR* ir) {
  if (fsf_getFileSize_cb(ir) != ir->mdcSize) return fsf_setSize(ir, "flshFS");
  return 0;
}

int32_t fsf_flush(IR* ir) {
  if (ir != nullptr && !ir->ghost && fsf_getFileSize_cb(ir) != ir->mdcSize) ir->lastSizeUpdate = 0;
  return 0;
}

int32_t fsf_read(IR* ir, int64_t* position, VmemDesc* data, int64_t* moved) {
  OSL_Log(LOG_LogIO, "fsf_read entered ir:%x pos:%lld n:%d\n", low32(ir), ll(*position),
          static_cast<int>(data->nBytes));
  *moved = 0;
  // A ghost file's transfers belong to its opens (ghost_read).
  if (ir->ghost) return -1;
  OSL_Log(LOG_LogIO, "fsf_read: start of read, filesize:%lld ir:%x buf:%x pos:%lld n:%d\n",
          ll(fsf_getFileSize_cb(ir)), low32(ir), static_cast<unsigned>(data->vaddr), ll(*position),
          static_cast<int>(data->nBytes));
  int32_t r = 0;
  if (ir->forceLAN) {
    r = -1;
  } else {
    if (ir->lazyMap) r = core_getMap(ir, 0, -1);
    if (r == 0) r = renewIfDue(ir);
    if (r == 0) {
      updateSizeIfDue(ir, "read");
      bool refetched = false;
      for (;;) {
        {
          SizeLockHold hold(ir, SHAREDSEM_SHARED);
          r = fsf_directIO(FSF_OP_READ, ir, position, data, moved);
        }
        if (*moved != 0) {
          ir->eofCount = 0;
          break;
        }
        ++ir->eofCount;
        if (static_cast<uint32_t>(ir->eofCount) <= cfg()->neof) return r;
        if (!refetched) {
          OSL_Log(LOG_FSF, "--EOF's forcing a re-get of map...\n");
          OSL_SleepMS(cfg()->eofDelay);
          // The fresh map brings the controller's size: it must know ours
          // first, or a size this open set would be taken back. Should it not
          // hear it, a writer's own size still stands (handleNewMap).
          (void)fsf_flushFileSize(ir);
          fsfsp_GetExtendedMap(ir, -1, 0, MAP_FLAGS_ALLOCATE);
          refetched = true;
          continue;
        }
        // Still at the end after a fresh map: end of file, unless NFS is to
        // answer instead.
        if (cfg()->onFail == ONFAIL_LAN) {
          OSL_Log(LOG_Error,
                  "fsf_read: Read return 0 bytes.  Likely EOF reached. NEOF sets the number of retries for EOF\n");
          r = -1;
        } else {
          OSL_Log(LOG_FSF, "fsf_read: Read return 0 bytes.  Likely EOF reached.\n");
          r = 0;
        }
        break;
      }
    }
  }
  r = onFail(ir, r, FORCE_REASON_READ);
  OSL_Log(LOG_LogIO, "fsf_read exit:%d bytesMoved:%d\n", r, static_cast<int>(*moved));
  return r;
}

int32_t fsf_write(IR* ir, int64_t* position, VmemDesc* data, int64_t* moved) {
  OSL_Log(LOG_LogIO, "fsf_write entered\n");
  *moved = 0;
  if (ir->ghost) return -1;
  int32_t r = 0;
  const int64_t count = static_cast<int64_t>(data->nBytes);
  if (ir->forceLAN) {
    r = -1;
  } else {
    if (ir->lazyMap) r = core_getMap(ir, 0, *position + count);
    if (r == 0) {
      ir->eofCount = 0;
      updateSizeIfDue(ir, "write");
      r = renewIfDue(ir);
    }
    if (r == 0) {
      r = fsf_appriseZ(ir, *position);
      if (r != 0) OSL_Log(LOG_LogIO, "fsf_write: error in fsf_appriseZ res is %d\n", r);
    }
    if (r == 0) {
      const int64_t size = fsf_getFileSize_cb(ir);
      const int32_t mode = *position + count < size ? SHAREDSEM_SHARED : SHAREDSEM_EXCLUSIVE;
      SizeLockHold hold(ir, mode);
      const bool extends = *position + count > size;
      r = fsf_directIO(FSF_OP_WRITE, ir, position, data, moved);
      if (r == 0) fsf_noteWritten(ir, *position);
      // Only a file that grows needs room ahead: a write over its bytes does not.
      if (r == 0 && extends) fsf_askAhead(ir, *position, count);
      OSL_Log(LOG_LogIO, "fsf_write: end of write, filesize:%lld\n", ll(fsf_getFileSize_cb(ir)));
    }
  }
  r = onFail(ir, r, FORCE_REASON_WRITE);
  OSL_Log(LOG_LogIO, "fsf_write exit:%d\n", r);
  return r;
}

int32_t fsf_appriseZ(IR* ir, int64_t offset) {
  SizeLockHold hold(ir, SHAREDSEM_EXCLUSIVE);
  if (!(ir->sizeHighWater < offset && cfg()->zfill)) return 0;
  OSL_Log(LOG_FSF, "fsf_appriseZ: zfil\n");
  uint32_t align = ir->mount && ir->mount->vol ? ir->mount->vol->BlockSize : 512;
  if (align < 8 || (align & (align - 1)) != 0) align = 8;
  if (align > 8192) align = 8192;
  sanmem_ptr<uint8_t> zeros(static_cast<uint8_t*>(sanmem_memalign(-static_cast<int32_t>(align), ZFILL_CHUNK, "APPZ")));
  if (!zeros) return FS_E_NOMEM;
  // Room for the whole gap first: a gap the volume cannot hold is refused
  // before any of it is written, so a failed fill leaves the file as it was.
  int32_t r = fsf_reserve(ir, ir->sizeHighWater, offset - ir->sizeHighWater);
  if (r != 0) OSL_Log(LOG_Error, "fsf_appriseZ: no room for %lld bytes of zeros: %d\n", ll(offset - ir->sizeHighWater), r);
  while (r == 0 && ir->sizeHighWater < offset) {
    const int64_t gap = offset - ir->sizeHighWater;
    const int64_t n = gap < ZFILL_CHUNK ? gap : ZFILL_CHUNK;
    int64_t pos = ir->sizeHighWater;
    VmemDesc d{reinterpret_cast<uintptr_t>(zeros.get()), static_cast<uint64_t>(n), VMEM_ADDR_KERNEL, 0};
    int64_t moved = 0;
    r = fsf_directIO(FSF_OP_WRITE, ir, &pos, &d, &moved);
    fsf_noteWritten(ir, pos);
  }
  if (r != 0 && cfg()->onFail == ONFAIL_LAN) {
    OSL_Log(LOG_Error, "fsf_appriseZ setting forceLAN, error %d\n", r);
    forceLan(ir, r, FORCE_REASON_ZFILL);
  }
  return r;
}

int32_t fsf_extendZeroed(IR* ir, int64_t size) {
  if (ir->ghost) return 0;
  if (ir->forceLAN) return -1;
  int32_t r = 0;
  if (ir->lazyMap) r = core_getMap(ir, 0, size);
  if (r == 0) r = renewIfDue(ir);
  if (r == 0) r = fsf_appriseZ(ir, size);
  return onFail(ir, r, FORCE_REASON_ZFILL);
}

int32_t ghost_write(char** reply, VmemDesc* data, int64_t* moved) {
  GhostHold hold;
  *moved = 0;
  if (fsf_callerIsRoot_cb() == 0) return -1;
  // Room for the longest command, a line end, and a byte that shows more.
  constexpr uint32_t room = GHOST_COMMAND_MAX + 3;
  sanmem_ptr<char> line(static_cast<char*>(sanmem_memalign(-8, room + 1, "GW__")));
  if (!line) return -1;
  if (*reply == nullptr) {
    *reply = static_cast<char*>(sanmem_memalign(-8, GHOST_REPLY_BYTES, "GW1_"));
    if (*reply == nullptr) return -1;
  }
  const uint64_t count = data->nBytes;
  const uint32_t take = count < room ? static_cast<uint32_t>(count) : room;
  VmemDesc dst{reinterpret_cast<uintptr_t>(line.get()), take, VMEM_ADDR_KERNEL, 0};
  if (take > 0 && vmem_memcpy_cb(&dst, data, static_cast<int32_t>(take)) != 0) return BLKIO_E_COPY;
  uint32_t len = take;
  if (len > 0 && line.get()[len - 1] == '\n') {
    --len;
    if (len > 0 && line.get()[len - 1] == '\r') --len;
  }
  line.get()[len] = 0;
  if (count > room || len > static_cast<uint32_t>(GHOST_COMMAND_MAX)) {
    std::snprintf(*reply, GHOST_REPLY_BYTES, "ERROR|Command longer than %d bytes\n", GHOST_COMMAND_MAX);
    OSL_Log(LOG_Error, "ghost_write: command of %llu bytes refused\n", static_cast<unsigned long long>(count));
  } else {
    std::memset(*reply, 0, GHOST_REPLY_BYTES);
    core_processConfig(*reply, line.get(), GHOST_REPLY_BYTES);
    (*reply)[GHOST_REPLY_BYTES - 1] = 0;
  }
  *moved = static_cast<int64_t>(count);
  return 0;
}

int32_t ghost_read(char** reply, VmemDesc* data, int64_t* moved) {
  GhostHold hold;
  *moved = 0;
  if (fsf_callerIsRoot_cb() == 0) return -1;
  if (*reply == nullptr) return 0;
  const uint64_t len = strnlen(*reply, GHOST_REPLY_BYTES - 1);
  const uint64_t n = len < data->nBytes ? len : data->nBytes;
  VmemDesc src{reinterpret_cast<uintptr_t>(*reply), n, VMEM_ADDR_KERNEL, 0};
  // The reply stays for another read when it could not be copied out.
  if (n > 0 && vmem_memcpy_cb(data, &src, static_cast<int32_t>(n)) != 0) return BLKIO_E_COPY;
  *moved = static_cast<int64_t>(n);
  sanmem_free(*reply);
  *reply = nullptr;
  return 0;
}

namespace {

// The lease of a record's last open: kept by the map cache, left to run out
// (tacit close) or given back with the final size.
int32_t endLease(IR* ir) {
  const int cached = core_addToMapCache(ir);
  const bool sameSize = ir->mdcSize == fsf_getFileSize_cb(ir);
  if (timeLeftMS(ir) < cfg()->tacitClose && sameSize) {
    OSL_Log(LOG_Error, "Skipping close\n");
  } else if (ir->infiniteLease) {
    OSL_Log(LOG_Error, "We shouldn't be here.\n");
  } else if (cached) {
    OSL_Log(LOG_Error, "We shouldn't be here either.\n");
    if (!sameSize) return fsf_setSize(ir, "close");
  } else {
    return fsfsp_Close(ir);
  }
  return 0;
}

}  // namespace

int32_t fsf_giveBackLease(IR* ir) {
  if (ir == nullptr || ir->ghost || ir->lazyMap || ir->infiniteLease) return 0;
  OSL_Log(LOG_FSF, "fsf_giveBackLease ir:%x\n", low32(ir));
  (void)fsf_takeAhead(ir, AheadTake::Drop);
  const int32_t r = endLease(ir);
  // The map's lease is gone: the next transfer asks for a new one.
  if (getFakeMap(ir) != 0) forceLan(ir, FS_E_NOMEM, FORCE_REASON_WRITE);
  return r;
}

int32_t fsf_close(IR* ir) {
  if (ir == nullptr) return 0;
  OSL_Log(LOG_FSF, "fsf_close called, ir:%x\n", low32(ir));
  fsf_flush(ir);
  fsf_dropOpener(ir, static_cast<uint64_t>(OSL_GetProcessId()));
  const int last = decrementOrRemove(ir);
  if (!ir->didFusedIO) fsf_count(g_BrimvexStats->closedNoDirect);
  int32_t r = 0;
  if (last) (void)fsf_takeAhead(ir, AheadTake::Drop);
  if (last && !ir->ghost) r = endLease(ir);
  if (last) disposeIR(ir);
  OSL_Log(LOG_FSF, "fsf_close returning:%d\n", r);
  return r;
}
