// The host's file-system layer: type registry, mount table, vnode cache with
// hold counts, recorded paths, lookupname and callers.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kernel/khost.h"
#include "platform/kernel/vfs_host.h"
#include "platform/prefix.h"

namespace {

// Valid type numbers are 1 to 63: the functions that take one refuse 0, negatives and anything
// from 64 up before indexing g_types.
constexpr int kMaxTypes = 64;

// A slot counts as taken when ops is non-null. name is kept as a bare pointer, so the string must
// outlive the registration.
struct VfsType {
  const char* name = nullptr;
  vnodeops_t* ops = nullptr;
  vfsops_t* vfsops = nullptr;
};

std::mutex g_types_m;
VfsType g_types[kMaxTypes];  // under g_types_m

// A mount. vfs comes first: a vfs_t* of ours is a VfsMount*.
struct VfsMount {
  vfs_t vfs{};
  struct Extra {
    int fstype = 0;
    std::string special;
    std::string mntpt;
    void* fsdata = nullptr;
    std::mutex m;                          // the vnode table and the fields below
    std::map<uint64_t, vnode_t*> vnodes;   // held vnodes by node id
    // Also counts vnodes that have left the table but are still inside VOP_INACTIVE, so it can
    // exceed vnodes.size(). The mount must outlive all of them.
    size_t live = 0;                       // vnodes not yet freed
    // Once this is set, whoever sees live at 0 frees the mount: vfs_remove itself, or the last
    // vfs_vn_rele.
    bool removed = false;                  // out of the mount table
    // Where both locks are needed, m is taken before path_m.
    std::mutex path_m;                     // recorded paths of the vnodes
  }* x = nullptr;
};

// A vnode of ours. v comes first: a vnode_t* of ours is a VfsVnode*.
struct VfsVnode {
  vnode_t v{};
  // Path below the mount point without a leading '/'; empty stands for the mount point itself (see
  // vn_getpath).
  std::string* rel = nullptr;  // under the mount's path_m
};

std::shared_mutex g_mounts_m;
std::vector<VfsMount*> g_mounts;  // under g_mounts_m, order of mounting

VfsMount* mount_of(vfs_t* vfsp) { return reinterpret_cast<VfsMount*>(vfsp); }
// Valid just for vnodes made by vfs_vnode_get; any other vnode_t has no rel behind it.
VfsVnode* vv_of(vnode_t* vp) { return reinterpret_cast<VfsVnode*>(vp); }

vfsops_t g_marker_vfsops{};  // never used: every mount of ours has its type's

// Call with the mount out of g_mounts and live at 0. The type's hook runs before x is deleted, so
// vfs_fsdata and its siblings still answer inside it.
void free_mount(VfsMount* m) {
  vfsops_t* ops = m->vfs.vfs_op;
  if (ops && ops->vfs_freevfs) ops->vfs_freevfs(&m->vfs);
  delete m->x;
  delete m;
}

// An absolute path without ".", empty components and trailing '/'; ".."
// stays for the walk.
std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The character after the prefix must end a component: "/mnt/a" is under "/mnt", "/mnt2" is not.
bool under(const std::string& path, const std::string& mntpt) {
  if (mntpt == "/") return true;
  return path.compare(0, mntpt.size(), mntpt) == 0 &&
         (path.size() == mntpt.size() || path[mntpt.size()] == '/');
}

// The mount whose mount point is the longest prefix of path, its root held.
vnode_t* root_for(const std::string& path, std::string* rest) {
  // Held across vfs_root, so vfs_remove cannot take the mount out between choosing it and holding
  // its root. A vfs_root operation must therefore not call vfs_add or vfs_remove, which want this
  // lock exclusively.
  std::shared_lock lk(g_mounts_m);
  VfsMount* best = nullptr;
  for (VfsMount* m : g_mounts)
    if (under(path, m->x->mntpt) && (!best || m->x->mntpt.size() > best->x->mntpt.size())) best = m;
  // With mounts at "/" and "/mnt", "/mnt/a/b" picks "/mnt" and leaves "/a/b" in rest; "/mnt"
  // itself leaves an empty rest, so the walk ends at the root.
  if (!best) return nullptr;
  vnode_t* root = nullptr;
  vfsops_t* ops = best->vfs.vfs_op;
  if (!ops || !ops->vfs_root || ops->vfs_root(&best->vfs, &root) != 0) return nullptr;
  *rest = best->x->mntpt == "/" ? path : path.substr(best->x->mntpt.size());
  return root;
}

// Reads a symbolic link's target through its readlink operation.
int read_link(vnode_t* vp, std::string* target) {
  char buf[4096];
  iovec iov{buf, sizeof buf};
  uio_t uio{};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_segflg = UIO_SYSSPACE;
  uio.uio_resid = sizeof buf;
  int rc = VOP_READLINK(vp, &uio, CRED(), nullptr);
  if (rc != 0) return rc;
  // The length comes from what the operation left in uio_resid, as the target has no terminator: a
  // 5-byte target leaves 4091 of 4096.
  target->assign(buf, sizeof buf - size_t(uio.uio_resid));
  return 0;
}

// Walks path one component at a time and restarts itself with a rewritten path at each link it
// follows. On success *compvpp is held for the caller, and so is *dirvpp if it was asked for and
// is not null.
int lookup_path(std::string path, bool follow, vnode_t** dirvpp, vnode_t** compvpp, int depth) {
  // The first call has depth 0 and each followed link adds one, so 40 links are followed and the
  // 41st gives ELOOP.
  if (depth > 40) return ELOOP;
  // There is no current directory here, so a relative path fails just like an empty one.
  if (path.empty() || path[0] != '/') return ENOENT;
  std::vector<std::string> comps = split(path);
  // What the lookups see as the path: the caller's, cleaned.
  std::string given;
  // Built before the device directory is substituted below, so the lookups are still shown the
  // "/dev/..." name.
  for (const std::string& c : comps) given += "/" + c;
  // assign(1, '/') here and below: GCC 12 at -O3 reports a false overlap for = "/".
  if (given.empty()) given.assign(1, '/');
  // The device names live in the device directory under the path prefix.
  if (!comps.empty() && comps[0] == "dev") {
    std::string moved = prefix_path("/dev");
    for (size_t i = 1; i < comps.size(); ++i) moved += "/" + comps[i];
    path = moved;
  } else {
    path.assign(1, '/');
    for (size_t i = 0; i < comps.size(); ++i) path += (i ? "/" : "") + comps[i];
  }
  std::string rest;
  vnode_t* cur = root_for(path, &rest);
  if (!cur) return ENOENT;
  // parent trails cur by one step and both carry a hold. Each way out of the loop must release
  // them or hand them to the caller.
  vnode_t* parent = nullptr;
  std::vector<std::string> walk = split(rest);
  for (size_t i = 0; i < walk.size(); ++i) {
    const bool last = i + 1 == walk.size();
    if (cur->v_type != VDIR) {
      VN_RELE(cur);
      if (parent) VN_RELE(parent);
      return ENOTDIR;
    }
    vnode_t* next = nullptr;
    std::string name = walk[i];
    // The given path from this component on.
    std::string buf = given;
    size_t tail = 0;
    // The component is located from the end of given, since the walk starts below the mount point.
    // For "/mnt/a/bc" on "/mnt" at "bc", tail is 3 and from is 9 - 3 + 1 = 7, the 'b'.
    for (size_t k = i; k < walk.size(); ++k) tail += walk[k].size() + 1;
    size_t from = buf.size() - tail + 1;  // the component's first character
    pathname_t pn{buf.data(), buf.data() + from, buf.size() - from, buf.size() + 1};
    int rc = VOP_LOOKUP(cur, name.data(), &next, &pn, 0, nullptr, CRED(), nullptr, nullptr, nullptr);
    if (rc != 0) {
      // Only a missing last component hands over the directory, with its hold. When an earlier one
      // is missing, *dirvpp keeps the null set by lookupname, so a caller can tell the two apart.
      if (last && dirvpp && rc == ENOENT) {
        // The parent exists: callers that create need it.
        *dirvpp = cur;
        if (parent) VN_RELE(parent);
        return ENOENT;
      }
      VN_RELE(cur);
      if (parent) VN_RELE(parent);
      return rc;
    }
    // A link in the middle is followed whatever follow says; a link at the end is returned itself
    // unless follow is set.
    if (next->v_type == VLNK && (!last || follow)) {
      std::string target;
      rc = read_link(next, &target);
      std::string dirpath;
      // A relative target starts at the directory holding the link. Its recorded path has to be
      // read here, while cur is still held.
      if (rc == 0 && !target.empty() && target[0] != '/') {
        char b[4096];
        if (vn_getpath(cur, b, sizeof b) < 0) rc = ENOENT;
        dirpath = b;
      }
      VN_RELE(next);
      VN_RELE(cur);
      if (parent) VN_RELE(parent);
      if (rc != 0) return rc;
      std::string np = target[0] == '/' ? target : dirpath + "/" + target;
      // The components not yet walked go after the target: "/mnt/l/x" with l pointing to "d"
      // becomes "/mnt/d/x". Starting over from root_for lets a link lead into another mount.
      for (size_t k = i + 1; k < walk.size(); ++k) np += "/" + walk[k];
      return lookup_path(np, follow, dirvpp, compvpp, depth + 1);
    }
    if (parent) VN_RELE(parent);
    parent = cur;
    cur = next;
  }
  // parent's hold passes to the caller; clearing it keeps the release below from dropping that
  // hold.
  if (dirvpp) {
    *dirvpp = parent;  // the root's parent is the root itself's mount: none
    parent = nullptr;
  }
  if (parent) VN_RELE(parent);
  *compvpp = cur;
  return 0;
}

}  // namespace

// ---- Types ------------------------------------------------------------------

bool vfs_register_type(int fstype, const char* name, vnodeops_t* ops, vfsops_t* vfsops) {
  if (fstype <= 0 || fstype >= kMaxTypes || !ops || !vfsops) return false;
  std::lock_guard lk(g_types_m);
  // A taken number is refused, not replaced; it must be unregistered first.
  if (g_types[fstype].ops) return false;
  g_types[fstype] = {name, ops, vfsops};
  return true;
}

// Mounts keep the vfsops they were allocated with, but vfs_vnode_get reads the vnode operations
// from this table each time. Unregister once no mount of the type can still make vnodes.
void vfs_unregister_type(int fstype) {
  if (fstype <= 0 || fstype >= kMaxTypes) return;
  std::lock_guard lk(g_types_m);
  g_types[fstype] = {};
}

const char* vfs_type_name(int fstype) {
  if (fstype <= 0 || fstype >= kMaxTypes) return nullptr;
  std::lock_guard lk(g_types_m);
  return g_types[fstype].name;
}

extern "C" vnodeops_t* vfs_getvnodeops(int fstype) {
  if (fstype <= 0 || fstype >= kMaxTypes) return nullptr;
  std::lock_guard lk(g_types_m);
  return g_types[fstype].ops;
}

// ---- Mounts -----------------------------------------------------------------

vfs_t* vfs_alloc(int fstype, const std::string& special, const std::string& mntpt, void* fsdata) {
  VfsType t;
  {
    if (fstype <= 0 || fstype >= kMaxTypes) return nullptr;
    std::lock_guard lk(g_types_m);
    // Copied under the lock, so the rest works on one consistent entry even if the type is
    // unregistered meanwhile.
    t = g_types[fstype];
  }
  if (!t.ops) return nullptr;
  static std::atomic<int32_t> next_id{1};
  auto* m = new VfsMount;
  m->x = new VfsMount::Extra;
  m->x->fstype = fstype;
  m->x->special = special;
  m->x->mntpt = mntpt;
  m->x->fsdata = fsdata;
  m->vfs.vfs_op = t.vfsops ? t.vfsops : &g_marker_vfsops;
  m->vfs.vfs_fstype = fstype;
  // Ids are not reused while the counter runs, so mounts of one type differ in val[0]. The first
  // mount, of type 3, gets fsid {1, 3}, major 0x8003 and minor 1. val[1] is positive for each
  // mount made here, which vfs_owns_vnode tests.
  m->vfs.vfs_fsid.val[0] = next_id++;
  m->vfs.vfs_fsid.val[1] = fstype;
  m->vfs.vfs_dev = makedevice(0x8000u + major_t(fstype), minor_t(m->vfs.vfs_fsid.val[0]));
  m->vfs.vfs_bsize = 4096;
  snprintf(m->vfs.vfs_fsname, sizeof m->vfs.vfs_fsname, "%s", t.name ? t.name : "?");
  m->vfs.vfs_data = fsdata;
  return &m->vfs;
}

void* vfs_fsdata(vfs_t* vfsp) { return mount_of(vfsp)->x->fsdata; }
const std::string& vfs_special(vfs_t* vfsp) { return mount_of(vfsp)->x->special; }
const std::string& vfs_mntpt(vfs_t* vfsp) { return mount_of(vfsp)->x->mntpt; }

// Mount points are compared as plain strings. On EBUSY the mount stays out of the table and still
// belongs to the caller.
int vfs_add(vfs_t* vfsp) {
  std::unique_lock lk(g_mounts_m);
  VfsMount* m = mount_of(vfsp);
  for (VfsMount* o : g_mounts)
    if (o->x->mntpt == m->x->mntpt) return EBUSY;
  g_mounts.push_back(m);
  return 0;
}

// Also accepts a mount that is not in the table. The pointer must not be used afterwards: the
// mount is freed here, or later by the release of its last vnode. A failing unmount operation does
// not put it back; its error is just returned.
int vfs_remove(vfs_t* vfsp, cred_t* cr) {
  VfsMount* m = mount_of(vfsp);
  {
    std::unique_lock lk(g_mounts_m);
    auto it = std::find(g_mounts.begin(), g_mounts.end(), m);
    if (it != g_mounts.end()) g_mounts.erase(it);
  }
  int rc = 0;
  if (vfsp->vfs_op && vfsp->vfs_op->vfs_unmount) rc = vfsp->vfs_op->vfs_unmount(vfsp, 0, cr);
  bool gone;
  {
    // removed is set and live is read under one lock, as vfs_vn_rele does with its decrement, so
    // the two cannot both leave the freeing to the other.
    std::lock_guard lk(m->x->m);
    m->x->removed = true;
    gone = m->x->live == 0;
  }
  if (gone) free_mount(m);
  return rc;
}

// The mount comes back without a hold, so the caller must make sure it is not removed while in
// use.
vfs_t* vfs_find_mntpt(const std::string& mntpt) {
  std::shared_lock lk(g_mounts_m);
  for (VfsMount* m : g_mounts)
    if (m->x->mntpt == mntpt) return &m->vfs;
  return nullptr;
}

std::vector<vfs_t*> vfs_list() {
  std::shared_lock lk(g_mounts_m);
  std::vector<vfs_t*> out;
  for (VfsMount* m : g_mounts) out.push_back(&m->vfs);
  return out;
}

// ---- Vnodes -----------------------------------------------------------------

vnode_t* vfs_vnode_get(vfs_t* vfsp, uint64_t nodeid, vtype_t vtype, void* (*make)(void*), void* arg,
                       bool* created) {
  VfsMount* m = mount_of(vfsp);
  if (created) *created = false;
  {
    std::lock_guard lk(m->x->m);
    auto it = m->x->vnodes.find(nodeid);
    if (it != m->x->vnodes.end()) {
      ++it->second->v_count;
      return it->second;
    }
  }
  // Runs without the lock, so make may block or take locks of its own. Two threads can therefore
  // both get here for one node id; the second search below settles which vnode stays.
  void* data = make ? make(arg) : nullptr;
  if (make && !data) return nullptr;
  auto* vv = new VfsVnode;
  vv->rel = new std::string;
  vnode_t* vp = &vv->v;
  mutex_init(&vp->v_lock, nullptr, MUTEX_DRIVER, nullptr);
  vp->v_count = 1;
  vp->v_type = vtype;
  vp->v_vfsp = vfsp;
  vp->v_op = vfs_getvnodeops(m->x->fstype);
  vp->v_data = data;
  vp->v_nodeid = nodeid;
  // Negative marks a vnode of this layer for vfs_owns_vnode.
  vp->v_hostfd = -1;
  std::unique_lock lk(m->x->m);
  auto it = m->x->vnodes.find(nodeid);
  if (it != m->x->vnodes.end()) {
    // Another thread made it first: theirs is the file's vnode.
    vnode_t* theirs = it->second;
    ++theirs->v_count;
    // The losing vnode is counted while VOP_INACTIVE disposes of its data without the lock, so the
    // mount cannot be freed under it.
    ++m->x->live;
    lk.unlock();
    vp->v_count = 0;
    VOP_INACTIVE(vp, CRED(), nullptr);
    lk.lock();
    --m->x->live;
    lk.unlock();
    delete vv->rel;
    mutex_destroy(&vp->v_lock);
    delete vv;
    return theirs;
  }
  m->x->vnodes[nodeid] = vp;
  ++m->x->live;
  // Stays false for the thread that lost the race, although its make did run.
  if (created) *created = true;
  return vp;
}

vnode_t* vfs_vnode_find(vfs_t* vfsp, uint64_t nodeid) {
  VfsMount* m = mount_of(vfsp);
  std::lock_guard lk(m->x->m);
  auto it = m->x->vnodes.find(nodeid);
  if (it == m->x->vnodes.end()) return nullptr;
  ++it->second->v_count;
  return it->second;
}

void vfs_vnode_retire(vnode_t* vp) {
  VfsMount* m = mount_of(vp->v_vfsp);
  std::lock_guard lk(m->x->m);
  auto it = m->x->vnodes.find(vp->v_nodeid);
  if (it != m->x->vnodes.end() && it->second == vp) m->x->vnodes.erase(it);
}

bool vfs_owns_vnode(const vnode_t* vp) {
  return vp && vp->v_vfsp && vp->v_vfsp->vfs_op && vp->v_hostfd < 0 &&
         (vp->v_vfsp->vfs_fsid.val[1] > 0);
}

// The caller must already have a hold. To get one from a node id, use vfs_vnode_find, which
// searches and counts under the same lock.
void vfs_vn_hold(vnode_t* vp) {
  std::lock_guard lk(mount_of(vp->v_vfsp)->x->m);
  ++vp->v_count;
}

uint32_t vfs_vn_count(vnode_t* vp) {
  std::lock_guard lk(mount_of(vp->v_vfsp)->x->m);
  return vp->v_count;
}

void vfs_vn_rele(vnode_t* vp) {
  VfsMount* m = mount_of(vp->v_vfsp);
  {
    std::lock_guard lk(m->x->m);
    // The drop to zero and the removal from the table share one lock, so vfs_vnode_find cannot
    // revive a vnode that is about to be freed.
    if (vp->v_count == 0 || --vp->v_count > 0) return;
    auto it = m->x->vnodes.find(vp->v_nodeid);
    if (it != m->x->vnodes.end() && it->second == vp) m->x->vnodes.erase(it);
  }
  // Out of the table: nobody can find it any more.
  VOP_INACTIVE(vp, CRED(), nullptr);
  VfsVnode* vv = vv_of(vp);
  delete vv->rel;
  mutex_destroy(&vp->v_lock);
  delete vv;
  bool gone;
  {
    std::lock_guard lk(m->x->m);
    // live drops after the vnode is gone, since VOP_INACTIVE may still need the mount.
    gone = --m->x->live == 0 && m->x->removed;
  }
  if (gone) free_mount(m);
}

std::string vfs_relpath(vnode_t* vp) {
  std::lock_guard lk(mount_of(vp->v_vfsp)->x->path_m);
  return *vv_of(vp)->rel;
}

void vfs_set_relpath(vnode_t* vp, const std::string& rel) {
  std::lock_guard lk(mount_of(vp->v_vfsp)->x->path_m);
  *vv_of(vp)->rel = rel;
}

// Covers the vnodes now in the table. From "a/b" to "c", "a/b" becomes "c" and "a/b/x" becomes
// "c/x", while "a/bc" stays because the next character is not '/'.
void vfs_rename_relpaths(vfs_t* vfsp, const std::string& from, const std::string& to) {
  VfsMount* m = mount_of(vfsp);
  std::lock_guard lk(m->x->m);
  std::lock_guard pk(m->x->path_m);
  for (auto& [id, vp] : m->x->vnodes) {
    std::string& r = *vv_of(vp)->rel;
    if (r == from)
      r = to;
    else if (r.size() > from.size() && r.compare(0, from.size(), from) == 0 && r[from.size()] == '/')
      r = to + r.substr(from.size());
  }
}

std::string vfs_join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// ---- Paths ------------------------------------------------------------------

extern "C" int lookupname(const char* fnamep, uio_seg_t seg, enum symfollow followlink,
                          vnode_t** dirvpp, vnode_t** compvpp) {
  if (!fnamep || !compvpp) return EINVAL;
  *compvpp = nullptr;
  if (dirvpp) *dirvpp = nullptr;
  std::string path;
  if (seg == UIO_USERSPACE) {
    char c = 0;
    // One byte at a time, so nothing past the terminator is touched; it may be the last readable
    // byte. Names of up to 4095 bytes fit, and 4096 without a terminator give ENAMETOOLONG.
    for (size_t i = 0; i < 4096; ++i) {
      if (copyin(fnamep + i, &c, 1) != 0) return EFAULT;
      if (c == '\0') break;
      path += c;
    }
    if (c != '\0') return ENAMETOOLONG;
  } else {
    path = fnamep;
  }
  return lookup_path(path, followlink == FOLLOW, dirvpp, compvpp, 0);
}

// Built from the recorded path, not by searching directories. The result is the length written,
// without the terminator: a longer path is cut to len - 1 bytes with no error.
extern "C" int vn_getpath(vnode_t* vp, char* buf, size_t len) {
  if (!vp || !buf || len == 0 || !vfs_owns_vnode(vp)) return -1;
  std::string mnt = vfs_mntpt(vp->v_vfsp);
  std::string rel = vfs_relpath(vp);
  std::string full = rel.empty() ? mnt : (mnt == "/" ? "/" + rel : mnt + "/" + rel);
  snprintf(buf, len, "%s", full.c_str());
  return int(std::min(full.size(), len - 1));
}

extern "C" int vfs_getmntpt(vfs_t* vfsp, char* buf, size_t len) {
  if (!buf || len == 0) return -1;
  // No file system gives an empty string and length 0, not an error.
  if (!vfsp || !vfsp->vfs_op) {
    buf[0] = '\0';
    return 0;
  }
  const std::string& mnt = vfs_mntpt(vfsp);
  snprintf(buf, len, "%s", mnt.c_str());
  return int(std::min(mnt.size(), len - 1));
}

// ---- Callers ----------------------------------------------------------------

VfsCallerScope::VfsCallerScope(pid_t pid, uid_t uid, gid_t gid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  snprintf(ct_.cc_comm, sizeof ct_.cc_comm, "%s", name.c_str());
  mine_ = kt_make_proc(kt_pidfd_open(pid), uid, gid);
  enter(pid, uid, gid);
}

VfsCallerScope::VfsCallerScope(VfsCallerThread t, uid_t uid, gid_t gid) {
  mine_ = kt_thread_caller(t.tid, uid, gid, ct_.cc_comm);
  enter(mine_ ? mine_->p_pid : t.tid, uid, gid);
}

void VfsCallerScope::enter(pid_t pid, uid_t uid, gid_t gid) {
  ct_.cc_pid = pid;
  if (!mine_) {
    // Gone already: no memory of it to reach, but its credentials hold.
    mine_ = std::make_shared<proc>();
    mine_->p_pid = pid;
    mine_->p_cred = {uid, uid, gid, gid};
  }
  kthread_t* t = kt_current();
  saved_ = t->caller;
  t->caller = mine_;
  kt_clear_interrupt(t);
}

VfsCallerScope::~VfsCallerScope() {
  kthread_t* t = kt_current();
  t->caller = saved_;
  kt_clear_interrupt(t);
}

// Points into mine_, so use it while the scope lives.
cred_t* VfsCallerScope::cr() { return &mine_->p_cred; }
