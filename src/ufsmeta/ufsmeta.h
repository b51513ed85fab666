// libufsmeta: the UFS back end of brimvexd. Entry points (C linkage, bound by
// name by the daemon's loader) and the internals they share.
#pragma once
#include <cstdint>
#include <mutex>

#include "lan/header.h"
#include "lan/records.h"
#include "runtime/types.h"

#define UFS_EXPORT __attribute__((visibility("default")))
extern "C" {
UFS_EXPORT FSLONG FS_GetVersion();
UFS_EXPORT FSLONG FS_SetLog(int32_t* threshold, const char* dest);
UFS_EXPORT FSLONG FS_Init();
UFS_EXPORT FSLONG FS_GetVolCookie(FSUNI* path, VolCookie* vol);
UFS_EXPORT FSLONG FS_GetVolByCookie(VolCookie* vol, VolInfo* info, FSULONG* room);
UFS_EXPORT FSLONG FS_GetCookies(FSUNI* path, VolCookie* vol, FileCookie* file);
UFS_EXPORT FSLONG FS_GetLockedMap(VolCookie* vol, FileCookie* file, FS64LONG start, FS64LONG length,
                       FSULONG flags, FSMapInfo* map, FSULONG* room);
UFS_EXPORT FSLONG FS_UnlockMap(VolCookie* vol, FileCookie* file);
// 1 while a change that frees the file's blocks waits for its leases.
UFS_EXPORT FSLONG FS_ChangeWaiting(VolCookie* vol, FileCookie* file);
UFS_EXPORT FSLONG FS_SetFileSizes(VolCookie* vol, FileCookie* file, FSULONG zero, FS64LONG fileSize,
                       FS64LONG allocSize, FS64LONG minAlloc);
}

// A descriptor owned for a scope.
struct UfsFd {
  int fd;
  explicit UfsFd(int f) : fd(f) {}
  UfsFd(const UfsFd&) = delete;
  UfsFd& operator=(const UfsFd&) = delete;
  ~UfsFd();
};

// The back end's own level switch for its record dumps (stays 2).
extern int32_t g_libLogLevel;

// Guards the volume and file lists and every record's path; held for the
// whole of an entry point except where a file's record is held (below).
std::mutex& ufs_entryLock();

// Connection to the block-map module (no-op once connected): 0 or -1.
int ufs_initialize();
// Kernel address of a symbol from the system's symbol lister; 0 when not found.
uint64_t getKernelSymbol(const char* name);

// 1 when WRITEFILL is in the environment (read once).
int writeZeros();

// Failure text as FSUNI after a VolInfo's fixed part / a map's header,
// within the bytes the caller's buffer holds there.
void ufs_volError(VolInfo* info, uint64_t textRoom, const char* text);
void ufs_mapError(FSMapInfo* map, uint64_t textRoom, const char* text);

// Signature of component disk i (the whole disk's sector 0): 0 or -1.
int vol_setDeviceSignature(const char* component, VolInfo* info, int i);
// BlockSize, BlockOffset and nBlocks of component disk i from the label: 0 or -1.
int vol_getVolumeDef(const char* component, VolInfo* info, int i);

// One UFS_IOCTL_GETMAP for the open file fd: the module's status (0, or the
// UfsIoctlStatus of a failed ioctl; -1000 when the module cannot be reached).
// A connection whose kernel host went away is dropped, made again (with the
// symbol addresses of the new host) and the request sent once more.
int ufs_requestMap(int fd, uint32_t inode, int64_t start, uint32_t room, int32_t flags,
                   int64_t end, FSMapInfo* map);

// Runs the body of entry point `entry`: any exception it throws becomes a
// level-2 line and the result `failure`.
FSLONG ufs_entryFailed(const char* entry, FSLONG failure);
template <class Body>
FSLONG ufs_guarded(const char* entry, FSLONG failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return ufs_entryFailed(entry, failure);
  }
}

struct FILENODE;
// The file record of both cookies; on failure 101, with the map's status
// and text set when a map is given (room: the map buffer's bytes).
int mdcfslib_getFileInfo(FILENODE** out, const FileCookie* file, const VolCookie* vol, FSMapInfo* map,
                         FSULONG room);
// Writes back and drops the open file's cached pages: 0, -1 or -3.
int purge_purgeFile(int fd);
