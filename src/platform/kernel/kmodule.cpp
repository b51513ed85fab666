// Module loading and linkage, device instances, minor nodes and soft state.
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "platform/kernel/khost.h"
#include "platform/kernel/vfs_host.h"
#include "platform/prefix.h"

// Loads driver modules, links them to the host and takes them down again. kmod_load opens the
// object and calls its init, which is expected to come back through mod_install; then it attaches
// the driver and starts its minor nodes. kmod_unload calls fini, where mod_remove detaches the
// driver, and closes the object once no thread runs in it. The mod_ functions find their module
// through the current thread, so they work only inside a KModuleCall. Soft state is a separate
// per-driver table of equally sized items.
struct mod_ops mod_driverops = {1};

namespace {

std::mutex g_mods_m;
std::vector<KModule*> g_mods;  // under g_mods_m
// Also changed under g_mods_m. The first module gets 200, the next 201; a number is not given back
// when a load fails later or a module is unloaded.
major_t g_next_major = 200;

struct SoftState {
  size_t size;
  std::mutex m;
  std::map<int, void*> items;
};

// Looks at the first linkage entry only; null when the linkage is missing or of another revision.
struct modldrv* first_driver(struct modlinkage* ml) {
  if (!ml || ml->ml_rev != MODREV_1) return nullptr;
  return static_cast<struct modldrv*>(ml->ml_linkage[0]);
}

// "/drv/foo.so" gives "foo". Without a slash, npos + 1 wraps to 0 and the whole string is the base
// name. A file called just ".so" keeps its name, so the result does not become empty.
std::string module_name(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0)
    base.resize(base.size() - 3);
  return base;
}

}  // namespace

extern "C" {

int mod_install(struct modlinkage* ml) {
  KModule* m = kt_current()->module;
  struct modldrv* drv = first_driver(ml);
  if (!m || !drv || !drv->drv_dev_ops) return EINVAL;
  struct dev_ops* ops = drv->drv_dev_ops;
  if (ops->devo_rev != DEVO_REV || !ops->devo_cb_ops) return EINVAL;
  std::lock_guard lk(m->m);
  // A second install during the same load is refused, leaving the first linkage and ops in place.
  if (m->installed) return EEXIST;
  m->linkage = ml;
  m->ops = ops;
  m->installed = true;
  return 0;
}

int mod_remove(struct modlinkage* ml) {
  KModule* m = kt_current()->module;
  // Only the linkage given to mod_install is accepted.
  if (!m || m->linkage != ml) return EINVAL;
  {
    std::lock_guard lk(m->m);
    if (!m->installed) return EINVAL;
    if (m->opens > 0) return EBUSY;
    // Set under the lock before detach runs without it, and cleared again if the driver refuses,
    // so that the module stays usable.
    m->removing = true;
  }
  if (m->attached && m->ops->devo_detach &&
      m->ops->devo_detach(&m->dip, DDI_DETACH) != DDI_SUCCESS) {
    std::lock_guard lk(m->m);
    m->removing = false;
    return EBUSY;
  }
  // A null name removes all nodes. This waits for detach to agree, because a refusing driver must
  // keep its devices.
  ddi_remove_minor_node(&m->dip, nullptr);
  std::lock_guard lk(m->m);
  m->attached = false;
  m->installed = false;
  m->removing = false;
  return 0;
}

// Returns 1 when mi was filled and 0 on failure, the reverse of mod_install's convention.
int mod_info(struct modlinkage* ml, struct modinfo* mi) {
  KModule* m = kt_current()->module;
  struct modldrv* drv = first_driver(ml);
  if (!mi || !drv) return 0;
  std::memset(mi, 0, sizeof *mi);
  mi->mi_id = m ? static_cast<int>(m->major) : 0;
  if (m) snprintf(mi->mi_name, sizeof mi->mi_name, "%s", m->name.c_str());
  snprintf(mi->mi_linkinfo, sizeof mi->mi_linkinfo, "%s",
           drv->drv_linkinfo ? drv->drv_linkinfo : "");
  return 1;
}

int ddi_prop_op(dev_t, dev_info_t*, ddi_prop_op_t, int, char*, caddr_t, int*) {
  return DDI_FAILURE;  // no properties
}

int ddi_get_instance(dev_info_t* dip) { return dip ? dip->instance : -1; }
void* ddi_get_driver_private(dev_info_t* dip) { return dip ? dip->priv : nullptr; }
void ddi_set_driver_private(dev_info_t* dip, void* data) {
  if (dip) dip->priv = data;
}
void ddi_report_dev(dev_info_t* dip) {
  if (dip && dip->mod) cmn_err(CE_CONT, "!%s%d is /pseudo/%s@%d", dip->mod->name.c_str(),
                               dip->instance, dip->mod->name.c_str(), dip->instance);
}
const char* ddi_driver_name(dev_info_t* dip) {
  return dip && dip->mod ? dip->mod->name.c_str() : "";
}

int ddi_create_minor_node(dev_info_t* dip, const char* name, int spec_type, minor_t minor_num,
                          const char*, int) {
  // A slash is refused because the name becomes the last part of the node's socket path.
  if (!dip || !dip->mod || !name || !*name || spec_type != S_IFCHR || std::strchr(name, '/'))
    return DDI_FAILURE;
  for (auto& n : dip->minors)
    if (n->name == name || n->minor == minor_num) return DDI_FAILURE;
  auto n = std::make_unique<KMinorNode>();
  n->dip = dip;
  n->name = name;
  n->minor = minor_num;
  // For module "foo", instance 0 and name "ctl" the path is /devices/pseudo/foo@0:ctl under the
  // prefix.
  n->path = prefix_path("/devices/pseudo/" + dip->mod->name + "@" +
                        std::to_string(dip->instance) + ":" + name);
  if (!kserver_bind(n.get())) return DDI_FAILURE;
  KMinorNode* raw = n.get();
  dip->minors.push_back(std::move(n));
  // Nodes made during attach are only bound here; kmod_load starts them once attach has succeeded,
  // so no request reaches a half-attached driver.
  if (dip->mod->attached) kserver_start(raw);
  return DDI_SUCCESS;
}

void ddi_remove_minor_node(dev_info_t* dip, const char* name) {
  if (!dip) return;
  for (auto it = dip->minors.begin(); it != dip->minors.end();) {
    if (!name || (*it)->name == name) {
      // Must come before the erase, which destroys the node being served.
      kserver_stop(it->get());
      it = dip->minors.erase(it);
    } else {
      ++it;
    }
  }
}

int ddi_soft_state_init(void** state_p, size_t size, size_t) {
  if (!state_p || size == 0) return EINVAL;
  auto* s = new SoftState;
  s->size = size;
  *state_p = s;
  return 0;
}

int ddi_soft_state_zalloc(void* state, int item) {
  auto* s = static_cast<SoftState*>(state);
  if (!s || item < 0) return DDI_FAILURE;
  std::lock_guard lk(s->m);
  // An item in use is not replaced; its memory stays with whoever allocated it.
  if (s->items.count(item)) return DDI_FAILURE;
  s->items[item] = kmem_zalloc(s->size, KM_SLEEP);
  return DDI_SUCCESS;
}

void* ddi_get_soft_state(void* state, int item) {
  auto* s = static_cast<SoftState*>(state);
  if (!s) return nullptr;
  // The lock covers the lookup only. The returned pointer stays good until the item is freed, so
  // the driver must not free an item still in use.
  std::lock_guard lk(s->m);
  auto it = s->items.find(item);
  return it == s->items.end() ? nullptr : it->second;
}

void ddi_soft_state_free(void* state, int item) {
  auto* s = static_cast<SoftState*>(state);
  if (!s) return;
  std::lock_guard lk(s->m);
  auto it = s->items.find(item);
  if (it == s->items.end()) return;
  kmem_free(it->second, s->size);
  s->items.erase(it);
}

// Frees items still left and takes no lock, so no other thread may be using the table. Clearing
// the pointer makes a second call do nothing.
void ddi_soft_state_fini(void** state_p) {
  if (!state_p || !*state_p) return;
  auto* s = static_cast<SoftState*>(*state_p);
  for (auto& [item, p] : s->items) kmem_free(p, s->size);
  delete s;
  *state_p = nullptr;
}

}  // extern "C"

// Sets *out only on success; each failure path closes the object again and frees the record.
std::string kmod_load(const std::string& path, KModule** out) {
  auto m = std::make_unique<KModule>();
  m->path = path;
  m->name = module_name(path);
  m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) return std::string("dlopen failed: ") + dlerror();
  m->init = reinterpret_cast<int (*)()>(dlsym(m->handle, "ddi_module_init"));
  m->fini = reinterpret_cast<int (*)()>(dlsym(m->handle, "ddi_module_fini"));
  m->info = reinterpret_cast<int (*)(struct modinfo*)>(dlsym(m->handle, "ddi_module_info"));
  if (!m->init || !m->fini || !m->info) {
    dlclose(m->handle);
    return "the module lacks _init, _fini or _info";
  }
  {
    std::lock_guard lk(g_mods_m);
    m->major = g_next_major++;
  }
  // Set before init runs, since creating a minor node needs the module's name through dip->mod.
  m->dip.mod = m.get();
  m->dip.instance = 0;
  int rc;
  {
    KModuleCall call(m.get());
    rc = m->init();
  }
  if (rc != 0 || !m->installed) {
    // Init reported success without a mod_install, so fini gets to undo whatever it did. After an
    // error from init, fini is not called.
    if (rc == 0) {
      KModuleCall call(m.get());
      m->fini();
    }
    ddi_remove_minor_node(&m->dip, nullptr);
    dlclose(m->handle);
    return rc != 0 ? "_init failed: " + std::to_string(rc) : "_init installed no driver";
  }
  int arc = DDI_SUCCESS;
  {
    KModuleCall call(m.get());
    if (m->ops->devo_probe) m->ops->devo_probe(&m->dip);
    arc = m->ops->devo_attach ? m->ops->devo_attach(&m->dip, DDI_ATTACH) : DDI_FAILURE;
  }
  if (arc != DDI_SUCCESS) {
    {
      KModuleCall call(m.get());
      ddi_remove_minor_node(&m->dip, nullptr);
      // Init succeeded, so the driver's own cleanup must run, and before dlclose takes its code
      // away.
      m->fini();
    }
    dlclose(m->handle);
    return "attach failed";
  }
  {
    std::lock_guard lk(m->m);
    m->attached = true;
  }
  // attached is already true here, so nodes created from now on are started by
  // ddi_create_minor_node itself.
  for (auto& n : m->dip.minors) kserver_start(n.get());
  struct modinfo mi{};
  {
    KModuleCall call(m.get());
    m->info(&mi);
  }
  cmn_err(CE_CONT, "kernelhost: loaded %s (%s)", m->name.c_str(), mi.mi_linkinfo);
  std::lock_guard lk(g_mods_m);
  // The list holds a plain pointer; release below passes the record on, so it outlives this
  // function.
  g_mods.push_back(m.get());
  *out = m.release();
  return "";
}

int kmod_unload(KModule* m) {
  int rc;
  {
    KModuleCall call(m);
    // The call scope ends before the wait below, or this thread's own count would keep active
    // above zero.
    rc = m->fini();
  }
  if (rc != 0) {
    cmn_err(CE_NOTE, "kernelhost: %s: _fini refused (%d); the module stays loaded",
            m->name.c_str(), rc);
    return rc;
  }
  {
    std::unique_lock lk(m->m);
    // Threads still in module code must return first; dlclose would unmap the instructions under
    // them.
    m->cv.wait(lk, [m] { return m->active == 0; });
  }
  // Application requests that entered the module's vnode hooks before _fini
  // took them out of the vectors run to their end before the code goes.
  while (!vfs_drain_callers(30000))
    cmn_err(CE_WARN, "kernelhost: %s: waiting for file-system callers to leave",
            m->name.c_str());
  ddi_remove_minor_node(&m->dip, nullptr);
  dlclose(m->handle);
  cmn_err(CE_CONT, "kernelhost: unloaded %s", m->name.c_str());
  std::lock_guard lk(g_mods_m);
  std::erase(g_mods, m);
  // The record stays: connections not yet opened may still look at it.
  return 0;
}
