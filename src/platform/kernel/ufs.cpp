// UFS routines over ext4 with FIEMAP, entered in the host's symbol table.
#include "platform/kernel/ufs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/ufs_fiemap.h"

namespace {

// Longest run reported at once, so the length fits an int.
constexpr int64_t kMaxRun = int64_t(1) << 30;

// File systems whose FIEMAP answers are device blocks UFS-style.
bool isBlockMapped(const vfs_t* vfsp) {
  return std::strcmp(vfsp->vfs_fsname, "ext4") == 0 || std::strcmp(vfsp->vfs_fsname, "xfs") == 0;
}

}  // namespace

struct vfsops* ufs_vfsops = nullptr;

int ufs_iget(vfs_t* vfsp, ino_t ino, struct inode** ipp, cred_t*) {
  if (!vfsp || !ipp) return EINVAL;
  *ipp = nullptr;
  if (!isBlockMapped(vfsp)) return EINVAL;
  vnode_t* vp = vn_find(vfsp, uint64_t(ino));
  if (!vp) return ENOENT;
  if (vp->v_type != VREG || vp->v_hostfd < 0) {
    VN_RELE(vp);
    return EINVAL;
  }
  *ipp = VTOI(vp);
  return 0;
}

int bmap_read(struct inode* ip, uint64_t off, int64_t* bnp, int* lenp) {
  if (!ip || !bnp || !lenp || off > uint64_t(INT64_MAX)) return EINVAL;
  int64_t block = 0, len = 0;
  if (int rc = ufs_fiemap_run(ITOV(ip)->v_hostfd, int64_t(off), &block, &len); rc != 0) return rc;
  if (len > kMaxRun) len = kMaxRun;
  *bnp = block;
  *lenp = int(len);
  return 0;
}

int bmap_write(struct inode* ip, uint64_t off, int size, int, cred_t*) {
  if (!ip || off > uint64_t(INT64_MAX)) return EINVAL;
  int fd = ITOV(ip)->v_hostfd;
  // The caller's open may be read-only: write through a fresh open of the same file.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int wfd = open(path, O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return errno;
  int rc = ufs_fiemap_fill(fd, wfd, int64_t(off), size);
  close(wfd);
  return rc;
}

void ufs_itimes_nolock(struct inode*) {}

KSYM_EXPORT_FUNC(ufs_iget);
KSYM_EXPORT_FUNC(bmap_read);
KSYM_EXPORT_FUNC(bmap_write);
KSYM_EXPORT_FUNC(ufs_itimes_nolock);
KSYM_EXPORT_OBJECT(ufs_vfsops);
