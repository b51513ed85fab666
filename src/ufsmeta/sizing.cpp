#include "ufsmeta/sizing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lan/header.h"
#include "platform/fsinfo.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "ufsmeta/ufsmeta.h"

namespace {

int stretch(int fd, int64_t from, int64_t to) {
  sanmem_ptr<uint8_t> zeros(static_cast<uint8_t*>(sanmem_memalign(512, UFS_GROW_CHUNK, "ufsf")));
  if (!zeros) return -1;
  std::memset(zeros.get(), 0, UFS_GROW_CHUNK);
  int result = 0;
  for (const ZeroChunk& c : sizing_zeroChunks(from, to)) {
    ssize_t n = pwrite(fd, zeros.get(), static_cast<size_t>(c.length), c.offset);
    if (n != c.length) {
      result = -1;
      break;
    }
  }
  return result;
}

}  // namespace

std::vector<ZeroChunk> sizing_zeroChunks(int64_t from, int64_t to) {
  std::vector<ZeroChunk> out;
  int64_t at = from;
  while (at < to) {
    int64_t end = std::min<int64_t>((at / UFS_GROW_CHUNK + 1) * UFS_GROW_CHUNK, to);
    out.push_back({at, end - at});
    at = end;
  }
  return out;
}

int sizeFile(const char* path, int64_t newSize, const FILENODE* bound) {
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
  int result;
  if (!grow) {
    result = ftruncate(f.fd, newSize) == 0 ? 0 : -1;
  } else {
    // Zeros go from the size on disk when the descriptor was opened.
    result = stretch(f.fd, fst.st_size, newSize);
  }
  fsync(f.fd);
  // Nothing of the new range stays cached: clients write it on the disk.
  fsinfo_purgeCache(f.fd);
  return result;
}

extern "C" FSLONG FS_SetFileSizes(VolCookie* vol, FileCookie* file, FSULONG /*zero*/, FS64LONG fileSize,
                                  FS64LONG allocSize, FS64LONG minAlloc) {
  std::lock_guard<std::mutex> hold(ufs_entryLock());
  OSL_Log(LOG_SP, "FS_SetFileSizes fs:%lld as:%lld\n", static_cast<long long>(fileSize),
          static_cast<long long>(allocSize));
  if (fileSize == -1 && allocSize == -1) {
    OSL_Log(LOG_Info, "Nothing to do in FS_SetFileSizes\n");
    return 0;
  }
  // -1 is "not given"; no other negative size means anything.
  if (fileSize < -1 || allocSize < -1 || minAlloc < -1) {
    OSL_Log(LOG_Error, "FS_SetFileSizes: invalid size fs:%lld as:%lld min:%lld\n", static_cast<long long>(fileSize),
            static_cast<long long>(allocSize), static_cast<long long>(minAlloc));
    return FS_E_IVPARAM;
  }
  FILENODE* f = nullptr;
  if (mdcfslib_getFileInfo(&f, file, vol, nullptr, 0) != 0) return FS_E_FAILED;
  if (fileSize != -1) {
    f->size = fileSize;
    f->sizeKnown = 1;
  }
  if (allocSize != -1) f->alloc = allocSize;
  if (allocSize == -1) return 0;

  struct stat st;
  if (mdcfslib_checkFile(f->path) != 0) {
    OSL_Log(LOG_Error, "FS_SetFileSizes: checkFile function failed for %s in FS_SetFileSizes\n", f->path);
    return FS_E_FAILED;
  }
  if (stat(f->path, &st) != 0) {
    OSL_Log(LOG_Error, "FS_SetFileSizes: Stat failed for %s\n", f->path);
    return FS_E_FAILED;
  }
  if (!mdcfslib_isFileAt(f, f->path)) {
    OSL_Log(LOG_Error, "FS_SetFileSizes: %s is no longer the file of the cookie\n", f->path);
    return FS_E_FAILED;
  }
  if (st.st_size >= allocSize) return 0;

  const int64_t before = st.st_size;
  int result = sizeFile(f->path, allocSize, f);
  if (result != 0) {
    OSL_Log(LOG_Error, "FS_SetFileSizes failed for allocation size %lld trying minAlloc size\n",
            static_cast<long long>(allocSize));
    // The retry only ever grows the file.
    result = minAlloc > before ? sizeFile(f->path, minAlloc, f) : -1;
    if (result != 0) {
      OSL_Log(LOG_Error, "FS_SetFileSizes failed for minAlloc size %lld\n", static_cast<long long>(minAlloc));
    }
  }
  if (stat(f->path, &st) == 0 && st.st_size > before) {
    if (f->grownTo < 0) f->sizeBeforeGrowth = before;
    f->grownTo = st.st_size;
  }
  return result;
}

extern "C" FSLONG FS_UnlockMap(VolCookie* /*vol*/, FileCookie* file) {
  std::lock_guard<std::mutex> hold(ufs_entryLock());
  FILENODE* f = nullptr;
  for (FILENODE* n = fileHead.next; n != &fileHead; n = n->next) {
    if (std::memcmp(n->fileCookie, file->bytes, UFS_COOKIE_BYTES) == 0) {
      f = n;
      break;
    }
  }
  if (!f) {
    OSL_Log(LOG_Info, "FS_UnlockMap failed, either the list was empty or the entry was not in the list\n");
    return FS_E_FAILED;
  }
  struct stat st;
  if (stat(f->path, &st) == 0) {
    OSL_Log(LOG_Debug1, "name [%s] Stat fileSize %lld fileSize %lld allocSize %lld", f->path,
            static_cast<long long>(st.st_size), static_cast<long long>(f->size),
            static_cast<long long>(f->alloc));
    UfsFd fd(open(f->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const bool same = fd.fd >= 0 && mdcfslib_isFileOf(f, fd.fd);
    // Drop pages cached while clients wrote the disk directly.
    if (same) fsinfo_purgeCache(fd.fd);
    // Give back only what this back end grew, and only while the size on
    // disk is still the one it set (nobody appended since).
    if (same && f->sizeKnown && f->grownTo >= 0 && st.st_size == f->grownTo) {
      int64_t target = std::max(f->size, f->sizeBeforeGrowth);
      if (target < st.st_size) sizeFile(f->path, target, f);
    }
  }
  mdcfslib_removeFile(f);
  sanmem_free(f);
  return 0;
}
