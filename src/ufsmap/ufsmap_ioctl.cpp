// UFS_IOCTL_INIT and UFS_IOCTL_GETMAP.
#include <algorithm>

#include "lan/records.h"
#include "platform/kernel/ufs.h"
#include "ufsmap/ufsmod.h"

namespace {

class MutexHold {
 public:
  explicit MutexHold(kmutex_t* m) : m_(m) { mutex_enter(m_); }
  ~MutexHold() { mutex_exit(m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  kmutex_t* m_;
};

// The map buffer, freed with the size it was allocated with.
class MapBuffer {
 public:
  // KM_NOSLEEP lets the allocation fail, so map() can be null and must be tested before extents()
  // is used. The zero fill matters because header fields that walk leaves unset are copied out to
  // the caller.
  explicit MapBuffer(uint32_t size) : size_(size), p_(kmem_zalloc(size, KM_NOSLEEP)) {}
  ~MapBuffer() {
    if (p_) kmem_free(p_, size_);
  }
  MapBuffer(const MapBuffer&) = delete;
  MapBuffer& operator=(const MapBuffer&) = delete;
  FSMapInfo* map() const { return static_cast<FSMapInfo*>(p_); }
  CompactExtent* extents() const {
    return reinterpret_cast<CompactExtent*>(static_cast<char*>(p_) + UFS_MAP_HEADER_BYTES);
  }

 private:
  uint32_t size_;
  void* p_;
};

// The caller's open file, its vnode and the UFS inode that must be that vnode.
class MappedFile {
 public:
  MappedFile(const UfsVectors& v, int fd, int32_t ino) : fd_(fd), fp_(getf(fd)) {
    if (!fp_ || !fp_->f_vnode || !fp_->f_vnode->v_vfsp) return;
    auto iget = reinterpret_cast<ufs_iget_t>(v.ufs_iget);
    if (iget(fp_->f_vnode->v_vfsp, ino_t(uint32_t(ino)), &ip_, CRED()) != 0) ip_ = nullptr;
  }
  ~MappedFile() {
    if (ip_) VN_RELE(ITOV(ip_));
    if (fp_) releasef(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // The inode when it is the open file's own, else null.
  struct inode* inode() const { return ip_ && ITOV(ip_) == fp_->f_vnode ? ip_ : nullptr; }

 private:
  int fd_;
  file_t* fp_;
  struct inode* ip_ = nullptr;
};

// The member pointer lets one loop in ufsmap_init compare each field with its kernel symbol; the
// first failing row decides the message.
struct VectorName {
  const char* symbol;
  const char* missing;
  uint64_t UfsVectors::*field;
};

constexpr VectorName kVectors[] = {
    {"ufs_iget", "Missing ufs_iget vector!\n", &UfsVectors::ufs_iget},
    {"bmap_read", "Missing bmap_read vector!\n", &UfsVectors::bmap_read},
    {"bmap_write", "Missing bmap_write vector!\n", &UfsVectors::bmap_write},
    {"ufs_itimes_nolock", "Missing ufs_itimes_nolock vector!\n", &UfsVectors::ufs_itimes_nolock},
    {"ufs_vfsops", "Missing vfsop vector!\n", &UfsVectors::ufs_vfsops},
};

// Most bytes of a hole run filled by one bmap_write. Each fill ends in a
// sync of the file system, so a run as long as any extension a client asks
// for (the largest preallocation and a transfer) costs one.
constexpr int64_t kMaxFill = int64_t(256) << 20;

// Walks the file from the request's start, filling the map; the status.
int walk(const UfsVectors& v, struct inode* ip, const UfsMapRequest& req, const MapBuffer& buf) {
  auto bread = reinterpret_cast<bmap_read_t>(v.bmap_read);
  auto bwrite = reinterpret_cast<bmap_write_t>(v.bmap_write);
  FSMapInfo* map = buf.map();
  CompactExtent* ext = buf.extents();
  int64_t off = req.startOffset / 512 * 512;
  uint32_t used = UFS_MAP_HEADER_BYTES;
  int32_t count = 0;
  int status = UFS_STATUS_OK;
  map->fileOffset = off;
  map->extentType = 0;
  while (off < req.endOffset && used < req.bufferSize) {
    int64_t bn = 0;
    int len = 0;
    if (bread(ip, uint64_t(off), &bn, &len) != 0) {
      status = UFS_STATUS_BMAPFAIL;
      break;
    }
    if (bn == -1 && (req.flags & UFS_MAP_ALLOCATE) && len > 0) {
      // The hole run at once, up to the end the request maps.
      int64_t fill = std::min<int64_t>({int64_t(len), kMaxFill, req.endOffset - off});
      if (bwrite(ip, uint64_t(off), int(fill), 1, CRED()) != 0) {
        status = UFS_STATUS_ALLOCFAIL;
        break;
      }
      if (bread(ip, uint64_t(off), &bn, &len) != 0) {
        status = UFS_STATUS_BMAPFAIL;
        break;
      }
    }
    if (len <= 0) {  // a run must advance the walk
      status = UFS_STATUS_BMAPFAIL;
      break;
    }
    if (count > 0 && bn != -1 && ext[count - 1].BlockOffset + ext[count - 1].nBlocks == bn) {
      ext[count - 1].nBlocks += len / 512;
    } else {
      if (used + UFS_MAP_EXTENT_BYTES > req.bufferSize) break;
      if (bn == -1) {
        map->vendorStatus = FSULONG(UFS_VENDOR_HOLE);
        break;
      }
      ext[count].BlockOffset = bn;
      ext[count].nBlocks = len / 512;
      used += UFS_MAP_EXTENT_BYTES;
      ++count;
    }
    off += len;
  }
  if (status == UFS_STATUS_OK && off < req.endOffset) status = UFS_STATUS_PARTIAL;
  map->nExtents = count;
  map->msgLen = used;
  map->fileBytes = off - map->fileOffset;
  return status;
}

}  // namespace

kmutex_t brimvex_mutex;
UfsVectors brimvex_vectors;

int ufsmap_init(intptr_t arg, int mode) {
  MutexHold hold(&brimvex_mutex);
  UfsVectors v;
  if (ddi_copyin(reinterpret_cast<const void*>(arg), &v, sizeof v, mode) != 0)
    return UFS_STATUS_NOFILE;
  v.initialised = 0;
  int status = UFS_STATUS_OK;
  for (const VectorName& n : kVectors) {
    uint64_t addr = v.*n.field;
    // Addresses from this set are later called as kernel functions, hence the exact match. The
    // separate zero test is needed because kobj_getsymvalue gives 0 for an unknown symbol, which
    // would equal an unset field.
    if (addr == 0 || addr != uint64_t(kobj_getsymvalue(n.symbol, 1))) {
      cmn_err(CE_CONT, "%s", n.missing);
      status = UFS_STATUS_NOVECTOR;
      break;
    }
  }
  if (status == UFS_STATUS_OK) v.initialised = 1;
  // A refused set is stored too, with initialised 0, so a failed INIT also withdraws the set
  // accepted before it. A failed copy-in returns earlier and leaves the old set in force.
  brimvex_vectors = v;
  return status;
}

int ufsmap_getmap(intptr_t arg, int mode) {
  // The mutex guards the vectors only: maps of different files are built at
  // once (the back end never asks for two maps of one file together).
  UfsVectors vectors;
  {
    MutexHold hold(&brimvex_mutex);
    vectors = brimvex_vectors;
  }
  if (vectors.initialised != 1) {
    cmn_err(CE_CONT, "Brimvex UFS driver called prior to initializing vectors!\n");
    return UFS_STATUS_NOTINIT;
  }
  UfsMapRequest req;
  if (ddi_copyin(reinterpret_cast<const void*>(arg), &req, sizeof req, mode) != 0)
    return UFS_STATUS_NOFILE;
  if (req.bufferSize < UFS_MAP_HEADER_BYTES || req.bufferSize > UFS_MAP_MAX_BYTES)
    return UFS_STATUS_NOMEM;
  MapBuffer buf(req.bufferSize);
  if (!buf.map()) return UFS_STATUS_NOMEM;
  MappedFile file(vectors, req.fd, req.inode);
  struct inode* ip = file.inode();
  if (!ip) return UFS_STATUS_NOFILE;
  int status = walk(vectors, ip, req, buf);
  if (ddi_copyout(buf.map(), reinterpret_cast<void*>(uintptr_t(req.mapBuffer)), buf.map()->msgLen,
                  mode) != 0)
    return UFS_STATUS_NOFILE;
  return status;
}
