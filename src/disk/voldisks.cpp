/*
 * Finds the disks of a volume by the ID bytes stored on them and opens them all, or none.
 * Candidates come as text records from devices.txt or, when that cannot be opened, from a scan of
 * two device directories. checkBinaryDeviceSignature walks those records, reads the block that
 * should hold the ID and reports the path and device number of the first match. disk_openVolDisks
 * runs that search for each non-metadata disk, reopens the path found and checks that it still
 * leads to the same device number. On success the descriptors left in the record belong to the
 * caller.
 */
#include "disk/voldisks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/label.h"
#include "disk/owner.h"
#include "disk/rawio.h"
#include "disk/voldisks_testing.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// Image files count as disks only when this is set (tests, image-backed rigs).
bool imagesAllowed() {
  // Unset, empty and "0" mean off; any other text turns images on, even "no".
  const char* v = std::getenv("BRIMVEX_IMAGE_DISKS");
  return v && *v && std::strcmp(v, "0") != 0;
}

bool isDiskNode(const struct stat& st) {
  return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || (S_ISREG(st.st_mode) && imagesAllowed());
}

// Names that would break the record syntax of the list are never listed.
bool listableName(const char* s) {
  // The cast matters where char is signed: without it bytes above 0x7f would be negative and be
  // refused as control characters.
  for (; *s; ++s)
    if (*s == ';' || *s == '|' || static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return false;
  return true;
}

// Field 2 of a record (between its first and second ';'); false when the
// record has no two ';' before its end.
bool recordName(const char* rec, const char* end, char* out, size_t outBytes) {
  // For "3;c1t0d0s2;..." the separators are at 1 and 10, which gives the 8 characters between
  // them. Both searches stop at end, so a short record cannot borrow a ';' from the next one. A
  // name too long for out is cut.
  const char* a = static_cast<const char*>(std::memchr(rec, ';', static_cast<size_t>(end - rec)));
  if (!a) return false;
  const char* b = static_cast<const char*>(std::memchr(a + 1, ';', static_cast<size_t>(end - a - 1)));
  if (!b) return false;
  size_t n = static_cast<size_t>(b - a - 1);
  if (n >= outBytes) n = outBytes - 1;
  std::memcpy(out, a + 1, n);
  out[n] = '\0';
  return true;
}

// Creates a candidate directory root-owned 0755 (an existing one is left).
void makeCandidateDir(const std::string& dir) {
  // mkdir fails on an existing directory, so its owner and mode are not touched here; trustedDir
  // judges them later for the directories that are scanned.
  if (mkdir(dir.c_str(), 0755) == 0) {
    if (chown(dir.c_str(), 0, 0) != 0)
      OSL_Log(LOG_Debug1, "chown %s: %s\n", dir.c_str(), std::strerror(errno));
  }
}

// The directory's own descriptor passes: root-owned, not group/world-writable.
bool trustedDir(DIR* d, const std::string& dir) {
  // Checking the open stream instead of the path means the directory judged is the one readdir
  // will list, even if the path is renamed in between.
  struct stat st;
  if (fstat(dirfd(d), &st) != 0) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    OSL_Log(LOG_Error, "Candidate directory %s passed over: not root-owned or writable by others\n",
            dir.c_str());
    return false;
  }
  return true;
}

// Closes a candidate's descriptor on every way out of a search step, including the many continue
// statements.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void fused_getBusExList(char* out) { out[0] = '\0'; }

int utils_checkListForName(const char* name, const char* list) {
  // strtok_r writes into its input, so it works on a copy; list text beyond 1023 characters is
  // ignored.
  char words[1024];
  std::snprintf(words, sizeof words, "%s", list);
  char* save = nullptr;
  // Words match anywhere in the name: "c1" hits "c1t0d0s2" and also "c10t0d0s2".
  for (char* w = strtok_r(words, ",", &save); w; w = strtok_r(nullptr, ",", &save))
    if (*w && std::strstr(name, w)) return 1;
  return 0;
}

int utils_isDeviceValid(const char* name) {
  // The transfer may use direct I/O, which needs this aligned buffer. The data is dropped; the
  // return code is the answer.
  sanmem_ptr<uint8_t> buf(static_cast<uint8_t*>(sanmem_memalign(fused_getRawAlignment(), 512, "vald")));
  if (!buf) return -1;
  return utils_accessDevice(0, name, buf.get(), 1, 1);
}

int utils_getDevFileInfo(char* out, int size) {
  std::string file = prefix_path("/opt/Brimvex") + "/devices.txt";
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return -1;
  char line[1024];
  int index = 0;
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (!listableName(line)) {
      OSL_Log(LOG_Error, "devices.txt: line %d passed over: holds ';', '|' or control characters\n", index);
      // A line passed over still uses up its number, so an index in the list remains the line's
      // zero-based position in the file.
      ++index;
      continue;
    }
    addOwnerInfo(index++, line, line, out, size);
  }
  std::fclose(f);
  return 0;
}

int utils_getVolOwnerList(char* out, int size) {
  // A devices.txt that opens settles the matter, even when it adds no records: the directories are
  // then not scanned.
  if (utils_getDevFileInfo(out, size) == 0) return 0;
  std::memset(out, 0, static_cast<size_t>(size));
  char exclude[1024];
  fused_getBusExList(exclude);
  const std::string dirs[2] = {prefix_path("/dev/BrimvexCDev"), prefix_path("/dev/rdsk")};
  makeCandidateDir(dirs[0]);
  makeCandidateDir(prefix_path("/dev/BrimvexBDev"));
  int opened = 0;
  int index = 0;
  for (const std::string& dir : dirs) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
      OSL_Log(LOG_Error, "Opendir fail [%s] - %s\n", dir.c_str(), std::strerror(errno));
      continue;
    }
    if (!trustedDir(d, dir)) {
      closedir(d);
      continue;
    }
    // Counts directories that could be scanned, not disks found, so an empty directory still makes
    // the result 0.
    ++opened;
    while (struct dirent* e = readdir(d)) {
      const char* n = e->d_name;
      if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
      if (utils_checkListForName(n, exclude) || !std::strcmp(n, "volume_header")) continue;
      // Keeps the whole-disk slice: "c1t0d0s2" stays and "c1t0d0s0" goes, so one disk is not
      // listed once per slice.
      if (!std::strstr(n, "s2") || std::strstr(n, "none") || !listableName(n)) continue;
      std::string path = dir + "/" + n;
      if (path.size() >= DISK_PATH_MAX) continue;
      // A result of 0 means the SCSI fallback read the block, so the test is against -1. The index
      // moves on for listed disks alone, and unlike devices.txt leaves no gaps.
      if (utils_isDeviceValid(path.c_str()) != -1) addOwnerInfo(index++, path.c_str(), n, out, size);
    }
    closedir(d);
  }
  return opened > 0 ? 0 : -1;
}

void showSig(const char* title, const uint8_t* bytes, int length) {
  // Each byte takes three characters, "ab " for example, so 16 bytes and the terminator need 49.
  // Longer input is shown up to its 16th byte.
  char text[16 * 3 + 1];
  int n = 0;
  for (int i = 0; i < length && i < 16; ++i) n += std::snprintf(text + n, sizeof text - n, "%02x ", bytes[i]);
  text[n] = '\0';
  OSL_Log(LOG_PhysIO, "%s%s\n", title, text);
}

// The caller owns the descriptor. On -1 errno still holds the reason, which the callers here put
// in their messages.
int raw_open(const char* path) {
  int fd = open(path, O_RDWR | O_NDELAY | O_DIRECT | O_CLOEXEC);
  if (fd < 0 && errno == EINVAL) fd = open(path, O_RDWR | O_NDELAY | O_CLOEXEC);
  return fd;
}

int checkBinaryDeviceSignature(char* name, const uint8_t* signature, uint32_t blockSize,
                               char* errText, int64_t idOffset, uint32_t idLength, uint32_t,
                               int32_t* rdev, const char* list) {
  name[0] = '\0';
  const uint32_t B = blockSize;
  // B & (B - 1) is 0 just for powers of two, which the mask arithmetic below relies on. The last
  // test keeps the ID in one block: offset 510 with length 16 and B 512 gives 526, so it is
  // refused.
  if (B == 0 || (B & (B - 1)) != 0 || B > DISK_MAX_BLOCK || idLength == 0 ||
      idLength > FS_DISKID_SIZE || idOffset < 0 ||
      static_cast<uint64_t>(idOffset) % B + idLength > B) {
    std::snprintf(errText, DISK_ERROR_BYTES,
                  " signature out of bounds (block size %u, offset %lld, length %u)", B,
                  static_cast<long long>(idOffset), idLength);
    OSL_Log(LOG_Error, "checkBinaryDeviceSignature:%s\n", errText);
    return 0;
  }
  sanmem_ptr<char> cands(static_cast<char*>(sanmem_memalign(-8, DISK_LIST_BYTES, "cbds")));
  if (!cands) {
    OSL_Log(LOG_Error, "checkBinaryDeviceSignature: out of memory(1)\n");
    return 0;
  }
  // Aligned to the block size, but within 8 to 4096: B of 512 gives 512, B of 65536 gives 4096.
  const int32_t align = static_cast<int32_t>(B < 4096 ? (B < 8 ? 8 : B) : 4096);
  sanmem_ptr<uint8_t> block(static_cast<uint8_t*>(sanmem_memalign(align, B, "cbdb")));
  if (!block) {
    OSL_Log(LOG_Error, "checkBinaryDeviceSignature: out of memory(2)\n");
    return 0;
  }
  if (list) {
    std::memcpy(cands.get(), list, strnlen(list, DISK_LIST_BYTES - 1));
  } else {
    utils_getVolOwnerList(cands.get(), DISK_LIST_BYTES);
  }
  cands.get()[DISK_LIST_BYTES - 1] = '\0';

  // Direct I/O needs an aligned file offset as well. With B 4096 and an ID at 5000, the block at
  // 4096 is read and the ID lies 904 bytes into it.
  const int64_t aligned = idOffset & ~static_cast<int64_t>(B - 1);
  const size_t within = static_cast<size_t>(idOffset - aligned);
  const char* p = cands.get();
  const char* textEnd = p + std::strlen(p);
  while (p < textEnd) {
    const char* recEnd = std::strchr(p, '|');
    if (!recEnd) recEnd = textEnd;
    char candName[1024];
    // A record without two separators ends the search; the records behind it are not tried.
    if (!recordName(p, recEnd, candName, sizeof candName)) break;
    // Moved on before any check of the candidate, so every continue below goes to the next record
    // instead of repeating this one.
    p = recEnd < textEnd ? recEnd + 1 : textEnd;

    char path[DISK_PATH_MAX];
    utils_devName2FullName(candName, path);
    if (path[0] == '\0') continue;
    solarisutils_fixSunFormat(path, candName);

    FdCloser fd{raw_open(path)};
    if (fd.fd < 0) {
      std::snprintf(errText, DISK_ERROR_BYTES, " %s - %s", path, std::strerror(errno));
      OSL_Log(LOG_Error, "Check device signature open failed [%s] : %s\n", path, std::strerror(errno));
      continue;
    }
    // The type is taken from the open descriptor, so it describes the node that is about to be
    // read. The same result later supplies the device number.
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !isDiskNode(st)) {
      std::snprintf(errText, DISK_ERROR_BYTES, " %s - not a disk device", path);
      OSL_Log(LOG_Error, "Check device signature: %s is not a disk device\n", path);
      continue;
    }
    std::memset(block.get(), 0, B);
    ssize_t n = pread(fd.fd, block.get(), B, aligned);
    int err = errno;
    // Only a full block counts. A short read would leave zeros in the buffer that were never on
    // the disk.
    if (n != static_cast<ssize_t>(B)) {
      const char* why = n < 0 ? std::strerror(err) : "short read";
      std::snprintf(errText, DISK_ERROR_BYTES, " %s - %s", path, why);
      OSL_Log(LOG_Error, "checkDeviceSignature read error: %s - %s\n", path, why);
      continue;
    }
    showSig("Signature from MDC:  ", signature, static_cast<int>(idLength));
    showSig("Signature on disk:   ", block.get() + within, static_cast<int>(idLength));
    // An ID of all zeros would match any disk that is blank at that place, so it ends the search
    // without a match.
    bool zero = true;
    for (uint32_t i = 0; i < idLength; ++i) zero = zero && signature[i] == 0;
    if (zero) {
      OSL_Log(LOG_Error, "Disk id is 0\n");
      return 0;
    }
    if (std::memcmp(block.get() + within, signature, idLength) == 0) {
      std::memcpy(name, path, std::strlen(path) + 1);
      *rdev = static_cast<int32_t>(static_cast<uint32_t>(S_ISREG(st.st_mode) ? st.st_dev : st.st_rdev));
      return 1;
    }
  }
  return 0;
}

namespace {
// Called between the search and the reopening of a disk, so a test can change what the path leads
// to in that gap.
DiskBeforeOpenFn g_beforeOpen = nullptr;

// Device number of a node as the search reports it.
bool nodeNumber(int fd, int32_t* out) {
  // Uses the same rule as the search, st_dev for regular files and st_rdev otherwise, because the
  // two numbers are compared.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(S_ISREG(st.st_mode) ? st.st_dev : st.st_rdev));
  return true;
}
}  // namespace

void disk_setBeforeOpenForTest(DiskBeforeOpenFn fn) { g_beforeOpen = fn; }

int disk_openVolDisks(const VolInfo* vol, RawDiskRecord* rec) {
  const uint32_t n = vol->nDisks;
  // The record's arrays have RAW_DISK_MAX entries, so this check must come before the first loop
  // writes to them.
  if (n > RAW_DISK_MAX) {
    OSL_Log(LOG_Error, "disk_openVolDisks: %u disks exceed the limit of %d\n", n, RAW_DISK_MAX);
    return -1;
  }
  // All entries are marked unopened first, since the cleanup at the end closes whatever is not
  // negative. A stale value in the caller's record could otherwise close an unrelated descriptor.
  for (uint32_t i = 0; i < n; ++i) {
    rec->fd[i] = -1;
    rec->name[i][0] = '\0';
  }
  char errText[DISK_ERROR_BYTES] = "";
  const FSDisk* disks = VolInfoDisks(vol);
  uint32_t found = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const FSDisk& d = disks[i];
    // A metadata device is not opened but counts as found; without that, the final comparison
    // would fail the whole volume.
    if (d.flags & FS_DISK_METADATA) {
      ++found;
      continue;
    }
    char path[1024];
    int32_t rdev = 0;
    // The null list makes the search build its candidates afresh for each disk, so a volume of 10
    // data disks scans up to 10 times.
    if (!checkBinaryDeviceSignature(path, d.DiskID, vol->BlockSize, errText, d.IDoffset, d.IDlength,
                                    vol->FStype, &rdev, nullptr)) {
      OSL_Log(LOG_Error, "GetDriveInfo - Drive signature not found for device %u. [%s].\n", i + 1, errText);
      break;
    }
    if (g_beforeOpen) g_beforeOpen(i, path);
    // The search has closed its own descriptor, so the disk is opened again by path and has to be
    // identified again.
    int fd = raw_open(path);
    int32_t now = 0;
    if (fd >= 0 && (!nodeNumber(fd, &now) || now != rdev)) {
      // The path names another device than the one that matched.
      close(fd);
      fd = -1;
      // Set after close, which may change errno, so that the message below reports this reason.
      errno = ENXIO;
    }
    if (fd < 0) {
      OSL_Log(LOG_Error, "Failed to open raw device [%s], err:%s\n", path, std::strerror(errno));
      break;
    }
    rec->fd[i] = fd;
    rec->rdev[i] = rdev;
    // The search allows longer paths than the record's field, so the name is cut to 255 characters
    // and always terminated.
    size_t len = strnlen(path, RAW_DISK_NAME_BYTES - 1);
    std::memcpy(rec->name[i], path, len);
    rec->name[i][len] = '\0';
    OSL_Log(LOG_PhysIO, "disk_openVolDisks: disk %u [%s] fd %d\n", i + 1, path, fd);
    ++found;
  }
  // A volume is usable only as a whole: one missing disk closes those already opened and resets
  // their entries, leaving the caller nothing to close.
  if (found < n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (rec->fd[i] >= 0) close(rec->fd[i]);
      rec->fd[i] = -1;
    }
    OSL_Log(LOG_PhysIO, "disk_openVolDisks: %u of %u disks found: -1\n", found, n);
    return -1;
  }
  OSL_Log(LOG_PhysIO, "disk_openVolDisks: %u disks: 0\n", n);
  return 0;
}
