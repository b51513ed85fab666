// The volume side: library entry points, volume cookies and descriptions.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fsinfo.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "ufsmeta/mdcf.h"
#include "ufsmeta/tables.h"
#include "ufsmeta/ufsmeta.h"

namespace {

// Work record of one description.
struct DEVNAMES {
  // Entry name below /dev/md/rdsk when the volume is a metadevice; findDevName leaves it empty for
  // a plain disk.
  char mdName[UFS_PATH_MAX];
  // Holds bare component names as mdcf_readStripe fills them, then full raw device paths once
  // metadevice has put the directory in front. Only the first info->nDisks entries count.
  char disk[MDCF_MAX_DISKS][UFS_PATH_MAX];
  // The device node whose number matched the mounted volume, for plain disks and metadevices
  // alike.
  char devPath[UFS_PATH_MAX];
};


// Returns zeroed memory aligned to 8 bytes, or null when the allocation fails; the caller has to
// check.
void* zalloc(uint32_t size, const char* tag) {
  void* p = sanmem_memalign(8, size, tag);
  if (p) std::memset(p, 0, size);
  return p;
}

// The result reads the other way round from the name: 0 means the path is on UFS, 2 means it is
// not.
int isUfs(const char* path) {
  if (fsinfo_isUfs(path) != 1) {
    OSL_Log(LOG_Error, "QDX1201W isUfs failed. %s is not a UFS volume.\n", path);
    return 2;
  }
  return 0;
}

// Fails only when uname fails; the constant members are already set by then, but cpu is not.
int getSystemInfo(VolInfo* info) {
  FSSystem& s = info->System;
  s.endian = 1;
  s.pathSeparator[0] = '/';
  s.pathSeparator[1] = 0;
  s.os = 3;
  s.fs = 4;
  struct utsname u;
  if (uname(&u) != 0) {
    OSL_Log(LOG_Error, "uname call failed in getSystemInfo function\n");
    return -1;
  }
  s.cpu = std::strcmp(u.machine, "sun4u") == 0 ? 2 : 1;
  return 0;
}

// Copies s with its terminator into dst, which must have room for UFS_PATH_MAX bytes. A string of
// UFS_PATH_MAX characters or more is refused and dst stays unchanged, so a path is never cut
// short.
bool fits(char* dst, const std::string& s) {
  if (s.size() >= UFS_PATH_MAX) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

// The metadevice's components from md.cf into dn and info.
int metadevice(const char* name, DEVNAMES* dn, VolInfo* info) {
  MdcfStripe stripe{};
  MdcfLineResult r = mdcf_readStripe(name, &stripe, dn->disk);
  if (r == MDCF_UNSUPPORTED) {
    OSL_Log(LOG_Error, "metadevice %s: unsupported device configuration in md.cf\n", name);
    return -1;
  }
  // Every other result than a found stripe fails without a message here; getVolByCookie then
  // reports the volume as unmounted or unsupported.
  if (r != MDCF_FOUND) return -1;
  fits(dn->mdName, name);
  const std::string rdsk = prefix_path("/dev/rdsk");
  for (uint32_t i = 0; i < stripe.nDisks; ++i) {
    // The joined path is a temporary string, complete before fits writes, so the entry can be
    // source and target at once. info is filled only after every path fitted.
    if (!fits(dn->disk[i], rdsk + "/" + dn->disk[i])) return -1;
  }
  info->nDisks = stripe.nDisks;
  info->GlomType = stripe.glomType;
  info->GlomInfo = stripe.glomInfo;
  return 0;
}

// Finds the device by number, not by name: the st_dev of the mounted volume must equal the st_rdev
// of a node in one of the device directories. The first match ends the search, even when taking
// over that device then fails.
int findDevName(const char* volName, DEVNAMES* dn, VolInfo* info) {
  struct stat vst;
  if (stat(volName, &vst) != 0) return -1;
  const unsigned maj = major(vst.st_dev), min = minor(vst.st_dev);
  // The order is part of the logic: index 1 must stay the metadevice directory, because the d == 1
  // test below sends its matches through md.cf.
  const std::string dirs[] = {prefix_path("/dev/rdsk"), prefix_path("/dev/md/rdsk"), prefix_path("/dev")};
  for (int d = 0; d < 3; ++d) {
    // The directory is owned here so that the returns from inside the loop close it too.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dirs[d].c_str()), closedir);
    if (!dir) continue;
    while (struct dirent* e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string path = dirs[d] + "/" + e->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        if (e->d_name[0] == 'c') OSL_Log(LOG_Error, "findDevName stat failed for %s\n", e->d_name);
        continue;
      }
      // st_rdev only means something for device nodes, so other entries are dropped before the
      // comparison.
      if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) continue;
      if (major(st.st_rdev) != maj || minor(st.st_rdev) != min) continue;
      if (!fits(dn->devPath, path)) return -1;
      if (d == 1) return metadevice(e->d_name, dn, info);
      dn->mdName[0] = '\0';
      // This copy cannot fail, as the same path has just fitted into devPath.
      fits(dn->disk[0], path);
      info->nDisks = 1;
      info->GlomInfo = 0;
      info->GlomType = 0;
      return 0;
    }
  }
  return -1;
}

// Marks info as failed: no disks, a status and a message of at most UFS_PATH_MAX - 1 characters.
// textRoom is passed on as the bound for the text in the caller's buffer.
void failVolume(VolInfo* info, uint64_t textRoom, FSULONG status, const std::string& text) {
  info->nDisks = 0;
  info->vendorStatus = status;
  std::string cut = text.substr(0, UFS_PATH_MAX - 1);
  ufs_volError(info, textRoom, cut.c_str());
}

}  // namespace

extern "C" FSLONG FS_GetVersion() { return -230; }

extern "C" FSLONG FS_SetLog(int32_t* threshold, const char* dest) {
  return ufs_guarded("FS_SetLog", FS_E_FAILED, [&]() -> FSLONG {
    // The log is the loading program's: without a destination it keeps its own.
    if (dest == nullptr) {
      OSL_SetLogThreshold(threshold);
    } else {
      OSL_SetLog(threshold, dest, "libufsmeta");
    }
    // A null threshold is logged as -1.
    OSL_Log(LOG_Debug1, "**************  SETTING log level to %d\n", threshold ? *threshold : -1);
    return 0;
  });
}

extern "C" FSLONG FS_Init() {
  return ufs_guarded("FS_Init", FS_E_FAILED, []() -> FSLONG {
    // The two cookie calls take the same lock, so the volume lists are not set up anew while one
    // of them is using a record.
    std::lock_guard<std::mutex> hold(ufs_entryLock());
    mdcfslib_initLists();
    g_libLogLevel = 2;
    OSL_Log(LOG_Info, "FS_Init ...\n");
    return 0;
  });
}

namespace {

// path is both input and output: the name is converted, checked and written back into path, and
// the cookie is made from that rewritten form.
FSLONG getVolCookie(FSUNI* path, VolCookie* vol) {
  std::lock_guard<std::mutex> hold(ufs_entryLock());
  char name[UFS_PATH_MAX];
  if (fsuni2mb_name(name, path, sizeof name) != 0) {
    OSL_Log(LOG_Error, "FS_GetVolCookie: volume name does not convert or is too long\n");
    return FS_E_FAILED;
  }
  // A volume of another file system gets its own code, which lets the caller tell it from a UFS
  // volume that could not be resolved in the mount table.
  if (isUfs(name) != 0) return FS_E_NOTMINE;
  char best[UFS_PATH_MAX] = "";
  if (mdcfslib_checkmnttab(name, best) != 0) {
    OSL_Log(LOG_Error, "QDX1201W mdcfslib_checkmnttab failed name is : %s\n", name);
    return FS_E_NOTRESOLVED;
  }
  mb2fsuni(path, name, 2048);
  if (mdcfslib_name2Cookie(path, vol->bytes, nullptr) != 0) {
    OSL_Log(LOG_Info, "name2Cookie failed to return volCookie\n");
    return FS_E_FAILED;
  }
  return 0;
}

// Goes from cookie to name, from name to device, and from device to its disks, then reads
// signature and definition of each disk into info. room holds on entry the bytes available beyond
// the fixed part, and on a too small buffer returns the bytes needed.
FSLONG getVolByCookie(VolCookie* vol, VolInfo* info, FSULONG* room) {
  std::lock_guard<std::mutex> hold(ufs_entryLock());
  // Bytes the caller's buffer holds from offset 104 on.
  const uint64_t textRoom = FSDISK_SIZE + static_cast<uint64_t>(*room);
  sanmem_ptr<DEVNAMES> dn(static_cast<DEVNAMES*>(zalloc(sizeof(DEVNAMES), "gvc1")));
  sanmem_ptr<char> text(static_cast<char*>(zalloc(UFS_PATH_MAX, "gvc2")));
  sanmem_ptr<char> name(static_cast<char*>(zalloc(UFS_PATH_MAX, "gvc3")));

  // Runs before the null checks below, so a missing driver is reported as such even when an
  // allocation failed as well.
  if (ufs_initialize() != 0) {
    OSL_Log(LOG_Error, "failed to initialize brimvex UFS driver, Unsupported OS level\n");
    failVolume(info, textRoom, static_cast<FSULONG>(FS_E_NOKERNEL),
               "Failed to initialize brimvex UFS driver. Unsupported OS level.");
    return FS_E_NOKERNEL;
  }
  if (!dn || !text || !name) {
    failVolume(info, textRoom, FS_E_FAILED, "Malloc failed in FS_getVolumeByCookie.");
    return -1;
  }
  VOLNODE* node = nullptr;
  if (mdcfslib_cookie2Name(name.get(), vol->bytes, &node) != 0) return -1;
  if (findDevName(name.get(), dn.get(), info) != 0) {
    failVolume(info, textRoom, FS_E_FAILED,
               std::string(name.get()) +
                   " is probably not mounted, or an unsupported device configuration.");
    return -1;
  }
  if (getSystemInfo(info) != 0) {
    failVolume(info, textRoom, FS_E_FAILED, std::string("getSystemInfo failed for ") + name.get());
    return -1;
  }
  // The room already counts the first disk as present, so only the further ones are added: one
  // disk needs 4 bytes, three disks need 2 * FSDISK_SIZE + 4. The sum is made in 64 bits so that a
  // large disk count cannot wrap.
  const uint64_t need = (static_cast<uint64_t>(info->nDisks) - 1) * FSDISK_SIZE + 4;
  if (need > *room) {
    // Unlike failVolume this keeps nDisks, so the caller sees the disk count together with the
    // size to come back with.
    info->vendorStatus = 1;
    *room = static_cast<FSULONG>(need);
    ufs_volError(info, textRoom, "msgLen is larger than allocated buffer.");
    return -1;
  }
  // This loop may start only after the room check, since it fills one disk record per pass in the
  // caller's buffer. A failure at a later disk still sets nDisks to 0, which withdraws the records
  // already filled.
  for (uint32_t i = 0; i < info->nDisks; ++i) {
    if (vol_setDeviceSignature(dn->disk[i], info, static_cast<int>(i)) != 0) {
      failVolume(info, textRoom, FS_E_FAILED, std::string("vol_setDeviceSignature failed for ") + dn->disk[i]);
      return -1;
    }
    if (vol_getVolumeDef(dn->disk[i], info, static_cast<int>(i)) != 0) {
      failVolume(info, textRoom, FS_E_FAILED, std::string("vol_getVolumeDef failed for ") + name.get());
      return -1;
    }
    // node is the volume's own record, found through the cookie; its device path is replaced only
    // after the first disk was read successfully.
    if (i == 0) std::snprintf(node->devPath, sizeof node->devPath, "%s", dn->devPath);
    info->vendorStatus = 0;
    info->Cookie.bytes[0] = vol->bytes[0];
    info->FStype = FS_TYPE_UFS;
  }
  info->msgLen = VOLINFO_FIXED_SIZE + FSDISK_SIZE * info->nDisks;
  info->vendorStatus = 0;
  return 0;
}

}  // namespace

extern "C" FSLONG FS_GetVolCookie(FSUNI* path, VolCookie* vol) {
  return ufs_guarded("FS_GetVolCookie", FS_E_FAILED, [&] { return getVolCookie(path, vol); });
}

extern "C" FSLONG FS_GetVolByCookie(VolCookie* vol, VolInfo* info, FSULONG* room) {
  try {
    // The catch is written out here because the caller's info has to be marked as failed too, not
    // just the return code set. Unwinding has already released the entry lock and the work buffers
    // when it runs.
    return getVolByCookie(vol, info, room);
  } catch (...) {
    const FSLONG rc = ufs_entryFailed("FS_GetVolByCookie", FS_E_NOVOL);
    info->nDisks = 0;
    info->vendorStatus = FS_E_FAILED;
    ufs_volError(info, FSDISK_SIZE + static_cast<uint64_t>(*room), "FS_GetVolByCookie failed.");
    return rc;
  }
}
