// The per-file line cache.
#pragma once
#include <cstdint>

struct VmemDesc;
struct CacheHandle;

// A cache for one file whose back end is backend (cache_io_cb's handle); 0 or 5.
int32_t cache_open(CacheHandle** handle, void* backend);
// Writes back and drops every line, frees the handle; the pending error.
int32_t cache_close(CacheHandle* handle);
// op 0 read, 1 write; *count in: wanted, out: moved.
int32_t cache_io(CacheHandle* handle, int32_t op, VmemDesc* buffer, int64_t offset, int64_t* count);
// mode 0 drop, 1 write back, 2 write back and drop; count -1 the whole file.
int32_t cache_flush(CacheHandle* handle, int64_t offset, int64_t count, int32_t mode);
