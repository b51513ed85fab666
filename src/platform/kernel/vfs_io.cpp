// Transfers, attributes and directory records of the file-system types.
#include "platform/kernel/vfs_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// Converts between host stat data and vnode attributes, and moves file bytes and directory records
// through a uio_t. The two transfer loops own the iovec bookkeeping and leave the positional I/O
// to a callback, which gives a byte count or a negative errno; the loops hand errors on as
// positive numbers. The descriptor functions at the end are thin callbacks over those loops. A
// loop consumes the caller's uio and its iovecs as it goes, so after an error the uio shows how
// far the transfer came.
vtype_t vfs_vtype_of(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return VREG;
    case S_IFDIR: return VDIR;
    case S_IFBLK: return VBLK;
    case S_IFCHR: return VCHR;
    case S_IFLNK: return VLNK;
    case S_IFIFO: return VFIFO;
    case S_IFSOCK: return VSOCK;
    default: return VNON;
  }
}

mode_t vfs_mode_of(vtype_t t) {
  switch (t) {
    case VREG: return S_IFREG;
    case VDIR: return S_IFDIR;
    case VBLK: return S_IFBLK;
    case VCHR: return S_IFCHR;
    case VLNK: return S_IFLNK;
    case VFIFO: return S_IFIFO;
    case VSOCK: return S_IFSOCK;
    default: return 0;
  }
}

// Leaves va_mask alone, so a caller that needs it sets it. Type and permissions are split: st_mode
// 0100644 becomes VREG with va_mode 0644, and the mask 07777 keeps the setuid, setgid and sticky
// bits.
void vfs_stat_to_vattr(const struct stat& st, vattr_t* vap) {
  vap->va_type = vfs_vtype_of(st.st_mode);
  vap->va_mode = st.st_mode & 07777;
  vap->va_uid = st.st_uid;
  vap->va_gid = st.st_gid;
  vap->va_fsid = st.st_dev;
  vap->va_nodeid = st.st_ino;
  vap->va_nlink = uint32_t(st.st_nlink);
  vap->va_size = uint64_t(st.st_size);
  vap->va_atime = st.st_atim;
  vap->va_mtime = st.st_mtim;
  vap->va_ctime = st.st_ctim;
  vap->va_rdev = st.st_rdev;
  vap->va_blksize = uint32_t(st.st_blksize);
  vap->va_nblocks = uint64_t(st.st_blocks);
  vap->va_seq = 0;
}

// Joins type and permissions again and ignores va_mask, so the caller must have filled the whole
// vattr. A type without a mode, such as VNON, leaves the type bits zero.
void vfs_vattr_to_stat(const vattr_t& va, struct stat* st) {
  *st = {};
  st->st_mode = vfs_mode_of(va.va_type) | (va.va_mode & 07777);
  st->st_uid = va.va_uid;
  st->st_gid = va.va_gid;
  st->st_dev = va.va_fsid;
  st->st_ino = va.va_nodeid;
  st->st_nlink = va.va_nlink;
  st->st_size = off_t(va.va_size);
  st->st_atim = va.va_atime;
  st->st_mtim = va.va_mtime;
  st->st_ctim = va.va_ctime;
  st->st_rdev = va.va_rdev;
  st->st_blksize = va.va_blksize ? va.va_blksize : 4096;
  st->st_blocks = blkcnt_t(va.va_nblocks);
}

namespace {
// 1 MiB, the most one round of a user-space transfer moves. It must stay a multiple of the 4096
// alignment, which aligned_alloc expects of its size.
constexpr size_t kBounce = size_t(1) << 20;
// Bounce of a user-space transfer, page-aligned: files opened O_DIRECT
// (raw disks) take only aligned buffers.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using BounceBuf = std::unique_ptr<char, FreeDeleter>;
// The calling thread's bounce, made on its first user-space transfer and kept.
char* threadBounce() {
  // One buffer a thread needs no lock, but a transfer callback must not start another user-space
  // transfer on the same thread, as both would use these bytes. A failed allocation leaves it null
  // and is tried again next time.
  thread_local BounceBuf kept;
  if (!kept) kept.reset(static_cast<char*>(std::aligned_alloc(4096, kBounce)));
  return kept.get();
}
}

int vfs_uio_pread(uio_t* uiop, const std::function<int64_t(void*, size_t, offset_t)>& rd) {
  if (uiop->uio_loffset < 0) return EINVAL;
  char* bounce = nullptr;
  while (uiop->uio_resid > 0 && uiop->uio_iovcnt > 0) {
    iovec_t* iov = uiop->uio_iov;
    // An empty iovec is stepped over here; otherwise want would be 0, and the callback's 0 would
    // pass for the end of the file.
    if (iov->iov_len == 0) {
      ++uiop->uio_iov;
      --uiop->uio_iovcnt;
      continue;
    }
    size_t want = std::min(iov->iov_len, size_t(uiop->uio_resid));
    int64_t got;
    if (uiop->uio_segflg == UIO_SYSSPACE) {
      // Kernel memory is given to the callback directly, so the uio has to be advanced by hand. A
      // short count is no error: the loop asks again for the rest.
      got = rd(iov->iov_base, want, uiop->uio_loffset);
      if (got < 0) return int(-got);
      iov->iov_base = static_cast<char*>(iov->iov_base) + got;
      iov->iov_len -= size_t(got);
      uiop->uio_resid -= got;
      uiop->uio_loffset += got;
    } else {
      if (!bounce && (bounce = threadBounce()) == nullptr) return ENOMEM;
      want = std::min(want, kBounce);
      got = rd(bounce, want, uiop->uio_loffset);
      if (got < 0) return int(-got);
      // uiomove copies out and advances the uio itself. A 2.5 MiB iovec takes rounds of 1, 1 and
      // 0.5 MiB if each read is full.
      if (int rc = uiomove(bounce, size_t(got), UIO_READ, uiop); rc != 0) return rc;
    }
    if (got == 0) break;  // end of file
  }
  return 0;
}

int vfs_uio_pwrite(uio_t* uiop, const std::function<int64_t(const void*, size_t, offset_t)>& wr) {
  if (uiop->uio_loffset < 0) return EINVAL;
  char* bounce = nullptr;
  while (uiop->uio_resid > 0 && uiop->uio_iovcnt > 0) {
    iovec_t* iov = uiop->uio_iov;
    if (iov->iov_len == 0) {
      ++uiop->uio_iov;
      --uiop->uio_iovcnt;
      continue;
    }
    size_t want = std::min(iov->iov_len, size_t(uiop->uio_resid));
    if (uiop->uio_segflg == UIO_SYSSPACE) {
      int64_t put = wr(iov->iov_base, want, uiop->uio_loffset);
      if (put < 0) return int(-put);
      // A write that takes nothing is an error, since the loop would otherwise repeat it forever.
      if (put == 0) return EIO;
      iov->iov_base = static_cast<char*>(iov->iov_base) + put;
      iov->iov_len -= size_t(put);
      uiop->uio_resid -= put;
      uiop->uio_loffset += put;
    } else {
      if (!bounce && (bounce = threadBounce()) == nullptr) return ENOMEM;
      want = std::min(want, kBounce);
      // Copied in first; the transfer advances only by what was written.
      if (copyin(iov->iov_base, bounce, want) != 0) return EFAULT;
      int64_t put = wr(bounce, want, uiop->uio_loffset);
      if (put < 0) return int(-put);
      if (put == 0) return EIO;
      iov->iov_base = static_cast<char*>(iov->iov_base) + put;
      iov->iov_len -= size_t(put);
      uiop->uio_resid -= put;
      uiop->uio_loffset += put;
    }
  }
  return 0;
}

// All or nothing: the records are built first and moved only if they all fit in uio_resid. No
// entries means success with nothing moved and the offset unchanged.
int vfs_uio_dirents(uio_t* uiop, const std::vector<VfsDirEntry>& ents) {
  std::vector<char> buf;
  int64_t last = uiop->uio_loffset;
  for (const VfsDirEntry& e : ents) {
    size_t len = VFS_DIRENT_RECLEN(e.name.size());
    size_t at = buf.size();
    // The zero fill clears the padding between a name's end and the next record, so no stale
    // memory goes to the reader.
    buf.resize(at + len, 0);
    vfs_dirent64_t d{};
    d.d_ino = e.ino;
    d.d_off = e.next;
    d.d_reclen = uint16_t(len);
    std::memcpy(buf.data() + at, &d, offsetof(vfs_dirent64_t, d_name));
    std::memcpy(buf.data() + at + offsetof(vfs_dirent64_t, d_name), e.name.c_str(), e.name.size() + 1);
    last = e.next;
  }
  if (buf.size() > size_t(uiop->uio_resid)) return EINVAL;
  if (int rc = uiomove(buf.data(), buf.size(), UIO_READ, uiop); rc != 0) return rc;
  // uiomove has advanced the offset by bytes, but a directory offset is an entry's position, so it
  // is overwritten.
  uiop->uio_loffset = last;
  return 0;
}

std::vector<VfsDirEntry> vfs_parse_dirents(const char* buf, size_t len) {
  std::vector<VfsDirEntry> out;
  size_t at = 0;
  while (at + offsetof(vfs_dirent64_t, d_name) < len) {
    vfs_dirent64_t d{};
    std::memcpy(&d, buf + at, offsetof(vfs_dirent64_t, d_name));
    // A zero length would never advance, and a record running past len is cut off; either ends the
    // parse, and the entries before it are kept.
    if (d.d_reclen == 0 || at + d.d_reclen > len) break;
    const char* nm = buf + at + offsetof(vfs_dirent64_t, d_name);
    out.push_back({d.d_ino, d.d_off, std::string(nm, strnlen(nm, d.d_reclen - offsetof(vfs_dirent64_t, d_name)))});
    at += d.d_reclen;
  }
  return out;
}

int vfs_fd_read(int fd, uio_t* uiop) {
  return vfs_uio_pread(uiop, [fd](void* buf, size_t n, offset_t off) {
    ssize_t r = pread(fd, buf, n, off);
    return r < 0 ? -int64_t(errno) : int64_t(r);
  });
}

int vfs_fd_write(int fd, uio_t* uiop, int ioflag) {
  if (ioflag & FAPPEND) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    // The caller's offset is replaced before the loop starts, so the first byte lands at the size
    // just read.
    uiop->uio_loffset = st.st_size;
  }
  int rc = vfs_uio_pwrite(uiop, [fd](const void* buf, size_t n, offset_t off) {
    ssize_t r = pwrite(fd, buf, n, off);
    return r < 0 ? -int64_t(errno) : int64_t(r);
  });
  // Synced only after the whole transfer succeeded; a write error is returned as it is and not
  // replaced by a sync result.
  if (rc == 0 && (ioflag & (FSYNC | FDSYNC)) && fdatasync(fd) != 0) rc = errno;
  return rc;
}
