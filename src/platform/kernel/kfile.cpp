// Open files of callers (getf through pidfd_getfd), their vnodes and file systems.
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/kernel/vfs_io.h"
#include "platform/kernel/vfs_host.h"

namespace {

std::mutex g_vtab_m;
std::map<std::pair<dev_t, uint64_t>, vnode_t*> g_vnodes;  // under g_vtab_m
// Under g_vtab_m; never freed, and reachable to the end (vnodes point into it).
std::map<dev_t, vfs_t*>& g_vfs = *new std::map<dev_t, vfs_t*>;

struct FsName {
  long magic;
  const char* name;
  int type;
};
constexpr FsName kFsNames[] = {
    {EXT4_SUPER_MAGIC, "ext4", VFSTYPE_OTHER}, {XFS_SUPER_MAGIC, "xfs", VFSTYPE_OTHER},
    {NFS_SUPER_MAGIC, "nfs", VFSTYPE_NFS},     {TMPFS_MAGIC, "tmpfs", VFSTYPE_OTHER},
    {0x65735546, "fuse", VFSTYPE_OTHER},       {BTRFS_SUPER_MAGIC, "btrfs", VFSTYPE_OTHER},
    {OVERLAYFS_SUPER_MAGIC, "overlay", VFSTYPE_OTHER}, {PROC_SUPER_MAGIC, "proc", VFSTYPE_OTHER},
};

// Call with g_vtab_m held, as vnode_of does. The first descriptor seen on a device fixes the name
// and type for every later one.
vfs_t* vfs_for(int fd, dev_t dev) {
  auto it = g_vfs.find(dev);
  if (it != g_vfs.end()) return it->second;
  auto* v = new vfs_t{};
  v->vfs_dev = dev;
  v->vfs_fstype = VFSTYPE_OTHER;
  struct statfs sf{};
  if (fstatfs(fd, &sf) == 0) {
    v->vfs_bsize = static_cast<uint32_t>(sf.f_bsize);
    // A file system missing from kFsNames keeps its magic in hex as its name.
    snprintf(v->vfs_fsname, sizeof v->vfs_fsname, "%lx", static_cast<long>(sf.f_type));
    for (const FsName& n : kFsNames)
      if (n.magic == static_cast<long>(sf.f_type)) {
        snprintf(v->vfs_fsname, sizeof v->vfs_fsname, "%s", n.name);
        v->vfs_fstype = n.type;
      }
  }
  g_vfs[dev] = v;
  return v;
}

// The held vnode of an open host descriptor; null when fstat fails.
vnode_t* vnode_of(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return nullptr;
  // One lock spans lookup and insert, so two threads opening the same file end up with one vnode.
  std::lock_guard lk(g_vtab_m);
  auto key = std::make_pair(st.st_dev, static_cast<uint64_t>(st.st_ino));
  auto it = g_vnodes.find(key);
  if (it != g_vnodes.end()) {
    ++it->second->v_count;
    return it->second;
  }
  // The vnode gets its own duplicate because closef closes the file's descriptor while others may
  // still hold the vnode. Keeping the file open also stops its inode number from being reused
  // under this key.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return nullptr;
  auto* vp = new vnode_t{};
  mutex_init(&vp->v_lock, nullptr, MUTEX_DRIVER, nullptr);
  vp->v_count = 1;
  vp->v_type = vfs_vtype_of(st.st_mode);
  vp->v_vfsp = vfs_for(fd, st.st_dev);
  vp->v_nodeid = st.st_ino;
  vp->v_hostfd = own;
  g_vnodes[key] = vp;
  return vp;
}

// A descriptor of a file on one of the host's own served mounts stands for
// the host's vnode of that file (as a descriptor on an NFS mount gives the
// NFS vnode): found by its path under the mount point. Held; null otherwise.
vnode_t* served_vnode_of(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return nullptr;
  for (vfs_t* v : vfs_list()) {
    struct stat mst{};
    const std::string& mntpt = vfs_mntpt(v);
    if (mntpt.empty() || stat(mntpt.c_str(), &mst) != 0 || mst.st_dev != st.st_dev) continue;
    char path[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n <= 0) return nullptr;
    // readlink writes no terminator; the size passed above leaves room for it.
    path[n] = '\0';
    vnode_t* vp = nullptr;
    if (lookupname(path, UIO_SYSSPACE, NO_FOLLOW, nullptr, &vp) != 0) return nullptr;
    return vp;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void vn_hold(vnode_t* vp) {
  if (vfs_owns_vnode(vp)) return vfs_vn_hold(vp);
  std::lock_guard lk(g_vtab_m);
  ++vp->v_count;
}

void vn_rele(vnode_t* vp) {
  if (vfs_owns_vnode(vp)) return vfs_vn_rele(vp);
  std::unique_lock lk(g_vtab_m);
  if (--vp->v_count > 0) return;
  if (vp->v_vfsp) {
    auto it = g_vnodes.find({vp->v_vfsp->vfs_dev, vp->v_nodeid});
    if (it != g_vnodes.end() && it->second == vp) g_vnodes.erase(it);
  }
  lk.unlock();
  if (vp->v_hostfd >= 0) close(vp->v_hostfd);
  if (vp->v_wfd >= 0) close(vp->v_wfd);
  if (vp->v_dfd >= 0) close(vp->v_dfd);
  mutex_destroy(&vp->v_lock);
  delete vp;
}

// Finds only vnodes that somebody still holds. The result carries a new hold, which the caller
// gives back with vn_rele.
vnode_t* vn_find(vfs_t* vfsp, uint64_t nodeid) {
  if (!vfsp) return nullptr;
  std::lock_guard lk(g_vtab_m);
  auto it = g_vnodes.find({vfsp->vfs_dev, nodeid});
  if (it == g_vnodes.end() || it->second->v_vfsp != vfsp) return nullptr;
  ++it->second->v_count;
  return it->second;
}

file_t* getf(int fd) {
  if (fd < 0) return nullptr;
  kthread_t* t = kt_current();
  int pidfd = t->caller->p_pidfd;
  if (pidfd < 0) return nullptr;
  int hostfd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  if (hostfd < 0) return nullptr;
  // Tried first, since vnode_of would also succeed for a file on a served mount but give a plain
  // host vnode.
  vnode_t* vp = served_vnode_of(hostfd);
  if (!vp) vp = vnode_of(hostfd);
  if (!vp) {
    close(hostfd);
    return nullptr;
  }
  auto* fp = new file_t{};
  mutex_init(&fp->f_tlock, nullptr, MUTEX_DRIVER, nullptr);
  int fl = fcntl(hostfd, F_GETFL);
  int acc = fl & O_ACCMODE;
  // The access mode is a value, not a set of bits: O_RDONLY is 0, so it must be compared. O_RDWR
  // yields both FREAD and FWRITE.
  fp->f_flag = (acc == O_RDONLY || acc == O_RDWR ? FREAD : 0) |
               (acc == O_WRONLY || acc == O_RDWR ? FWRITE : 0);
  fp->f_count = 1;
  fp->f_vnode = vp;
  fp->f_offset = lseek(hostfd, 0, SEEK_CUR);
  fp->f_cred = new cred(t->caller->p_cred);
  fp->f_hostfd = hostfd;
  t->held.emplace_back(fd, fp);
  return fp;
}

void releasef(int fd) {
  kthread_t* t = kt_current();
  // Searches from the newest entry, so repeated getf calls on one descriptor are undone last
  // first. The list belongs to the thread, so the release must run on the thread that called getf.
  for (auto it = t->held.rbegin(); it != t->held.rend(); ++it)
    if (it->first == fd) {
      file_t* fp = it->second;
      t->held.erase(std::next(it).base());
      closef(fp);
      return;
    }
}

void fhold(file_t* fp) {
  mutex_enter(&fp->f_tlock);
  ++fp->f_count;
  mutex_exit(&fp->f_tlock);
}

int closef(file_t* fp) {
  if (!fp) return 0;
  mutex_enter(&fp->f_tlock);
  int left = --fp->f_count;
  mutex_exit(&fp->f_tlock);
  if (left > 0) return 0;
  // A failed close is only reported; the vnode hold and the file are given up all the same.
  int rc = close(fp->f_hostfd) == 0 ? 0 : errno;
  vn_rele(fp->f_vnode);
  delete fp->f_cred;
  mutex_destroy(&fp->f_tlock);
  delete fp;
  return rc;
}

}  // extern "C"
