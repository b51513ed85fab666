// The unix I/O layer between the vnode hooks and the filter core: opens
// through the EXCLUDE lists, the choice of NFS, line cache or direct path per
// transfer, the per-file and global locks, and the line cache's back end.
#pragma once
#include <cstdint>

#include "directio/blockio.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "lan/results.h"
#include "runtime/osl.h"

struct IR;
struct VmemDesc;
struct CacheHandle;

// The record's semaphore, then the global I/O lock while SYNCIO is on;
// given back in the opposite order.
class UnixIoLocks {
 public:
  explicit UnixIoLocks(IR* ir) : fileSem_(ir != nullptr ? ir->fileSem : nullptr) {
    if (fileSem_ != nullptr) OSL_SemDown(fileSem_);
    if (g_BrimvexConfig->syncIO == 1 && bigALock != nullptr) {
      big_ = bigALock;
      OSL_SemDown(big_);
    }
  }
  ~UnixIoLocks() {
    if (big_ != nullptr) OSL_SemUp(big_);
    if (fileSem_ != nullptr) OSL_SemUp(fileSem_);
  }
  UnixIoLocks(const UnixIoLocks&) = delete;
  UnixIoLocks& operator=(const UnixIoLocks&) = delete;

 private:
  OslSemaphore fileSem_;
  OslSemaphore big_ = nullptr;
};

struct UnixOpenHandle {
  IR* ir;
  void* openVnode;  // null once that open closed while others remain
  CacheHandle* cache;
  int32_t lastClose;  // set while the last close writes the cache back
};

// *counted (when given): a record counts the open, so its close is to end it.
int32_t unix_open(const char* path, uint64_t inode, uint64_t inode2, void* vnode, int64_t size,
                  uint32_t mode, uint64_t reuse, int32_t noCache, bool* counted = nullptr);
[[nodiscard]] int32_t unix_read(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved);
[[nodiscard]] int32_t unix_write(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved);
// A write at the end of the file, found under the record's locks; *offset
// becomes that end, then where the write ended.
[[nodiscard]] int32_t unix_append(IR* ir, VmemDesc* buffer, int64_t* offset, int32_t direct, int64_t* moved);
[[nodiscard]] int32_t unix_close(IR* ir, void* vnode);
[[nodiscard]] int32_t unix_flush(IR* ir, int64_t start, int64_t length, int32_t mode);
// fsync of a fused file: the cache's dirty lines written back, then the
// size told to the controller (over NFS when it does not take it); the first
// error, -1 for a null record.
[[nodiscard]] int32_t unix_sync(IR* ir);
// A close(2) of a fused file: as unix_sync; the last open of a writer also
// gives its lease back with the final size (the record lives on and takes a
// new lease at its next transfer).
[[nodiscard]] int32_t unix_closeFlush(IR* ir);
// The line cache's back end: one range by the direct path or over NFS.
[[nodiscard]] int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* buffer,
                                  int64_t offset, int64_t* count);
// 1 when name matches the comma-separated list ("-" none, "*" all).
int unix_match(const char* name, const char* list);

// The range through the file system's own read or write; 0 or -1.
[[nodiscard]] int32_t unix_cache_cb(IR* ir, void* vnode, int32_t op, VmemDesc* buffer,
                                    int64_t offset, uint64_t* count);
int32_t unix_flush_cb(IR* ir, void* vnode);
// The file's size through the file system's own setattr, with the open's
// credentials (filp); 0 or -1.
int32_t unix_setSize_cb(void* vnode, void* filp, int64_t size);
// The file's size and change time (ns) through the file system's own
// getattr; 0 or -1.
int32_t unix_getAttr_cb(void* vnode, int64_t* size, int64_t* change);
// 1 while a helper serves the work queue, else 0.
int32_t unix_helperServes_cb();
