// Test ioctls of the direct I/O test module: disks held as the hand-over
// holds them, and the engine run on them for the calling process.
#pragma once
#include <cstdint>

constexpr int DIOT_HOLD = 2001;     // DiotHold: getf + hold of each descriptor (-1: no disk)
constexpr int DIOT_RELEASE = 2002;  // drops every held disk
constexpr int DIOT_RUN = 2003;      // DiotRun through directIO
constexpr int DIOT_DOIO = 2004;     // DiotRun: map is a canonical map for blockio_doIO_cb
constexpr int DIOT_CLOSE = 2005;    // stripeio_close for the caller
constexpr int DIOT_POOLS = 2006;    // rval: live pools of the caller, threads in the first
constexpr int DIOT_COPY = 2007;     // DiotRun: vmem_memcpy_cb of nBytes between buffer and kernel memory
constexpr int DIOT_OPEN = 2008;     // stripeio_open for the caller with arg threads (PIO on)

constexpr int DIOT_MAX_DISKS = 8;

struct DiotHold {
  int32_t n;
  int32_t fd[DIOT_MAX_DISKS];
};

struct DiotRun {
  uint32_t op;          // 0 read, 1 write
  uint32_t kernel;      // 1: through a kernel buffer the module fills or drains
  uint32_t noPid;       // 1: a user buffer without process id
  uint32_t pio;         // PIO switch and thread count for the request
  uint32_t pioThreads;
  uint32_t maxUnaligned;
  int64_t offset;
  uint64_t buffer;      // caller's address
  uint64_t nBytes;
  uint64_t vol;         // caller's VolInfo
  uint32_t volBytes;
  uint32_t mapBytes;
  uint64_t map;         // caller's FSMapInfo (canonical for DIOT_DOIO)
  int32_t result;
  uint32_t physioCount;  // PhysIO histogram total afterwards
};
