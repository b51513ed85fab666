// The Unix I/O layer.
#pragma once
#include <cstdint>

#include "directio/vmem.h"

struct UnixOpenHandle;

// The line cache's back end: one read (0) or write (1) of a byte range;
// count in: wanted, out: moved. 0 or an error.
int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* data, int64_t offset, int64_t* count);
