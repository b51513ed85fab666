// The per-file line cache: a few fixed-size lines of a file in kernel
// memory, primed by one large back-end read and written back as one
// transfer; large requests and requests while memory is short go straight
// to the back end (cache_io_cb).
#pragma once
#include <cstdint>

#include "directio/vmem.h"
#include "filter/fsfconfig.h"
#include "filter/sharedsem.h"
#include "lan/results.h"

struct UnixOpenHandle;

constexpr int32_t CACHE_FLUSH_DROP = 0;        // drop without writing back
constexpr int32_t CACHE_FLUSH_KEEP = 1;        // write back dirty lines, keep them
constexpr int32_t CACHE_FLUSH_WRITE_DROP = 2;  // write back and drop

struct CacheHandle;

struct CacheLine {
  CacheLine* next;
  CacheHandle* owner;
  uint8_t* data;
  int64_t size;       // bytes of data: the line size when it was made
  int64_t nbytes;     // valid length from the line's start
  uint32_t dirty;
  int64_t offset;     // a multiple of size
  uint32_t notPrimed; // made for a write at its start without reading
  int64_t benefited;  // bytes moved for requests that found the line
};

struct CacheHandle {
  CacheLine* lines;   // newest first
  int32_t count;
  SharedSem* lock;
  UnixOpenHandle* backend;
  int32_t error;      // a failed write-back no request has reported yet
  int64_t nextOffset; // where the open's previous transfer ended (under lock)
};

// 1 when lines can be made with these CACHE values: a positive line size
// (32 bits) below a positive memory budget; else 0, and requests go
// straight to the back end.
int cache_settingsValid(int64_t lineSize, int64_t maxMemory);
// Binds the settings and counters and applies the defaults once.
void cache_init(CacheConfig* config, CacheStats* stats);
// 0, or 5 when the handle cannot be allocated.
int32_t cache_open(CacheHandle** out, UnixOpenHandle* backend);
// Writes back and drops every line and frees the handle; the first error of
// the file not reported yet (0 none).
int32_t cache_close(CacheHandle* cp);
// count in: bytes wanted, out: bytes moved (a prefix of the request).
// BLKIO_E_COPY when the caller's buffer cannot be copied: a line it was to
// go into keeps what it held before.
[[nodiscard]] int32_t cache_io(CacheHandle* cp, int32_t op, VmemDesc* data, int64_t offset,
                               int64_t* count);
// count -1: the whole file. The first write-back error; a line whose
// write-back failed stays dirty and is kept.
[[nodiscard]] int32_t cache_flush(CacheHandle* cp, int64_t offset, int64_t count, int32_t mode);
int32_t cache_setSize(CacheHandle* cp, int64_t size);
