// Block I/O dispatch: one block-aligned request on the disks of a volume,
// after its canonical extents passed the state checks.
#pragma once
#include <cstdint>

#include "directio/vmem.h"
#include "lan/records.h"
#include "lan/results.h"
#include "runtime/osl.h"

struct IR;

typedef void (*BlockIoLogFn)(const char* format, ...);

struct BlockIoRequest {
  BlockIoLogFn logfn;         // engine log lines, none when null
  uint32_t flg;               // BLOCKIO_READ or BLOCKIO_WRITE
  uint32_t align;             // the volume's block size
  VolInfo* vol;
  FSMapInfo* map;             // the file's map
  int64_t offset;             // file offset of the first byte
  VmemDesc addr;              // the data buffer; nBytes is the length
  uint32_t maxUnalignedXfer;  // MAXUNALIGNEDXFER at the time of the request
  IR* ptr;                    // the open file; its mount holds the disks
  int32_t stripeError;        // first nonzero result of a stripe thread
  OslSemaphore doneSem;       // completion of the stripe threads
};

constexpr uint32_t BLOCKIO_READ = 0;
constexpr uint32_t BLOCKIO_WRITE = 1;

// Transfers a block-aligned request: 0, a BlockIoResult, or the result of
// the canonical conversion (which transfers nothing).
[[nodiscard]] int32_t blockio_parallelBlockIO(BlockIoRequest* request);

// Platform transfer of every extent of canon, in order, between its disk and
// the next bytes of request->addr: 0, or -1 at the first failure.
[[nodiscard]] int32_t blockio_doIO_cb(BlockIoRequest* request, FSMapInfo* canon);

// 0 when every extent of canon that moves bytes names a disk the request's
// mount holds; else FS_E_INVALID_MAP.
int32_t directio_CheckHeldDisks(const BlockIoRequest* request, const FSMapInfo* canon);
