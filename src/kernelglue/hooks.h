// Patching of the vnode-operation vectors of file-system types: the slot
// table of saved vectors, installation and restoration, and the hooks that
// take the place of the file system's own operations.
#pragma once
#include <cstdint>

#include "filter/callbacks.h"
#include "platform/kernel/vfs.h"

constexpr int VNODE_HOOK_SLOTS = 20;
constexpr uint32_t VNODE_HOOK_FREE = 0xFFFFFFFFu;

// One file-system type seen: its key (vfs_fsid.val[1]), the live vector
// while it is patched, and the vector's 45 words as they were before.
struct VnodeHooks {
  uint32_t key;
  vnodeops_t* liveOps;
  vnodeops_t savedOps;
};

extern VnodeHooks orig_ops[VNODE_HOOK_SLOTS];
// Slot of the last full installation; VNODE_HOOK_SLOTS before the first.
extern int lastHookedIdx;

// Marks every slot free (module load).
void fstypeIdx_init();
// The slot of the vnode's type (claimed when new), VNODE_HOOK_SLOTS when none
// is free.
int fstypeIdx(vnode_t* vp);
// Patches the vector of the vnode's type; full 1: every hooked entry, else
// lookup only. The slot index for a full installation, 0 for lookup only or a
// type already patched, -1 when refused.
int hook(vnode_t* vp, int full);
// Restores one slot's vector when it is patched.
void unhookFS(int idx);
// Restores every patched vector.
void unhook();
// Restores the vector of the type of the file at path.
void unhookByName(const char* path);
// The same, unless a fused mount of that type is left: the vector is the
// type's, shared by all its mounts.
void unhookUnlessFused(const char* path);
// The lookup-only patch of the type holding "/dev" (OSL_hookDevFS) and the
// block-LUN list are in filter/callbacks.h.

// The file system's own operations of the vnode's type (the saved copy), or
// null when the type has no slot.
const vnodeops_t* hooks_ownOps(vnode_t* vp);

// ---- The hooked operations (vnops.cpp) ---------------------------------------
// Module load and unload: the locks of the open and close hooks.
void vnops_init();
void vnops_fini();

int hook_open(vnode_t** vpp, int flag, cred_t* cr, caller_context_t* ct);
int hook_close(vnode_t* vp, int flag, int count, offset_t offset, cred_t* cr, caller_context_t* ct);
int hook_read(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct);
int hook_write(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct);
int hook_ioctl(vnode_t* vp, int cmd, intptr_t arg, int flag, cred_t* cr, int* rvalp,
               caller_context_t* ct);
int hook_setfl(vnode_t* vp, int oflags, int nflags, cred_t* cr, caller_context_t* ct);
int hook_getattr(vnode_t* vp, vattr_t* vap, int flags, cred_t* cr, caller_context_t* ct);
int hook_access(vnode_t* vp, int mode, int flags, cred_t* cr, caller_context_t* ct);
int hook_lookup(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname* pnp, int flags,
                vnode_t* rdir, cred_t* cr, caller_context_t* ct, int* direntflags,
                struct pathname* realpnp);
int hook_create(vnode_t* dvp, char* name, vattr_t* vap, vcexcl_t excl, int mode, vnode_t** vpp,
                cred_t* cr, int flag, caller_context_t* ct, vsecattr_t* vsecp);
int hook_remove(vnode_t* dvp, char* nm, cred_t* cr, caller_context_t* ct, int flags);
int hook_rename(vnode_t* sdvp, char* snm, vnode_t* tdvp, char* tnm, cred_t* cr,
                caller_context_t* ct, int flags);
int hook_rmdir(vnode_t* dvp, char* nm, vnode_t* cdir, cred_t* cr, caller_context_t* ct, int flags);
int hook_fsync(vnode_t* vp, int syncflag, cred_t* cr, caller_context_t* ct);
int hook_seek(vnode_t* vp, offset_t ooff, offset_t* noffp, caller_context_t* ct);
int hook_space(vnode_t* vp, int cmd, struct flock64* bfp, int flag, offset_t offset, cred_t* cr,
               caller_context_t* ct);
int hook_map(vnode_t* vp, offset_t off, struct as* as, caddr_t* addrp, size_t len, uchar_t prot,
             uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
int hook_addmap(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uchar_t prot,
                uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
int hook_delmap(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uint_t prot,
                uint_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
int hook_pageio(vnode_t* vp, struct page* pp, u_offset_t io_off, size_t io_len, int flags,
                cred_t* cr, caller_context_t* ct);

// ---- Device protection and results -------------------------------------------
// 0, or EACCES when the name is on the block-LUN list and the calling process
// is not one of the system's own installed programs.
int deviceProtection(const char* nm, caller_context_t* ct);
// The filter's result as a system error number: 0, EDQUOT, ENOSPC or EIO.
int xlateError(int32_t res, const char* op);
