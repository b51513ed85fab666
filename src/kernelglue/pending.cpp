// Stand-ins for calls whose real definitions are not in this tree yet; each
// fails. Nothing may rely on what they do.
#include "filter/callbacks.h"
#include "filter/mount.h"
#include "kernelglue/unixio.h"

// Fusing is not available: every fuse fails.
int32_t fsf_GetAndAddMount(const FuseRecord*, const VolCookie*, FsfMount**) { return -1; }
// Unfusing is not available.
int32_t fsf_RemoveMount(const char*, const VolCookie*) { return -1; }
// The mount table is empty.
FsfMount* fsf_volGet_cb(int32_t) { return nullptr; }
// No fused file can be opened: the hooks pass everything to NFS.
int32_t unix_open(const char*, uint64_t, uint64_t, struct vnode*, int64_t, uint32_t, uint64_t, int32_t) {
  return -1;
}
int32_t unix_read(IR*, VmemDesc*, int64_t*, int32_t, uint64_t*) { return -1; }
int32_t unix_write(IR*, VmemDesc*, int64_t*, int32_t, uint64_t*) { return -1; }
int32_t unix_close(IR*, struct vnode*) { return -1; }
int32_t unix_flush(IR*, int64_t, int64_t, int32_t) { return -1; }
int32_t unix_match(const char*, const char*) { return 0; }
int32_t cache_io_cb(UnixOpenHandle*, int32_t, VmemDesc*, int64_t, int64_t*) { return -1; }
int32_t vmem_memcpy_cb(VmemDesc*, VmemDesc*, int32_t) { return -1; }
