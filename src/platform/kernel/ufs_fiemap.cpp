// FIEMAP runs and hole filling for the UFS routines.
#include "platform/kernel/ufs_fiemap.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Extents whose bytes are not simply at fe_physical on the device.
constexpr uint32_t kUnmappable = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                 FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                 FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                 FIEMAP_EXTENT_SHARED;

int64_t roundUp512(int64_t v) { return (v + 511) & ~int64_t(511); }

// A FIEMAP query with room for one extent.
struct alignas(struct fiemap) OneExtent {
  unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  struct fiemap* map() { return reinterpret_cast<struct fiemap*>(bytes); }
};

}  // namespace

int ufs_fiemap_run(int fd, int64_t off, int64_t* block, int64_t* length) {
  if (off < 0) return EINVAL;
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (off >= st.st_size) {
    *block = UFS_HOLE;
    *length = 512 - (off & 511);  // to the next 512-byte boundary, without overflow near INT64_MAX
    return 0;
  }
  OneExtent q{};
  struct fiemap* fm = q.map();
  fm->fm_start = uint64_t(off);
  fm->fm_length = uint64_t(st.st_size - off);
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 1;
  if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return errno;
  if (fm->fm_mapped_extents == 0) {
    // No extent from off to the end of file: one hole to the end.
    *block = UFS_HOLE;
    *length = roundUp512(st.st_size) - off;
    return 0;
  }
  const struct fiemap_extent& e = fm->fm_extents[0];
  int64_t logical = int64_t(e.fe_logical);
  int64_t end = logical + int64_t(e.fe_length);
  if (logical > off) {
    // A gap before the next extent.
    *block = UFS_HOLE;
    *length = logical - off;
    return 0;
  }
  if (end <= off) return EIO;  // the file system answered outside the query
  if (e.fe_flags & kUnmappable) return EIO;
  if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) {
    *block = UFS_HOLE;
  } else {
    *block = (int64_t(e.fe_physical) + (off - logical)) / 512;
  }
  *length = end - off;
  return 0;
}

namespace {

int writeZeros(int wfd, int64_t off, int64_t len) {
  static const char zeros[65536] = {};
  while (len > 0) {
    size_t n = size_t(std::min<int64_t>(len, sizeof zeros));
    ssize_t w = pwrite(wfd, zeros, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    off += w;
    len -= w;
  }
  return 0;
}

}  // namespace

int ufs_fiemap_fill(int fd, int wfd, int64_t off, int32_t size) {
  if (off < 0 || size <= 0) return EINVAL;
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (off >= st.st_size) return EFBIG;
  int64_t end = std::min<int64_t>(off + size, st.st_size);
  bool wrote = false;
  for (int64_t cur = off; cur < end;) {
    int64_t block = 0, len = 0;
    if (int rc = ufs_fiemap_run(fd, cur, &block, &len); rc != 0) return rc;
    if (len <= 0) return EIO;
    int64_t stop = std::min(cur + len, end);
    if (block == UFS_HOLE) {
      if (int rc = writeZeros(wfd, cur, stop - cur); rc != 0) return rc;
      wrote = true;
    }
    cur = stop;
  }
  if (!wrote) return 0;
  if (fdatasync(wfd) != 0) return errno;
  // The zeros are on the disk now; drop their cached pages so that what is
  // later written to these blocks directly is what the file system reads.
  const int64_t page = sysconf(_SC_PAGESIZE);
  int64_t from = off / page * page;
  int64_t to = (end + page - 1) / page * page;
  if (posix_fadvise(wfd, from, to - from, POSIX_FADV_DONTNEED) != 0) return EIO;
  return 0;
}
