#include "ufsmeta/sizing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lan/header.h"
#include "platform/fsinfo.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "ufsmeta/guard.h"
#include "ufsmeta/ufsmeta.h"

namespace {

int stretch(int fd, int64_t from, int64_t to) {
  sanmem_ptr<uint8_t> zeros(static_cast<uint8_t*>(sanmem_memalign(512, UFS_GROW_CHUNK, "ufsf")));
  if (!zeros) return -1;
  std::memset(zeros.get(), 0, UFS_GROW_CHUNK);
  ZeroChunks chunks(from, to);
  ZeroChunk c;
  while (chunks.next(&c)) {
    ssize_t n = pwrite(fd, zeros.get(), static_cast<size_t>(c.length), c.offset);
    if (n != c.length) return -1;
  }
  return 0;
}

// The largest size a file of the open descriptor's file system may have.
int64_t largestFile(int fd) {
  long bits = fpathconf(fd, _PC_FILESIZEBITS);
  if (bits <= 0 || bits >= 64) return INT64_MAX;
  return (int64_t{1} << (bits - 1)) - 1;
}

// True when the file system can hold a growth of the open file from `from`
// to `to` bytes: no larger than its largest file, no more than its free space.
bool growthFits(int fd, const char* path, int64_t from, int64_t to) {
  struct statvfs sv;
  if (fstatvfs(fd, &sv) != 0) {
    OSL_Log(LOG_Error, "sizeFile: no file-system information for %s: %s\n", path, std::strerror(errno));
    return false;
  }
  const uint64_t blocks = sv.f_bfree, unit = sv.f_frsize;
  const uint64_t freeBytes = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  const int64_t largest = largestFile(fd);
  if (to > largest || static_cast<uint64_t>(to - from) > freeBytes) {
    OSL_Log(LOG_Error,
            "sizeFile: growth of %s from %lld to %lld bytes refused: %llu bytes free, largest file %lld\n",
            path, static_cast<long long>(from), static_cast<long long>(to),
            static_cast<unsigned long long>(freeBytes), static_cast<long long>(largest));
    return false;
  }
  return true;
}

int64_t sizeOnDisk(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

bool ZeroChunks::next(ZeroChunk* out) {
  if (at_ >= to_) return false;
  const int64_t end = std::min<int64_t>((at_ / UFS_GROW_CHUNK + 1) * UFS_GROW_CHUNK, to_);
  *out = {at_, end - at_};
  at_ = end;
  return true;
}

int sizeFile(const char* path, int64_t newSize, const FILENODE* bound, bool sync) {
  struct stat st;
  if (newSize < 0 || stat(path, &st) != 0) return -1;
  const int64_t size = st.st_size;
  if (newSize == size) {
    OSL_Log(LOG_Info, "**** No op:  Size %lld for [%s] is correct nothing to do\n",
            static_cast<long long>(size), path);
    return 0;
  }
  const bool grow = newSize > size && writeZeros();
  if (!grow) {
    OSL_Log(LOG_Info, "**** Truncate: Size is %lld needs to be %lld FNAME is %s\n",
            static_cast<long long>(size), static_cast<long long>(newSize), path);
  } else {
    OSL_Log(LOG_Info, "**** Stretch: Size is %lld needs to be %lld FNAME is %s\n",
            static_cast<long long>(size), static_cast<long long>(newSize), path);
  }
  UfsFd f(open(path, (grow ? O_WRONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) return -1;
  struct stat fst;
  if (fstat(f.fd, &fst) != 0 || !S_ISREG(fst.st_mode) || (bound && !mdcfslib_isFileOf(bound, f.fd)))
    return -1;
  // A sparse extension takes its blocks when maps allocate them, so both
  // forms of growth need the space.
  if (newSize > fst.st_size && !growthFits(f.fd, path, fst.st_size, newSize)) return -1;
  // A size change rewrites the block at the old or new end through the page
  // cache: a page cached before a client wrote that block directly would go
  // back over the client's bytes. The pages are dropped first.
  if (fsinfo_purgeCache(f.fd) != 0) {
    OSL_Log(LOG_Error, "sizeFile: cannot drop the cached pages of %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  int result;
  if (!grow) {
    result = ftruncate(f.fd, newSize) == 0 ? 0 : -1;
  } else {
    // Zeros go from the size on disk when the descriptor was opened.
    result = stretch(f.fd, fst.st_size, newSize);
  }
  // A sparse growth gives no block yet: the map that allocates blocks there
  // syncs them and the size before a client is told of them, and the kept
  // size, when it changes, goes to the disk with the growth in one commit.
  if (sync && (grow || newSize < fst.st_size)) fsync(f.fd);
  // Nothing of the new range stays cached: clients write it on the disk.
  fsinfo_purgeCache(f.fd);
  return result;
}

namespace {
constexpr const char kKeptSize[] = "user.brimvex.size";
}

int64_t sizing_keptSize(int fd, int64_t diskSize) {
  char text[48] = {};
  const ssize_t n = fgetxattr(fd, kKeptSize, text, sizeof text - 1);
  if (n <= 0) return -1;
  long long logical = -1, disk = -1;
  int used = 0;
  if (std::sscanf(text, "%lld %lld%n", &logical, &disk, &used) != 2 || used != n) return -1;
  // Kept for the size on disk the back end left; a size changed since by
  // anyone else makes it void.
  return disk == diskSize && logical >= 0 && logical < disk ? static_cast<int64_t>(logical) : -1;
}

int sizing_keepSize(FILENODE* f, bool sync) {
  UfsFd fd(open(f->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !mdcfslib_isFileOf(f, fd.fd)) return 0;
  const int64_t keep = f->growth.sizeToKeep(st.st_size);
  bool changed = false;
  if (keep >= 0) {
    if (sizing_keptSize(fd.fd, st.st_size) != keep) {
      const std::string text = std::to_string(keep) + " " + std::to_string(st.st_size);
      if (fsetxattr(fd.fd, kKeptSize, text.data(), text.size(), 0) != 0) {
        OSL_Log(LOG_Error, "cannot keep the size %lld with %s: %s\n", static_cast<long long>(keep), f->path,
                std::strerror(errno));
        return -1;
      }
      changed = true;
    }
  } else {
    changed = fremovexattr(fd.fd, kKeptSize) == 0;
  }
  if (changed) f->keepUnsynced = 1;
  // A kept size written unsynced before is synced with this call's.
  if (!sync || f->keepUnsynced == 0) return 0;
  if (fsync(fd.fd) != 0) {
    OSL_Log(LOG_Error, "cannot keep the size with %s: %s\n", f->path, std::strerror(errno));
    return -1;
  }
  f->keepUnsynced = 0;
  return 0;
}

void sizing_giveBackFailedRequest(FILENODE* f) {
  const int64_t now = sizeOnDisk(f->path);
  const int64_t target = f->growth.takeFailedRequest(now);
  if (target < 0) return;
  OSL_Log(LOG_Error, "giving back the growth of a failed request: %s from %lld to %lld bytes\n", f->path,
          static_cast<long long>(now), static_cast<long long>(target));
  if (sizeFile(f->path, target, f) == 0) f->growth.trimmed(target);
  sizing_keepSize(f);
}

extern "C" FSLONG FS_SetFileSizes(VolCookie* vol, FileCookie* file, FSULONG /*zero*/, FS64LONG fileSize,
                                  FS64LONG allocSize, FS64LONG minAlloc) {
  return ufs_guarded("FS_SetFileSizes", FS_E_FAILED, [&]() -> FSLONG {
    std::unique_lock<std::mutex> entry(ufs_entryLock());
    OSL_Log(LOG_SP, "FS_SetFileSizes fs:%lld as:%lld\n", static_cast<long long>(fileSize),
            static_cast<long long>(allocSize));
    UfsFileHold hold(entry, [&] { return mdcfslib_findFile(file->bytes, vol->bytes); });
    if (fileSize == -1 && allocSize == -1) {
      OSL_Log(LOG_Info, "Nothing to do in FS_SetFileSizes\n");
      // A lease renewal still learns that its file is gone.
      FILENODE* known = hold.get();
      if (known && !mdcfslib_followFile(known)) {
        OSL_Log(LOG_Error, "FS_SetFileSizes: %s is no longer the file of the cookie\n", known->path);
        return FS_E_NOFILE;
      }
      return 0;
    }
    // -1 is "not given"; no other negative size means anything.
    if (fileSize < -1 || allocSize < -1 || minAlloc < -1) {
      OSL_Log(LOG_Error, "FS_SetFileSizes: invalid size fs:%lld as:%lld min:%lld\n",
              static_cast<long long>(fileSize), static_cast<long long>(allocSize),
              static_cast<long long>(minAlloc));
      return FS_E_IVPARAM;
    }
    FILENODE* f = hold.get();
    if (!f) {
      mdcfslib_getFileInfo(&f, file, vol, nullptr, 0);  // logs the failure
      return FS_E_FAILED;
    }
    // Deleted, or its name now leads to another file (and the file is not
    // found under a new name): nothing is recorded.
    if (!mdcfslib_followFile(f)) {
      OSL_Log(LOG_Error, "FS_SetFileSizes: %s is no longer the file of the cookie\n", f->path);
      return FS_E_NOFILE;
    }
    // Sizing and zeros need only this file's record.
    entry.unlock();
    f->growth.requestBase = -1;
    if (fileSize != -1) f->growth.report(fileSize);
    if (allocSize != -1) f->alloc = allocSize;
    bool sync = true;
    const FSLONG result = [&]() -> FSLONG {
      if (allocSize == -1) return 0;
      struct stat st;
      if (stat(f->path, &st) != 0) {
        OSL_Log(LOG_Error, "FS_SetFileSizes: Stat failed for %s\n", f->path);
        return FS_E_FAILED;
      }
      if (st.st_size >= allocSize) return 0;

      const int64_t before = st.st_size;
      int grown = sizeFile(f->path, allocSize, f);
      if (grown != 0) {
        OSL_Log(LOG_Error, "FS_SetFileSizes failed for allocation size %lld trying minAlloc size\n",
                static_cast<long long>(allocSize));
        // The retry only ever grows the file.
        grown = minAlloc > before ? sizeFile(f->path, minAlloc, f) : -1;
        if (grown != 0) {
          OSL_Log(LOG_Error, "FS_SetFileSizes failed for minAlloc size %lld\n", static_cast<long long>(minAlloc));
        }
      }
      const int64_t after = sizeOnDisk(f->path);
      if (after > before) {
        // A sparse growth and its kept size reach the disk with the blocks of
        // the map that follows (its fill is synced before the map is answered):
        // one commit for both. Until then the disk holds either the file as it
        // was or the growth, whose kept size is void until it is written.
        if (grown == 0 && !writeZeros()) sync = false;
        f->growth.grew(before, after);
        // A growth that failed part way gives back what it wrote.
        if (grown != 0) sizing_giveBackFailedRequest(f);
      }
      return grown;
    }();
    // A size reported is answered only once it is kept.
    if (sizing_keepSize(f, sync) != 0 && result == 0) return FS_E_FAILED;
    return result;
  });
}

extern "C" FSLONG FS_UnlockMap(VolCookie* /*vol*/, FileCookie* file) {
  return ufs_guarded("FS_UnlockMap", FS_E_FAILED, [&]() -> FSLONG {
    std::unique_lock<std::mutex> entry(ufs_entryLock());
    UfsFileHold hold(entry, [&]() -> FILENODE* {
      for (FILENODE* n = fileHead.next; n != &fileHead; n = n->next) {
        if (std::memcmp(n->fileCookie, file->bytes, UFS_COOKIE_BYTES) == 0) return n;
      }
      return nullptr;
    });
    FILENODE* f = hold.get();
    if (!f) {
      OSL_Log(LOG_Info, "FS_UnlockMap failed, either the list was empty or the entry was not in the list\n");
      return FS_E_FAILED;
    }
    // The record goes whatever happens to the file, under the entry lock.
    struct Forget {
      FILENODE* f;
      UfsFileHold& hold;
      ~Forget() {
        hold.release();
        guard_release(f->id);
        mdcfslib_removeFile(f);
        sanmem_free(f);
      }
    } forget{f, hold};
    struct stat st;
    mdcfslib_followFile(f);
    // The trim needs only this file's record.
    entry.unlock();
    if (stat(f->path, &st) == 0) {
      OSL_Log(LOG_Debug1, "name [%s] Stat fileSize %lld fileSize %lld allocSize %lld", f->path,
              static_cast<long long>(st.st_size), static_cast<long long>(f->growth.size),
              static_cast<long long>(f->alloc));
      UfsFd fd(open(f->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      const bool same = fd.fd >= 0 && mdcfslib_isFileOf(f, fd.fd);
      // Drop pages cached while clients wrote the disk directly.
      if (same) fsinfo_purgeCache(fd.fd);
      // Give back only what this back end grew, never below a size any client
      // reported, and only while the size on disk is still the one it set.
      const int64_t target = same ? f->growth.unlockTarget(st.st_size) : -1;
      // The trim and the kept size it voids go to the disk in one commit,
      // before the close is answered: after a crash the file's size is the
      // trimmed one for every reader. A trim that a crash keeps without the
      // removal still voids the kept size.
      const bool trimmed = target >= 0 && sizeFile(f->path, target, f, false) == 0;
      if (trimmed) f->growth.trimmed(target);
      if (same && sizing_keepSize(f, !trimmed) != 0) return FS_E_FAILED;
      if (trimmed && fsync(fd.fd) != 0) {
        OSL_Log(LOG_Error, "FS_UnlockMap: cannot sync the trim of %s: %s\n", f->path, std::strerror(errno));
        return FS_E_FAILED;
      }
      if (trimmed) f->keepUnsynced = 0;
    }
    return 0;
  });
}
