// The host's side of its file-system layer: the type registry, mounts, the
// vnode cache that gives every file one vnode while it is held, and the
// recorded paths of vnodes. Used by the file-system types and the FUSE bridge.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/vfs.h"

// Enters a type with its one vector and its mount operations (both static,
// owned by the type). False when the number is taken or out of range (0..63).
bool vfs_register_type(int fstype, const char* name, vnodeops_t* ops, vfsops_t* vfsops);
// Removes a type again (tests); its mounts must be gone.
void vfs_unregister_type(int fstype);
const char* vfs_type_name(int fstype);

// A new mount of a registered type: special ("server:/path" or a directory),
// mount point (absolute, no trailing '/'), the type's private data. Not yet
// in the mount table. Null for an unregistered type.
vfs_t* vfs_alloc(int fstype, const std::string& special, const std::string& mntpt, void* fsdata);
// The type's private data of a mount.
void* vfs_fsdata(vfs_t* vfsp);
const std::string& vfs_special(vfs_t* vfsp);
const std::string& vfs_mntpt(vfs_t* vfsp);

// Enters the mount in the mount table (lookupname finds it); EBUSY when the
// mount point is taken.
int vfs_add(vfs_t* vfsp);
// Leaves the table; calls the type's vfs_unmount. The mount is freed (its
// vfs_freevfs) once its last vnode has gone.
int vfs_remove(vfs_t* vfsp, cred_t* cr);
// The mount at exactly that mount point, or null. Not held: callers keep the
// mount alive by holding a vnode of it.
vfs_t* vfs_find_mntpt(const std::string& mntpt);
// Every mount in the table, in order of mounting.
std::vector<vfs_t*> vfs_list();

// The vnode of node id nodeid on vfsp, held. When none is held now, a new one
// is made with the type's vector, type vtype and v_data = make(arg) (make may
// return null: no vnode, ENOMEM). created (may be null) tells which.
vnode_t* vfs_vnode_get(vfs_t* vfsp, uint64_t nodeid, vtype_t vtype, void* (*make)(void* arg),
                       void* arg, bool* created);
// Holds and releases of the host's own vnodes (called by VN_HOLD / VN_RELE).
// The last release calls the vector's inactive, which frees v_data, then
// frees the vnode.
// The held vnode of node id nodeid when one is held now, else null.
vnode_t* vfs_vnode_find(vfs_t* vfsp, uint64_t nodeid);
// Takes vp out of the table, for a node id that now names another file:
// the next get makes a new vnode, while holders of vp keep theirs.
void vfs_vnode_retire(vnode_t* vp);
bool vfs_owns_vnode(const vnode_t* vp);
void vfs_vn_hold(vnode_t* vp);
void vfs_vn_rele(vnode_t* vp);
uint32_t vfs_vn_count(vnode_t* vp);

// The path of a vnode within its mount ("" for the root, "a/b" otherwise).
std::string vfs_relpath(vnode_t* vp);
void vfs_set_relpath(vnode_t* vp, const std::string& rel);
// After a rename within vfsp: every held vnode at from or below it now lies
// at to.
void vfs_rename_relpaths(vfs_t* vfsp, const std::string& from, const std::string& to);
// rel joined with a name.
std::string vfs_join(const std::string& rel, const std::string& name);

// The caller of the current thread's operations while a scope lasts: a
// process (its pid, credentials, command name) for copyin/copyout, CRED()
// and the VOP_ caller context.
struct VfsCallerThread {
  pid_t tid;
};
class VfsCallerScope {
 public:
  VfsCallerScope(pid_t pid, uid_t uid, gid_t gid);
  // A call of thread t (a thread id, as FUSE names callers): of its process.
  VfsCallerScope(VfsCallerThread t, uid_t uid, gid_t gid);
  ~VfsCallerScope();
  VfsCallerScope(const VfsCallerScope&) = delete;
  VfsCallerScope& operator=(const VfsCallerScope&) = delete;
  caller_context_t* ct() { return &ct_; }
  cred_t* cr();

 private:
  void enter(pid_t pid, uid_t uid, gid_t gid);
  caller_context_t ct_{};
  std::shared_ptr<proc> mine_;
  std::shared_ptr<proc> saved_;  // the thread's previous caller
};

// Waits until every application request that had begun when it was called
// has ended (so a module whose entries were just taken out of the vectors
// runs no more before it is unloaded); false after timeout_ms.
bool vfs_drain_callers(int timeout_ms);

// Registers the host's own types (NFS, the device names) and mounts the
// device directory; at exit unmounts everything.
int vfs_start();
void vfs_stop();
