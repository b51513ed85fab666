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
  vnode_t* vp = ITOV(ip);
  int fd = vp->v_hostfd;
  // The caller's open writes when it may; otherwise write opens of the same
  // file (buffered and direct), kept with the vnode for the calls that follow.
  int wfd = fd, dfd = -1;
  int acc = fcntl(fd, F_GETFL);
  if (acc < 0) return errno;
  if ((acc & O_ACCMODE) == O_RDONLY) {
    mutex_enter(&vp->v_lock);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (vp->v_wfd < 0) vp->v_wfd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    int err = errno;
    // Without direct I/O the zeros go buffered.
    if (vp->v_wfd >= 0 && vp->v_dfd < 0)
      vp->v_dfd = open(path, O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    wfd = vp->v_wfd;
    dfd = vp->v_dfd;
    mutex_exit(&vp->v_lock);
    if (wfd < 0) return err;
  }
  return ufs_fiemap_fill(fd, wfd, int64_t(off), size, dfd);
}

void ufs_itimes_nolock(struct inode*) {}

KSYM_EXPORT_FUNC(ufs_iget);
KSYM_EXPORT_FUNC(bmap_read);
KSYM_EXPORT_FUNC(bmap_write);
KSYM_EXPORT_FUNC(ufs_itimes_nolock);
KSYM_EXPORT_OBJECT(ufs_vfsops);
