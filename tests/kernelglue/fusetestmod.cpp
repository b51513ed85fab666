// A driver module with the filter core's fusing, open and close on the
// control device's channel, driven by test ioctls.
#include <sys/stat.h>

#include <cstring>

#include "directio/stripeio.h"
#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "filter/open.h"
#include "fusetestmod.h"
#include "kernelglue/channel.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "runtime/sanmem.h"
#include "testdriver.h"

// Stand-ins of the engine's pools and the caller test, not under test here.
void stripeio_open(int64_t) {}
void stripeio_close(int64_t) {}
int32_t fsf_callerIsRoot_cb() { return 1; }

namespace {

using testdriver::g_state;
FsfConfig g_config;
FsfStats g_stats;

// Answers each command with an empty string and success, so the channel has a handler while the
// tests look only at fusing, open and close.
int32_t runCommand(char*, char* reply) {
  reply[0] = 0;
  return 0;
}

// The minor number is the instance number, since attach makes one node per instance. Attach
// creates the node before it allocates the soft state, so an open that gets in between finds none
// and fails with ENXIO.
int ft_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}
int ft_close(dev_t, int, int, cred_t*) {
  channel_close();
  return 0;
}
int ft_read(dev_t, uio_t* uio, cred_t*) { return channel_read(uio); }
int ft_write(dev_t, uio_t* uio, cred_t*) { return channel_write(uio); }

// Counts the disk slots that have a handle. The null test sits in the loop condition, so a failed
// fuse or an empty mount table gives 0.
int32_t held(const FsfMount* m) {
  int32_t n = 0;
  for (uint32_t i = 0; m != nullptr && i < m->vol->nDisks; ++i) n += m->handles[i] != nullptr;
  return n;
}

// One ioctl argument: copied in by the constructor, copied back whole by done(), freed by the
// destructor on every return path. Check err before touching v, which is null when the allocation
// failed.
template <typename T>
struct Arg {
  T* v = static_cast<T*>(sanmem_memalign(8, sizeof(T), "test"));
  intptr_t at;
  int err = 0;
  explicit Arg(intptr_t a) : at(a) {
    if (v == nullptr || copyin(reinterpret_cast<void*>(a), v, sizeof(T)) != 0) err = EFAULT;
  }
  int done() {
    if (err == 0 && copyout(v, reinterpret_cast<void*>(at), sizeof(T)) != 0) err = EFAULT;
    return err;
  }
  ~Arg() { sanmem_free(v); }
};

int fuseTest(intptr_t a) {
  Arg<FtFuse> f(a);
  if (f.err) return f.err;
  // The strings come from user space and may lack a terminator, so the last byte of each array is
  // forced to 0 before anything reads them.
  f.v->fuse.name[127] = f.v->fuse.host[63] = f.v->fuse.share[63] = 0;
  // The name is registered before the mount is tried and taken back if that fails, so a failed
  // fuse leaves no entry behind.
  fvi_addFusedVolInfo(f.v->fuse.name, nullptr);
  FsfMount* m = nullptr;
  f.v->rc = fsf_GetAndAddMount(&f.v->fuse, nullptr, &m);
  if (f.v->rc != 0) fvi_removeFusedVolInfo(f.v->fuse.name);
  f.v->nDisks = m != nullptr ? m->vol->nDisks : 0;
  f.v->held = held(m);
  if (m != nullptr) std::memcpy(f.v->cookie, &m->vol->Cookie, 32);
  return f.done();
}

int openTest(intptr_t a) {
  Arg<FtOpen> o(a);
  if (o.err) return o.err;
  o.v->path[511] = 0;
  FsfMount* m = fsf_FindMountForOpen(o.v->path);
  // -9999 marks a path that no mount covers, apart from the codes of fsf_open. The ioctl itself
  // still succeeds, because the outcome travels in rc.
  if (m == nullptr) {
    o.v->rc = -9999;
    return o.done();
  }
  o.v->rc = fsf_open(m, o.v->path, o.v->inode, 0, o.v->mode, -1, o.v->inode, 0);
  IR* ir = fsf_findIR(o.v->inode, 0);
  // The mount reference stays with the open-file record. When the open failed or left no record,
  // nothing would ever drop it, so it is dropped here, before fsf_OpenDone, which runs on both
  // paths.
  if (o.v->rc != 0 || ir == nullptr) fsf_UnrefMount(m);
  fsf_OpenDone(m);
  // The lookup is separate from rc: a failed open of an inode that already has a record still
  // reports that record.
  o.v->recorded = ir != nullptr;
  if (ir != nullptr) {
    o.v->lazy = ir->lazyMap;
    o.v->fileSize = ir->fileSize;
    o.v->leaseKey = ir->leaseKey;
    o.v->openCount = ir->openCount;
    o.v->refCount = ir->mount->refCount;
    std::memcpy(o.v->mountName, ir->mount->name, 128);
    if (ir->map != nullptr) {
      o.v->nExtents = ir->map->nExtents;
      if (ir->map->nExtents > 0 && ir->map->extentType == FS_EXTENT_COMPACT) {
        // Compact extents begin 64 bytes into the map. Just the first is reported; for an empty
        // map or another extent type the caller's block0 and nBlocks0 come back unchanged.
        const auto* e = reinterpret_cast<const CompactExtent*>(reinterpret_cast<const char*>(ir->map) + 64);
        o.v->block0 = e->BlockOffset;
        o.v->nBlocks0 = e->nBlocks;
      }
    }
  }
  return o.done();
}

int closeTest(intptr_t a) {
  Arg<FtClose> c(a);
  if (c.err) return c.err;
  IR* ir = fsf_findIR(c.v->inode, 0);
  if (ir == nullptr) {
    c.v->rc = -9999;
    return c.done();
  }
  if (c.v->size >= 0) fsf_setFileSize(ir, c.v->size);
  c.v->last = decrementOrRemove(ir);
  c.v->rc = 0;
  // Only the last close tells the server side and frees the record. With an infinite lease
  // fsfsp_Close is skipped and rc stays 0. disposeIR comes last because fsfsp_Close still needs
  // the record.
  if (c.v->last == 1) {
    if (ir->infiniteLease == 0) c.v->rc = fsfsp_Close(ir);
    disposeIR(ir);
  }
  return c.done();
}

int stateTest(intptr_t a) {
  Arg<FtState> s(a);
  if (s.err) return s.err;
  // Counts by probing indexes from 0 until the first null.
  s.v->mounts = 0;
  while (fsf_volGet_cb(s.v->mounts) != nullptr) ++s.v->mounts;
  FsfMount* m = fsf_volGet_cb(0);
  s.v->refCount0 = m != nullptr ? m->refCount : 0;
  s.v->held0 = held(m);
  if (m != nullptr) {
    std::memcpy(s.v->name0, m->name, 128);
    std::memcpy(s.v->cookie0, &m->vol->Cookie, 32);
  }
  s.v->lanSent = g_stats.lanSent;
  return s.done();
}

int ft_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int* rval) {
  switch (cmd) {
    case FSF_IOCTL_SETUPFDS:
      *rval = channel_ioctlSetupFDs(arg);
      return 0;
    case FT_FUSE: return fuseTest(arg);
    case FT_OPEN: return openTest(arg);
    case FT_CLOSE: return closeTest(arg);
    case FT_STATE: return stateTest(arg);
    // Borrows FtState just to carry the name in. There is no done() call, so nothing is copied
    // back and the result is the ioctl's return value.
    case FT_UNFUSE: {
      Arg<FtState> s(arg);
      if (s.err) return s.err;
      s.v->name0[127] = 0;
      *rval = fsf_RemoveMount(s.v->name0, nullptr);
      return 0;
    }
    case FT_LEASE: {
      Arg<FtLease> l(arg);
      if (l.err) return l.err;
      g_config.readLease = l.v->readLease;
      g_config.writeLease = l.v->writeLease;
      return 0;
    }
    default: return EINVAL;
  }
}

TestDriver g_driver{"fuse test", ft_open, ft_close, ft_read, ft_write, ft_ioctl};

}  // namespace

extern "C" {

// The device is installed last, so no open or ioctl can arrive before the core, the volume table
// and the channel are set up.
DDI_API int _init(void) {
  fsf_initialize(&g_config, &g_stats);
  g_config.lanTimeout = 5;
  g_config.lanTries = 3;
  fvi_init();
  if (channel_init(runCommand) != 0) return ENOMEM;
  return g_driver.install();
}

// The device goes first. If its removal is refused, the channel and the core stay up, because the
// device can still be used.
DDI_API int _fini(void) {
  int e = g_driver.remove();
  if (e == 0) {
    channel_fini();
    fsf_shutdown();
    fvi_destroy();
  }
  return e;
}

DDI_API int _info(struct modinfo* modinfop) { return g_driver.info(modinfop); }

}  // extern "C"
