#include "filter/fsfdio.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "directio/align.h"
#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/corecalls.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "filter/open.h"
#include "platform/kernel/kosl.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

constexpr int32_t MAX_READ_HOLES = 100;
constexpr int32_t MAX_WRITE_HOLES = 2;
constexpr int PRIM_TRIES = 5;

// Where the record's map ends, and its allocation and size; an absent map
// covers nothing.
int64_t mapEnd(const IR* ir) { return ir->map ? ir->map->fileOffset + ir->map->fileBytes : 0; }
int64_t mapAllocation(const IR* ir) { return ir->map ? ir->map->allocation : 0; }
int64_t mapFileSize(const IR* ir) { return ir->map ? ir->map->fileSize : 0; }
int32_t mapExtents(const IR* ir) { return ir->map ? ir->map->nExtents : 0; }


const char* pathOf(const IR* ir) { return ir->path ? ir->path : ""; }

// Asks the MDC for space until the map's allocation reaches end; the lock is
// held on return when the result is 0.
int32_t coverAllocation(IR* ir, int64_t end, MapLockShared& lock) {
  while (end > mapAllocation(ir)) {
    // An ask under way is waited for, and used when it covers end.
    if (fsf_aheadState(ir) != AheadState::None) {
      lock.give();
      (void)fsf_takeAhead(ir, AheadTake::Wait);
      lock.take();
      continue;
    }
    OSL_Log(LOG_FSF, "Op=WRITE needing to stretch file because %lld is > allocation:%lld\n", ll(end),
            ll(mapAllocation(ir)));
    const int64_t before = mapAllocation(ir);
    const int64_t start = mapEnd(ir);
    lock.give();
    const int32_t r = fsfsp_GetExtendedMap(ir, end, start, MAP_FLAGS_ALLOCATE);
    if (r != 0) return r;
    lock.take();
    // A reply that gave no more room can only be asked again for ever.
    if (end > mapAllocation(ir) && (mapExtents(ir) == 0 || mapAllocation(ir) <= before)) return FSF_E_NOEXTEND;
  }
  return 0;
}

// The alignment of the volume's transfers: the DMA granularity or the block.
int64_t transferAlign(const IR* ir) {
  uint32_t dmaAlign = 0, dmaGranularity = 0;
  directIO_getDMAsizes_cb(&dmaAlign, &dmaGranularity);
  const uint32_t blockSize = ir->mount->vol->BlockSize;
  return dmaGranularity > blockSize ? dmaGranularity : blockSize;
}

}  // namespace

void sanos_log(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Passing the finished text through "%s" keeps a percent sign in it from being read as a format.
  // Text beyond 1023 characters is cut.
  OSL_Log(GetLogLevel(), "%s", text);
}

namespace {

// What the primitive does after an engine result; a result not listed in
// the policy ends the transfer with it (-1, -2, positive and unknown ones).
enum class Retry : uint8_t {
  Panic,     // the engine's internal failures: logged, the result stands
  HsmWait,   // wait for the offline file or the unwritten space, then refresh
  Refresh,   // refresh the map and try again while under the limit
  Relayout,  // ask for the whole map with the layout flag, again while under the limit
};

// Results of one call counted against a limit.
enum RetryCounter : uint8_t { COUNT_HSM_WAITS, COUNT_READ_HOLES, COUNT_WRITE_HOLES, COUNT_LAYOUTS, RETRY_COUNTERS };

struct RetryRule {
  int32_t result;
  Retry action;
  RetryCounter counter;   // unused by Panic
  int32_t limit;          // earlier results of the counter tolerated (Refresh, Relayout)
  int32_t giveUp;         // the result once past the limit
  const char* giveUpLog;  // logged (Error) with the engine's result when giving up
};

constexpr RetryRule RETRY_POLICY[] = {
    {BLKIO_E_INTERNAL, Retry::Panic, COUNT_HSM_WAITS, 0, BLKIO_E_INTERNAL, nullptr},
    {BLKIO_E_INTERNAL2, Retry::Panic, COUNT_HSM_WAITS, 0, BLKIO_E_INTERNAL2, nullptr},
    {BLKIO_WRITE_UNWRITTEN, Retry::HsmWait, COUNT_HSM_WAITS, 0, BLKIO_WRITE_UNWRITTEN, nullptr},
    {BLKIO_OFFLINE, Retry::HsmWait, COUNT_HSM_WAITS, 0, BLKIO_OFFLINE, nullptr},
    {BLKIO_READ_HOLE, Retry::Refresh, COUNT_READ_HOLES, MAX_READ_HOLES, FSF_E_READHOLES,
     "directIO final result:%d Holes found while reading.\n"},
    {BLKIO_WRITE_HOLE, Retry::Refresh, COUNT_WRITE_HOLES, MAX_WRITE_HOLES, FSF_E_VOLFULL,
     "directIO final result:%d Holes found in map while writing. Volume Maybe full.\n"},
    {BLKIO_E_LAYOUT, Retry::Relayout, COUNT_LAYOUTS, 0, BLKIO_E_LAYOUT, nullptr},
};

const RetryRule* retryRule(int32_t result) {
  for (const RetryRule& rule : RETRY_POLICY)
    if (rule.result == result) return &rule;
  return nullptr;
}

// Waits the HSMDELAY interval for an offline file, renewing a lease that
// would run out meanwhile; false when the transfer must end instead.
bool waitForOffline(IR* ir, int32_t r, int32_t earlierWaits) {
  const FsfConfig* cfg = g_BrimvexConfig;
  if (timeLeftMS(ir) < static_cast<uint64_t>(cfg->hsmInterval) + 5000 && fsfsp_renewLease(ir) != 0) return false;
  if (r == BLKIO_OFFLINE)
    OSL_Log(LOG_Print, "fsf_directIO: HSMDelay/Wait due to offline file [%s] on MDC.\n", pathOf(ir));
  if (OSL_CheckSignal()) {
    OSL_Log(LOG_Error, "fsf_directIO: HSMDelay interrupted by signal while waiting for [%s]\n", pathOf(ir));
    return false;
  }
  OSL_SleepMS(cfg->hsmInterval);
  if (static_cast<uint32_t>(earlierWaits) > cfg->hsmRetries) {
    OSL_Log(LOG_Error, "fsf_directIO: HSMDelay/Wait timeout after %d tries for offline file [%s] on MDC.\n",
            static_cast<int>(cfg->hsmRetries), pathOf(ir));
    return false;
  }
  return true;
}

// Applies the retry policy to the engine's result *r: true to try again
// (with a fresh map), false to end with *r.
bool retryAfter(IR* ir, int32_t* r, int32_t (&seen)[RETRY_COUNTERS]) {
  const RetryRule* rule = retryRule(*r);
  if (rule == nullptr) return false;
  int32_t& earlier = seen[rule->counter];
  switch (rule->action) {
    case Retry::Panic:
      OSL_Log(LOG_Error, "PANIC. fsf_directIO: err from BlockIO:%d\n", *r);
      return false;
    case Retry::HsmWait:
      if (!waitForOffline(ir, *r, earlier)) return false;
      ++earlier;
      break;
    case Retry::Refresh:
      if (earlier > rule->limit) {
        OSL_Log(LOG_Error, rule->giveUpLog, *r);
        *r = rule->giveUp;
        return false;
      }
      ++earlier;
      break;
    case Retry::Relayout: {
      ir->layoutError = 1;
      const int32_t m = fsfsp_GetExtendedMap(ir, -1, 0, 0);
      if (m != 0) {
        OSL_Log(LOG_FSF, "fsf_directio fsfsp_GetExtendedMap final result:%d\n", m);
        *r = m;
        return false;
      }
      if (earlier++ > rule->limit) {
        *r = rule->giveUp;
        return false;
      }
      return true;
    }
  }
  const int32_t m = fsfsp_GetExtendedMap(ir, -1, 0, MAP_FLAGS_ALLOCATE);
  if (m == FS_E_IVPARAM) {
    OSL_Log(LOG_FSF, "fsf_directIO: fsfsp_GetExtendedMap 2 final result:%d (FS_E_IVPARAM).\n", m);
    *r = m;
    return false;
  }
  return true;
}

void countPhysIO(int64_t nBytes) { IncIOStats(nBytes, g_BrimvexStats->physIO); }

// The engine's request for one transfer of the record, zero-filled first.
BlockIoRequest engineRequest(int32_t op, IR* ir, int64_t offset, const VmemDesc* data) {
  BlockIoRequest req;
  std::memset(&req, 0, sizeof req);
  req.logfn = GetLogLevel() >= LOG_LogIO ? sanos_log : nullptr;
  req.flg = op == FSF_OP_WRITE ? 1 : 0;
  req.align = ir->mount->vol->BlockSize;
  req.vol = ir->mount->vol;
  req.map = ir->map;
  req.offset = offset;
  req.addr = *data;
  req.maxUnalignedXfer = g_BrimvexConfig->maxUnalignedXfer;
  req.disks = ir->mount->handles;
  req.parallel = g_BrimvexConfig->pio;
  req.countfn = countPhysIO;
  return req;
}

// The transfer fitted to the file under the map lock: a write at the end of
// file asks the engine for its last block whole (*reqCount), a read stops at
// the end of file (*count and *reqCount). False for a read at or past it.
bool fitToFile(int32_t op, IR* ir, int64_t offset, int64_t A, int64_t* count, int64_t* reqCount) {
  const int64_t fileSize = fsf_getFileSize_cb(ir);
  *reqCount = *count;
  if (op == FSF_OP_WRITE) {
    if (offset + *count >= fileSize && *count % A != 0) {
      *reqCount = (*count + A - 1) / A * A;
      OSL_Log(LOG_FSF, "fsf: EOF round up case...to:%lld\n", ll(*reqCount));
    }
    return true;
  }
  if (offset >= fileSize) return false;
  if (offset + *count >= fileSize) {
    *count = *reqCount = fileSize - offset;
    OSL_Log(LOG_FSF, "Op=READ read-beyond-eof, lessened, nbytes now:%lld\n", ll(*count));
  }
  return true;
}

// The rounded-up last block of a write, sent from a zero-padded copy so
// that the engine never reads beyond the caller's buffer.
struct TailPad {
  sanmem_ptr<uint8_t> block;
  VmemDesc desc{};
  // The caller's bytes from body to count, in a zeroed block of A bytes.
  int32_t fill(const VmemDesc* data, int64_t body, int64_t count, int64_t A) {
    const int32_t align = A > 8192 ? 8192 : static_cast<int32_t>(A);
    block.reset(static_cast<uint8_t*>(sanmem_memalign(-align, static_cast<uint32_t>(A), "DIOT")));
    if (!block) return FS_E_NOMEM;
    desc = VmemDesc{reinterpret_cast<uintptr_t>(block.get()), static_cast<uint64_t>(count - body),
                    VMEM_ADDR_KERNEL, 0};
    VmemDesc from = *data;
    from.vaddr += static_cast<uint64_t>(body);
    if (vmem_memcpy_cb(&desc, &from, static_cast<int32_t>(count - body)) != 0) return BLKIO_E_COPY;
    desc.nBytes = static_cast<uint64_t>(A);
    return 0;
  }
};

// Asks the MDC for more map until it reaches end or the file's size; the
// lock is held on return when the result is 0.
int32_t coverRange(IR* ir, int64_t end, MapLockShared& lock) {
  while (mapEnd(ir) < mapFileSize(ir) && mapEnd(ir) < end) {
    const int64_t start = mapEnd(ir);
    lock.give();
    OSL_Log(LOG_FSF, "i/o beyond map-extents; getting extended info.\n");
    const int32_t r = fsfsp_GetExtendedMap(ir, -1, start, MAP_FLAGS_EXTEND);
    if (r != 0) return r;
    lock.take();
    if (mapEnd(ir) < end && mapEnd(ir) < mapFileSize(ir) && (mapExtents(ir) == 0 || mapEnd(ir) <= start))
      return FSF_E_NOEXTEND;
  }
  return 0;
}

// One try: the body, then the padded tail, on the record's current map.
int32_t attempt(IR* ir, BlockIoRequest req, int64_t body, const TailPad& tail, MapLockShared& lock) {
  lock.take();
  req.map = ir->map;
  req.vol = ir->mount->vol;
  req.disks = ir->mount->handles;
  req.parallel = g_BrimvexConfig->pio;
  int32_t r = 0;
  if (body > 0) {
    BlockIoRequest part = req;
    part.addr.nBytes = static_cast<uint64_t>(body);
    r = core_directIO(&part);
  }
  if (r == 0 && tail.block) {
    BlockIoRequest part = req;
    part.offset = req.offset + body;
    part.addr = tail.desc;
    r = core_directIO(&part);
  }
  lock.give();
  return r;
}

}  // namespace

int32_t fsf_directIO_Prim(int32_t op, IR* ir, int64_t* position, VmemDesc* data, int64_t* moved) {
  *moved = 0;
  if (ir == nullptr || ir->mount == nullptr || ir->mount->vol == nullptr) return MDC_E_RECNOMOUNT;
  const int64_t A = transferAlign(ir);
  ir->didFusedIO = 1;
  const int64_t offset = *position;
  BlockIoRequest req = engineRequest(op, ir, offset, data);
  // What the caller is told moved; the engine may be asked for more.
  int64_t count = static_cast<int64_t>(data->nBytes);
  OSL_Log(LOG_FSF, "fsf: directIO: flag:%d b:0x%x nbytes:%lld map:0x%x offset:%lld\n", op,
          static_cast<unsigned>(data->vaddr), ll(count), low32(ir->map), ll(offset));
  if (count <= 0 || static_cast<int64_t>(data->nBytes) < 0) return 0;

  if (op == FSF_OP_WRITE) (void)fsf_takeAhead(ir, AheadTake::Ready);
  MapLockShared lock(ir);
  int64_t reqCount = 0;
  if (!fitToFile(op, ir, offset, A, &count, &reqCount)) return 0;
  req.addr.nBytes = static_cast<uint64_t>(reqCount);
  const int64_t end = offset + reqCount;
  const int64_t body = reqCount > count ? count / A * A : reqCount;
  TailPad tail;
  int32_t r = reqCount > count ? tail.fill(data, body, count, A) : 0;
  if (r == 0 && op == FSF_OP_WRITE) r = coverAllocation(ir, end, lock);
  if (r == 0) r = coverRange(ir, end, lock);
  if (r != 0) {
    *moved = count;
    return r;
  }
  OSL_Log(LOG_Debug2, "fsf:directIO nBytes now:%d\n", static_cast<int>(reqCount));
  if (reqCount <= 0) return 0;

  int32_t seen[RETRY_COUNTERS] = {};
  do {
    OSL_Log(LOG_Debug2, "fsf:directIO Looping...\n");
    r = attempt(ir, req, body, tail, lock);
    if (r == 0 || r == BLKIO_OFFLINE) OSL_Log(LOG_FSF, "directIO final result:%d\n", r);
  } while (r != 0 && retryAfter(ir, &r, seen));
  *moved = count;
  if (r != 0) return r;
  *position = offset + count;
  fsf_count(op == FSF_OP_WRITE ? g_BrimvexStats->directWritten : g_BrimvexStats->directRead,
            static_cast<uint64_t>(count));
  IncIOStats(count, g_BrimvexStats->fsfIO);
  return 0;
}

int32_t fsf_reserve(IR* ir, int64_t offset, int64_t count) {
  if (ir == nullptr || ir->mount == nullptr || ir->mount->vol == nullptr) return MDC_E_RECNOMOUNT;
  if (count <= 0) return 0;
  if (ir->lazyMap) {
    // Below the MIN write threshold the bytes go over NFS; else the map comes now.
    if (g_BrimvexConfig->minWrite != 0) return 0;
    if (const int32_t r = core_getMap(ir, 0, offset + count); r != 0) return r;
  }
  MapLockShared lock(ir);
  // As the write will reach the disk: its last block whole at the end of file.
  const int64_t A = transferAlign(ir);
  int64_t end = offset + count;
  const bool extends = end > fsf_getFileSize_cb(ir);
  if (end >= fsf_getFileSize_cb(ir) && end % A != 0) end = (end + A - 1) / A * A;
  const int32_t r = coverAllocation(ir, end, lock);
  lock.give();
  if (r == 0 && extends) fsf_askAhead(ir, end, count);
  return r;
}

int32_t fsf_directIO(int32_t op, IR* ir, int64_t* position, VmemDesc* data, int64_t* moved) {
  int64_t primMoved = 0;
  int32_t r = 0;
  for (int i = 0; i < PRIM_TRIES; ++i) {
    r = fsf_directIO_Prim(op, ir, position, data, &primMoved);
    if (r == BLKIO_PHYSIO_ERROR && g_BrimvexConfig->multipath == 1 && ir != nullptr && ir->mount != nullptr) {
      OSL_Log(LOG_Error, "fsf_directIO: IO error during %s of %s. Try fusing volume again.\n",
              op == FSF_OP_WRITE ? "WRITE" : "READ", pathOf(ir));
      FuseRecord fuse;
      std::memset(&fuse, 0, sizeof fuse);
      std::memcpy(fuse.name, ir->mount->name, sizeof fuse.name - 1);
      std::memcpy(fuse.host, ir->mount->host, sizeof fuse.host - 1);
      std::memcpy(fuse.share, ir->mount->share, sizeof fuse.share - 1);
      // The open files keep the old mount until they close; this one moves.
      FsfMount* mount = nullptr;
      const int32_t f = core_refuseMount(&fuse, nullptr, &mount);
      if (f != 0) {
        OSL_Log(LOG_Error, "fsf_directIO: Fuse failed for [%s] during IO Error.\n", fuse.name);
        break;
      }
      if (mount == nullptr) {
        OSL_Log(LOG_Error, "fsf_directIO: Still could not fuse. [%s]\n", fuse.name);
        break;
      }
      fsf_moveRecord(ir, mount);
      continue;
    }
    if (r == MAPUTILS_E_NOT_AT_ZERO) continue;
    break;
  }
  if (r != 0) {
    OSL_Log(LOG_Error, "fsf: fsf_directIO: Failed: %d\n", r);
    if (primMoved > 0) {
      fsf_count(op == FSF_OP_WRITE ? g_BrimvexStats->missedWritten : g_BrimvexStats->missedRead,
                static_cast<uint64_t>(primMoved));
    }
    *moved = -1;
    return r;
  }
  *moved = primMoved;
  return 0;
}
