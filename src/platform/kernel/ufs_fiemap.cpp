// FIEMAP runs and hole filling for the UFS routines.
#include "platform/kernel/ufs_fiemap.h"
#include "platform/kernel/ufs_fiemap_testing.h"

#include <linux/aio_abi.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

void (*g_hook)(int64_t, void*) = nullptr;
void* g_hookArg = nullptr;

// Each piece is examined just before its zeros are written.
constexpr int64_t kPiece = 16 << 20;
constexpr uint32_t kPieceExtents = 64;
// Direct zero writes: this many bytes each, this many in flight.
constexpr int64_t kDirectChunk = 2 << 20;
constexpr int kInFlight = 8;
// Direct writes start and end on this boundary (a multiple of any device's block).
constexpr int64_t kDirectAlign = 4096;

#ifndef FALLOC_FL_WRITE_ZEROES
#define FALLOC_FL_WRITE_ZEROES 0x80
#endif

int bufferedZeros(int wfd, int64_t off, int64_t len) {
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

// One zeroed, aligned chunk for every direct write; never written to.
const void* directZeros() {
  static void* p = [] {
    void* q = nullptr;
    if (posix_memalign(&q, size_t(kDirectAlign), size_t(kDirectChunk)) != 0) return static_cast<void*>(nullptr);
    std::memset(q, 0, size_t(kDirectChunk));
    return q;
  }();
  return p;
}

long aioCall(long nr, long a, long b, long c, long d, long e) { return syscall(nr, a, b, c, d, e); }

// The filling thread's asynchronous I/O context, made once: its end waits
// for the kernel, far too long to pay per fill.
class AioContext {
 public:
  ~AioContext() {
    if (made_) aioCall(SYS_io_destroy, long(ctx_), 0, 0, 0, 0);
  }
  // The context, or false when the system gives none.
  bool get(aio_context_t* out) {
    if (!made_ && !failed_) {
      made_ = aioCall(SYS_io_setup, kInFlight, long(&ctx_), 0, 0, 0) == 0;
      failed_ = !made_;
    }
    *out = ctx_;
    return made_;
  }

 private:
  aio_context_t ctx_ = 0;
  bool made_ = false, failed_ = false;
};

// Zeros over [off, off+len) (aligned) through the direct descriptor,
// kInFlight writes at once; an error, or ENOTSUP when direct I/O is refused
// (the caller then writes the range buffered).
int directZerosRange(int dfd, int64_t off, int64_t len) {
  const void* zeros = directZeros();
  if (!zeros) return ENOTSUP;
  thread_local AioContext context;
  aio_context_t ctx = 0;
  if (!context.get(&ctx)) return ENOTSUP;
  struct iocb cbs[kInFlight] = {};
  struct iocb* free[kInFlight];
  int nfree = kInFlight;
  for (int i = 0; i < kInFlight; ++i) free[i] = &cbs[i];
  int rc = 0, busy = 0;
  int64_t at = off;
  const int64_t end = off + len;
  while ((at < end && rc == 0) || busy > 0) {
    while (rc == 0 && at < end && nfree > 0) {
      struct iocb* cb = free[--nfree];
      *cb = {};
      cb->aio_fildes = uint32_t(dfd);
      cb->aio_lio_opcode = IOCB_CMD_PWRITE;
      cb->aio_buf = uint64_t(uintptr_t(zeros));
      cb->aio_nbytes = uint64_t(std::min(kDirectChunk, end - at));
      cb->aio_offset = at;
      cb->aio_data = cb->aio_nbytes;
      struct iocb* one[1] = {cb};
      long n = aioCall(SYS_io_submit, long(ctx), 1, long(one), 0, 0);
      if (n != 1) {
        free[nfree++] = cb;
        if (n < 0 && errno == EINTR) continue;
        rc = n < 0 && errno != EINVAL && errno != EAGAIN ? errno : ENOTSUP;
        break;
      }
      at += int64_t(cb->aio_nbytes);
      ++busy;
    }
    if (busy == 0) break;
    struct io_event ev[kInFlight];
    long got = aioCall(SYS_io_getevents, long(ctx), 1, kInFlight, long(ev), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;  // nothing more can be reaped: the zero buffer stays, never freed
    }
    for (long i = 0; i < got; ++i) {
      auto* cb = reinterpret_cast<struct iocb*>(uintptr_t(ev[i].obj));
      free[nfree++] = cb;
      --busy;
      if (rc == 0 && ev[i].res != int64_t(cb->aio_data))
        rc = ev[i].res == -EINVAL ? ENOTSUP : ev[i].res < 0 ? int(-ev[i].res) : EIO;
    }
  }
  return rc;
}

// How a fill writes its zeros.
struct ZeroWriter {
  int wfd;              // buffered, any alignment
  int dfd;              // direct, or -1
  bool writeZeroes;     // fallocate's written-zeros mode still worth trying
  int write(int64_t off, int64_t len) {
    if (len <= 0) return 0;
    if (writeZeroes) {
      // Within the size, as every zero write here (the mode refuses KEEP_SIZE).
      if (fallocate(wfd, FALLOC_FL_WRITE_ZEROES, off, len) == 0) return 0;
      if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTSUP) return errno;
      writeZeroes = false;
    }
    if (dfd >= 0) {
      const int64_t a = (off + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      const int64_t b = (off + len) / kDirectAlign * kDirectAlign;
      if (a < b) {
        int rc = directZerosRange(dfd, a, b - a);
        if (rc == 0) {
          if (int r = bufferedZeros(wfd, off, a - off); r != 0) return r;
          return bufferedZeros(wfd, b, off + len - b);
        }
        if (rc != ENOTSUP) return rc;
        dfd = -1;
      }
    }
    return bufferedZeros(wfd, off, len);
  }
};

// Writes zeros over the parts of [from, to) that are gaps or unwritten
// extents, as FIEMAP (synced) sees them now; written data is left alone.
int zeroPiece(int fd, ZeroWriter& zw, int64_t from, int64_t to) {
  alignas(struct fiemap) unsigned char q[sizeof(struct fiemap) +
                                         kPieceExtents * sizeof(struct fiemap_extent)] = {};
  auto* fm = reinterpret_cast<struct fiemap*>(q);
  for (int64_t cur = from; cur < to;) {
    fm->fm_start = uint64_t(cur);
    fm->fm_length = uint64_t(to - cur);
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = kPieceExtents;
    fm->fm_mapped_extents = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return errno;
    // The file may have shrunk meanwhile: zeros never go past its end.
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    const int64_t stop = std::min<int64_t>(to, st.st_size);
    int64_t next = stop;  // where the next query starts
    for (uint32_t i = 0; i < fm->fm_mapped_extents && cur < stop; ++i) {
      const struct fiemap_extent& e = fm->fm_extents[i];
      int64_t a = std::max<int64_t>(int64_t(e.fe_logical), cur);
      int64_t b = std::min<int64_t>(int64_t(e.fe_logical + e.fe_length), stop);
      if (b <= cur) continue;
      if (a > cur)  // a gap before the extent
        if (int rc = zw.write(cur, std::min(a, stop) - cur); rc != 0) return rc;
      if (a >= stop) {
        cur = stop;
        break;
      }
      if (e.fe_flags & kUnmappable) return EIO;
      if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN)
        if (int rc = zw.write(a, b - a); rc != 0) return rc;
      cur = b;
      if (i + 1 == fm->fm_mapped_extents && fm->fm_mapped_extents == kPieceExtents &&
          !(e.fe_flags & FIEMAP_EXTENT_LAST))
        next = cur;  // more extents than the query had room for
    }
    if (cur < next) {  // a gap up to the piece's end
      if (int rc = zw.write(cur, next - cur); rc != 0) return rc;
      cur = next;
    }
    if (next == stop) break;
  }
  return 0;
}

// Lease-break signals are SIGIO: ignored, so a break never ends the host.
void ignoreLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO))
      signal(SIGIO, SIG_IGN);
  });
}

// A write lease on wfd, granted by Linux only when wfd's open is the file's
// only one: other openers then wait in open(2) until it is let go.
class FillLease {
 public:
  explicit FillLease(int wfd) : fd_(wfd) {
    ignoreLeaseBreaks();
    held_ = fcntl(fd_, F_SETSIG, 0) == 0 && fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~FillLease() {
    if (held_) fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  FillLease(const FillLease&) = delete;
  FillLease& operator=(const FillLease&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

// Allocation never writes over data: fallocate (mode 0) allocates only the
// holes, as unwritten extents, under the inode's lock, so a write that lands
// before or after it is kept. The unwritten extents must then hold written
// zeros (a client writes their blocks directly), so each piece of 16 MiB is
// examined with a synced FIEMAP just before zeros go over its unwritten
// parts. Under the lease no other open exists and openers wait in open(2)
// until the fill is done, so nothing is lost (unless the fill outlasts the
// system's lease-break time, 45 s by default, when Linux ends the lease).
// Without it (the caller's own read-only open, or any other, refuses the
// lease), a write through another open that lands in a piece's unwritten
// part between that piece's FIEMAP and its zero write is overwritten: the
// window is one FIEMAP-to-write gap per piece. The zeros are written zeros
// by fallocate where the device zeroes blocks itself, else direct writes
// through dfd (when given) several at once, else buffered writes.
int ufs_fiemap_fill(int fd, int wfd, int64_t off, int32_t size, int dfd) {
  if (off < 0 || size <= 0) return EINVAL;
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (off >= st.st_size) return EFBIG;
  const int64_t end = std::min<int64_t>(off + size, st.st_size);
  FillLease lease(wfd);
  if (fallocate(wfd, FALLOC_FL_KEEP_SIZE, off, end - off) != 0 && errno != EOPNOTSUPP)
    return errno;
  ZeroWriter zw{wfd, dfd, true};
  for (int64_t cur = off; cur < end;) {
    const int64_t stop = std::min(end, (cur / kPiece + 1) * kPiece);
    if (g_hook) g_hook(cur, g_hookArg);
    if (int rc = zeroPiece(fd, zw, cur, stop); rc != 0) return rc;
    cur = stop;
  }
  if (fdatasync(wfd) != 0) return errno;
  // The zeros are on the disk now; drop their cached pages so that what is
  // later written to these blocks directly is what the file system reads.
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t from = off / page * page;
  const int64_t to = (end + page - 1) / page * page;
  if (posix_fadvise(wfd, from, to - from, POSIX_FADV_DONTNEED) != 0) return EIO;
  return 0;
}

void ufs_fiemap_set_piece_hook(void (*fn)(int64_t, void*), void* arg) {
  g_hook = fn;
  g_hookArg = arg;
}
