// The file side: file cookies and locked maps through the block-map module.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fsinfo.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "ufsmap/ufsmap.h"
#include "ufsmeta/guard.h"
#include "ufsmeta/sizing.h"
#include "ufsmeta/tables.h"
#include "ufsmeta/ufsmeta.h"

namespace {

uint64_t mapTextRoom(FSULONG room) { return room > FSMAPINFO_HEADER_SIZE ? room - FSMAPINFO_HEADER_SIZE : 0; }

void mapText(FSMapInfo* map, FSULONG room, const std::string& text) {
  ufs_mapError(map, mapTextRoom(room), text.substr(0, UFS_PATH_MAX - 1).c_str());
}

}  // namespace

// Cache purge of an open file: 0, -1 (stat failed) or -3 (write-back failed).
int purge_purgeFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size == 0) return 0;
  return fsinfo_purgeCache(fd) == 0 ? 0 : -3;
}

int mdcfslib_getFileInfo(FILENODE** out, const FileCookie* file, const VolCookie* vol, FSMapInfo* map,
                         FSULONG room) {
  *out = mdcfslib_findFile(file->bytes, vol->bytes);
  if (*out) return 0;
  if (map) {
    map->vendorStatus = FS_E_NOFILE;
    mapText(map, room, "getFileInfo failed to find file info in list.\n");
  }
  OSL_Log(LOG_Error, "getFileInfo failed to find file info\n");
  return FS_E_NOFILE;
}

namespace {

FSLONG getCookies(FSUNI* upath, VolCookie* vol, FileCookie* file) {
  std::lock_guard<std::mutex> hold(ufs_entryLock());
  std::memset(vol->bytes, 0, sizeof vol->bytes);
  std::memset(file->bytes, 0, sizeof file->bytes);
  char path[UFS_PATH_MAX];
  if (fsuni2mb_name(path, upath, sizeof path) != 0) {
    OSL_Log(LOG_Info, "FS_GetCookies: file name does not convert or is too long\n");
    return FS_E_FAILED;
  }
  mdcfslib_convertPathName(path);
  struct stat st;
  FsFileId id{};
  // Only regular files have maps; others (FIFOs, devices, directories) are not opened at all.
  const bool found = mdcfslib_stat64(path, &st) == 0 && S_ISREG(st.st_mode) &&
                     fsinfo_fileIdOfPath(path, &id) == 0;
  if (FILENODE* known = mdcfslib_findPath(path, found ? &id : nullptr)) {
    std::memcpy(file->bytes, known->fileCookie, UFS_COOKIE_BYTES);
    std::memcpy(vol->bytes, known->volCookie, UFS_COOKIE_BYTES);
    return 0;
  }
  if (!found) {
    if (mdcfslib_stat64(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      OSL_Log(LOG_Info, "FS_GetCookies: [%s] is not a regular file\n", path);
    } else {
      OSL_Log(LOG_Info, "file stat failed for [%s] %s\n", path, std::strerror(errno));
    }
    return FS_E_FAILED;
  }
  if (volHead.next == &volHead) {
    OSL_Log(LOG_Info, "Volume list is empty, there are probably no fused volumes\n");
    return FS_E_FAILED;
  }
  VOLNODE* owner = nullptr;
  for (VOLNODE* v = volHead.next; v != &volHead && !owner; v = v->next) {
    struct stat dst;
    if (stat(v->devPath, &dst) != 0) {
      // A volume not (or no longer) described serves no file; the others still do.
      OSL_Log(LOG_Info, "vol stat failed for [%s] %s\n", v->devPath, std::strerror(errno));
      continue;
    }
    char name[UFS_PATH_MAX];
    if (fsuni2mb_name(name, v->name, sizeof name) != 0) continue;
    if (major(dst.st_rdev) == major(st.st_dev) && minor(dst.st_rdev) == minor(st.st_dev) &&
        mdcfslib_checkName(path, name, nullptr) == 0)
      owner = v;
  }
  if (!owner) {
    OSL_Log(LOG_Info, "We did not find a match for the major and minor numbers if FS_GetCookies\n");
    return FS_E_NOTMINE;
  }
  uint8_t cookie[UFS_COOKIE_BYTES];
  if (mdcfslib_makeFileCookie(cookie) != 0) {
    OSL_Log(LOG_Info, "gettimeofday function failed in FS_GetCookies\n");
    return FS_E_FAILED;
  }
  FILENODE* f = static_cast<FILENODE*>(sanmem_memalign(8, sizeof(FILENODE), "ufsn"));
  if (!f) {
    OSL_Log(LOG_Info, "OSL_Calloc failed for FILENODE\n");
    return FS_E_FAILED;
  }
  std::memset(f, 0, sizeof *f);
  std::snprintf(f->path, sizeof f->path, "%s", path);
  std::snprintf(f->volDevPath, sizeof f->volDevPath, "%s", owner->devPath);
  std::memcpy(f->fileCookie, cookie, UFS_COOKIE_BYTES);
  std::memcpy(f->volCookie, owner->cookie, UFS_COOKIE_BYTES);
  f->id = id;
  if (fsinfo_handleOfPath(path, &f->handle) != 0) f->handle.bytes = 0;
  f->growth.reset();
  mdcfslib_addFile(f);
  std::memcpy(file->bytes, f->fileCookie, UFS_COOKIE_BYTES);
  std::memcpy(vol->bytes, f->volCookie, UFS_COOKIE_BYTES);
  return 0;
}

// The map of the held record's file from start (its path followed); 0, 1 or
// a failure status.
FSLONG mapFile(FILENODE* f, FS64LONG start, FSMapInfo* map, FSULONG room) {
  // Non-blocking: the path may name a FIFO or device by now.
  UfsFd fd(open(f->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) {
    OSL_Log(LOG_Info, "Failed to open file %s: %s\n", f->path, std::strerror(errno));
    map->vendorStatus = FS_E_NOFILE;
    mapText(map, room, std::string("ERROR|file does not exist and can not be created. ") + f->path);
    return FS_E_NOFILE;
  }
  struct stat st;
  if (fstat(fd.fd, &st) != 0) {
    OSL_Log(LOG_Info, "failed to stat file %s :%s\n", f->path, std::strerror(errno));
    map->vendorStatus = FS_E_NOSTAT;
    mapText(map, room, std::string("ERROR|stat failed for file ") + f->path);
    return FS_E_NOSTAT;
  }
  // The path now names another file: the one of the cookies is gone.
  if (!S_ISREG(st.st_mode) || !mdcfslib_isFileOf(f, fd.fd)) {
    OSL_Log(LOG_Info, "Failed to open file %s: %s\n", f->path, "replaced since its cookies were made");
    map->vendorStatus = FS_E_NOFILE;
    mapText(map, room, std::string("ERROR|file does not exist and can not be created. ") + f->path);
    return FS_E_NOFILE;
  }
  // Its blocks stay the file's while the map is locked.
  if (guard_keep(f->id, fd.fd) != 0) {
    mapText(map, room, std::string("ERROR|cannot keep the blocks of ") + f->path);
    return FS_E_FAILED;
  }
  if (purge_purgeFile(fd.fd) != 0) {
    mapText(map, room, std::string("Purge Failed for ") + f->path + ".");
    return FS_E_FAILED;
  }
  const int32_t mflags = writeZeros() ? 0 : 1;
  int status = ufs_requestMap(fd.fd, static_cast<uint32_t>(st.st_ino), start, room, mflags,
                              static_cast<int64_t>(st.st_size), map);
  // A file that an earlier run grew and never trimmed back: its kept size.
  if (!f->growth.sizeKnown) {
    f->growth.adopt(sizing_keptSize(fd.fd, static_cast<int64_t>(st.st_size)), static_cast<int64_t>(st.st_size));
  }
  map->fileSize = f->growth.learn(static_cast<int64_t>(st.st_size));
  // The last block's bytes past the size on disk are not the file's: the
  // file system zeroes them when the size grows, so a client writing there
  // directly would lose its bytes. The allocation ends at the size on disk.
  const int64_t mapped = map->fileOffset + map->fileBytes;
  const int64_t onDisk = static_cast<int64_t>(st.st_size);
  map->allocation = mapped > onDisk ? std::max<int64_t>(onDisk, map->fileOffset) : mapped;
  if (status == 0) return 0;
  if (status == UFS_STATUS_PARTIAL) return FS_E_PARTIAL;
  // The file system had no blocks for the holes the map was to allocate: the
  // file could not grow, which the client reports as a full volume.
  if (status == UFS_STATUS_ALLOCFAIL) {
    OSL_Log(LOG_Error, "mapFile: no blocks could be allocated for %s\n", f->path);
    return FS_E_NOGROWTH;
  }
  return FS_E_FAILED;
}

FSLONG getLockedMap(VolCookie* vol, FileCookie* file, FS64LONG start, FSMapInfo* map, FSULONG room) {
  std::unique_lock<std::mutex> entry(ufs_entryLock());
  UfsFileHold hold(entry, [&] { return mdcfslib_findFile(file->bytes, vol->bytes); });
  FILENODE* f = hold.get();
  if (!f) return mdcfslib_getFileInfo(&f, file, vol, map, room);
  // A change that frees blocks waits for the file's leases: no new map meanwhile.
  if (guard_changeWaiting(f->id)) {
    mapText(map, room, std::string("ERROR|a change of the file waits for its leases. ") + f->path);
    return FS_E_FAILED;
  }
  mdcfslib_followFile(f);
  // The walk and its allocation need only this file's record.
  entry.unlock();
  const FSLONG result = mapFile(f, start, map, room);
  if (result == 0 || result == FS_E_PARTIAL) {
    f->growth.requestBase = -1;
  } else {
    // The request failed: what it grew (and what the map allocated there) goes back.
    sizing_giveBackFailedRequest(f);
  }
  return result;
}

}  // namespace

extern "C" FSLONG FS_GetCookies(FSUNI* upath, VolCookie* vol, FileCookie* file) {
  return ufs_guarded("FS_GetCookies", FS_E_FAILED, [&] { return getCookies(upath, vol, file); });
}

extern "C" FSLONG FS_GetLockedMap(VolCookie* vol, FileCookie* file, FS64LONG start, FS64LONG /*length*/,
                                  FSULONG /*flags*/, FSMapInfo* map, FSULONG* roomp) {
  return ufs_guarded("FS_GetLockedMap", FS_E_FAILED,
                     [&] { return getLockedMap(vol, file, start, map, *roomp); });
}

extern "C" FSLONG FS_ChangeWaiting(VolCookie* vol, FileCookie* file) {
  return ufs_guarded("FS_ChangeWaiting", 0, [&]() -> FSLONG {
    std::lock_guard<std::mutex> hold(ufs_entryLock());
    FILENODE* f = mdcfslib_findFile(file->bytes, vol->bytes);
    return f != nullptr && guard_changeWaiting(f->id) ? 1 : 0;
  });
}
