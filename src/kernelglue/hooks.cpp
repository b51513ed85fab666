// Installation and restoration of the vnode hooks. Each word of a live vector
// is replaced whole, so a thread calling through it sees either the file
// system's entry or the hook; the saved copy a hook calls stays valid after
// restoration.
#include "kernelglue/hooks.h"

#include <atomic>

#include "filter/mount.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

// The 44 operations of a vector, in the platform's order.
#define VNODE_OPS(X)                                                                           \
  X(vop_open) X(vop_close) X(vop_read) X(vop_write) X(vop_ioctl) X(vop_setfl) X(vop_getattr)  \
  X(vop_setattr) X(vop_access) X(vop_lookup) X(vop_create) X(vop_remove) X(vop_link)         \
  X(vop_rename) X(vop_mkdir) X(vop_rmdir) X(vop_readdir) X(vop_symlink) X(vop_readlink)      \
  X(vop_fsync) X(vop_inactive) X(vop_fid) X(vop_rwlock) X(vop_rwunlock) X(vop_seek)          \
  X(vop_cmp) X(vop_frlock) X(vop_space) X(vop_realvp) X(vop_getpage) X(vop_putpage)          \
  X(vop_map) X(vop_addmap) X(vop_delmap) X(vop_poll) X(vop_dump) X(vop_pathconf)             \
  X(vop_pageio) X(vop_dumpctl) X(vop_dispose) X(vop_setsecattr) X(vop_getsecattr)            \
  X(vop_shrlock) X(vop_vnevent)

// Patches the live operation vectors of file-system types in place and puts them back. hook()
// finds the type's slot through fstypeIdx, saves the vector there and then swaps entries for
// hooks; hooks_ownOps hands out the saved copy, and unhookFS writes it back. One semaphore
// serializes initialization, installation and restoration, while slot lookup and claiming use
// atomics alone. fstypeIdx_init has to run before the first lookup, because the zeroed table holds
// keys of 0, not VNODE_HOOK_FREE.
VnodeHooks orig_ops[VNODE_HOOK_SLOTS] = {};
// fstypeIdx returns this for a vnode without a file system. The starting value is out of range, so
// until a full installation such a vnode counts as having no slot.
int lastHookedIdx = VNODE_HOOK_SLOTS;

namespace {

std::atomic<OslSemaphore> g_hookSem{nullptr};

// The installation lock, made on first use.
OslSemaphore hookSem() { return OSL_SemOnce(g_hookSem); }

uint32_t loadKey(int i) { return __atomic_load_n(&orig_ops[i].key, __ATOMIC_ACQUIRE); }

// Serves both saving and restoring. Each word moves atomically but the vector as a whole does not,
// so a concurrent caller can meet restored and hooked entries side by side.
void copyVector(vnodeops_t* to, const vnodeops_t* from) {
  __atomic_store_n(&to->vnop_name, __atomic_load_n(&from->vnop_name, __ATOMIC_ACQUIRE),
                   __ATOMIC_RELEASE);
#define COPY_WORD(f) __atomic_store_n(&to->f, __atomic_load_n(&from->f, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
  VNODE_OPS(COPY_WORD)
#undef COPY_WORD
}

// An operation the file system leaves null stays null, so no hook goes in that would have no
// original entry to pass the call to.
template <typename F>
void replace(F* word, F saved, F hookFn) {
  if (saved != nullptr) __atomic_store_n(word, hookFn, __ATOMIC_RELEASE);
}

}  // namespace

void fstypeIdx_init() {
  OslSemHold hold(hookSem());
  for (auto& slot : orig_ops) {
    __atomic_store_n(&slot.key, VNODE_HOOK_FREE, __ATOMIC_RELEASE);
    slot.liveOps = nullptr;
    slot.savedOps = vnodeops_t{};
  }
  lastHookedIdx = VNODE_HOOK_SLOTS;
}

int fstypeIdx(vnode_t* vp) {
  if (vp == nullptr || vp->v_vfsp == nullptr) {
    OSL_Log(LOG_Error, "fstype vp or v_vfsp null!  vp:%p\n", static_cast<void*>(vp));
    return __atomic_load_n(&lastHookedIdx, __ATOMIC_ACQUIRE);
  }
  const uint32_t key = static_cast<uint32_t>(vp->v_vfsp->vfs_fsid.val[1]);
  int idx = VNODE_HOOK_SLOTS;
  for (int i = 0; i < VNODE_HOOK_SLOTS && idx == VNODE_HOOK_SLOTS; ++i) {
    if (loadKey(i) == key) idx = i;
  }
  // A new type claims the first free slot; another thread may claim it first.
  for (int i = 0; i < VNODE_HOOK_SLOTS && idx == VNODE_HOOK_SLOTS; ++i) {
    uint32_t expected = VNODE_HOOK_FREE;
    // With keys 5 and 7 in slots 0 and 1, key 9 claims slot 2. If another thread has just stored 9
    // there, expected comes back as 9 and slot 2 is shared; if it stored 11, the loop goes on to
    // slot 3.
    if (__atomic_compare_exchange_n(&orig_ops[i].key, &expected, key, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE) ||
        expected == key) {
      idx = i;
    }
  }
  OSL_Log(LOG_Debug2, "fstypeIdx vp:%p dev:%d fsid:%d idx:%d", static_cast<void*>(vp),
          static_cast<int>(vp->v_vfsp->vfs_dev), vp->v_vfsp->vfs_fsid.val[1], idx);
  return idx;
}

// A type that has a slot but was never patched yields a vector of null entries, so a caller must
// check the entry as well as the returned pointer.
const vnodeops_t* hooks_ownOps(vnode_t* vp) {
  const int i = fstypeIdx(vp);
  if (i < 0 || i >= VNODE_HOOK_SLOTS) return nullptr;
  return &orig_ops[i].savedOps;
}

// Holds the lock throughout; fstypeIdx takes no lock, so calling it here cannot deadlock. A type
// first patched for lookup only gains no further hooks from a later full request until unhookFS
// has cleared liveOps.
int hook(vnode_t* vp, int full) {
  if (vp == nullptr || vp->v_op == nullptr) return -1;
  OslSemHold hold(hookSem());
  const int i = fstypeIdx(vp);
  vnodeops_t* live = vp->v_op;
  OSL_Log(LOG_Debug2, "********** Hook called fstype:%d v_op:%p fsid.val[0]:%d fsid.val[1]:%d dev:%d",
          vfs_fstype_of(vp->v_vfsp), static_cast<void*>(live),
          vp->v_vfsp ? vp->v_vfsp->vfs_fsid.val[0] : 0, vp->v_vfsp ? vp->v_vfsp->vfs_fsid.val[1] : 0,
          vp->v_vfsp ? static_cast<int>(vp->v_vfsp->vfs_dev) : 0);
  if (i < 0 || i >= VNODE_HOOK_SLOTS) {
    OSL_Log(LOG_Error, "Attempt to hook FSTYPE %d; too large.\n", vfs_fstype_of(vp->v_vfsp));
    return -1;
  }
  VnodeHooks& slot = orig_ops[i];
  // A type is patched once: a second installation never saves hooks as the
  // file system's own.
  if (slot.liveOps != nullptr) return 0;
  // The copy must be complete before the first hook goes in, since a thread can enter that hook at
  // once and look for the saved entry.
  copyVector(&slot.savedOps, live);
  slot.liveOps = live;
  const vnodeops_t& own = slot.savedOps;
  replace(&live->vop_lookup, own.vop_lookup, &hook_lookup);
  if (full != 1) return 0;
  replace(&live->vop_open, own.vop_open, &hook_open);
  replace(&live->vop_create, own.vop_create, &hook_create);
  replace(&live->vop_close, own.vop_close, &hook_close);
  replace(&live->vop_write, own.vop_write, &hook_write);
  replace(&live->vop_read, own.vop_read, &hook_read);
  replace(&live->vop_getattr, own.vop_getattr, &hook_getattr);
  replace(&live->vop_fsync, own.vop_fsync, &hook_fsync);
  replace(&live->vop_map, own.vop_map, &hook_map);
  replace(&live->vop_addmap, own.vop_addmap, &hook_addmap);
  replace(&live->vop_delmap, own.vop_delmap, &hook_delmap);
  replace(&live->vop_remove, own.vop_remove, &hook_remove);
  replace(&live->vop_rename, own.vop_rename, &hook_rename);
  replace(&live->vop_rmdir, own.vop_rmdir, &hook_rmdir);
  replace(&live->vop_access, own.vop_access, &hook_access);
  replace(&live->vop_seek, own.vop_seek, &hook_seek);
  replace(&live->vop_ioctl, own.vop_ioctl, &hook_ioctl);
  replace(&live->vop_space, own.vop_space, &hook_space);
  replace(&live->vop_setfl, own.vop_setfl, &hook_setfl);
  replace(&live->vop_pageio, own.vop_pageio, &hook_pageio);
  __atomic_store_n(&lastHookedIdx, i, __ATOMIC_RELEASE);
  return i;
}

void unhookFS(int idx) {
  if (idx < 0 || idx >= VNODE_HOOK_SLOTS) return;
  OslSemHold hold(hookSem());
  VnodeHooks& slot = orig_ops[idx];
  if (slot.liveOps == nullptr) return;
  OSL_Log(LOG_Debug1, "Unhook called fstype:%d\n", static_cast<int>(loadKey(idx)));
  // The key and savedOps stay in the slot, so a call already inside a hook still finds the file
  // system's entry, and a later hook() lands in the same slot.
  copyVector(slot.liveOps, &slot.savedOps);
  slot.liveOps = nullptr;
}

void unhook() {
  OSL_Log(LOG_Debug1, "Unhook start\n");
  for (int i = 0; i < VNODE_HOOK_SLOTS; ++i) unhookFS(i);
  OSL_Log(LOG_Debug1, "Unhook complete\n");
}

void unhookByName(const char* path) {
  vnode_t* vp = nullptr;
  // A null path becomes EINVAL without a lookup. On success lookupname returns a held vnode, which
  // keeps vp usable until VN_RELE after the restoration.
  const int rc = path ? lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, &vp) : EINVAL;
  if (rc != 0 || vp == nullptr) {
    OSL_Log(LOG_Error, "OSL_unhookByName: [%s] failed:%d\n", path ? path : "", rc);
    return;
  }
  const int idx = fstypeIdx(vp);
  OSL_Log(LOG_Debug2, "OSL_unhookByName: [%s] unhook %d %d\n", path, idx, vfs_fstype_of(vp->v_vfsp));
  unhookFS(idx);
  VN_RELE(vp);
}

namespace {
// The slot of the type of the file at path, or -1.
int slotOfPath(const char* path) {
  vnode_t* vp = nullptr;
  if (lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, &vp) != 0 || vp == nullptr) return -1;
  const int idx = fstypeIdx(vp);
  VN_RELE(vp);
  return idx;
}

// A fused mount, or a retired one still in use, lies on slot idx.
bool slotStillFused(int idx) {
  int32_t max = 16;
  for (;;) {
    const size_t bytes = sizeof(char[FSF_MOUNT_NAME_BYTES]) * static_cast<size_t>(max);
    auto* names = static_cast<char(*)[FSF_MOUNT_NAME_BYTES]>(sanmem_memalign(8, bytes, "UHNM"));
    if (names == nullptr) return true;  // unsure: keep the hooks
    const int32_t n = fsf_mountNames(names, max);
    if (n > max) {
      sanmem_free(names);
      max = n + 16;
      continue;
    }
    bool found = false;
    for (int32_t i = 0; i < n && !found; ++i) found = slotOfPath(names[i]) == idx;
    sanmem_free(names);
    return found;
  }
}
}  // namespace

void unhookUnlessFused(const char* path) {
  if (path == nullptr) return;
  const int idx = slotOfPath(path);
  if (idx >= 0 && idx < VNODE_HOOK_SLOTS && slotStillFused(idx)) {
    OSL_Log(LOG_Debug2, "OSL_unhookByName: [%s] type %d still fused, stays hooked\n", path, idx);
    return;
  }
  unhookByName(path);
}

int OSL_hookDevFS() {
  vnode_t* vp = nullptr;
  const int rc = lookupname("/dev", UIO_SYSSPACE, FOLLOW, nullptr, &vp);
  if (rc != 0 || vp == nullptr) {
    OSL_Log(LOG_Error, "OSL_hookDevFS: [/dev] failed:%d\n", rc);
    return rc != 0 ? rc : -1;
  }
  OSL_Log(LOG_Debug2, "OSL_hookDevFS: vp:%p\n", static_cast<void*>(vp));
  // Lookup only, so the result is 0 or -1 and never a slot index.
  const int res = hook(vp, 0);
  OSL_Log(LOG_Debug2, "OSL_hookDevFS: hook %d %d\n", res, vfs_fstype_of(vp->v_vfsp));
  VN_RELE(vp);
  return res;
}

void OSL_unhookDevFS() {
  vnode_t* vp = nullptr;
  const int rc = lookupname("/dev", UIO_SYSSPACE, FOLLOW, nullptr, &vp);
  if (rc != 0 || vp == nullptr) {
    OSL_Log(LOG_Error, "OSL_unhookDevFS: [/dev] failed:%d\n", rc);
    return;
  }
  const int idx = fstypeIdx(vp);
  OSL_Log(LOG_Debug2, "OSL_unhookDevFS: hook %d %d\n", idx, vfs_fstype_of(vp->v_vfsp));
  unhookFS(idx);
  VN_RELE(vp);
}
