// Stand-ins for calls whose real definitions are not in this tree yet; each
// fails. Nothing may rely on what they do.
#include "filter/callbacks.h"
#include "filter/linecache.h"
#include "filter/mount.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"

char g_BlockLunList[BLOCKLUN_LIST_BYTES];
char g_mmapFailList[1024];
char g_mmapBailList[1024];

// Fusing is not available: every fuse fails.
int32_t fsf_GetAndAddMount(const FuseRecord*, const VolCookie*, FsfMount**) { return -1; }
// Unfusing is not available.
int32_t fsf_RemoveMount(const char*, const VolCookie*) { return -1; }
// The mount table is empty.
FsfMount* fsf_volGet_cb(int32_t) { return nullptr; }
// The line cache is not available.
void cache_init(CacheConfig*, CacheStats*) {}
// No kernel-only commands: the reply stays as it is, the result is an error.
int32_t fsf_processConfig_cb(char*, char*, char*, char*, char*, char*) { return -1; }
// No hook slots.
void fstypeIdx_init() {}
// Installation is refused.
int hook(struct vnode*, int) { return -1; }
// Nothing is patched, nothing to restore.
void unhook() {}
// Nothing is patched, nothing to restore.
void unhookByName(const char*) {}
// The device file system cannot be hooked.
int OSL_hookDevFS() { return -1; }
// Nothing is patched, nothing to restore.
void OSL_unhookDevFS() {}
// No inode-name list.
void inh_init() {}
// No inode-name list.
void inh_destroy() {}
