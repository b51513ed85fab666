// The unix I/O layer between the vnode hooks and the filter core.
#pragma once
#include <cstdint>

struct IR;
struct VmemDesc;
struct CacheHandle;
struct vnode;

// The glue's handle of a filtered open (IR.openHandle).
struct UnixOpenHandle {
  IR* ir;
  struct vnode* openVnode;  // the opening vnode; null once it closed while others remain
  CacheHandle* cache;       // null when the cache failed to open
};

// Registers an open of a file on a fused mount; 0, -370 (excluded) or the core's error.
int32_t unix_open(const char* path, uint64_t inode, uint64_t inode2, struct vnode* openVnode,
                  int64_t size, uint32_t mode, uint64_t reuse, int32_t noCache);
// One transfer of a filtered file at *offset; *moved receives the bytes moved.
int32_t unix_read(IR* ir, VmemDesc* desc, int64_t* offset, int32_t direct, uint64_t* moved);
int32_t unix_write(IR* ir, VmemDesc* desc, int64_t* offset, int32_t direct, uint64_t* moved);
// Closes one open of the record.
int32_t unix_close(IR* ir, struct vnode* closingVnode);
// Writes back (and with mode 2 drops) a range of the file's cache; length -1: to the end.
int32_t unix_flush(IR* ir, int64_t start, int64_t length, int32_t mode);
// 1 when the name matches the comma-separated name list, else 0.
int32_t unix_match(const char* name, const char* list);
// The line cache's back end: one read (0) or write (1) of a byte range;
// count in: wanted, out: moved. 0 or an error.
int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* data, int64_t offset, int64_t* count);
