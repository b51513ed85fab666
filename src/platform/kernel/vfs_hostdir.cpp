// The host-directory file-system type: system calls relative to a kept
// descriptor of the directory.
#include "platform/kernel/vfs_hostdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/vfs_io.h"

namespace {

// Serves a host directory by turning each vnode operation into a system call on the vnode's
// recorded path, relative to the mount's rootfd. Lookup, create and mkdir end in vnode_at, which
// stats the path and gets the held vnode from the cache under its inode number. Opening a vnode
// touches nothing on the host: io_fd opens a descriptor at the first read, write or size change
// and keeps it in the vnode's HdNode until hd_inactive. The mount holds its root vnode until
// hd_unmount, while rootfd stays open until hd_freevfs because vnodes still held need it.
struct HdMount {
  int rootfd = -1;
  vnode_t* root = nullptr;
};

// The state behind v_data, one for each vnode. The mutex keeps two threads from both opening a
// descriptor, and fd and writable change only together under it. writable tells whether fd was
// opened O_RDWR, so a later write knows if it must reopen.
struct HdNode {
  std::mutex m;
  int fd = -1;       // opened at the first read or write, kept until inactive
  bool writable = false;
};

HdMount* hm(vfs_t* vfsp) { return static_cast<HdMount*>(vfs_fsdata(vfsp)); }
HdNode* hn(vnode_t* vp) { return static_cast<HdNode*>(vp->v_data); }
int rootfd(vnode_t* vp) { return hm(vp->v_vfsp)->rootfd; }
// The root's recorded path is empty, and the *at calls used here fail with ENOENT on an empty
// path, so "." stands for it.
std::string rel_or_dot(vnode_t* vp) {
  std::string r = vfs_relpath(vp);
  return r.empty() ? "." : r;
}

void* make_node(void*) { return new HdNode; }

// The held vnode of rel after a successful stat.
int vnode_at(vfs_t* vfsp, const std::string& rel, vnode_t** vpp) {
  struct stat st {};
  // Not following links gives a symbolic link a vnode of its own, of type VLNK, which hd_readlink
  // requires.
  if (fstatat(hm(vfsp)->rootfd, rel.empty() ? "." : rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  // The inode number is the node id, so two hard links to one file share a vnode and therefore one
  // descriptor.
  vnode_t* vp = vfs_vnode_get(vfsp, st.st_ino, vfs_vtype_of(st.st_mode), make_node, nullptr, nullptr);
  if (!vp) return ENOMEM;
  // Set on every call, also for a vnode already held, so the path is the one by which the file was
  // last found.
  vfs_set_relpath(vp, rel);
  *vpp = vp;
  return 0;
}

// The node's descriptor for I/O; write asks for one that can write.
int io_fd(vnode_t* vp, bool write, int* fdp) {
  HdNode* n = hn(vp);
  std::lock_guard lk(n->m);
  if (n->fd >= 0 && (!write || n->writable)) {
    *fdp = n->fd;
    return 0;
  }
  std::string rel = rel_or_dot(vp);
  // Read-write is tried even for a read, so that a later write can use the same descriptor. If a
  // file allows only reading, the read falls back to O_RDONLY with writable false; a later write
  // then tries O_RDWR again, and if that fails returns its error and leaves the read descriptor in
  // place.
  int fd = openat(rootfd(vp), rel.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool w = fd >= 0;
  if (fd < 0 && !write) fd = openat(rootfd(vp), rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  if (n->fd >= 0) close(n->fd);
  n->fd = fd;
  n->writable = w;
  *fdp = fd;
  return 0;
}

int hd_open(vnode_t**, int, cred_t*, caller_context_t*) { return 0; }
int hd_close(vnode_t*, int, int, offset_t, cred_t*, caller_context_t*) { return 0; }

int hd_read(vnode_t* vp, uio_t* uiop, int, cred_t*, caller_context_t*) {
  if (vp->v_type == VDIR) return EISDIR;
  int fd = -1;
  if (int rc = io_fd(vp, false, &fd); rc != 0) return rc;
  return vfs_fd_read(fd, uiop);
}

int hd_write(vnode_t* vp, uio_t* uiop, int ioflag, cred_t*, caller_context_t*) {
  if (vp->v_type == VDIR) return EISDIR;
  int fd = -1;
  if (int rc = io_fd(vp, true, &fd); rc != 0) return rc;
  return vfs_fd_write(fd, uiop, ioflag);
}

int hd_getattr(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  struct stat st {};
  if (fstatat(rootfd(vp), rel_or_dot(vp).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // The caller's mask is kept across the conversion and put back; a zero mask becomes AT_ALL. The
  // file system id is then the mount's own device, not the one of the host directory beneath.
  uint32_t mask = vap->va_mask;
  vfs_stat_to_vattr(st, vap);
  vap->va_mask = mask ? mask : AT_ALL;
  vap->va_fsid = vp->v_vfsp->vfs_dev;
  return 0;
}

// Applies size, mode, owner and times in that order and stops at the first error, so changes
// already made stay. The size goes through the node's writable descriptor, the others through the
// path.
int hd_setattr(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  std::string rel = rel_or_dot(vp);
  int dfd = rootfd(vp);
  if (vap->va_mask & AT_SIZE) {
    int fd = -1;
    if (int rc = io_fd(vp, true, &fd); rc != 0) return rc;
    if (ftruncate(fd, off_t(vap->va_size)) != 0) return errno;
  }
  if ((vap->va_mask & AT_MODE) && fchmodat(dfd, rel.c_str(), vap->va_mode & 07777, 0) != 0) return errno;
  if (vap->va_mask & (AT_UID | AT_GID)) {
    // An id of -1 tells fchownat to leave that id alone, so a request for the owner only does not
    // touch the group.
    uid_t u = (vap->va_mask & AT_UID) ? vap->va_uid : uid_t(-1);
    gid_t g = (vap->va_mask & AT_GID) ? vap->va_gid : gid_t(-1);
    if (fchownat(dfd, rel.c_str(), u, g, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if (vap->va_mask & (AT_ATIME | AT_MTIME)) {
    // UTIME_OMIT keeps the time that was not asked for.
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (vap->va_mask & AT_ATIME) ts[0] = vap->va_atime;
    if (vap->va_mask & AT_MTIME) ts[1] = vap->va_mtime;
    if (utimensat(dfd, rel.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  return 0;
}

int hd_access(vnode_t*, int, int, cred_t*, caller_context_t*) { return 0; }

int hd_lookup(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname*, int, vnode_t*, cred_t*,
              caller_context_t*, int*, struct pathname*) {
  std::string name = nm;
  std::string drel = vfs_relpath(dvp);
  if (name.empty() || name == ".") {
    VN_HOLD(dvp);
    *vpp = dvp;
    return 0;
  }
  if (name.find('/') != std::string::npos) return EINVAL;
  if (name == "..") {
    // The parent comes from the recorded path: "a/b/c" gives "a/b", "a" gives the root "". The
    // root has no slash either and so is its own parent, which keeps ".." inside the mount.
    auto slash = drel.rfind('/');
    return vnode_at(dvp->v_vfsp, slash == std::string::npos ? "" : drel.substr(0, slash), vpp);
  }
  return vnode_at(dvp->v_vfsp, vfs_join(drel, name), vpp);
}

int hd_create(vnode_t* dvp, char* name, vattr_t* vap, vcexcl_t excl, int, vnode_t** vpp, cred_t*,
              int flag, caller_context_t*, vsecattr_t*) {
  std::string rel = vfs_join(vfs_relpath(dvp), name);
  int of = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (excl == EXCL ? O_EXCL : 0);
  int fd = openat(rootfd(dvp), rel.c_str(), of, vap ? (vap->va_mode & 07777) : 0644);
  if (fd < 0) return errno;
  int rc = 0;
  // Without EXCL an existing file is opened and keeps its contents unless a size or FTRUNC is
  // given. A size in vap wins over FTRUNC, which alone cuts to 0.
  if (((vap && (vap->va_mask & AT_SIZE)) || (flag & FTRUNC)) &&
      ftruncate(fd, vap && (vap->va_mask & AT_SIZE) ? off_t(vap->va_size) : 0) != 0)
    rc = errno;
  // This descriptor is not handed to the node; io_fd opens the node's own when it is needed.
  close(fd);
  if (rc != 0) return rc;
  return vnode_at(dvp->v_vfsp, rel, vpp);
}

int hd_remove(vnode_t* dvp, char* nm, cred_t*, caller_context_t*, int) {
  std::string rel = vfs_join(vfs_relpath(dvp), nm);
  return unlinkat(rootfd(dvp), rel.c_str(), 0) == 0 ? 0 : errno;
}

int hd_link(vnode_t* tdvp, vnode_t* svp, char* tnm, cred_t*, caller_context_t*, int) {
  std::string to = vfs_join(vfs_relpath(tdvp), tnm);
  // Flag 0 links a symbolic link itself, not its target.
  return linkat(rootfd(svp), rel_or_dot(svp).c_str(), rootfd(tdvp), to.c_str(), 0) == 0 ? 0 : errno;
}

int hd_rename(vnode_t* sdvp, char* snm, vnode_t* tdvp, char* tnm, cred_t*, caller_context_t*, int) {
  if (sdvp->v_vfsp != tdvp->v_vfsp) return EXDEV;
  std::string from = vfs_join(vfs_relpath(sdvp), snm);
  std::string to = vfs_join(vfs_relpath(tdvp), tnm);
  if (renameat(rootfd(sdvp), from.c_str(), rootfd(tdvp), to.c_str()) != 0) return errno;
  // Done only after the host's rename succeeded. Moving "a" to "b" turns the path of a held vnode
  // "a/f" into "b/f"; without it, later calls on that vnode would look for the old name.
  vfs_rename_relpaths(sdvp->v_vfsp, from, to);
  return 0;
}

int hd_mkdir(vnode_t* dvp, char* dirname, vattr_t* vap, vnode_t** vpp, cred_t*, caller_context_t*, int,
             vsecattr_t*) {
  std::string rel = vfs_join(vfs_relpath(dvp), dirname);
  if (mkdirat(rootfd(dvp), rel.c_str(), vap ? (vap->va_mode & 07777) : 0755) != 0) return errno;
  return vnode_at(dvp->v_vfsp, rel, vpp);
}

int hd_rmdir(vnode_t* dvp, char* nm, vnode_t*, cred_t*, caller_context_t*, int) {
  std::string rel = vfs_join(vfs_relpath(dvp), nm);
  return unlinkat(rootfd(dvp), rel.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int hd_readdir(vnode_t* vp, uio_t* uiop, cred_t*, int* eofp, caller_context_t*, int) {
  if (vp->v_type != VDIR) return ENOTDIR;
  int fd = openat(rootfd(vp), rel_or_dot(vp).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return e;
  }
  // A nonzero offset is a d_off of an earlier entry, the position just after it, so reading goes
  // on from there.
  if (uiop->uio_loffset != 0) seekdir(d, long(uiop->uio_loffset));
  std::vector<VfsDirEntry> ents;
  bool eof = false;
  size_t room = size_t(uiop->uio_resid), used = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      eof = errno == 0;
      break;
    }
    size_t len = VFS_DIRENT_RECLEN(strlen(e->d_name));
    // Stops before the entry that would not fit. With room for 100 bytes and records of 40, two
    // are taken, as 80 + 40 exceeds 100; the third is left for the next call and eof stays false.
    if (used + len > room) break;
    used += len;
    ents.push_back({uint64_t(e->d_ino), int64_t(e->d_off), e->d_name});
  }
  closedir(d);
  if (ents.empty() && !eof) return EINVAL;  // no room for one entry
  if (eofp) *eofp = eof ? 1 : 0;
  return vfs_uio_dirents(uiop, ents);
}

int hd_symlink(vnode_t* dvp, char* linkname, vattr_t*, char* target, cred_t*, caller_context_t*, int) {
  std::string rel = vfs_join(vfs_relpath(dvp), linkname);
  return symlinkat(target, rootfd(dvp), rel.c_str()) == 0 ? 0 : errno;
}

int hd_readlink(vnode_t* vp, uio_t* uiop, cred_t*, caller_context_t*) {
  if (vp->v_type != VLNK) return EINVAL;
  char buf[4096];
  ssize_t n = readlinkat(rootfd(vp), rel_or_dot(vp).c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  // readlinkat adds no terminating zero, so exactly the n bytes it reported are copied.
  return uiomove(buf, size_t(n), UIO_READ, uiop);
}

int hd_fsync(vnode_t* vp, int, cred_t*, caller_context_t*) {
  HdNode* n = hn(vp);
  std::lock_guard lk(n->m);
  // Without a descriptor nothing was written through this node, so there is nothing to sync and
  // the call succeeds.
  return n->fd < 0 || fsync(n->fd) == 0 ? 0 : errno;
}

// Runs at the last release, when no other holder can be using the node, so the mutex is not taken.
void hd_inactive(vnode_t* vp, cred_t*, caller_context_t*) {
  HdNode* n = hn(vp);
  if (!n) return;
  if (n->fd >= 0) close(n->fd);
  delete n;
  vp->v_data = nullptr;
}

int hd_seek(vnode_t*, offset_t, offset_t* noffp, caller_context_t*) {
  return noffp && *noffp < 0 ? EINVAL : 0;
}

// Comparing pointers is enough because the cache gives each file one vnode while it is held.
int hd_cmp(vnode_t* a, vnode_t* b, caller_context_t*) { return a == b; }

int hd_space(vnode_t* vp, int cmd, struct flock64* bfp, int, offset_t, cred_t*, caller_context_t*) {
  if (cmd != F_FREESP || !bfp) return EINVAL;
  int fd = -1;
  if (int rc = io_fd(vp, true, &fd); rc != 0) return rc;
  // l_start is the new length: 4096 leaves a file of 4096 bytes, cut or extended.
  return ftruncate(fd, bfp->l_start) == 0 ? 0 : errno;
}

int hd_pathconf(vnode_t*, int, ulong_t* valp, cred_t*, caller_context_t*) {
  if (valp) *valp = 0;
  return EINVAL;
}

int hd_root(vfs_t* vfsp, vnode_t** vpp) {
  vnode_t* r = hm(vfsp)->root;
  if (!r) return EIO;
  VN_HOLD(r);
  *vpp = r;
  return 0;
}

int hd_statvfs(vfs_t* vfsp, struct statvfs* sbp) {
  return fstatvfs(hm(vfsp)->rootfd, sbp) == 0 ? 0 : errno;
}

int hd_unmount(vfs_t* vfsp, int, cred_t*) {
  HdMount* m = hm(vfsp);
  vnode_t* r = m->root;
  // Cleared before the release, which may drop the mount's last vnode and so let hd_freevfs delete
  // m. From here on hd_root answers EIO.
  m->root = nullptr;
  if (r) VN_RELE(r);
  return 0;
}

void hd_freevfs(vfs_t* vfsp) {
  HdMount* m = hm(vfsp);
  if (m->rootfd >= 0) close(m->rootfd);
  delete m;
}

}  // namespace

vfsops_t hostdir_vfsops = {"hostdir", hd_root, hd_statvfs, nullptr, hd_unmount, hd_freevfs};

void hostdir_fill_ops(vnodeops_t* ops, const char* name) {
  *ops = vnodeops_t{};
  ops->vnop_name = name;
  ops->vop_open = hd_open;
  ops->vop_close = hd_close;
  ops->vop_read = hd_read;
  ops->vop_write = hd_write;
  ops->vop_getattr = hd_getattr;
  ops->vop_setattr = hd_setattr;
  ops->vop_access = hd_access;
  ops->vop_lookup = hd_lookup;
  ops->vop_create = hd_create;
  ops->vop_remove = hd_remove;
  ops->vop_link = hd_link;
  ops->vop_rename = hd_rename;
  ops->vop_mkdir = hd_mkdir;
  ops->vop_rmdir = hd_rmdir;
  ops->vop_readdir = hd_readdir;
  ops->vop_symlink = hd_symlink;
  ops->vop_readlink = hd_readlink;
  ops->vop_fsync = hd_fsync;
  ops->vop_inactive = hd_inactive;
  ops->vop_seek = hd_seek;
  ops->vop_cmp = hd_cmp;
  ops->vop_space = hd_space;
  ops->vop_pathconf = hd_pathconf;
}

int hostdir_mount(int fstype, const std::string& dir, const std::string& special,
                  const std::string& mntpt, vfs_t** out) {
  // O_PATH is enough for a descriptor that only serves as the base of other calls, and needs no
  // read permission on the directory.
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  auto* m = new HdMount;
  m->rootfd = fd;
  vfs_t* vfsp = vfs_alloc(fstype, special, mntpt, m);
  // No mount took over m, so it and the descriptor are freed here; otherwise hd_freevfs does that.
  if (!vfsp) {
    close(fd);
    delete m;
    return EINVAL;
  }
  // The root vnode must be there before the mount enters the table, since hd_root fails with EIO
  // without one.
  if (int rc = vnode_at(vfsp, "", &m->root); rc != 0 || (rc = vfs_add(vfsp)) != 0) {
    vfs_remove(vfsp, CRED());
    return rc;
  }
  *out = vfsp;
  return 0;
}
