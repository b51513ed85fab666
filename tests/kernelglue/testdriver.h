// The frame of a test driver module that kernelhost loads: attach makes one
// character minor node per instance with its soft state (g_state, set up by
// the module's _init), and the device and module linkage wrap the test's own
// entry points. One per module:
//
//   TestDriver g_driver{"fuse test", ft_open, ft_close, ft_read, ft_write, ft_ioctl};
//   _init: the module's own set-up, then g_driver.install()
//   _fini: g_driver.remove(), then (when 0) the module's own teardown
#pragma once
#include <sys/stat.h>

#include "platform/kernel/ddi.h"

namespace testdriver {

inline void* g_state = nullptr;

inline int attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  int instance = ddi_get_instance(dip);
  if (ddi_create_minor_node(dip, "character", S_IFCHR, minor_t(instance), DDI_PSEUDO, 0) !=
      DDI_SUCCESS)
    return DDI_FAILURE;
  if (ddi_soft_state_zalloc(g_state, instance) != DDI_SUCCESS) return DDI_FAILURE;
  return DDI_SUCCESS;
}
inline int detach(dev_info_t*, ddi_detach_cmd_t) { return DDI_SUCCESS; }
inline int info(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DDI_FAILURE; }
inline int zero(dev_info_t*) { return 0; }

}  // namespace testdriver

class TestDriver {
 public:
  using OpenFn = int (*)(dev_t*, int, int, cred_t*);
  using CloseFn = int (*)(dev_t, int, int, cred_t*);
  using RwFn = int (*)(dev_t, uio_t*, cred_t*);
  using IoctlFn = int (*)(dev_t, int, intptr_t, int, cred_t*, int*);

  // read and write may be null: the device then has none.
  TestDriver(const char* name, OpenFn open, CloseFn close, RwFn read, RwFn write, IoctlFn ioctl)
      : cb_{open, close, nodev<struct buf*>, nodev<dev_t, char*>,
            nodev<dev_t, caddr_t, daddr_t, int>, read ? read : nodev<dev_t, uio_t*, cred_t*>,
            write ? write : nodev<dev_t, uio_t*, cred_t*>, ioctl,
            nodev<dev_t, void*, offset_t, size_t, size_t*, unsigned>, nodev<dev_t, off_t, int>,
            nodev<dev_t, off_t, void*, caddr_t*, off_t, unsigned, unsigned, unsigned, cred_t*>,
            nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV,
            nodev<dev_t, struct aio_req*, cred_t*>, nodev<dev_t, struct aio_req*, cred_t*>},
        ops_{DEVO_REV, 0, testdriver::info, nulldev<dev_info_t*>, testdriver::zero, testdriver::attach,
             testdriver::detach, nodev<dev_info_t*, ddi_reset_cmd_t>, &cb_, nullptr, nullptr},
        drv_{&mod_driverops, name, &ops_},
        link_{MODREV_1, {&drv_, nullptr, nullptr, nullptr}} {}
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // The soft state, then the device: 0, or the error with nothing left made.
  int install() {
    int e = ddi_soft_state_init(&testdriver::g_state, sizeof(int), 0);
    if (e != 0) return e;
    e = mod_install(&link_);
    if (e != 0) ddi_soft_state_fini(&testdriver::g_state);
    return e;
  }
  // The device, then the soft state: 0, or mod_remove's refusal.
  int remove() {
    const int e = mod_remove(&link_);
    if (e == 0) ddi_soft_state_fini(&testdriver::g_state);
    return e;
  }
  int info(struct modinfo* m) { return mod_info(&link_, m); }

 private:
  struct cb_ops cb_;
  struct dev_ops ops_;
  struct modldrv drv_;
  struct modlinkage link_;
};
