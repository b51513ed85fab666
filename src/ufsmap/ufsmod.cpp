// brimvexufsmod: a pseudo character driver that maps open UFS files into
// extents of 512-byte device blocks. Only ioctl does anything.
#include "ufsmap/ufsmod.h"

namespace {

// One of these exists for each attached instance. The stored pointer is not read again here; what
// matters to brimvex_open is that the instance has an entry at all.
struct BrimvexSoft {
  void* driverPrivate;
};

// Anchor of the per-instance soft states: _init sets it up, attach adds an entry, open looks one
// up, and _fini releases it.
void* brimvex_state = nullptr;

// Attach creates each node with the instance number as its minor number, so the minor number leads
// straight to the soft state. An instance that never attached has none and gives ENXIO.
int brimvex_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (ddi_get_soft_state(brimvex_state, int(getminor(*devp))) == nullptr) return ENXIO;
  return 0;
}

int brimvex_close(dev_t, int, int, cred_t*) { return 0; }
int brimvex_strategy(struct buf*) { return 0; }
int brimvex_read(dev_t, uio_t*, cred_t*) { return 0; }
int brimvex_write(dev_t, uio_t*, cred_t*) { return 0; }
int brimvex_aread(dev_t, struct aio_req*, cred_t*) { return 0; }
int brimvex_awrite(dev_t, struct aio_req*, cred_t*) { return 0; }

// The handler's status goes back unchanged as the ioctl result. An unknown command is logged and
// answered with UFS_STATUS_BADCMD, not an errno such as ENOTTY.
int brimvex_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t*, int*) {
  switch (cmd) {
    case UFS_IOCTL_INIT:
      return ufsmap_init(arg, mode);
    case UFS_IOCTL_GETMAP:
      return ufsmap_getmap(arg, mode);
    default:
      cmn_err(CE_CONT, "Invalid ioctl value:%d...\n", cmd);
      return UFS_STATUS_BADCMD;
  }
}

int brimvex_info(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DDI_FAILURE; }
int brimvex_probe(dev_info_t*) { return 0; }

// Only a first attach is served; other commands, such as DDI_RESUME, are refused before anything
// is allocated.
int brimvex_attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  int instance = ddi_get_instance(dip);
  if (ddi_create_minor_node(dip, "character", S_IFCHR, minor_t(instance), "brimvex_driver", 0) !=
      DDI_SUCCESS)
    cmn_err(CE_NOTE, "Failed to create minor\n");
  if (ddi_soft_state_zalloc(brimvex_state, instance) != DDI_SUCCESS) return DDI_FAILURE;
  // The lookup cannot come back empty, because the allocation for the same instance has just
  // succeeded.
  auto* sp = static_cast<BrimvexSoft*>(ddi_get_soft_state(brimvex_state, instance));
  sp->driverPrivate = ddi_get_driver_private(dip);
  ddi_report_dev(dip);
  return DDI_SUCCESS;
}

int brimvex_detach(dev_info_t*, ddi_detach_cmd_t) { return DDI_SUCCESS; }

// The initialisers are positional, so their order must follow the cb_ops layout. D_MP lets several
// threads enter the driver at once, so the ioctls need a lock of their own.
struct cb_ops brimvex_cb_ops = {
    brimvex_open,
    brimvex_close,
    brimvex_strategy,
    nodev<dev_t, char*>,
    nodev<dev_t, caddr_t, daddr_t, int>,
    brimvex_read,
    brimvex_write,
    brimvex_ioctl,
    nodev<dev_t, void*, offset_t, size_t, size_t*, unsigned>,
    nodev<dev_t, off_t, int>,
    nodev<dev_t, off_t, void*, caddr_t*, off_t, unsigned, unsigned, unsigned, cred_t*>,
    nochpoll,
    ddi_prop_op,
    nullptr,
    D_MP,
    CB_REV,
    brimvex_aread,
    brimvex_awrite,
};

struct dev_ops brimvex_ops = {
    DEVO_REV,
    0,
    brimvex_info,
    nulldev<dev_info_t*>,
    brimvex_probe,
    brimvex_attach,
    brimvex_detach,
    nodev<dev_info_t*, ddi_reset_cmd_t>,
    &brimvex_cb_ops,
    nullptr,
    nullptr,
};

struct modldrv brimvex_modldrv = {&mod_driverops, "Brimvex UFS Driver.", &brimvex_ops};
struct modlinkage brimvex_modlinkage = {MODREV_1, {&brimvex_modldrv, nullptr, nullptr, nullptr}};

}  // namespace

extern "C" {

// The soft state anchor and the mutex must be ready before mod_install, since attach and ioctl can
// run before it returns. If the install fails, both are undone and the error is returned.
DDI_API int _init(void) {
  int e = ddi_soft_state_init(&brimvex_state, sizeof(BrimvexSoft), 0);
  if (e != 0) {
    cmn_err(CE_NOTE, "Brimvex _init failed\n");
    return e;
  }
  mutex_init(&brimvex_mutex, "brimvex_mutex", MUTEX_DRIVER, nullptr);
  e = mod_install(&brimvex_modlinkage);
  if (e != 0) {
    cmn_err(CE_NOTE, "Brimvex _init failed 2\n");
    mutex_destroy(&brimvex_mutex);
    ddi_soft_state_fini(&brimvex_state);
  }
  return e;
}

// The module is unlinked first. While mod_remove refuses, for instance because the driver is in
// use, the state and the mutex must stay, as entry points may still use them.
DDI_API int _fini(void) {
  int e = mod_remove(&brimvex_modlinkage);
  if (e == 0) {
    ddi_soft_state_fini(&brimvex_state);
    mutex_destroy(&brimvex_mutex);
  }
  return e;
}

DDI_API int _info(struct modinfo* modinfop) { return mod_info(&brimvex_modlinkage, modinfop); }

}  // extern "C"
