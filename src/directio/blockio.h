// Block I/O dispatch: the request the filter core hands to the engine and
// the engine's results.
#pragma once
#include <cstdint>

#include "directio/vmem.h"
#include "lan/records.h"
#include "runtime/osl.h"

struct IR;

typedef void (*BlockIoLogFn)(const char* format, ...);

struct BlockIoRequest {
  BlockIoLogFn logfn;           // the engine's log function, or none
  uint32_t flg;                 // 0 read, 1 write
  uint32_t align;               // the volume's BlockSize
  VolInfo* vol;
  FSMapInfo* map;
  int64_t offset;               // file offset of the first byte
  VmemDesc addr;                // the data buffer
  uint32_t maxUnalignedXfer;    // MAXUNALIGNEDXFER at the time of the request
  IR* ptr;                      // the open-file record
  int32_t stripeError;          // first nonzero stripe-thread result
  OslSemaphore doneSem;         // stripe threads' completion semaphore
};

enum BlockIoResult : int32_t {
  BLKIO_OK = 0,
  BLKIO_E_IO = -1,              // a physical transfer failed
  BLKIO_E_STATE = -2,           // an extent state the operation may not touch
  BLKIO_E_WRITE_HOLE = -3,      // write into a hole
  BLKIO_E_UNWRITTEN = -4,       // write into allocated but unwritten space
  BLKIO_E_OFFLINE = -5,         // offline extent
  BLKIO_E_INTERNAL = -6,
  BLKIO_E_INTERNAL2 = -7,
  BLKIO_PROCESS_TERM_ERROR = -8,
  BLKIO_E_READ_HOLE = -9,       // read of a hole
  BLKIO_E_NO_EXTENT = -54,      // the AIX LVM converter made no extent
  BLKIO_E_RANGE = -61,
  BLKIO_E_NOMEM = -62,
  BLKIO_E_LAYOUT = -63,         // a volume layout the engine does not know
};

// One block-aligned request; a BlockIoResult.
int32_t blockio_parallelBlockIO(BlockIoRequest* request);
