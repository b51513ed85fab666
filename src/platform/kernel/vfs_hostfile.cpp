// The vector of the host's own open files (the vnodes of getf): read, write,
// attributes and sync on the host descriptor the vnode keeps.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/vfs_io.h"

namespace {

// Passes operations on an already open host file straight to the descriptor in v_hostfd. A
// negative v_hostfd means there is none, and every operation that needs it checks this before
// making a system call. The descriptor is only borrowed: nothing here opens or closes it, and
// hf_close leaves it alone.
int hf_open(vnode_t**, int, cred_t*, caller_context_t*) { return 0; }
int hf_close(vnode_t*, int, int, offset_t, cred_t*, caller_context_t*) { return 0; }

int hf_read(vnode_t* vp, uio_t* uiop, int, cred_t*, caller_context_t*) {
  int fd = vp->v_hostfd;
  if (fd < 0) return EBADF;
  return vfs_fd_read(fd, uiop);
}

int hf_write(vnode_t* vp, uio_t* uiop, int ioflag, cred_t*, caller_context_t*) {
  int fd = vp->v_hostfd;
  if (fd < 0) return EBADF;
  return vfs_fd_write(fd, uiop, ioflag);
}

int hf_getattr(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  struct stat st {};
  // The short circuit keeps fstat from a negative descriptor, and errno is used only when fstat
  // itself failed.
  if (vp->v_hostfd < 0 || fstat(vp->v_hostfd, &st) != 0) return vp->v_hostfd < 0 ? EBADF : errno;
  uint32_t mask = vap->va_mask;
  vfs_stat_to_vattr(st, vap);
  vap->va_mask = mask ? mask : AT_ALL;
  return 0;
}

int hf_setattr(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  if (vp->v_hostfd < 0) return EBADF;
  // Size goes before mode, and a failed truncation returns with the mode unchanged.
  if ((vap->va_mask & AT_SIZE) && ftruncate(vp->v_hostfd, off_t(vap->va_size)) != 0) return errno;
  if ((vap->va_mask & AT_MODE) && fchmod(vp->v_hostfd, vap->va_mode & 07777) != 0) return errno;
  return 0;
}

int hf_fsync(vnode_t* vp, int, cred_t*, caller_context_t*) {
  return vp->v_hostfd >= 0 && fsync(vp->v_hostfd) == 0 ? 0 : (vp->v_hostfd < 0 ? EBADF : errno);
}

int hf_space(vnode_t* vp, int cmd, struct flock64* bfp, int, offset_t, cred_t*, caller_context_t*) {
  if (cmd != F_FREESP || !bfp || vp->v_hostfd < 0) return EINVAL;
  // l_start is taken as the new length of the file, so 0 empties it.
  return ftruncate(vp->v_hostfd, bfp->l_start) == 0 ? 0 : errno;
}

int hf_seek(vnode_t*, offset_t, offset_t* noffp, caller_context_t*) {
  return noffp && *noffp < 0 ? EINVAL : 0;
}

vnodeops_t make_ops() {
  // Value-initialized, so operations not set below stay null.
  vnodeops_t o{};
  o.vnop_name = "hostfile";
  o.vop_open = hf_open;
  o.vop_close = hf_close;
  o.vop_read = hf_read;
  o.vop_write = hf_write;
  o.vop_getattr = hf_getattr;
  o.vop_setattr = hf_setattr;
  o.vop_fsync = hf_fsync;
  o.vop_space = hf_space;
  o.vop_seek = hf_seek;
  return o;
}

vnodeops_t g_hostfile_ops = make_ops();

}  // namespace

// Every caller gets the same vector, so a changed entry takes effect for all vnodes using it.
extern "C" vnodeops_t* vfs_hostfile_vnodeops(void) { return &g_hostfile_ops; }
