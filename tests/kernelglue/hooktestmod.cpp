// A driver module that installs the vnode hooks over the kernel host's NFS
// vector at load, with a unix I/O layer that moves every byte through the
// file system's own operations; files under the path in HOOKTESTMOD_FUSED
// get an open-file record, every other file is left unfiltered. Restores the
// vector at unload.
#include <sys/stat.h>

#include <cstdlib>

#include "fake_unixio.h"
#include "filter/fsfcore.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"

namespace {

FsfConfig g_config;
FsfStats g_stats;
vfs_t g_nfsVfs;
vnode_t g_nfsVnode;

int ht_open(dev_t*, int, int otyp, cred_t*) { return otyp == OTYP_CHR ? 0 : EINVAL; }
int ht_close(dev_t, int, int, cred_t*) { return 0; }

int ht_attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  if (ddi_create_minor_node(dip, "character", S_IFCHR, 0, DDI_PSEUDO, 0) != DDI_SUCCESS) return DDI_FAILURE;
  return DDI_SUCCESS;
}
int ht_detach(dev_info_t*, ddi_detach_cmd_t) { return DDI_SUCCESS; }
int ht_getinfo(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DDI_FAILURE; }

struct cb_ops ht_cb_ops = {ht_open, ht_close, nodev, nodev, nodev, nodev, nodev, nodev, nodev,
                           nodev, nodev, nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV, nodev, nodev};
struct dev_ops ht_ops = {DEVO_REV, 0, ht_getinfo, nulldev, nulldev, ht_attach,
                         ht_detach, nodev, &ht_cb_ops, nullptr, nulldev};
struct modldrv ht_modldrv = {&mod_driverops, "vnode hook test driver", &ht_ops};
struct modlinkage ht_modlinkage = {MODREV_1, {&ht_modldrv, nullptr}};

}  // namespace

DDI_API int _init(void) {
  fsf_initialize(&g_config, &g_stats);
  g_config.mmap = MMAP_BAIL;
  g_config.logLevel = 2;
  OSL_SetLog(&g_config.logLevel, "", "hooktestmod");
  fstypeIdx_init();
  kcommands_init();
  const char* fused = getenv("HOOKTESTMOD_FUSED");
  fakeUnix().fusedPrefix = fused ? fused : "";
  fakeUnix().passThrough = true;
  // The NFS type's one vector, reached through a vnode of that type.
  g_nfsVfs.vfs_fsid.val[1] = VFSTYPE_NFS;
  g_nfsVnode.v_vfsp = &g_nfsVfs;
  g_nfsVnode.v_op = vfs_getvnodeops(VFSTYPE_NFS);
  g_nfsVnode.v_type = VDIR;
  const int idx = hook(&g_nfsVnode, 1);
  cmn_err(CE_NOTE, "hooktestmod: NFS hooked in slot %d", idx);
  if (idx < 0) return EINVAL;
  const int rc = mod_install(&ht_modlinkage);
  if (rc != 0) unhook();
  return rc;
}

DDI_API int _fini(void) {
  const int rc = mod_remove(&ht_modlinkage);
  if (rc != 0) return rc;
  unhook();
  fsf_shutdown();
  kcommands_fini();
  cmn_err(CE_NOTE, "hooktestmod: NFS restored; %d reads %d writes %d opens through the unix layer",
          fakeUnix().count("read"), fakeUnix().count("write"), fakeUnix().count("open"));
  return 0;
}

DDI_API int _info(struct modinfo* mi) { return mod_info(&ht_modlinkage, mi); }
