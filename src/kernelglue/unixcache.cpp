// The NFS transfer of one range through the file system's own operations,
// and the caller's credentials, for the unix I/O layer.
#include <cstring>

#include "directio/vmem.h"
#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/unixio.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/vfs.h"
#include "runtime/log.h"

int32_t unix_cache_cb(IR* ir, void* vnode, int32_t op, VmemDesc* buffer, int64_t offset,
                      uint64_t* count) {
  OSL_Log(LOG_Cache, "sys:unix_cache_cb: vp:%p data->vaddr:%p offset:%lld n:%d\n", vnode,
          reinterpret_cast<void*>(static_cast<uintptr_t>(buffer->vaddr)),
          static_cast<long long>(offset), static_cast<int>(*count));
  auto* vp = reinterpret_cast<vnode_t*>(static_cast<uintptr_t>(ir->inode));
  Filp* f = filp_getFilp(ir);
  const vnodeops_t* ownOps = vp != nullptr ? hooks_ownOps(vp) : nullptr;
  int32_t result = -1;
  if (f != nullptr && ownOps != nullptr) {
    const vnodeops_t& own = *ownOps;
    iovec_t iov{};
    iov.iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(buffer->vaddr));
    iov.iov_len = static_cast<size_t>(*count);
    uio_t uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_loffset = offset;
    uio.uio_segflg = buffer->addrSpace == VMEM_ADDR_USER ? UIO_USERSPACE : UIO_SYSSPACE;
    uio.uio_fmode = static_cast<uint16_t>(op == 0 ? FREAD : FWRITE);
    uio.uio_resid = static_cast<ssize_t>(*count);
    auto fn = op == 0 ? own.vop_read : own.vop_write;
    // The range is the cache's own: an append open's flag must not move it
    // to the end of the file.
    const int flags = static_cast<int>(f->flags) & ~FAPPEND;
    const int io = fn != nullptr ? fn(vp, &uio, flags, f->cred, nullptr) : EIO;
    if (io == 0 && uio.uio_resid == 0) {
      result = 0;
    } else {
      // NFS's own error (a full volume, a quota) reaches the application.
      if (io != 0) result = unix_nfsResult(io);
      OSL_Log(LOG_Cache, op == 0 ? "unix_cache_cb: read failed iores:%d uio_resid:%d"
                                 : "unix_cache_cb: write failed iores:%d uio_resid:%d",
              io, static_cast<int>(uio.uio_resid));
    }
  }
  OSL_Log(LOG_Cache, "sys:unix_cache_cb: exit:%d\n", static_cast<int>(result));
  return result;
}

// Sets the size with the credentials of the given open. A null vnode or filp, a missing setattr or
// a negative size leaves io at EIO, so the result is -1.
int32_t unix_setSize_cb(void* vnode, void* filp, int64_t size) {
  auto* vp = static_cast<vnode_t*>(vnode);
  auto* f = static_cast<Filp*>(filp);
  const vnodeops_t* own = vp != nullptr ? hooks_ownOps(vp) : nullptr;
  auto fn = own != nullptr ? own->vop_setattr : nullptr;
  int io = EIO;
  if (f != nullptr && fn != nullptr && size >= 0) {
    vattr_t va{};
    // The mask limits the change to the size; the other attributes, zero in va, are not applied.
    va.va_mask = AT_SIZE;
    va.va_size = static_cast<uint64_t>(size);
    io = fn(vp, &va, 0, f->cred, nullptr);
  }
  OSL_Log(LOG_Cache, "sys:unix_setSize_cb: vp:%p size:%lld res:%d\n", vnode, static_cast<long long>(size), io);
  return io == 0 ? 0 : -1;
}

int32_t unix_getAttr_cb(void* vnode, int64_t* size, int64_t* change) {
  auto* vp = static_cast<vnode_t*>(vnode);
  const vnodeops_t* own = vp != nullptr ? hooks_ownOps(vp) : nullptr;
  auto fn = own != nullptr ? own->vop_getattr : nullptr;
  if (fn == nullptr) return -1;
  vattr_t va{};
  va.va_mask = AT_SIZE | AT_CTIME;
  if (fn(vp, &va, 0, CRED(), nullptr) != 0) return -1;
  *size = static_cast<int64_t>(va.va_size);
  *change = static_cast<int64_t>(va.va_ctime.tv_sec) * 1000000000 + va.va_ctime.tv_nsec;
  return 0;
}

int32_t fsf_callerIsRoot_cb() {
  const cred_t* cr = ddi_get_cred();
  // Missing credentials count as not root.
  return cr != nullptr && crgetuid(cr) == 0 ? 1 : 0;
}
