// Stand-ins for the core's transfers, the line cache and the NFS transfer
// below the unix I/O layer, recording which path each request took.
#include "unixio_fakes.h"

#include <thread>

#include "directio/vmem.h"
#include "filter/fsfcore.h"
#include "filter/fsfdio.h"
#include "filter/fsfrw.h"
#include "filter/linecache.h"
#include "kernelglue/unixio.h"
#include "kernelglue/unixio_testing.h"

// Stands in for the functions that the unix I/O layer calls below itself. Values preset in g_io
// steer their results, and a request for a transfer, flush or close leaves a short tag in
// g_io.paths, so a test can compare the exact order of calls. cache_open keeps the back-end
// handle, because cache_close may send a line back up through cache_io_cb, which then calls the
// core or NFS fakes here.
UnixIoFakes g_io;

namespace {
CacheHandle g_cache{};
UnixOpenHandle* g_backEnd = nullptr;
char g_line[512];
}

namespace {

int32_t fake_read(IR*, int64_t* position, VmemDesc* buffer, int64_t* moved) {
  g_io.paths.push_back("core-read");
  if (g_io.coreResult != 0) return g_io.coreResult;
  *moved = static_cast<int64_t>(buffer->nBytes);
  *position += *moved;
  return 0;
}
int32_t fake_write(IR*, int64_t* position, VmemDesc* buffer, int64_t* moved) {
  if (g_io.trackWrites) {
    // Overlap is counted, never waited for: a second writer inside shows.
    const int now = ++g_io.inFlight;
    int seen = g_io.mostInFlight.load();
    while (now > seen && !g_io.mostInFlight.compare_exchange_weak(seen, now)) {
    }
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --g_io.inFlight;
    *moved = static_cast<int64_t>(buffer->nBytes);
    *position += *moved;
    return 0;
  }
  g_io.paths.push_back("core-write");
  if (g_io.coreResult != 0) return g_io.coreResult;
  *moved = static_cast<int64_t>(buffer->nBytes);
  *position += *moved;
  return 0;
}
int32_t fake_close(IR*) {
  g_io.paths.push_back("core-close");
  return g_io.closeResult;
}
int32_t fake_giveBackLease(IR*) {
  g_io.paths.push_back("core-giveback");
  return g_io.closeResult;
}
int32_t fake_flushFileSize(IR*) {
  g_io.paths.push_back("core-setsize");
  return g_io.sizeResult;
}
int32_t fake_flush(IR*) {
  g_io.paths.push_back("core-flush");
  return 0;
}
int32_t fake_appriseZ(IR*, int64_t) { return 0; }

int32_t fake_reserve(IR*, int64_t offset, int64_t count) {
  g_io.reserves.push_back({offset, count});
  return g_io.reserveResult;
}

// The layer reaches these stand-ins of the core in every test.
const bool g_coreFaked = [] {
  g_unixCoreCalls = UnixCoreCalls{fake_read,          fake_write, fake_close,    fake_giveBackLease,
                                  fake_flushFileSize, fake_flush, fake_appriseZ, fake_reserve};
  return true;
}();

}  // namespace

int32_t cache_open(CacheHandle** handle, UnixOpenHandle* backEnd) {
  g_backEnd = backEnd;
  *handle = g_io.cacheOpens ? &g_cache : nullptr;
  return g_io.cacheOpens ? 0 : 5;
}
int32_t cache_close(CacheHandle*) {
  g_io.paths.push_back("cache-close");
  if (!g_io.closeWritesBack) return 0;
  VmemDesc d{reinterpret_cast<uintptr_t>(g_line), sizeof g_line, VMEM_ADDR_KERNEL, 0};
  int64_t n = sizeof g_line;
  // The write-back's result becomes the result of the close, which is how a failed last write
  // shows.
  return cache_io_cb(g_backEnd, 1, &d, 4096, &n);
}
int32_t cache_io(CacheHandle*, int32_t op, VmemDesc*, int64_t, int64_t* count) {
  g_io.paths.push_back(op == 0 ? "cache-read" : "cache-write");
  *count = g_io.cacheMoves;
  return 0;
}
int32_t cache_flush(CacheHandle*, int64_t offset, int64_t count, int32_t mode) {
  g_io.paths.push_back("cache-flush");
  g_io.flushes.push_back({offset, count, mode});
  return g_io.flushResult;
}

int32_t unix_cache_cb(IR*, void*, int32_t op, VmemDesc*, int64_t, uint64_t*) {
  g_io.paths.push_back(op == 0 ? "nfs-read" : "nfs-write");
  return g_io.nfsResult;
}

int32_t unix_getAttr_cb(void*, int64_t* size, int64_t* change) {
  *size = g_io.attrSize;
  *change = g_io.attrChange;
  return g_io.attrResult;
}

int32_t unix_helperServes_cb() { return g_io.helperServes; }

int32_t unix_setSize_cb(void*, void*, int64_t size) {
  g_io.paths.push_back("nfs-setsize " + std::to_string(size));
  return g_io.nfsResult;
}
