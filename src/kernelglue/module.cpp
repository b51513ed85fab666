// brimvexfsmod: the client filter module. Linkage, load and unload, the
// control device's entry points and its ioctl commands.

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "filter/ahead.h"
#include "filter/callbacks.h"
#include "filter/fsfcmd.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "filter/linecache.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "filter/renew.h"
#include "kernelglue/channel.h"
#include "kernelglue/hooks.h"
#include "kernelglue/ioctl.h"
#include "kernelglue/kcommands.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "runtime/sanmem.h"

namespace {

// Loads and unloads a character-device driver and serves its entry points. Read and write go
// straight to the work-item channel; brimvexfs_ioctl handles hooking, fused mounts and daemon
// state and passes other commands to unix_driver_ioctl for statistics, settings and command texts.
// Most handlers exchange fixed-size records with the caller and leave the work to the filter core.
// g_config and g_stats are the module's own storage, handed to the core by address in unix_init.
// _init brings the layers up after the driver is installed, and _fini takes them down after it is
// removed.
constexpr size_t SOFT_STATE_BYTES = 16;
constexpr const char* LOG_IDENT = "brimvexfs";
constexpr const char* MMAP_FAIL_DEFAULT = "cp,cc,ld,cat";

void* g_state = nullptr;
FsfConfig g_config;
FsfStats g_stats;
// Whether a helper daemon announced itself; nothing else depends on it.
std::atomic<int32_t> g_daemonRunning{0};

// The device's command-mode runner: one text, a 4096-byte reply.
int32_t runCommand(char* command, char* reply) {
  return fsf_processConfig(reply, command, static_cast<int32_t>(FSF_IOCTL_REPLY_BYTES));
}

// A tagged, zero-filled block for one call's record.
template <typename T>
sanmem_ptr<T> record(const char* tag) {
  return sanmem_ptr<T>(static_cast<T*>(sanmem_memalign(-8, sizeof(T), tag)));
}

// Ends a field copied from outside at its last byte: a 128-byte field keeps at most 127
// characters. size must not be 0.
void cutText(char* field, size_t size) { field[size - 1] = 0; }

// ---- Driver entry points ----------------------------------------------------

int brimvexfs_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  // The minor number equals the instance number used in brimvexfs_attach, so a missing soft state
  // means that instance was not attached.
  if (ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp))) == nullptr) return ENXIO;
  return 0;
}

// The system calls this at the last close of the minor, not at each close by a process.
int brimvexfs_close(dev_t, int, int, cred_t*) {
  // Items this connection's helper took and did not answer fail now.
  channel_close();
  return 0;
}

int brimvexfs_strategy(struct buf*) { return 0; }
int brimvexfs_read(dev_t, uio_t* uio, cred_t*) { return channel_read(uio); }
int brimvexfs_write(dev_t, uio_t* uio, cred_t*) { return channel_write(uio); }
int brimvexfs_aread(dev_t, struct aio_req*, cred_t*) { return 0; }
int brimvexfs_awrite(dev_t, struct aio_req*, cred_t*) { return 0; }

// The caller's descriptor of a directory: HOOK acts on it by file-system
// type, HOOKALL only logs. 0 or EINVAL.
int hookDescriptor(intptr_t arg, bool act) {
  int32_t fd = -1;
  if (copyin(reinterpret_cast<const void*>(arg), &fd, sizeof(fd)) != 0) return EFAULT;
  // getf holds the file until releasef below, so a path added after the null check must still
  // reach that call. A null result holds nothing and may return directly.
  file_t* fp = getf(fd);
  if (fp == nullptr) {
    OSL_Log(LOG_Error, "brimvex_ioctl: hook cmd failed fd:%d fil:%p\n", static_cast<int>(fd),
            static_cast<void*>(fp));
    return EINVAL;
  }
  OSL_Log(LOG_Debug1, "brimvex_ioctl: hook cmd fd:%d fil:%p\n", static_cast<int>(fd),
          static_cast<void*>(fp));
  int rc = 0;
  vnode_t* vp = fp->f_vnode;
  if (vp != nullptr && vp->v_type == VDIR) {
    const int type = vp->v_vfsp != nullptr ? vp->v_vfsp->vfs_fstype : 0;
    OSL_Log(LOG_Debug1, " fstype %d", type);
    if (!act) {
      OSL_Log(LOG_Debug2, "Hookall called");
    } else if (type == VFSTYPE_NFS) {
      // hook returns a slot index or -1, not an error number, so its result is not passed on.
      // Other file-system types are accepted and left unpatched.
      hook(vp, 1);
    } else if (type == VFSTYPE_DEV) {
      hook(vp, 0);
    }
  } else if (vp != nullptr) {
    OSL_Log(LOG_Error, "brimvex_ioctl: hook cmd failed fd:%d fil:%p vnode:%p type:%d\n",
            static_cast<int>(fd), static_cast<void*>(fp), static_cast<void*>(vp),
            static_cast<int>(vp->v_type));
    rc = EINVAL;
  } else {
    OSL_Log(LOG_Error, "brimvex_ioctl: hook cmd failed fd:%d fil:%p vnode:%p\n",
            static_cast<int>(fd), static_cast<void*>(fp), static_cast<void*>(vp));
    rc = EINVAL;
  }
  releasef(fd);
  return rc;
}

int addFused(intptr_t arg) {
  auto fuse = record<FuseRecord>("FUSR");
  if (!fuse) return ENOMEM;
  if (copyin(reinterpret_cast<const void*>(arg), fuse.get(), sizeof(FuseRecord)) != 0)
    return EFAULT;
  cutText(fuse->name, sizeof(fuse->name));
  cutText(fuse->host, sizeof(fuse->host));
  cutText(fuse->share, sizeof(fuse->share));
  OSL_Log(LOG_Debug1, "IOCTL addFused mount:[%s] share:[%s] host:[%s]\n", fuse->name,
          fuse->share, fuse->host);
  // The volume entry goes in before the mount and is taken out again if the mount fails, so the
  // two stay in step.
  fvi_addFusedVolInfo(fuse->name, nullptr);
  const int32_t rc = fsf_GetAndAddMount(fuse.get(), nullptr, nullptr);
  if (rc != 0) fvi_removeFusedVolInfo(fuse->name);
  OSL_Log(LOG_Debug1, "addFused result:%d\n", static_cast<int>(rc));
  return rc;
}

int removeFused(intptr_t arg) {
  char path[FSF_IOCTL_PATH_BYTES];
  if (copyin(reinterpret_cast<const void*>(arg), path, sizeof(path)) != 0) return EFAULT;
  cutText(path, sizeof(path));
  const int32_t rc = fsf_RemoveMount(path, nullptr);
  // A refused removal changes nothing.
  if (rc == 0) {
    fvi_removeFusedVolInfo(path);
    unhookUnlessFused(path);
  }
  OSL_Log(LOG_Debug1, "removeFused result:%d\n", static_cast<int>(rc));
  return rc;
}

int getStats(intptr_t arg) {
  auto s = record<FsfStats>("STAT");
  if (!s) return ENOMEM;
  fsf_getStats(s.get());
  return copyout(s.get(), reinterpret_cast<void*>(arg), sizeof(FsfStats)) == 0 ? 0 : EFAULT;
}

int setStats(intptr_t arg) {
  auto s = record<FsfStats>("STAT");
  if (!s) return ENOMEM;
  if (copyin(reinterpret_cast<const void*>(arg), s.get(), sizeof(FsfStats)) != 0) return EFAULT;
  fsf_setStats(s.get());
  return 0;
}

int getConfig(intptr_t arg) {
  auto c = record<FsfConfig>("CONF");
  if (!c) return ENOMEM;
  fsf_getConfig(c.get());
  return copyout(c.get(), reinterpret_cast<void*>(arg), sizeof(FsfConfig)) == 0 ? 0 : EFAULT;
}

int setConfig(intptr_t arg) {
  auto c = record<FsfConfig>("CONF");
  if (!c) return ENOMEM;
  if (copyin(reinterpret_cast<const void*>(arg), c.get(), sizeof(FsfConfig)) != 0) return EFAULT;
  fsf_configLock();
  const int rc = fsf_setConfig(c.get());
  fsf_configUnlock();
  // A record with settings the module cannot run with is refused whole.
  if (rc != 0) return EINVAL;
  // The accepted record may name another level or destination, so the log is pointed at the
  // settings now in force.
  OSL_SetLog(&g_BrimvexConfig->logLevel, g_BrimvexConfig->logDest, LOG_IDENT);
  return 0;
}

int listFused(intptr_t arg) {
  auto fuse = record<FuseRecord>("FUSR");
  if (!fuse) return ENOMEM;
  if (copyin(reinterpret_cast<const void*>(arg), fuse.get(), sizeof(FuseRecord)) != 0)
    return EFAULT;
  if (fsf_copyMountRecord(fuse->index, fuse->name, fuse->host, fuse->share) != 0) return -1;
  cutText(fuse->name, sizeof(fuse->name));
  cutText(fuse->host, sizeof(fuse->host));
  cutText(fuse->share, sizeof(fuse->share));
  return copyout(fuse.get(), reinterpret_cast<void*>(arg), sizeof(FuseRecord)) == 0 ? 0 : EFAULT;
}

int command(intptr_t arg) {
  sanmem_ptr<char> line(static_cast<char*>(sanmem_memalign(-8, FSF_IOCTL_COMMAND_BYTES, "CMDL")));
  sanmem_ptr<char> reply(static_cast<char*>(sanmem_memalign(-8, FSF_IOCTL_REPLY_BYTES, "CMDR")));
  if (!line || !reply) return ENOMEM;
  // Copies all 1024 bytes however short the text is, so the caller's buffer must be readable to
  // that length, and writable for 4096 because the reply goes back to the same address.
  if (copyin(reinterpret_cast<const void*>(arg), line.get(), FSF_IOCTL_COMMAND_BYTES) != 0)
    return EFAULT;
  line.get()[FSF_IOCTL_COMMAND_BYTES - 1] = 0;
  const int32_t rc = fsf_processConfig(reply.get(), line.get(),
                                       static_cast<int32_t>(FSF_IOCTL_REPLY_BYTES));
  if (copyout(reply.get(), reinterpret_cast<void*>(arg), FSF_IOCTL_REPLY_BYTES) != 0) return EFAULT;
  return rc;
}

// The commands of the portable layers.
int unix_driver_ioctl(int cmd, intptr_t arg) {
  switch (cmd) {
    case FSF_IOCTL_GETSTATS: return getStats(arg);
    case FSF_IOCTL_SETSTATS: return setStats(arg);
    case FSF_IOCTL_GETCONFIG: return getConfig(arg);
    case FSF_IOCTL_SETCONFIG: return setConfig(arg);
    case FSF_IOCTL_SEMCLEAR:
      fsf_clearAll();
      // helperQ is made by channel_init, after the driver is installed, so a command can arrive
      // while it is still null.
      if (helperQ != nullptr) sanq_kill(helperQ);
      return 0;
    case FSF_IOCTL_LISTFUSED: return listFused(arg);
    case FSF_IOCTL_COMMAND: return command(arg);
    default:
      OSL_Log(LOG_Error, "unix_driver_ioctl: Invalid cmd:%d\n", cmd);
      return FSF_IOCTL_E_INVALID;
  }
}

int brimvexfs_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int*) {
  OSL_Log(LOG_Debug1, "brimvex_ioclt: cmd %d\n", cmd);
  switch (cmd) {
    case FSF_IOCTL_HOOK: return hookDescriptor(arg, true);
    case FSF_IOCTL_ADDFUSED: return addFused(arg);
    case FSF_IOCTL_REMOVEFUSED: return removeFused(arg);
    case FSF_IOCTL_SETUPFDS: return channel_ioctlSetupFDs(arg);
    case FSF_IOCTL_DAEMONHALTED:
      g_daemonRunning = 0;
      channel_helperHalted();
      OSL_Log(LOG_Debug1, "brimvexfs daemon halted.");
      return 0;
    case FSF_IOCTL_DAEMONSTARTED:
      g_daemonRunning = 1;
      channel_helperStarted();
      OSL_Log(LOG_Debug1, "brimvexfs daemon started.");
      return 0;
    case FSF_IOCTL_UNHOOKALL:
      unhook();
      return 0;
    case FSF_IOCTL_HOOKALL: return hookDescriptor(arg, false);
    default: return unix_driver_ioctl(cmd, arg);
  }
}

int brimvexfs_info(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DDI_FAILURE; }

int brimvexfs_probe(dev_info_t*) {
  cmn_err(CE_NOTE, "brimvexfs_probe\n");
  return DDI_PROBE_DONTCARE;
}

int brimvexfs_attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  cmn_err(CE_NOTE, "brimvexfs_attach\n");
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  const int instance = ddi_get_instance(dip);
  if (ddi_create_minor_node(dip, "character", S_IFCHR, static_cast<minor_t>(instance), DDI_PSEUDO,
                            0) != DDI_SUCCESS) {
    OSL_Log(LOG_Error, "Failed to create minor\n");
  }
  if (ddi_soft_state_zalloc(g_state, instance) != DDI_SUCCESS) return DDI_FAILURE;
  // The start of the 16-byte soft state holds the driver-private pointer.
  auto** soft = static_cast<void**>(ddi_get_soft_state(g_state, instance));
  if (soft != nullptr) *soft = ddi_get_driver_private(dip);
  ddi_report_dev(dip);
  return DDI_SUCCESS;
}

int brimvexfs_detach(dev_info_t*, ddi_detach_cmd_t) { return DDI_SUCCESS; }

// Entries are positional, in the order of cb_ops. The nodev entries (print, dump, devmap, mmap,
// segmap) and nochpoll answer with an error; the null stands for no STREAMS table. D_MP lets entry
// points run at the same time, so they must do their own locking.
struct cb_ops brimvexfs_cb_ops = {
    brimvexfs_open, brimvexfs_close, brimvexfs_strategy, nodev<dev_t, char*>,
    nodev<dev_t, caddr_t, daddr_t, int>, brimvexfs_read, brimvexfs_write, brimvexfs_ioctl,
    nodev<dev_t, void*, offset_t, size_t, size_t*, unsigned>, nodev<dev_t, off_t, int>,
    nodev<dev_t, off_t, void*, caddr_t*, off_t, unsigned, unsigned, unsigned, cred_t*>,
    nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV, brimvexfs_aread, brimvexfs_awrite,
};

struct dev_ops brimvexfs_ops = {
    DEVO_REV,        0, brimvexfs_info, nulldev<dev_info_t*>, brimvexfs_probe, brimvexfs_attach,
    brimvexfs_detach, nodev<dev_info_t*, ddi_reset_cmd_t>, &brimvexfs_cb_ops, nullptr,
    nulldev<dev_info_t*, int, int>};

struct modldrv brimvexfs_modldrv = {&mod_driverops, "Brimvexfs Driver.", &brimvexfs_ops};
struct modlinkage brimvexfs_modlinkage = {MODREV_1, {&brimvexfs_modldrv, nullptr, nullptr, nullptr}};

// The portable layers: log, work queue, LAN client, filter core, line cache.
int32_t unix_init() {
  OSL_SetLog(&g_config.logLevel, "SYSTEM", LOG_IDENT);
  if (channel_init(runCommand) != 0) return -1;
  LAN_InitClient();
  fsf_initialize(&g_config, &g_stats);
  cache_init(&g_config.cache, &g_stats.cache);
  // The settings commands need a usable cache area whatever the cache did.
  fsf_fillCacheDefaults(&g_config.cache);
  fsf_renewStart();
  fsf_aheadStart();
  return 0;
}

void unix_unload() {
  OSL_Log(LOG_Debug1, "cleanup_module started\n");
  channel_fini();
  fsf_renewStop();
  fsf_aheadStop();
  fsf_shutdown();
}

}  // namespace

extern "C" {

// Each failure undoes the steps already done, in reverse order. The soft-state table is set up
// before mod_install because an attach, which allocates from it, can follow as soon as the driver
// is installed.
DDI_API int _init(void) {
  int rc = ddi_soft_state_init(&g_state, SOFT_STATE_BYTES, 0);
  if (rc != 0) {
    cmn_err(CE_NOTE, "Brimvexfs _init failed res%d\n", rc);
    return rc;
  }
  rc = mod_install(&brimvexfs_modlinkage);
  if (rc != 0) {
    cmn_err(CE_NOTE, "Brimvexfs _init failed 2 res:%d\n", rc);
    ddi_soft_state_fini(&g_state);
    return rc;
  }
  g_daemonRunning = 1;
  if (unix_init() != 0) {
    cmn_err(CE_NOTE, "Brimvexfs _init failed 3\n");
    mod_remove(&brimvexfs_modlinkage);
    ddi_soft_state_fini(&g_state);
    return ENOMEM;
  }
  // Set after unix_init, so that these values stand over anything fsf_initialize has put in
  // g_config.
  g_config.pioThreads = 10;
  g_config.logLevel = 2;
  g_config.mmap = MMAP_BAIL;
  // Empties the slot table, which must happen before hook() claims a slot.
  fstypeIdx_init();
  vnops_init();
  kcommands_init();
  fvi_init();
  cmn_err(CE_NOTE, "Brimvex version %s\n", FSF_VERSION_TEXT);
  return 0;
}

DDI_API int _fini(void) {
  OSL_Log(LOG_Debug1, "Brimvexfs_fini\n");
  // Goes first because it can be refused, for instance while the device is open; the module then
  // returns with its layers still running.
  const int rc = mod_remove(&brimvexfs_modlinkage);
  if (rc != 0) {
    OSL_Log(LOG_Debug1, "Brimvexfs_fini mod_remove failed res:%d\n", rc);
    return rc;
  }
  g_daemonRunning = 0;
  // The vectors are restored before the filter core goes down, so new file calls no longer enter
  // the hooks.
  unhook();
  unix_unload();
  vnops_fini();
  kcommands_fini();
  fvi_destroy();
  // Comes after the layers above, since kcommands_fini still returns blocks with sanmem_free.
  sanmem_destroy();
  ddi_soft_state_fini(&g_state);
  return 0;
}

DDI_API int _info(struct modinfo* modinfop) { return mod_info(&brimvexfs_modlinkage, modinfop); }

}  // extern "C"
