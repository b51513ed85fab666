// Fused mounts: NFS mounts whose files may be read and written directly on
// the shared disks; fusing, removal and the lookups by path and by volume.
#pragma once
#include <cstdint>

#include "filter/tablelock.h"
#include "lan/records.h"

struct IR;

constexpr int FSF_MOUNT_NAME_BYTES = 128;
constexpr int FSF_MOUNT_HOST_BYTES = 64;
constexpr int FSF_MOUNT_SHARE_BYTES = 64;

// One block from fsf_volNew_cb: the record, its VolInfo, then one handle per
// disk; vol and handles point into the block. Names, vol and handles are
// set before the mount enters the table and only read after; the mount
// table itself is under the table lock.
struct FsfMount {
  char name[FSF_MOUNT_NAME_BYTES];
  char host[FSF_MOUNT_HOST_BYTES];
  char share[FSF_MOUNT_SHARE_BYTES];
  VolInfo* vol;
  void** handles;
  int32_t refCount GUARDED_BY(g_tableLock);
  // Opens between their lookup by path and their end (fsf_OpenDone); while
  // any runs, a positive refCount is never taken for stale.
  int32_t opening GUARDED_BY(g_tableLock);
  // Replaced by a re-fuse while still referenced: out of the table, keeping
  // its block and disks until the last reference and open are gone.
  int32_t retired GUARDED_BY(g_tableLock);
  FsfMount* nextRetired GUARDED_BY(g_tableLock);
};

// The mount argument of fusing: mount name, MDC host, share (also the
// record of the control device's fuse and list requests).
struct FuseRecord {
  char name[FSF_MOUNT_NAME_BYTES];
  char host[FSF_MOUNT_HOST_BYTES];
  char share[FSF_MOUNT_SHARE_BYTES];
  int32_t index;   // mount-table slot of a list request
  int32_t result;  // the tool's own; the module does not write it
  char reserved[256];
};
static_assert(sizeof(FuseRecord) == 520);

// Fuses under getVolSem: probe, GetVolume, the helper opening the disks,
// entry. 0 and the new mount in out (when given), or an error.
int32_t fsf_GetAndAddMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);
// Replaces an unreferenced mount of the same identity and enters a copy of
// mount (with its vol and handles); 0, -1 or 5.
int32_t fsf_AddMount(const FsfMount* mount, FsfMount** out);
// Removes one unreferenced mount matched by name (or by cookie for an
// unknown name); 0 (also when none matched) or -1.
int32_t fsf_RemoveMount(const char* name, const VolCookie* cookie);
int32_t fsf_RemoveAllMounts();
// At unload: every mount goes, whatever its count.
void fsf_RemoveMountsForced();

FsfMount* fsf_FindMountByPath(const char* path, int addRef);
FsfMount* fsf_FindMountByCookie(const VolCookie* cookie);
void fsf_UnrefMount(FsfMount* mount);
void fsf_unrefAllMounts();
// The names of the fused mounts and of the retired ones still in use: up to
// max of them into names; the number of all of them.
int32_t fsf_mountNames(char (*names)[FSF_MOUNT_NAME_BYTES], int32_t max);
// The record of table slot index, copied under the table lock: 0, or -1
// when the slot is empty.
int32_t fsf_copyMountRecord(int32_t index, char* name, char* host, char* share);
void fsf_dumpMounts();

// The glue's open: the mount of path with a reference and an open marked in
// progress; fsf_OpenDone ends the mark (the reference stays).
FsfMount* fsf_FindMountForOpen(const char* path);
void fsf_OpenDone(FsfMount* mount);

// Re-fusing a mount the MDC no longer knows (the MDC client's hook): like
// fsf_GetAndAddMount, but a mount of the same name still referenced is
// retired instead of refusing; the new mount comes with one reference.
int32_t fsf_refuseMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);
// A record moved from one mount to another: count references of its opens
// move with it (takes the table lock).
void fsf_moveReferences(FsfMount* from, FsfMount* to, int32_t count);

// The record goes to mount to, which a lookup or re-fuse gave with one
// reference: the references of its opens follow it instead. The record's
// mount changes under the table lock.
void fsf_moveRecord(IR* ir, FsfMount* to);

// Frees a retired mount nobody holds any more.
void fsf_reapMountLocked(FsfMount* mount) REQUIRES(g_tableLock);

int matches(const char* name, const char* path);
int unknownName(const char* name);
