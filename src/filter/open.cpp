#include "filter/open.h"

#include <cstring>

#include "directio/stripeio.h"
#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mapcache.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

constexpr uint32_t MIN_LEASE_MS = 5000;

char* copyPath(const char* path, const char* tag) {
  const size_t n = std::strlen(path);
  auto* p = static_cast<char*>(sanmem_memalign(8, static_cast<uint32_t>(n + 1), tag));
  if (p != nullptr) std::memcpy(p, path, n + 1);
  return p;
}

IR* newRecord(const char* tag) {
  auto* ir = static_cast<IR*>(sanmem_memalign(8, sizeof(IR), tag));
  // Zeroing makes everything not yet created null, so a half-built record can be handed to
  // disposeIR.
  if (ir != nullptr) std::memset(ir, 0, sizeof(IR));
  return ir;
}

// The new record is the opener's alone until it enters the table.
int32_t openGhost(FsfMount* mount, const char* path, uint64_t inode, uint64_t inode2)
    NO_THREAD_SAFETY_ANALYSIS {
  IR* ir = newRecord("GHST");
  if (ir == nullptr) return FS_E_NOMEM;
  ir->path = copyPath(path, "GHST");
  if (ir->path == nullptr) {
    sanmem_free(ir);
    return FS_E_NOMEM;
  }
  ir->mount = mount;
  ir->inode = inode;
  ir->inode2 = inode2;
  ir->ghost = 1;
  ir->openCount = 1;
  if (addOrIncrement(ir) == nullptr) {
    OSL_Log(LOG_Error, "fsf: Out of IR space\n");
    disposeIR(ir);
    return -1;
  }
  return 0;
}

// A record ending without entering the table gives back what its re-fuse
// moved, so the glue's reference is again on the mount it looked up.
void undoMove(IR* ir, FsfMount* mount) {
  if (ir->mount != mount) fsf_moveReferences(ir->mount, mount, 1);
}

}  // namespace

int fsf_isGhostPath(const char* path) {
  // The names are searched anywhere in the path, not just in its last component.
  return path != nullptr &&
         (std::strstr(path, "VelmorantClient.ghost") != nullptr ||
          std::strstr(path, "BrimvexConfig.ghost") != nullptr);
}

void sanityCheck() {
  FsfConfig* c = g_BrimvexConfig;
  // Zero is kept as it is; other short leases are raised. 1200 becomes 5000, while 0 and 8000
  // stay.
  if (c->readLease > 0 && c->readLease < MIN_LEASE_MS) c->readLease = MIN_LEASE_MS;
  if (c->writeLease > 0 && c->writeLease < MIN_LEASE_MS) c->writeLease = MIN_LEASE_MS;
}

int32_t getFakeMap(IR* ir) {
  auto* map = static_cast<FSMapInfo*>(sanmem_memalign(8, FSF_MAPINFO_PLACEHOLDER_BYTES, "GETF"));
  if (map == nullptr) return FS_E_NOMEM;
  std::memset(map, 0, FSF_MAPINFO_PLACEHOLDER_BYTES);
  // An empty map, which the first real one replaces.
  map->msgLen = FSMAPINFO_HEADER_SIZE;
  if (ir->map != nullptr) sanmem_free(ir->map);
  ir->map = map;
  ir->lazyMap = 1;
  ir->mdcSize = fsf_getFileSize_cb(ir);
  return 0;
}

int32_t fsf_GetMap(IR* ir, int quiet, int64_t minAllocation) {
  GetMapFromCache(ir);
  if (ir->map != nullptr && ir->lazyMap == 0) return 0;
  return fsfsp_GetInitialMap(ir, quiet, minAllocation);
}

namespace {

// Another open of a vnode that has a record counts on that record.
void collapseOpen(IR* found, FsfMount* mount, uint32_t mode, int64_t size, uint64_t pid) {
  OSL_Log(LOG_FSF, "fsf_open collapsed open onto existing IR\n");
  // The size another open sees may be older than what this record wrote:
  // it only ever raises the record's, and mdcSize stays the controller's.
  if (size > fsf_getFileSize_cb(found)) fsf_setFileSize(found, size);
  // The final size of a writer must reach the MDC at close.
  if (mode & IR_MODE_WRITE) found->mode = IR_MODE_WRITE;
  // This open's reference belongs where the record lives now.
  if (found->mount != mount) fsf_moveReferences(mount, found->mount, 1);
  fsf_addOpener(found, pid);
}

// The record of a file the filter handles, with its locks, not yet in the
// table (so the opener's alone); null when memory runs out.
IR* newFileRecord(FsfMount* mount, const char* path, uint64_t inode, uint64_t inode2, uint32_t mode,
                  uint64_t reuse, uint32_t hyperOff) NO_THREAD_SAFETY_ANALYSIS {
  IR* ir = newRecord("IR__");
  if (ir == nullptr) return nullptr;
  ir->inode = inode;
  ir->inode2 = inode2;
  ir->mode = mode;
  ir->mount = mount;
  ir->openCount = 1;
  ir->lastSizeUpdate = OSL_MSeconds();
  ir->reuse = reuse;
  ir->hyperOff = hyperOff;
  ir->path = copyPath(path, "FILN");
  ir->sizeLock = sharedsem_CreateWithTag(1, "zlock");
  ir->mapLock = sharedsem_CreateWithTag(1, "mapsem2");
  ir->fileSem = OSL_SemCreate(1);
  if (ir->path == nullptr || ir->sizeLock == nullptr || ir->mapLock == nullptr ||
      ir->fileSem == nullptr) {
    disposeIR(ir);
    return nullptr;
  }
  return ir;
}

// The record's map at open: a placeholder when the settings leave it to the
// first transfer, else from the cache or the controller.
int32_t mapAtOpen(IR* ir, int64_t size) {
  const FsfConfig* c = g_BrimvexConfig;
  const bool reading = (ir->mode & IR_MODE_WRITE) == 0;
  // An empty file opened for writing has nothing to map yet: its first write
  // asks for the map with what it needs, and a file never written costs the
  // controller nothing.
  const bool emptyWriter = !reading && size == 0;
  if (c->getMapOnOpen == 0 || (c->minWrite != 0 && !reading) || (c->minAccum != 0 && reading) || emptyWriter)
    return getFakeMap(ir);
  return fsf_GetMap(ir, 0, -1);
}

// Enters the record, or counts the open on a record of the same vnode that
// appeared meanwhile (ours is then gone); -1, with the record still the
// caller's, when the table is full.
int32_t enterRecord(IR* ir, uint64_t pid) {
  FsfMount* current = ir->mount;
  IR* entered = addOrIncrement(ir);
  if (entered == nullptr) {
    OSL_Log(LOG_Error, "fsf: Out of IR space\n");
    return -1;
  }
  if (entered != ir && entered->mount != current) fsf_moveReferences(current, entered->mount, 1);
  fsf_addOpener(entered, pid);
  return 0;
}

}  // namespace

int32_t fsf_open(FsfMount* mount, const char* path, uint64_t inode, uint64_t inode2, uint32_t mode,
                 int64_t size, uint64_t reuse, uint32_t hyperOff) {
  if (path == nullptr) return -1;
  OSL_Log(LOG_FSF, "fsf_open checking [%s]...\n", path);
  const uint64_t pid = static_cast<uint64_t>(OSL_GetProcessId());

  if (IR* found = fsf_findIR_(inode, inode2, 1)) {
    collapseOpen(found, mount, mode, size, pid);
    return 0;
  }

  sanityCheck();

  if (fsf_isGhostPath(path)) {
    // Only root may command the module through the ghost file.
    if (fsf_callerIsRoot_cb() == 0) {
      OSL_Log(LOG_FSF, "fsf_open: [%s] ghost name from a non-root opener, left to NFS\n", path);
      return 0;
    }
    return openGhost(mount, path, inode, inode2);
  }

  const FsfConfig* c = g_BrimvexConfig;
  OSL_Log(LOG_FSF, "fsf:open: min rd chck, minR:%d filesize:%lld\n", static_cast<int>(c->minRead),
          static_cast<long long>(size));
  if (mode == IR_MODE_READ && size >= 0 && size < static_cast<int64_t>(c->minRead)) return 0;

  IR* ir = newFileRecord(mount, path, inode, inode2, mode, reuse, hyperOff);
  if (ir == nullptr) return FS_E_NOMEM;
  if (size >= 0) fsf_setFileSize(ir, size);

  int32_t r = mapAtOpen(ir, size);
  if (r == 0) r = enterRecord(ir, pid);
  if (r == 0) return 0;
  undoMove(ir, mount);
  disposeIR(ir);
  return r;
}
