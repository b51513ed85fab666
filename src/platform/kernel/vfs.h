// The kernel host's file-system layer as modules see it: vnode operation
// vectors (vnodeops_t, 45 words: the vector's name and 44 operations), VOP_
// calls that always go through the vector as it is at the moment of the call,
// attributes, path lookup and the registry of file-system types. Each type has
// one vector that every vnode of the type points at; a module may replace
// entries of it in place (one word at a time) and restore them later.
//
// A vnode keeps its identity (same file, same vnode) for as long as anyone
// holds it (VN_HOLD / VN_RELE, ddi.h). Results are 0 or an error number.
#pragma once
#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ddi.h"

struct page;
struct seg;
struct as;
struct pollhead;
struct flk_callback;
struct shrlock;
struct fid;
struct vsecattr;
typedef struct fid fid_t;
typedef struct vsecattr vsecattr_t;
typedef uint64_t u_offset_t;
typedef unsigned char uchar_t;
typedef unsigned int uint_t;
typedef unsigned long ulong_t;

extern "C" {

// The caller of an operation: the process (thread group id), its command
// name, and the interruptible wait of the request it made. cc_openfile: in
// a call on an open file (its open, transfers, fsync and close), that open
// file's word for the vnode's operations, kept from the open to its last
// close; null in any other call.
typedef struct caller_context {
  pid_t cc_pid;
  char cc_comm[16];
  uint32_t cc_flags;
  void** cc_openfile;
} caller_context_t;

// The path being looked up, as the caller gave it: pn_buf holds the whole
// path ("/dev/rdsk/c1t0d0s2" for a device name, whatever the path prefix),
// pn_path the part from the component being looked up on.
typedef struct pathname {
  char* pn_buf;
  char* pn_path;
  size_t pn_pathlen;
  size_t pn_bufsize;
} pathname_t;

// ---- Attributes -------------------------------------------------------------
#define AT_TYPE 0x0001
#define AT_MODE 0x0002
#define AT_UID 0x0004
#define AT_GID 0x0008
#define AT_FSID 0x0010
#define AT_NODEID 0x0020
#define AT_NLINK 0x0040
#define AT_SIZE 0x0080
#define AT_ATIME 0x0100
#define AT_MTIME 0x0200
#define AT_CTIME 0x0400
#define AT_RDEV 0x0800
#define AT_BLKSIZE 0x1000
#define AT_NBLOCKS 0x2000
#define AT_SEQ 0x8000
#define AT_ALL 0xbfff
#define AT_STAT (AT_MODE | AT_UID | AT_GID | AT_FSID | AT_NODEID | AT_NLINK | AT_SIZE | AT_ATIME | \
                 AT_MTIME | AT_CTIME | AT_RDEV | AT_TYPE)

typedef struct vattr {
  uint32_t va_mask;     // AT_ bits: asked for on getattr, given on setattr
  vtype_t va_type;
  uint32_t va_mode;     // permission bits (no type bits)
  uid_t va_uid;
  gid_t va_gid;
  dev_t va_fsid;
  uint64_t va_nodeid;
  uint32_t va_nlink;
  uint64_t va_size;
  struct timespec va_atime;
  struct timespec va_mtime;
  struct timespec va_ctime;
  dev_t va_rdev;
  uint32_t va_blksize;
  uint64_t va_nblocks;  // 512-byte blocks
  uint32_t va_seq;
} vattr_t;

// Open and I/O flags (ioflag of read and write, flag of open and close);
// the system's values, not the host's open(2) ones.
#undef FAPPEND
#undef FNONBLOCK
#define FCREAT 0x0100
#define FTRUNC 0x0200
#define FEXCL 0x0400
#define FAPPEND 0x0008
#define FSYNC 0x0010
#define FDSYNC 0x0040
#define FNONBLOCK 0x0080

// create: exclusive or not.
typedef enum vcexcl { NONEXCL = 0, EXCL = 1 } vcexcl_t;
// lookupname: follow a final symbolic link or not.
enum symfollow { NO_FOLLOW = 0, FOLLOW = 1 };
// Free-space command of the space operation (truncation from l_start).
#define F_FREESP 11
enum seg_rw { S_OTHER = 0, S_READ, S_WRITE, S_EXEC, S_CREATE };
typedef enum vnevent { VE_SUPPORT = 0, VE_RENAME_SRC, VE_RENAME_DEST, VE_REMOVE, VE_RMDIR } vnevent_t;

// Directory entries returned by readdir into the transfer, one after another.
typedef struct vfs_dirent64 {
  uint64_t d_ino;
  int64_t d_off;      // offset of the next entry: the next readdir starts there
  uint16_t d_reclen;  // length of this record, 8-aligned
  char d_name[1];     // NUL-terminated
} vfs_dirent64_t;
#define VFS_DIRENT_RECLEN(namelen) ((offsetof(vfs_dirent64_t, d_name) + (namelen) + 1 + 7) & ~size_t(7))

// ---- The vector -------------------------------------------------------------
typedef struct vnodeops {
  const char* vnop_name;
  int (*vop_open)(vnode_t** vpp, int flag, cred_t* cr, caller_context_t* ct);
  int (*vop_close)(vnode_t* vp, int flag, int count, offset_t offset, cred_t* cr, caller_context_t* ct);
  int (*vop_read)(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct);
  int (*vop_write)(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct);
  int (*vop_ioctl)(vnode_t* vp, int cmd, intptr_t arg, int flag, cred_t* cr, int* rvalp,
                   caller_context_t* ct);
  int (*vop_setfl)(vnode_t* vp, int oflags, int nflags, cred_t* cr, caller_context_t* ct);
  int (*vop_getattr)(vnode_t* vp, vattr_t* vap, int flags, cred_t* cr, caller_context_t* ct);
  int (*vop_setattr)(vnode_t* vp, vattr_t* vap, int flags, cred_t* cr, caller_context_t* ct);
  int (*vop_access)(vnode_t* vp, int mode, int flags, cred_t* cr, caller_context_t* ct);
  int (*vop_lookup)(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname* pnp, int flags,
                    vnode_t* rdir, cred_t* cr, caller_context_t* ct, int* direntflags,
                    struct pathname* realpnp);
  int (*vop_create)(vnode_t* dvp, char* name, vattr_t* vap, vcexcl_t excl, int mode, vnode_t** vpp,
                    cred_t* cr, int flag, caller_context_t* ct, vsecattr_t* vsecp);
  int (*vop_remove)(vnode_t* dvp, char* nm, cred_t* cr, caller_context_t* ct, int flags);
  int (*vop_link)(vnode_t* tdvp, vnode_t* svp, char* tnm, cred_t* cr, caller_context_t* ct, int flags);
  int (*vop_rename)(vnode_t* sdvp, char* snm, vnode_t* tdvp, char* tnm, cred_t* cr,
                    caller_context_t* ct, int flags);
  int (*vop_mkdir)(vnode_t* dvp, char* dirname, vattr_t* vap, vnode_t** vpp, cred_t* cr,
                   caller_context_t* ct, int flags, vsecattr_t* vsecp);
  int (*vop_rmdir)(vnode_t* dvp, char* nm, vnode_t* cdir, cred_t* cr, caller_context_t* ct, int flags);
  int (*vop_readdir)(vnode_t* vp, uio_t* uiop, cred_t* cr, int* eofp, caller_context_t* ct, int flags);
  int (*vop_symlink)(vnode_t* dvp, char* linkname, vattr_t* vap, char* target, cred_t* cr,
                     caller_context_t* ct, int flags);
  int (*vop_readlink)(vnode_t* vp, uio_t* uiop, cred_t* cr, caller_context_t* ct);
  int (*vop_fsync)(vnode_t* vp, int syncflag, cred_t* cr, caller_context_t* ct);
  void (*vop_inactive)(vnode_t* vp, cred_t* cr, caller_context_t* ct);
  int (*vop_fid)(vnode_t* vp, fid_t* fidp, caller_context_t* ct);
  int (*vop_rwlock)(vnode_t* vp, int write_lock, caller_context_t* ct);
  void (*vop_rwunlock)(vnode_t* vp, int write_lock, caller_context_t* ct);
  int (*vop_seek)(vnode_t* vp, offset_t ooff, offset_t* noffp, caller_context_t* ct);
  int (*vop_cmp)(vnode_t* vp1, vnode_t* vp2, caller_context_t* ct);
  int (*vop_frlock)(vnode_t* vp, int cmd, struct flock64* bfp, int flag, offset_t offset,
                    struct flk_callback* flk_cbp, cred_t* cr, caller_context_t* ct);
  int (*vop_space)(vnode_t* vp, int cmd, struct flock64* bfp, int flag, offset_t offset, cred_t* cr,
                   caller_context_t* ct);
  int (*vop_realvp)(vnode_t* vp, vnode_t** vpp, caller_context_t* ct);
  int (*vop_getpage)(vnode_t* vp, offset_t off, size_t len, uint_t* protp, struct page** plarr,
                     size_t plsz, struct seg* sg, caddr_t addr, enum seg_rw rw, cred_t* cr,
                     caller_context_t* ct);
  int (*vop_putpage)(vnode_t* vp, offset_t off, size_t len, int flags, cred_t* cr, caller_context_t* ct);
  int (*vop_map)(vnode_t* vp, offset_t off, struct as* as, caddr_t* addrp, size_t len, uchar_t prot,
                 uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
  int (*vop_addmap)(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uchar_t prot,
                    uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
  int (*vop_delmap)(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uint_t prot,
                    uint_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct);
  int (*vop_poll)(vnode_t* vp, short events, int anyyet, short* reventsp, struct pollhead** phpp,
                  caller_context_t* ct);
  int (*vop_dump)(vnode_t* vp, caddr_t addr, offset_t lbdn, offset_t dblks, caller_context_t* ct);
  int (*vop_pathconf)(vnode_t* vp, int cmd, ulong_t* valp, cred_t* cr, caller_context_t* ct);
  int (*vop_pageio)(vnode_t* vp, struct page* pp, u_offset_t io_off, size_t io_len, int flags,
                    cred_t* cr, caller_context_t* ct);
  int (*vop_dumpctl)(vnode_t* vp, int action, offset_t* blkp, caller_context_t* ct);
  void (*vop_dispose)(vnode_t* vp, struct page* pp, int flag, int dn, cred_t* cr, caller_context_t* ct);
  int (*vop_setsecattr)(vnode_t* vp, vsecattr_t* vsap, int flag, cred_t* cr, caller_context_t* ct);
  int (*vop_getsecattr)(vnode_t* vp, vsecattr_t* vsap, int flag, cred_t* cr, caller_context_t* ct);
  int (*vop_shrlock)(vnode_t* vp, int cmd, struct shrlock* shr, int flag, cred_t* cr,
                     caller_context_t* ct);
  int (*vop_vnevent)(vnode_t* vp, vnevent_t vnevent, vnode_t* dvp, char* fnm, caller_context_t* ct);
} vnodeops_t;

#define VNODEOPS_WORDS 45

// Operations of a mounted file system (not patched by modules).
typedef struct vfsops {
  const char* vfsop_name;
  int (*vfs_root)(vfs_t* vfsp, vnode_t** vpp);
  int (*vfs_statvfs)(vfs_t* vfsp, struct statvfs* sbp);
  int (*vfs_sync)(vfs_t* vfsp, short flag, cred_t* cr);
  // Ends the mount's use of its server; vnodes still held stay valid but fail.
  int (*vfs_unmount)(vfs_t* vfsp, int flag, cred_t* cr);
  // Frees what the file system keeps for the mount (last, after unmount).
  void (*vfs_freevfs)(vfs_t* vfsp);
} vfsops_t;

DDI_API vnodeops_t* vfs_hostfile_vnodeops(void);

// ---- Calls through the live vector ------------------------------------------
// The entry is read once, whole, at the call: a replacement made by another
// thread takes effect on the next call. A missing entry answers ENOSYS.
// A vnode of an open file of the host (getf) has no vector of its own: the
// host-file vector serves it (I/O on the very open file).
#define VOP_ENTRY_(vp, name) \
  __atomic_load_n(&((vp)->v_op ? (vp)->v_op : vfs_hostfile_vnodeops())->name, __ATOMIC_ACQUIRE)
#define VOP_CALL_(vp, name, ...)                                     \
  ({                                                                 \
    auto vop_f_ = VOP_ENTRY_(vp, name);                              \
    vop_f_ ? vop_f_(__VA_ARGS__) : ENOSYS;                           \
  })

#define VOP_OPEN(vpp, f, cr, ct) VOP_CALL_(*(vpp), vop_open, vpp, f, cr, ct)
#define VOP_CLOSE(vp, f, c, o, cr, ct) VOP_CALL_(vp, vop_close, vp, f, c, o, cr, ct)
#define VOP_READ(vp, uiop, iof, cr, ct) VOP_CALL_(vp, vop_read, vp, uiop, iof, cr, ct)
#define VOP_WRITE(vp, uiop, iof, cr, ct) VOP_CALL_(vp, vop_write, vp, uiop, iof, cr, ct)
#define VOP_IOCTL(vp, cmd, a, f, cr, rvp, ct) VOP_CALL_(vp, vop_ioctl, vp, cmd, a, f, cr, rvp, ct)
#define VOP_SETFL(vp, of, nf, cr, ct) VOP_CALL_(vp, vop_setfl, vp, of, nf, cr, ct)
#define VOP_GETATTR(vp, vap, f, cr, ct) VOP_CALL_(vp, vop_getattr, vp, vap, f, cr, ct)
#define VOP_SETATTR(vp, vap, f, cr, ct) VOP_CALL_(vp, vop_setattr, vp, vap, f, cr, ct)
#define VOP_ACCESS(vp, mode, f, cr, ct) VOP_CALL_(vp, vop_access, vp, mode, f, cr, ct)
#define VOP_LOOKUP(vp, cp, vpp, pnp, f, rdir, cr, ct, defp, rpnp) \
  VOP_CALL_(vp, vop_lookup, vp, cp, vpp, pnp, f, rdir, cr, ct, defp, rpnp)
#define VOP_CREATE(dvp, p, vap, ex, mode, vpp, cr, f, ct, vsap) \
  VOP_CALL_(dvp, vop_create, dvp, p, vap, ex, mode, vpp, cr, f, ct, vsap)
#define VOP_REMOVE(dvp, p, cr, ct, f) VOP_CALL_(dvp, vop_remove, dvp, p, cr, ct, f)
#define VOP_LINK(tdvp, fvp, p, cr, ct, f) VOP_CALL_(tdvp, vop_link, tdvp, fvp, p, cr, ct, f)
#define VOP_RENAME(fvp, fnm, tdvp, tnm, cr, ct, f) \
  VOP_CALL_(fvp, vop_rename, fvp, fnm, tdvp, tnm, cr, ct, f)
#define VOP_MKDIR(dp, p, vap, vpp, cr, ct, f, vsap) \
  VOP_CALL_(dp, vop_mkdir, dp, p, vap, vpp, cr, ct, f, vsap)
#define VOP_RMDIR(dp, p, cdir, cr, ct, f) VOP_CALL_(dp, vop_rmdir, dp, p, cdir, cr, ct, f)
#define VOP_READDIR(vp, uiop, cr, eofp, ct, f) VOP_CALL_(vp, vop_readdir, vp, uiop, cr, eofp, ct, f)
#define VOP_SYMLINK(dvp, lnm, vap, tnm, cr, ct, f) \
  VOP_CALL_(dvp, vop_symlink, dvp, lnm, vap, tnm, cr, ct, f)
#define VOP_READLINK(vp, uiop, cr, ct) VOP_CALL_(vp, vop_readlink, vp, uiop, cr, ct)
#define VOP_FSYNC(vp, syncflag, cr, ct) VOP_CALL_(vp, vop_fsync, vp, syncflag, cr, ct)
#define VOP_SEEK(vp, ooff, noffp, ct) VOP_CALL_(vp, vop_seek, vp, ooff, noffp, ct)
#define VOP_SPACE(vp, cmd, a, f, o, cr, ct) VOP_CALL_(vp, vop_space, vp, cmd, a, f, o, cr, ct)
#define VOP_MAP(vp, of, as, a, sz, p, mp, fl, cr, ct) \
  VOP_CALL_(vp, vop_map, vp, of, as, a, sz, p, mp, fl, cr, ct)
#define VOP_ADDMAP(vp, of, as, a, sz, p, mp, fl, cr, ct) \
  VOP_CALL_(vp, vop_addmap, vp, of, as, a, sz, p, mp, fl, cr, ct)
#define VOP_DELMAP(vp, of, as, a, sz, p, mp, fl, cr, ct) \
  VOP_CALL_(vp, vop_delmap, vp, of, as, a, sz, p, mp, fl, cr, ct)
#define VOP_PATHCONF(vp, cmd, valp, cr, ct) VOP_CALL_(vp, vop_pathconf, vp, cmd, valp, cr, ct)
#define VOP_PAGEIO(vp, pp, io_off, io_len, f, cr, ct) \
  VOP_CALL_(vp, vop_pageio, vp, pp, io_off, io_len, f, cr, ct)
// inactive has no result: it is the last release of a vnode (VN_RELE).
#define VOP_INACTIVE(vp, cr, ct)                                                 \
  do {                                                                           \
    auto vop_i_ = VOP_ENTRY_(vp, vop_inactive);                                  \
    if (vop_i_) vop_i_(vp, cr, ct);                                              \
  } while (0)

// ---- Types, mounts, lookup --------------------------------------------------
// The one vector of a registered file-system type (VFSTYPE_NFS, VFSTYPE_DEV),
// null for a number that is not registered.
DDI_API vnodeops_t* vfs_getvnodeops(int fstype);
// The type number carried by a file system's identifier (vfs_fsid.val[1]).
inline int vfs_fstype_of(const vfs_t* vfsp) { return vfsp ? vfsp->vfs_fsid.val[1] : -1; }

// The vnode of an absolute path, held: the file system whose mount point is
// the longest prefix of the path, walked component by component through each
// directory's lookup operation (so replaced lookups see every step). "/dev"
// and the names under it are those of the device directory under the path
// prefix. seg tells where the path string lies (UIO_SYSSPACE: the host's
// memory; UIO_USERSPACE: the caller's). dirvpp (may be null) receives the
// held parent directory. ENOENT when no file system of the host holds it.
DDI_API int lookupname(const char* fnamep, uio_seg_t seg, enum symfollow followlink,
                       vnode_t** dirvpp, vnode_t** compvpp);

// The path the system recorded for the vnode (its mount point and its name
// within it, as last looked up), at most len-1 characters and a NUL;
// the length, or -1 when the vnode has none.
DDI_API int vn_getpath(vnode_t* vp, char* buf, size_t len);
// The mount point of the vnode's file system ("" when none), copied like
// vn_getpath.
DDI_API int vfs_getmntpt(vfs_t* vfsp, char* buf, size_t len);

}  // extern "C"

static_assert(sizeof(vnodeops_t) == VNODEOPS_WORDS * sizeof(void*), "name + 44 operations");
static_assert(offsetof(vnodeops_t, vop_open) == 1 * sizeof(void*));
static_assert(offsetof(vnodeops_t, vop_lookup) == 10 * sizeof(void*));
static_assert(offsetof(vnodeops_t, vop_inactive) == 21 * sizeof(void*));
static_assert(offsetof(vnodeops_t, vop_map) == 32 * sizeof(void*));
static_assert(offsetof(vnodeops_t, vop_pageio) == 38 * sizeof(void*));
static_assert(offsetof(vnodeops_t, vop_vnevent) == 44 * sizeof(void*));
