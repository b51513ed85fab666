// The hooked vnode operations. A vnode without an open-file record gets the
// file system's own operation (the saved copy of its type) with all its
// arguments; a fused file's data goes through the unix I/O layer.
//
// Served through FUSE, applications reach open, read, write, getattr, the
// free-space command (truncation), lookup, create, remove, rename, rmdir,
// fsync and close: every close(2) arrives as a close with a count above 1,
// whose error close(2) returns, and the last reference's release as the close
// with count 1 after close(2) returned. FUSE carries no addmap or delmap, no
// page I/O and no mapping where the kernel does not pass it to the server;
// those paths are reached by calling the vector directly. The device names
// are not served through FUSE: their protection acts on the host's own path
// lookups (lookupname).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "directio/blockio.h"
#include "directio/vmem.h"
#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fsfrw.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/unixio.h"
#include "lan/results.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

char g_BlockLunList[BLOCKLUN_LIST_BYTES] = "";

namespace {

constexpr int kFioDirectIO = 0x2000664C;
constexpr int kPathBytes = 1024;

uint64_t idOf(vnode_t* vp) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(vp)); }
// The vnode's record, held for the length of the call.
IRRef irOf(vnode_t* vp) { return IRRef(vp == nullptr ? nullptr : fsf_getIR(idOf(vp), idOf(vp))); }

// What an open of a fused file leaves in its open file's word: the record
// that counts it, held until the open's close, so that the close ends that
// record and no other; and the open's own ghost reply.
struct OpenMark {
  IR* ir;
  char* ghostReply;
};

void** wordOf(caller_context_t* ct) { return ct != nullptr ? ct->cc_openfile : nullptr; }

OpenMark* markOf(caller_context_t* ct) {
  void** w = wordOf(ct);
  return w != nullptr ? static_cast<OpenMark*>(*w) : nullptr;
}

void dropMark(OpenMark* mark) {
  if (mark == nullptr) return;
  fsf_putIR(mark->ir);
  if (mark->ghostReply != nullptr) sanmem_free(mark->ghostReply);
  sanmem_free(mark);
}

// The opens and closes of one vnode run one at a time: a close judges the
// record's last open by its count, which an open collapsing onto the record
// meanwhile would make stale (its filp freed while still in use).
constexpr int kOpenCloseLocks = 64;
kmutex_t g_openCloseLocks[kOpenCloseLocks];

class OpenCloseHold {
 public:
  explicit OpenCloseHold(vnode_t* vp) : m_(&g_openCloseLocks[(idOf(vp) >> 6) % kOpenCloseLocks]) {
    mutex_enter(m_);
  }
  ~OpenCloseHold() { mutex_exit(m_); }
  OpenCloseHold(const OpenCloseHold&) = delete;
  OpenCloseHold& operator=(const OpenCloseHold&) = delete;

 private:
  kmutex_t* m_;
};

// The file system's own entry of the vnode's type, null when the type was
// never hooked (then the hook answers EIO rather than call nothing).
template <typename F>
F ownEntry(vnode_t* vp, F vnodeops_t::*member) {
  const vnodeops_t* own = hooks_ownOps(vp);
  if (own == nullptr) return nullptr;
  return __atomic_load_n(&(own->*member), __ATOMIC_ACQUIRE);
}

#define OWN(vp, name, ...)                                      \
  ({                                                            \
    auto own_f_ = ownEntry(vp, &vnodeops_t::name);              \
    own_f_ ? own_f_(__VA_ARGS__) : EIO;                         \
  })

void* pv(const void* p) { return const_cast<void*>(p); }

bool filterable(vtype_t t) { return t == VREG || t == VLNK || t == VNON; }

int32_t commonClose(IR* ir, vnode_t* vp);

// commonOpen: registers the open with the unix I/O layer; -1 when the file
// cannot be filtered. An open the record counts is marked in the open file's
// word (when the call has one).
int32_t commonOpen(vnode_t* vp, int flag, cred_t* cr, caller_context_t* ct) {
  OpenCloseHold hold(vp);
  if (vp == nullptr || !filterable(vp->v_type) || cr == nullptr) return -1;
  const uint32_t mode = (flag & (FREAD | FWRITE)) == FREAD ? IR_MODE_READ : IR_MODE_WRITE;
  vattr_t va{};
  va.va_mask = AT_NODEID | AT_SIZE;
  if (OWN(vp, vop_getattr, vp, &va, flag, cr, ct) != 0) return -1;
  char name[kPathBytes];
  if (vn_getpath(vp, name, sizeof name) < 0) name[0] = '\0';
  OSL_Log(LOG_SP, "commonOpen vp:%p id:%lld fullName [%s] nlink:%d flag:0x%x(%d)", pv(vp),
          static_cast<long long>(va.va_nodeid), name, static_cast<int>(va.va_nlink), flag, flag);
  IRRef ir = (flag & FTRUNC) ? IRRef() : irOf(vp);
  int32_t rc;
  bool counted = false;
  if (ir != nullptr) {
    rc = unix_open(name, idOf(vp), idOf(vp), vp, fsf_getFileSize_cb(ir), mode, va.va_nodeid, 0, &counted);
  } else {
    rc = unix_open(name, idOf(vp), idOf(vp), vp, static_cast<int64_t>(va.va_size), mode, va.va_nodeid, 0,
                   &counted);
    ir = irOf(vp);
    if (counted && ir != nullptr && ir->lazyMap != 0) fsf_setFileSize_cb(ir, static_cast<int64_t>(va.va_size));
  }
  if (!counted || ir == nullptr) return rc;
  filp_setFilp(ir, vp, flag, cr);
  ir->directIOFlag = 0;
  if (void** w = wordOf(ct)) {
    auto* mark = static_cast<OpenMark*>(sanmem_memalign(8, sizeof(OpenMark), "OPMK"));
    if (mark == nullptr) {
      // An open its close could not tell from an uncounted one stays on NFS.
      commonClose(ir, vp);
      return -1;
    }
    fsf_holdIR(ir);
    *mark = OpenMark{ir.get(), nullptr};
    *w = mark;
  }
  return rc;
}

int32_t commonClose(IR* ir, vnode_t* vp) {
  const int32_t count = ir->openCount;
  Filp* filp = filp_getFilp(ir);
  OSL_Log(LOG_Debug1, "common_close vp:%p", pv(vp));
  const int32_t rc = unix_close(ir, vp);
  if (count <= 1) filp_freeFilp(filp);
  return rc;
}

bool segmentInKernel(const uio_t* uiop) { return uiop->uio_segflg == UIO_SYSSPACE; }

// One segment of a transfer as the unix I/O layer takes it.
VmemDesc describe(const uio_t* uiop, const iovec& iov, caller_context_t* ct) {
  VmemDesc d{};
  d.vaddr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(iov.iov_base));
  d.nBytes = iov.iov_len;
  d.addrSpace = segmentInKernel(uiop) ? VMEM_ADDR_KERNEL : VMEM_ADDR_USER;
  d.pid = kc_callerPid(ct);
  OSL_Log(LOG_Debug2, "vaddr: 0x%x\n", static_cast<unsigned>(d.vaddr));
  OSL_Log(LOG_Debug2, "nBytes: %d\n", static_cast<int>(d.nBytes));
  OSL_Log(LOG_Debug2, "addrSpace: %s\n", d.addrSpace == VMEM_ADDR_USER ? "VMEM_ADDR_USER" : "VMEM_ADDR_KERNEL");
  return d;
}

// The request as it stands after moved bytes of segment i.
void advance(uio_t* uiop, iovec& iov, int64_t moved) {
  iov.iov_base = static_cast<char*>(iov.iov_base) + moved;
  iov.iov_len -= moved;
  uiop->uio_loffset += static_cast<offset_t>(moved);
  uiop->uio_resid = uiop->uio_resid > static_cast<ssize_t>(moved) ? uiop->uio_resid - static_cast<ssize_t>(moved) : 0;
}

// The caller's open of the ghost file when it may command the module: root,
// through an open the ghost record counted. Anyone else reads and writes the
// file itself.
OpenMark* ghostOpen(IR* ir, caller_context_t* ct) {
  OpenMark* mark = markOf(ct);
  if (mark == nullptr || mark->ir != ir || fsf_callerIsRoot_cb() == 0) return nullptr;
  return mark;
}

int ghostTransfer(OpenMark* mark, uio_t* uiop, caller_context_t* ct,
                  int32_t (*transfer)(char**, VmemDesc*, int64_t*)) {
  for (int i = 0; i < uiop->uio_iovcnt; ++i) {
    iovec& iov = uiop->uio_iov[i];
    VmemDesc d = describe(uiop, iov, ct);
    int64_t moved = 0;
    const int32_t r = transfer(&mark->ghostReply, &d, &moved);
    if (r != 0) return xlateError(r, "ghost");
    advance(uiop, iov, std::min<int64_t>(moved, static_cast<int64_t>(iov.iov_len)));
    if (iov.iov_len != 0) break;
  }
  return 0;
}

bool fallBackToNfs(int32_t unixResult) {
  return unixResult == UNIX_E_FORCED_LAN || g_BrimvexConfig->onFail == ONFAIL_LAN;
}

// Over NFS as on the disk, the bytes between what was written of the file and
// a write beyond it read as zeros (ZFILL): the file there may still hold what
// a truncation the controller was only told of took away.
int zeroFillOverNfs(vnode_t* vp, IR* ir, int64_t offset, int ioflag, cred_t* cr, caller_context_t* ct) {
  if (g_BrimvexConfig->zfill == 0) return 0;
  static char zeros[65536];
  while (ir->sizeHighWater < offset) {
    const int64_t at = ir->sizeHighWater;
    const size_t n = static_cast<size_t>(std::min<int64_t>(offset - at, sizeof zeros));
    iovec iov{zeros, n};
    uio_t u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_loffset = at;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_fmode = FWRITE;
    u.uio_resid = static_cast<ssize_t>(n);
    const int rc = OWN(vp, vop_write, vp, &u, ioflag, cr, ct);
    if (rc != 0) return rc;
    if (u.uio_loffset <= at) return EIO;
    fsf_noteWritten(ir, u.uio_loffset);
  }
  return 0;
}

// The MMAP policy of a mapping call on a fused file; 0 when the file system's
// own operation is to follow.
enum class MapAction { Own, Refuse, BailThenOwn };

MapAction mapPolicy(caller_context_t* ct) {
  char comm[16];
  kc_callerComm(ct, comm);
  OSL_Log(LOG_Hook, "hook_map called by [%s]", comm);
  if (unix_match(comm, g_mmapFailList)) return MapAction::Refuse;
  if (unix_match(comm, g_mmapBailList)) return MapAction::BailThenOwn;
  switch (g_BrimvexConfig->mmap) {
    case MMAP_BAIL:
      return MapAction::BailThenOwn;
    default:
      return MapAction::Refuse;
  }
}

}  // namespace

int xlateError(int32_t res, const char* op) {
  (void)op;
  return fsf_errno(res);
}

// ---- Lookup and device protection --------------------------------------------

int deviceProtection(const char* nm, caller_context_t* ct) {
  if (nm == nullptr) return 0;
  if (kc_isOwnProgram(kc_callerPid(ct))) return 0;
  const char* p = g_BlockLunList;
  const char* end = g_BlockLunList + strnlen(g_BlockLunList, sizeof g_BlockLunList);
  while (p < end) {
    const char* bar = static_cast<const char*>(memchr(p, '|', static_cast<size_t>(end - p)));
    const char* stop = bar ? bar : end;
    size_t len = static_cast<size_t>(stop - p);
    if (len > 1023) len = 1023;
    if (len != 0 && strlen(nm) == len && memcmp(nm, p, len) == 0) {
      OSL_Log(LOG_Debug2, "hook_lookup: deviceProtection: protecting [%s]", nm);
      return EACCES;
    }
    p = bar ? bar + 1 : end;
  }
  return 0;
}

int hook_lookup(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname* pnp, int flags, vnode_t* rdir,
                cred_t* cr, caller_context_t* ct, int* direntflags, struct pathname* realpnp) {
  int rc = OWN(dvp, vop_lookup, dvp, nm, vpp, pnp, flags, rdir, cr, ct, direntflags, realpnp);
  if (rc != 0 || vpp == nullptr || *vpp == nullptr || (*vpp)->v_vfsp == nullptr || dvp == nullptr ||
      nm == nullptr)
    return rc;
  vnode_t* vp = *vpp;
  // Device nodes are checked too: a protected disk must not be reachable
  // under its name whatever kind of node carries it.
  const vtype_t t = vp->v_type;
  if (t != VREG && t != VLNK && t != VDIR && t != VBLK && t != VCHR) return rc;
  const int type = vfs_fstype_of(vp->v_vfsp);
  const char* buf = (pnp && pnp->pn_buf) ? pnp->pn_buf : "";
  const char* path = (pnp && pnp->pn_path) ? pnp->pn_path : "";
  if (type == VFSTYPE_NFS) {
    char mnt[256];
    vfs_getmntpt(vp->v_vfsp, mnt, sizeof mnt);
    OSL_Log(LOG_Debug2,
            "hook_lookup nm [%s] pnp->pn_buf [%s] pnp->pn_path [%s] mntpt [%s] myid:%lld parentid:%lld ",
            nm, buf, path, mnt, static_cast<long long>(vp->v_nodeid),
            static_cast<long long>(dvp->v_nodeid));
  } else if (g_BrimvexConfig->blockLuns == 1 && type == VFSTYPE_DEV &&
             (strncmp(buf, "/dev/dsk", 8) == 0 || strncmp(buf, "/dev/rdsk", 9) == 0)) {
    char mnt[256];
    char comm[16];
    vfs_getmntpt(vp->v_vfsp, mnt, sizeof mnt);
    kc_callerComm(ct, comm);
    OSL_Log(LOG_Debug2, "hook_lookup nm [%s] pnp->pn_buf [%s] pnp->pn_path [%s] mntpt [%s] comm %s ", nm,
            buf, path, mnt, comm);
    rc = deviceProtection(nm, ct);
    if (rc != 0) {
      VN_RELE(vp);
      *vpp = nullptr;
    }
  }
  return rc;
}

// ---- Open and close -------------------------------------------------------------

void vnops_init() {
  for (kmutex_t& m : g_openCloseLocks) mutex_init(&m, "fsfopcl", MUTEX_DRIVER, nullptr);
}

void vnops_fini() {
  for (kmutex_t& m : g_openCloseLocks) mutex_destroy(&m);
}

int hook_open(vnode_t** vpp, int flag, cred_t* cr, caller_context_t* ct) {
  if (vpp == nullptr) return EINVAL;
  const int rc = OWN(*vpp, vop_open, vpp, flag, cr, ct);
  if (rc != 0) return rc;
  vnode_t* vp = *vpp;
  OSL_Log(LOG_Hook, "hook_open res:%d id:%d vp:%p flag:0x%x(%d)", rc,
          vp ? static_cast<int>(vp->v_nodeid) : 0, pv(vp), flag, flag);
  if (commonOpen(vp, flag, cr, ct) == -1) OSL_Log(LOG_Debug1, "Going over LAN");
  return rc;
}

int hook_close(vnode_t* vp, int flag, int count, offset_t offset, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "Hook close called vp:%p offset:%lld count:%d flag:0%o(%d) v_count:%d\n", pv(vp),
          static_cast<long long>(offset), count, static_cast<unsigned>(flag), flag,
          vp ? static_cast<int>(vp->v_count) : 0);
  int32_t cc = 0;
  int rc = 0;
  if (vp != nullptr && count == 1) {
    OpenCloseHold hold(vp);
    void** w = wordOf(ct);
    OpenMark* mark = markOf(ct);
    if (w != nullptr) *w = nullptr;
    IRRef ir = irOf(vp);
    // Only the close of an open the record counted ends it; a call without
    // an open file's word goes by the record alone.
    const bool counted = w != nullptr ? mark != nullptr && mark->ir == ir.get() : ir != nullptr;
    if (ir != nullptr && counted) {
      OSL_Log(LOG_Debug1, "hook_close vp:%p offset:%lld count:%d flag:0%o(%d)\n", pv(vp),
              static_cast<long long>(offset), count, static_cast<unsigned>(flag), flag);
      cc = commonClose(ir, vp);
    }
    dropMark(mark);
  } else if (vp != nullptr && count > 1) {
    // A close(2) that may leave references: what it wrote becomes durable
    // and known to others before it returns, as after fsync.
    bool written = false;
    {
      OpenCloseHold hold(vp);
      if (IRRef ir = irOf(vp)) {
        // What is written to the ghost file are commands, not the file's bytes.
        written = (flag & FWRITE) != 0 && ir->ghost == 0;
        // An open the record never counted holds no share of its lease: its
        // close makes its writes durable, as fsync does, and gives back nothing.
        const OpenMark* mark = markOf(ct);
        const bool counted = wordOf(ct) == nullptr || (mark != nullptr && mark->ir == ir.get());
        cc = counted ? unix_closeFlush(ir) : unix_sync(ir);
      }
    }
    if (written) rc = OWN(vp, vop_fsync, vp, FSYNC, cr, ct);
  }
  const int own = OWN(vp, vop_close, vp, flag, count, offset, cr, ct);
  if (cc != 0) return xlateError(cc, "close");
  return fsf_firstError(rc, own);
}

// ---- Read and write ---------------------------------------------------------------

int hook_read(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "Hook read enter vp:%p ioflag:0x%x(%d)\n", pv(vp), ioflag, ioflag);
  IRRef ir = irOf(vp);
  if (ir == nullptr || uiop == nullptr) return OWN(vp, vop_read, vp, uiop, ioflag, cr, ct);
  if (ir->ghost) {
    OpenMark* mark = ghostOpen(ir, ct);
    if (mark == nullptr) return OWN(vp, vop_read, vp, uiop, ioflag, cr, ct);
    return ghostTransfer(mark, uiop, ct, ghost_read);
  }
  int res = 0;
  int32_t failed = 0;
  for (int i = 0; i < uiop->uio_iovcnt; ++i) {
    iovec& iov = uiop->uio_iov[i];
    OSL_Log(LOG_Debug1, "read buf:0x%x at offset:%d n:%d\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(iov.iov_base)),
            static_cast<int>(uiop->uio_loffset), static_cast<int>(iov.iov_len));
    VmemDesc d = describe(uiop, iov, ct);
    int64_t offset = uiop->uio_loffset;
    int64_t moved = 0;
    const int32_t rc = unix_read(ir, &d, &offset, ir->directIOFlag != 0 ? 1 : 0, &moved);
    OSL_Log(LOG_Debug1, "unix_read %d bytes\n", static_cast<int>(moved));
    if (rc != 0) {
      OSL_Log(LOG_Error, "sys: read: failed %d\n", rc);
      failed = rc;
      res = xlateError(rc, "read");
      break;
    }
    OSL_Log(LOG_Debug1, "I read %d bytes\n", static_cast<int>(moved));
    if (moved > static_cast<int64_t>(iov.iov_len)) moved = static_cast<int64_t>(iov.iov_len);
    advance(uiop, iov, moved);
    // A short segment is the end of the file: later segments stay unfilled.
    if (iov.iov_len != 0) break;
  }
  if (res != 0 && fallBackToNfs(failed)) {
    // When this host writes the file, NFS answers up to the size the filter
    // knows: the controller's file runs on into the space it gave the writer.
    ssize_t beyond = 0;
    if ((ir->mode & IR_MODE_WRITE) != 0) {
      const int64_t size = fsf_getFileSize_cb(ir);
      if (uiop->uio_loffset >= size) return 0;
      const int64_t room = size - uiop->uio_loffset;
      if (static_cast<int64_t>(uiop->uio_resid) > room) {
        beyond = uiop->uio_resid - static_cast<ssize_t>(room);
        uiop->uio_resid -= beyond;
      }
    }
    res = OWN(vp, vop_read, vp, uiop, ioflag, cr, ct);
    uiop->uio_resid += beyond;
  }
  return res;
}

int hook_write(vnode_t* vp, uio_t* uiop, int ioflag, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "Hook write enter vp:%p uiop:%p flag:0x%x(%d) cr:%p\n", pv(vp), pv(uiop), ioflag, ioflag,
          pv(cr));
  IRRef ir = irOf(vp);
  OSL_Log(LOG_Debug1, "hook_write: After fsf_findIR ir%p\n", pv(ir));
  if (ir == nullptr || uiop == nullptr) return OWN(vp, vop_write, vp, uiop, ioflag, cr, ct);
  if (ir->ghost) {
    OpenMark* mark = ghostOpen(ir, ct);
    if (mark == nullptr) return OWN(vp, vop_write, vp, uiop, ioflag, cr, ct);
    return ghostTransfer(mark, uiop, ct, ghost_write);
  }
  const ssize_t asked = uiop->uio_resid;
  int res = 0;
  int32_t failed = 0;
  for (int i = 0; i < uiop->uio_iovcnt; ++i) {
    iovec& iov = uiop->uio_iov[i];
    OSL_Log(LOG_Debug1, "write buf:%p at offset:%lld n:%d\n", iov.iov_base,
            static_cast<long long>(uiop->uio_loffset), static_cast<int>(iov.iov_len));
    VmemDesc d = describe(uiop, iov, ct);
    int64_t offset = uiop->uio_loffset;
    int64_t moved = 0;
    const int32_t direct = ir->directIOFlag != 0 ? 1 : 0;
    const int32_t rc = (ioflag & FAPPEND) ? unix_append(ir, &d, &offset, direct, &moved)
                                          : unix_write(ir, &d, &offset, direct, &moved);
    OSL_Log(LOG_Debug1, "unix_wrote %d bytes\n", static_cast<int>(moved));
    if (rc != 0) {
      OSL_Log(LOG_Error, "sys: write: failed %d\n", rc);
      failed = rc;
      res = xlateError(rc, "write");
      break;
    }
    if (moved > static_cast<int64_t>(iov.iov_len)) moved = static_cast<int64_t>(iov.iov_len);
    advance(uiop, iov, moved);
    if (iov.iov_len != 0) break;
  }
  if (res != 0 && fallBackToNfs(failed)) {
    UnixIoLocks locks(ir);
    // An append goes to the end the filter knows, not to the end of the
    // controller's file, which may run on into the space it gave the writer.
    if (ioflag & FAPPEND) {
      uiop->uio_loffset = fsf_getFileSize_cb(ir);
      ioflag &= ~FAPPEND;
    }
    res = zeroFillOverNfs(vp, ir, uiop->uio_loffset, ioflag, cr, ct);
    if (res == 0) res = OWN(vp, vop_write, vp, uiop, ioflag, cr, ct);
    // The size the system sees follows what NFS wrote.
    if (res == 0) fsf_noteWritten(ir, uiop->uio_loffset);
  }
  if ((ioflag & (FSYNC | FDSYNC)) != 0 && uiop->uio_resid != asked) {
    // A synchronous write is as durable as a write followed by fsync; when
    // it is not, none of it is reported written.
    const int sync = hook_fsync(vp, ioflag & (FSYNC | FDSYNC), cr, ct);
    if (sync != 0) {
      uiop->uio_resid = asked;
      res = sync;
    }
  }
  return res;
}

// ---- Attributes and truncation ---------------------------------------------------

int hook_getattr(vnode_t* vp, vattr_t* vap, int flags, cred_t* cr, caller_context_t* ct) {
  const int rc = OWN(vp, vop_getattr, vp, vap, flags, cr, ct);
  OSL_Log(LOG_Hook, "hook_getattr orig res: %d and size:%lld", rc,
          vap ? static_cast<long long>(vap->va_size) : 0LL);
  if (vp == nullptr || rc != 0 || vap == nullptr || !(vap->va_mask & AT_SIZE)) return rc;
  IRRef ir = irOf(vp);
  if (ir != nullptr) {
    const int64_t size = fsf_getFileSize_cb(ir);
    OSL_Log(LOG_Hook, "hook_getattr get size: %lld", static_cast<long long>(size));
    vap->va_size = static_cast<uint64_t>(size);
  }
  return rc;
}

// The file system's own truncation to size.
int ownTruncate(vnode_t* vp, int64_t size, int flag, cred_t* cr, caller_context_t* ct) {
  struct flock64 fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(size);
  return OWN(vp, vop_space, vp, F_FREESP, &fl, flag, 0, cr, ct);
}

int hook_space(vnode_t* vp, int cmd, struct flock64* bfp, int flag, offset_t offset, cred_t* cr,
               caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook space vp:%p cmd:%d flags:0x%x(%d) offset:%lld", pv(vp), cmd, flag, flag,
          static_cast<long long>(offset));
  // The host passes F_FREESP in every data model.
  IRRef ir = (cmd == F_FREESP && bfp != nullptr) ? irOf(vp) : IRRef();
  if (ir == nullptr) return OWN(vp, vop_space, vp, cmd, bfp, flag, offset, cr, ct);
  OSL_Log(LOG_Hook, "hook space flock start:%lld len: %lld", static_cast<long long>(bfp->l_start),
          static_cast<long long>(bfp->l_len));
  int64_t start = bfp->l_start;
  if (bfp->l_whence == SEEK_CUR) start += offset;
  if (bfp->l_whence == SEEK_END) start += fsf_getFileSize_cb(ir);
  if (start < 0) return EINVAL;
  if (bfp->l_len != 0) {
    // Freeing a range changes no size: the file system frees it, after the
    // cache has given back what it holds of the range. A line whose
    // write-back fails stays cached and dirty; fsync and close report it.
    (void)unix_flush(ir, start, bfp->l_len, 2);
    return OWN(vp, vop_space, vp, cmd, bfp, flag, offset, cr, ct);
  }
  // Free to the end: the new size. mdcSize keeps what the controller was
  // told, so the next size update carries the change (and the unlock at
  // close does not restore the old size). A failed write-back as above.
  (void)unix_flush(ir, 0, -1, 2);
  UnixIoLocks locks(ir);
  // Lengthened, the file reads as zeros from what was written of it, not as
  // what the disk still holds past a shorter size.
  if (start > ir->sizeHighWater && ir->forceLAN == 0) {
    const int32_t z = fsf_extendZeroed(ir, start);
    if (z != 0 && ir->forceLAN == 0) return xlateError(z, "truncate");
  }
  if (ir->forceLAN != 0) {
    // Forced onto NFS, the file is NFS's to cut and to lengthen: it keeps
    // what was written and reads as zeros from there to the new end.
    const int64_t keep = std::min<int64_t>(start, ir->sizeHighWater);
    int rc = ownTruncate(vp, keep, flag, cr, ct);
    if (rc == 0 && start > keep) rc = ownTruncate(vp, start, flag, cr, ct);
    if (rc != 0) return rc;
    fsf_noteWritten(ir, start);
  }
  if (start < fsf_getFileSize_cb(ir)) ir->shrunk = 1;
  fsf_forgetAhead(ir);
  fsf_setFileSize_cb(ir, start);
  // The bytes past the new end are gone: a later write beyond it zero-fills
  // from here, not from the largest size the file ever had.
  if (ir->sizeHighWater > start) ir->sizeHighWater = start;
  if (ir->mdcSize != start) ir->lastSizeUpdate = 0;
  return 0;
}

// ---- Mappings ------------------------------------------------------------------------

int hook_map(vnode_t* vp, offset_t off, struct as* as, caddr_t* addrp, size_t len, uchar_t prot,
             uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook map vp:%p off:%lld as:%p addrp:%p len:%lld prot:%d", pv(vp),
          static_cast<long long>(off), pv(as), pv(addrp), static_cast<long long>(len), prot);
  IRRef ir = g_BrimvexConfig->mmap != MMAP_LAN ? irOf(vp) : IRRef();
  int res;
  if (ir != nullptr) {
    OSL_Log(LOG_Hook, "hook_map found ir vp %p", pv(vp));
    switch (mapPolicy(ct)) {
      case MapAction::BailThenOwn:
        // The file leaves the filter here, once for this mapping; its addmap
        // and delmap then find no record or pass through.
        {
          OpenCloseHold hold(vp);
          if (IRRef current = irOf(vp)) commonClose(current, vp);
        }
        res = OWN(vp, vop_map, vp, off, as, addrp, len, prot, maxprot, flags, cr, ct);
        break;
      default:
        res = -1;
        break;
    }
  } else {
    res = OWN(vp, vop_map, vp, off, as, addrp, len, prot, maxprot, flags, cr, ct);
  }
  OSL_Log(LOG_Hook, "hook map res %d", res);
  return res;
}

// addmap and delmap follow the mapping hook_map made: under BAIL the file
// already left the filter there, so they only pass through; under FAIL no
// mapping of a fused file exists and they are refused.
int hook_addmap(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uchar_t prot,
                uchar_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook addmap vp:%p off:%lld as:%p addr:%p len:%lld prot:%d", pv(vp),
          static_cast<long long>(off), pv(as), pv(addr), static_cast<long long>(len), prot);
  const uint32_t mode = g_BrimvexConfig->mmap;
  if (mode != MMAP_LAN && mode != MMAP_BAIL && irOf(vp) != nullptr) {
    OSL_Log(LOG_Hook, "hook_addmap found ir vp %p", pv(vp));
    return -1;
  }
  return OWN(vp, vop_addmap, vp, off, as, addr, len, prot, maxprot, flags, cr, ct);
}

int hook_delmap(vnode_t* vp, offset_t off, struct as* as, caddr_t addr, size_t len, uint_t prot,
                uint_t maxprot, uint_t flags, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook delmap vp:%p off:%lld as:%p addr:%p len:%lld prot:%d", pv(vp),
          static_cast<long long>(off), pv(as), pv(addr), static_cast<long long>(len), static_cast<int>(prot));
  const uint32_t mode = g_BrimvexConfig->mmap;
  if (mode != MMAP_LAN && mode != MMAP_BAIL && irOf(vp) != nullptr) {
    OSL_Log(LOG_Hook, "hook_delmap found ir vp %p", pv(vp));
    return -1;
  }
  return OWN(vp, vop_delmap, vp, off, as, addr, len, prot, maxprot, flags, cr, ct);
}

// ---- Direct-I/O request and the forwarding hooks -----------------------------------

int hook_ioctl(vnode_t* vp, int cmd, intptr_t arg, int flag, cred_t* cr, int* rvalp, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook ioctl vp:%p cmd:0x%x(%d) arg:0x%x(%d) flag:0x%x(%d)", pv(vp), cmd, cmd,
          static_cast<unsigned>(arg), static_cast<int>(arg), flag, flag);
  if (cmd == kFioDirectIO) {
    IRRef ir = irOf(vp);
    if (ir != nullptr) ir->directIOFlag = arg == 1 ? 1 : 0;
  }
  return OWN(vp, vop_ioctl, vp, cmd, arg, flag, cr, rvalp, ct);
}

int hook_create(vnode_t* dvp, char* name, vattr_t* vap, vcexcl_t excl, int mode, vnode_t** vpp, cred_t* cr,
                int flag, caller_context_t* ct, vsecattr_t* vsecp) {
  OSL_Log(LOG_Hook, "Hook create %s", name ? name : "");
  return OWN(dvp, vop_create, dvp, name, vap, excl, mode, vpp, cr, flag, ct, vsecp);
}

int hook_remove(vnode_t* dvp, char* nm, cred_t* cr, caller_context_t* ct, int flags) {
  OSL_Log(LOG_Hook, "hook remove vp:%p [%s]", pv(dvp), nm ? nm : "");
  return OWN(dvp, vop_remove, dvp, nm, cr, ct, flags);
}

int hook_rename(vnode_t* sdvp, char* snm, vnode_t* tdvp, char* tnm, cred_t* cr, caller_context_t* ct,
                int flags) {
  OSL_Log(LOG_Hook, "hook rename from:%s %p to:%s %p", snm ? snm : "", pv(sdvp), tnm ? tnm : "", pv(tdvp));
  return OWN(sdvp, vop_rename, sdvp, snm, tdvp, tnm, cr, ct, flags);
}

int hook_rmdir(vnode_t* dvp, char* nm, vnode_t* cdir, cred_t* cr, caller_context_t* ct, int flags) {
  OSL_Log(LOG_Hook, "hook rmdir vp:%p [%s]", pv(dvp), nm ? nm : "");
  return OWN(dvp, vop_rmdir, dvp, nm, cdir, cr, ct, flags);
}

int hook_fsync(vnode_t* vp, int syncflag, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook fsync vp:%p", pv(vp));
  IRRef ir = irOf(vp);
  // What the cache holds and the size first: NFS's fsync then covers what
  // went over NFS, the write-back's fall-back included.
  const int32_t cc = ir != nullptr ? unix_sync(ir) : 0;
  const int rc = OWN(vp, vop_fsync, vp, syncflag, cr, ct);
  return cc != 0 ? xlateError(cc, "fsync") : rc;
}

int hook_access(vnode_t* vp, int mode, int flags, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook access vp:%p mode:0x%x(%d) flags:0x%x(%d)", pv(vp), mode, mode, flags, flags);
  return OWN(vp, vop_access, vp, mode, flags, cr, ct);
}

int hook_seek(vnode_t* vp, offset_t ooff, offset_t* noffp, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook seek vp:%p off:%lld off:%lld", pv(vp), static_cast<long long>(ooff),
          noffp ? static_cast<long long>(*noffp) : 0LL);
  return OWN(vp, vop_seek, vp, ooff, noffp, ct);
}

int hook_setfl(vnode_t* vp, int oflags, int nflags, cred_t* cr, caller_context_t* ct) {
  OSL_Log(LOG_Hook, "hook setfl vp:%p oflags:%d nflags:%d", pv(vp), oflags, nflags);
  return OWN(vp, vop_setfl, vp, oflags, nflags, cr, ct);
}

int hook_pageio(vnode_t* vp, struct page* pp, u_offset_t io_off, size_t io_len, int flags, cred_t* cr,
                caller_context_t* ct) {
  const int rc = OWN(vp, vop_pageio, vp, pp, io_off, io_len, flags, cr, ct);
  OSL_Log(LOG_Hook, "hook pageio vp:%p pp:%p io_off:%lld io_len:%d flags:%d", pv(vp), pv(pp),
          static_cast<long long>(io_off), static_cast<int>(io_len), flags);
  return rc;
}
