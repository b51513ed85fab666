/*
 * Keeps the table of fused mounts and the list of retired ones, and decides when a mount's block
 * and disks may go. A fuse probes the host, fetches the volume, opens the disks into a temporary
 * and enters a copy as one block, after removing or retiring a mount of the same identity. Lookups
 * hand out references, which callers give back through the unref or move functions. A retired
 * mount is freed as soon as no count, open or record holds it, while one still in the table stays
 * there at count zero until a removal. The table and the retired list are used under the table
 * lock.
 */
#include "filter/mount.h"

#include <cstdio>
#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "filter/mapcache.h"
#include "filter/mdcclient.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

// Upper bound of each scan. The table has no holes, since removal shifts later mounts down, so the
// first null slot ends a scan early.
constexpr int32_t MOUNT_TABLE_SLOTS = 4096;

// Numbers the mounts fused without a name. Only getAndAddMount touches it, while holding
// getVolSem, so it needs no lock of its own.
int32_t g_unknownCounter = 0;
// Opens between their lookup and their end, on any mount: a record of theirs
// may already point at another mount after a re-fuse.
int32_t g_opensInProgress GUARDED_BY(g_tableLock) = 0;
// Retired mounts, still referenced.
FsfMount* g_retired GUARDED_BY(g_tableLock) = nullptr;

template <size_t N>
void copyText(char (&dst)[N], const char* src) {
  // The bound leaves room for the terminator: with N = 64, at most 63 characters are copied and a
  // longer text is cut.
  const size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

uint32_t volBytes(const VolInfo* vol) { return VOLINFO_FIXED_SIZE + FSDISK_SIZE * vol->nDisks; }

// Any record in the table.
bool anyIRLocked() REQUIRES(g_tableLock) {
  for (IR* ir : IRs) {
    if (ir != nullptr) return true;
  }
  return false;
}

// A record of the table lies on the mount.
bool recordOnLocked(const FsfMount* m) REQUIRES(g_tableLock) {
  for (IR* ir : IRs) {
    if (ir != nullptr && ir->mount == m) return true;
  }
  return false;
}

// Whatever its count says, an open in progress or a record keeps the block.
bool heldLocked(const FsfMount* m) REQUIRES(g_tableLock) { return m->refCount > 0 || m->opening > 0 || recordOnLocked(m); }

// A retired mount that nobody holds any more goes with its disks.
void reapLocked(FsfMount* m) REQUIRES(g_tableLock) {
  // Null is accepted because a moved record may have had no mount. A mount not marked retired
  // stays in the table even when unreferenced.
  if (m == nullptr || m->retired == 0 || heldLocked(m)) return;
  // Walking the links rather than the nodes lets the same assignment unlink the head and a middle
  // entry. No fsf_volFree_cb follows: the mount left the table when it was retired.
  for (FsfMount** p = &g_retired; *p != nullptr; p = &(*p)->nextRetired) {
    if (*p == m) {
      *p = m->nextRetired;
      break;
    }
  }
  OSL_Log(LOG_FSF, "fsf: releasing retired mount [%s]\n", m->name);
  mapcache_forgetMount(m);
  fsf_releaseRaw_cb(m);
  sanmem_free(m);
}

// The block of a mount leaving the table.
void freeMountLocked(FsfMount* m) REQUIRES(g_tableLock) {
  mapcache_forgetMount(m);
  fsf_releaseRaw_cb(m);
  fsf_volFree_cb(m);
  sanmem_free(m);
}

// Step 2 of removal: with no record open anywhere, a positive count is stale,
// unless an open is in progress on the mount.
void repairStale(FsfMount* m, bool anyIR, const char* message) REQUIRES(g_tableLock) {
  // anyIR is the caller's scan of the record table, made under the same hold, so it is still true
  // here.
  if (m->refCount >= 1 && !anyIR && m->opening < 1 && g_opensInProgress < 1) {
    OSL_Log(LOG_Error, message, m->host, m->name, m->share, static_cast<int>(m->refCount));
    m->refCount = 0;
  }
}

// For an unknown name the volume cookie decides. Without a cookie nothing can be identified, so
// stop ends the whole scan and removeMount reports 0.
bool identityMatch(const FsfMount* m, const char* name, const VolCookie* cookie, bool* stop) {
  if (unknownName(name)) {
    if (cookie == nullptr) {
      *stop = true;
      return false;
    }
    return m->vol != nullptr && std::memcmp(&m->vol->Cookie, cookie, sizeof(VolCookie)) == 0;
  }
  // Removal needs the exact name; the prefix rule of matches is for paths only.
  return std::strcmp(m->name, name) == 0;
}

// retire: a referenced match leaves the table but lives on until released.
int32_t removeMount(const char* name, const VolCookie* cookie, bool retire) {
  FsfTableHold hold;
  const bool anyIR = anyIRLocked();
  OSL_Log(LOG_FSF, "fsf_removeMount: [%s]\n", name != nullptr ? name : "");
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    OSL_Log(LOG_FSF, "fsf_removeMount: host[%s] mount[%s] share[%s] ref:%d\n", m->host, m->name,
            m->share, static_cast<int>(m->refCount));
    repairStale(m, anyIR, "vol referenced but no IRs:  host[%s] mount[%s] share[%s] ref:%d\n");
    bool stop = false;
    const bool match = identityMatch(m, name, cookie, &stop);
    if (stop) return 0;
    if (!match) continue;
    // Checked after repairStale, so a stale count does not block removal. Returning right after
    // the free also means the shifted slots need no second look.
    if (!heldLocked(m)) {
      freeMountLocked(m);
      return 0;
    }
    if (retire) {
      OSL_Log(LOG_Info, "fsf: retiring referenced mount [%s] ref:%d\n", m->name,
              static_cast<int>(m->refCount));
      // Takes the mount out of the table but leaves its block, which the next lines still write.
      // From here on reapLocked is what frees it.
      fsf_volFree_cb(m);
      m->retired = 1;
      m->nextRetired = g_retired;
      g_retired = m;
      return 0;
    }
    OSL_Log(LOG_Error, "Can't remove fused volume [%s].  File Reference Count = %d\n", m->name,
            static_cast<int>(m->refCount));
    return -1;
  }
  return 0;
}

// refs: references the new block comes with, given under the same hold as
// its entry, so that no removal finds it unreferenced first.
int32_t addMount(const FsfMount* mount, FsfMount** out, bool retire, int32_t refs) {
  if (mount == nullptr || mount->vol == nullptr) return -1;
  // Runs under its own table hold, which ends before the entry below takes another. Fuses do not
  // interleave in that gap, as getAndAddMount holds getVolSem throughout.
  const int32_t r = removeMount(mount->name, &mount->vol->Cookie, retire);
  OSL_Log(LOG_FSF, "fsf_addMount: [%s] res:%d\n", mount->name, static_cast<int>(r));
  if (r != 0) {
    OSL_Log(LOG_Error, "Error removing mount [%s]\n", mount->name);
    return r;
  }
  const uint32_t nDisks = mount->vol->nDisks;
  // Record, volume data and handle array share one allocation, so a single free releases them.
  // With 3 disks and 8-byte pointers the handles add 24 bytes.
  const uint64_t size = sizeof(FsfMount) + static_cast<uint64_t>(volBytes(mount->vol)) +
                        sizeof(void*) * static_cast<uint64_t>(nDisks);
  // The sum is kept in 64 bits so that this test sees it before the cast to 32 bits could cut it.
  if (size > 0x7FFFFFFF) return FS_E_NOMEM;
  FsfTableHold hold;
  FsfMount* block = fsf_volNew_cb(static_cast<uint32_t>(size));
  if (block == nullptr) return FS_E_NOMEM;
  // Copies the source's counts, links and pointers too, so the counts and links are reset next,
  // and vol and handles are pointed into the block. Left as copied, the pointers would dangle once
  // getAndAddMount frees its temporaries.
  std::memcpy(block, mount, sizeof(FsfMount));
  block->refCount = refs;
  block->opening = 0;
  block->retired = 0;
  block->nextRetired = nullptr;
  auto* bytes = reinterpret_cast<char*>(block) + sizeof(FsfMount);
  std::memcpy(bytes, mount->vol, volBytes(mount->vol));
  block->vol = reinterpret_cast<VolInfo*>(bytes);
  block->handles = reinterpret_cast<void**>(bytes + volBytes(mount->vol));
  for (uint32_t i = 0; i < nDisks; ++i)
    block->handles[i] = mount->handles != nullptr ? mount->handles[i] : nullptr;
  if (out != nullptr) *out = block;
  return 0;
}

// Lets go of disks handed over for a fuse that did not enter; marked retired
// so that the registry entry of a mount of the same name stays. The
// temporary never enters the table: it is the fusing thread's alone.
void releaseTemp(FsfMount* temp) NO_THREAD_SAFETY_ANALYSIS {
  temp->retired = 1;
  fsf_releaseRaw_cb(temp);
}

int32_t getAndAddMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out,
                       bool retire, int32_t refs) {
  // One fuse at a time, from probe to entry. This semaphore is taken before the table lock, which
  // the slow probe and volume request do not hold.
  OslSemHold fusing(getVolSem);
  int32_t r = fsf_ruThere(fuse->host);
  if (r != 0) return r;
  VolInfo* vol = nullptr;
  r = fsfsp_GetVol(fuse, &vol, cookie);
  if (r != 0) return r;
  // From here each return frees the volume data; addMount has copied it by then if the fuse
  // succeeded.
  sanmem_ptr<VolInfo> volOwner(vol);
  sanmem_ptr<FsfMount> temp(static_cast<FsfMount*>(sanmem_memalign(8, sizeof(FsfMount), "GAAM")));
  const uint32_t nDisks = vol->nDisks;
  // A volume without disks still gets one slot, so the allocation never asks for zero bytes.
  const uint32_t handleBytes = static_cast<uint32_t>(sizeof(void*)) * (nDisks == 0 ? 1 : nDisks);
  sanmem_ptr<void*> handles(static_cast<void**>(sanmem_memalign(8, handleBytes, "GAM1")));
  if (!temp || !handles) return FS_E_NOMEM;
  std::memset(temp.get(), 0, sizeof(FsfMount));
  std::memset(handles.get(), 0, handleBytes);
  // Unnamed fuses become [UNKNOWN0], [UNKNOWN1] and so on. The number is used up even if the fuse
  // fails later.
  if (fuse->name[0] == 0) {
    std::snprintf(temp->name, sizeof(temp->name), "[UNKNOWN%d]", static_cast<int>(g_unknownCounter));
    ++g_unknownCounter;
  } else {
    // The last byte is forced to zero, so a name filling all 128 bytes keeps its first 127.
    char name[FSF_MOUNT_NAME_BYTES];
    std::memcpy(name, fuse->name, sizeof(name));
    name[sizeof(name) - 1] = 0;
    copyText(temp->name, name);
  }
  OSL_Log(LOG_FSF, "addFused: [%s] [%s] %x\n", temp->name, fuse->host,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(vol)));
  // The temporary only borrows vol and handles; their owners above free them. It needs both set
  // before the disks are opened, as releaseTemp may have to let go of them.
  temp->vol = vol;
  temp->handles = handles.get();
  r = fsf_getFDs_cb(temp.get(), vol, handles.get());
  if (r != 0) {
    OSL_Log(LOG_Error, "Failed to find all disks for mount.\n");
    releaseTemp(temp.get());
    return r;
  }
  char host[FSF_MOUNT_HOST_BYTES];
  char share[FSF_MOUNT_SHARE_BYTES];
  std::memcpy(host, fuse->host, sizeof(host));
  std::memcpy(share, fuse->share, sizeof(share));
  host[sizeof(host) - 1] = 0;
  share[sizeof(share) - 1] = 0;
  copyText(temp->host, host);
  copyText(temp->share, share);
  r = addMount(temp.get(), out, retire, refs);
  // The entered copy holds the disks now; a refused entry lets them go.
  if (r != 0) releaseTemp(temp.get());
  return r;
}

}  // namespace

// The name must end where the path ends or at a slash boundary. "/mnt" matches "/mnt" and "/mnt/a"
// but not "/mntx", since the path goes on with 'x' after four equal characters. "/mnt/" matches
// "/mnt/a" through its own trailing slash.
int matches(const char* name, const char* path) {
  size_t i = 0;
  while (name[i] != 0 && name[i] == path[i]) ++i;
  int result = 0;
  if (name[i] == 0 && path[i] == 0) {
    result = 1;
  } else if (name[i] == 0) {
    result = (i > 0 && name[i - 1] == '/') || path[i] == '/' ? 1 : 0;
  }
  OSL_Log(LOG_FSF, "fsf:matches [%s] and [%s] result:%d\n", name, path, result);
  return result;
}

int unknownName(const char* name) {
  return name == nullptr || std::strncmp(name, "UNKNOWN", 7) == 0 ? 1 : 0;
}

// Without retire, a mount of the same identity that is still held makes the fuse fail with -1. The
// new mount starts at count zero.
int32_t fsf_GetAndAddMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out) {
  if (fuse == nullptr) return -1;
  return getAndAddMount(fuse, cookie, out, false, 0);
}

// Re-fuse (not refuse): fuses again a volume the controller forgot.
int32_t fsf_refuseMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out) {
  if (fuse == nullptr) return -1;
  FsfMount* m = nullptr;
  const int32_t r = getAndAddMount(fuse, cookie, &m, true, 1);
  if (r != 0) return r;
  if (out != nullptr) *out = m;
  return 0;
}

int32_t fsf_AddMount(const FsfMount* mount, FsfMount** out) { return addMount(mount, out, false, 0); }

int32_t fsf_RemoveMount(const char* name, const VolCookie* cookie) {
  return removeMount(name, cookie, false);
}

int32_t fsf_RemoveAllMounts() {
  FsfTableHold hold;
  OSL_Log(LOG_Debug1, "Remove All Fused Mounts\n");
  const bool anyIR = anyIRLocked();
  int32_t result = 0;
  int32_t i = 0;
  // The index moves only past mounts that stay. With A, B, C and only B held: A goes, B shifts to
  // slot 0 and is kept, C is then in slot 1 and goes, slot 1 is empty, and the result is -1.
  while (i < MOUNT_TABLE_SLOTS) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    repairStale(m, anyIR, "vol referenced but no IRs:  host[%s] mount[%s] share[%s] ref:%d\n");
    if (heldLocked(m)) {
      OSL_Log(LOG_Error, "volume still referenced: host[%s] vol[%s] share[%s] ref:%d\n", m->host,
              m->name, m->share, static_cast<int>(m->refCount));
      result = -1;
      ++i;
      continue;
    }
    freeMountLocked(m);  // the later mounts shift down into slot i
  }
  return result;
}

// Slot 0 is taken again and again because each removal shifts the rest down.
void fsf_RemoveMountsForced() {
  FsfTableHold hold;
  for (;;) {
    FsfMount* m = fsf_volGet_cb(0);
    if (m == nullptr) break;
    m->refCount = 0;
    freeMountLocked(m);
  }
  while (g_retired != nullptr) {
    FsfMount* m = g_retired;
    // The link lies inside the block, so the head must advance before the block is freed.
    g_retired = m->nextRetired;
    mapcache_forgetMount(m);
    fsf_releaseRaw_cb(m);
    sanmem_free(m);
  }
}

// With addRef 0 the caller gets no reference, so nothing keeps the block for it once the hold
// ends. Otherwise fsf_UnrefMount gives the reference back.
FsfMount* fsf_FindMountByPath(const char* path, int addRef) {
  if (path == nullptr) return nullptr;
  FsfTableHold hold;
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    if (!matches(m->name, path)) continue;
    if (addRef != 0) {
      ++m->refCount;
      OSL_Log(LOG_Debug1, "inc reference %d %s %s\n", static_cast<int>(m->refCount), m->name, path);
    }
    return m;
  }
  return nullptr;
}

FsfMount* fsf_FindMountForOpen(const char* path) {
  if (path == nullptr) return nullptr;
  FsfTableHold hold;
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    if (!matches(m->name, path)) continue;
    ++m->refCount;
    // Until the open enters its record there may be no record at all, and a count of 1 would look
    // stale to repairStale. The two marks prevent that, and opening also keeps a retired block
    // from being reaped.
    ++m->opening;
    ++g_opensInProgress;
    OSL_Log(LOG_Debug1, "inc reference %d %s %s\n", static_cast<int>(m->refCount), m->name, path);
    return m;
  }
  return nullptr;
}

// Call once per successful fsf_FindMountForOpen. If the mount was retired meanwhile and nothing
// else holds it, it is freed here, so the pointer is only good afterwards with a reference.
void fsf_OpenDone(FsfMount* mount) {
  if (mount == nullptr) return;
  FsfTableHold hold;
  --mount->opening;
  --g_opensInProgress;
  reapLocked(mount);
}

FsfMount* fsf_FindMountByCookie(const VolCookie* cookie) {
  if (cookie == nullptr) return nullptr;
  FsfTableHold hold;
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    if (m->name[0] == 0 || m->vol == nullptr) continue;
    if (std::memcmp(&m->vol->Cookie, cookie, sizeof(VolCookie)) != 0) continue;
    ++m->refCount;
    OSL_Log(LOG_Debug1, "inc reference %d %s\n", static_cast<int>(m->refCount), m->name);
    return m;
  }
  return nullptr;
}

// The mount may be gone on return, which is why the logging comes before the reap. A count below
// zero is only logged and counts as not held.
void fsf_UnrefMount(FsfMount* mount) {
  if (mount == nullptr) return;
  FsfTableHold hold;
  --mount->refCount;
  OSL_Log(LOG_Debug1, "dec reference %d in UnrefMount(%s)\n", static_cast<int>(mount->refCount),
          mount->name);
  if (mount->refCount < 0) OSL_Log(LOG_Error, "Mount ref count less than zero\n");
  reapLocked(mount);
}

// Either side may be null, which then only adds or only takes away. The reap comes last, as from
// may have lost its final reference.
void fsf_moveReferences(FsfMount* from, FsfMount* to, int32_t count) {
  if (from == to || count <= 0) return;
  FsfTableHold hold;
  if (to != nullptr) to->refCount += count;
  if (from != nullptr) {
    from->refCount -= count;
    reapLocked(from);
  }
}

// Names past max are counted but not written: three mounts and max 2 fill two names and return 3,
// so a result above max tells the caller the list was cut.
int32_t fsf_mountNames(char (*names)[FSF_MOUNT_NAME_BYTES], int32_t max) {
  FsfTableHold hold;
  int32_t n = 0;
  auto note = [&](const FsfMount* m) {
    if (n < max) copyText(names[n], m->name);
    ++n;
  };
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    note(m);
  }
  for (FsfMount* m = g_retired; m != nullptr; m = m->nextRetired) note(m);
  return n;
}

// Copies whole fields, so the buffers must hold 128, 64 and 64 bytes. The index is checked before
// the table is asked.
int32_t fsf_copyMountRecord(int32_t index, char* name, char* host, char* share) {
  FsfTableHold hold;
  const FsfMount* m = index >= 0 && index < MOUNT_TABLE_SLOTS ? fsf_volGet_cb(index) : nullptr;
  if (m == nullptr) return -1;
  std::memcpy(name, m->name, FSF_MOUNT_NAME_BYTES);
  std::memcpy(host, m->host, FSF_MOUNT_HOST_BYTES);
  std::memcpy(share, m->share, FSF_MOUNT_SHARE_BYTES);
  return 0;
}

void fsf_moveRecord(IR* ir, FsfMount* to) {
  FsfTableHold hold;
  FsfMount* from = ir->mount;
  // Must come before the reap: recordOnLocked would otherwise still find this record on the old
  // mount and keep it.
  ir->mount = to;
  if (from != to) {
    to->refCount += ir->openCount;
    if (from != nullptr) from->refCount -= ir->openCount;
  }
  // Drops the reference the lookup or re-fuse gave. With two opens, from at 2 and to at 1: to
  // rises to 3, from falls to 0, and to ends at 2. When both are the same mount, only this step
  // changes the count.
  --to->refCount;
  reapLocked(from);
  reapLocked(to);
}

// Clears the counts of mounts in the table and frees nothing; retired mounts keep theirs.
void fsf_unrefAllMounts() {
  FsfTableHold hold;
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    m->refCount = 0;
  }
}

void fsf_dumpMounts() {
  FsfTableHold hold;
  OSL_Log(LOG_Print, "Dump Fused Mounts\n");
  for (int32_t i = 0; i < MOUNT_TABLE_SLOTS; ++i) {
    FsfMount* m = fsf_volGet_cb(i);
    if (m == nullptr) break;
    OSL_Log(LOG_Print, "host[%s] mount[%s] share[%s] ref:%d\n", m->host, m->name, m->share,
            static_cast<int>(m->refCount));
  }
}

// Called with the table lock held by decrementOrRemove.
void fsf_reapMountLocked(FsfMount* mount) { reapLocked(mount); }
