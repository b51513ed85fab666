// No NFS below: every transfer fails.
#include "kernelglue/unixio.h"

int32_t unix_cache_cb(IR*, void*, int32_t, VmemDesc*, int64_t, uint64_t*) { return -1; }
