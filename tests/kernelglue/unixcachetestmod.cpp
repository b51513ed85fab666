// A driver module running the unix I/O layer's NFS transfer on a host file,
// with the saved vector of its type and the open's record made here.
#include <sys/stat.h>

#include <cstring>

#include "directio/vmem.h"
#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/unixio.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/vfs.h"
#include "unixcachetestmod.h"
#include "testdriver.h"

namespace {
// The hook table's stand-in: the file's own vector, saved by the test.
vnodeops_t g_saved;
}  // namespace

const vnodeops_t* hooks_ownOps(vnode_t*) { return &g_saved; }
Filp* filp_getFilp(IR* ir) { return ir != nullptr ? static_cast<Filp*>(ir->filp) : nullptr; }

namespace {

using testdriver::g_state;

int uc_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}
int uc_close(dev_t, int, int, cred_t*) { return 0; }

int ioTest(intptr_t arg) {
  UcIo io;
  if (copyin(reinterpret_cast<void*>(arg), &io, sizeof io) != 0) return EFAULT;
  file_t* fp = getf(io.fd);
  vnode_t* vp = fp != nullptr ? fp->f_vnode : nullptr;
  io.rc = vp == nullptr ? EBADF : 0;
  if (vp != nullptr) {
    // A plain host file has no vector of its own: the host file type's.
    g_saved = vp->v_op != nullptr ? *vp->v_op : *vfs_hostfile_vnodeops();
    IR ir{};
    ir.inode = reinterpret_cast<uintptr_t>(vp);
    Filp f{vp, FREAD | FWRITE, ddi_get_cred()};
    ir.filp = &f;
    VmemDesc d{io.buffer, io.count, VMEM_ADDR_USER, static_cast<uint64_t>(ddi_get_pid())};
    uint64_t count = io.count;
    io.rc = unix_cache_cb(&ir, vp, io.op, &d, io.offset, &count);
    io.countAfter = count;
  }
  if (fp != nullptr) releasef(io.fd);
  io.root = fsf_callerIsRoot_cb();
  return copyout(&io, reinterpret_cast<void*>(arg), sizeof io) == 0 ? 0 : EFAULT;
}

int uc_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int* rval) {
  *rval = 0;
  return cmd == UC_IO ? ioTest(arg) : EINVAL;
}

TestDriver g_driver{"unix cache test", uc_open, uc_close, nullptr, nullptr, uc_ioctl};

}  // namespace

extern "C" {
DDI_API int _init(void) { return g_driver.install(); }
DDI_API int _fini(void) { return g_driver.remove(); }
DDI_API int _info(struct modinfo* modinfop) { return g_driver.info(modinfop); }
}
