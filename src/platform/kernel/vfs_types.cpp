// The host's own file-system types and the mounts it makes at start-up.
#include <cstdlib>
#include <sys/stat.h>

#include "platform/kernel/vfs_host.h"
#include "platform/kernel/vfs_hostdir.h"
#include "platform/kernel/vfs_mountsvc.h"
#include "platform/kernel/vfs_nfs.h"
#include "platform/prefix.h"

namespace {
vnodeops_t g_dev_ops;
bool g_started = false;
}  // namespace

int vfs_start() {
  if (g_started) return 0;
  hostdir_fill_ops(&g_dev_ops, "dev");
  if (!vfs_register_type(VFSTYPE_DEV, "dev", &g_dev_ops, &hostdir_vfsops)) return EEXIST;
  if (int rc = nfs_register_type(); rc != 0) {
    vfs_unregister_type(VFSTYPE_DEV);
    return rc;
  }
  g_started = true;
  // The device names: the directory under the path prefix, when there is one.
  std::string dev = prefix_path("/dev");
  struct stat st {};
  if (stat(dev.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    vfs_t* v = nullptr;
    if (int rc = hostdir_mount(VFSTYPE_DEV, dev, "/dev", dev, &v); rc != 0)
      cmn_err(CE_WARN, "kernelhost: cannot mount the device names %s: %d", dev.c_str(), rc);
  }
  if (int rc = vfs_mount_service_start(); rc != 0)
    cmn_err(CE_WARN, "kernelhost: no mount service at %s: %d", vfs_mount_socket_path().c_str(), rc);
  return 0;
}

void vfs_stop() {
  if (!g_started) return;
  // Mounts still in use by applications are left to the process's exit.
  if (!vfs_mount_service_stop()) return;
  std::vector<vfs_t*> all = vfs_list();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    vfs_remove(*it, CRED());
  }
  nfs_unregister_type();
  vfs_unregister_type(VFSTYPE_DEV);
  g_started = false;
}
