// The alignment layer: any offset, length and buffer address onto
// block-aligned transfers, through one-block bounce buffers at the ends and
// bounded bounce chunks for an unaligned buffer.
#pragma once
#include <cstdint>

#include "directio/blockio.h"

// 0, a BlockIoResult (BLKIO_E_COPY: a failed copy of the caller's bytes),
// -1 (not whole blocks where they must be) or 5 (no memory for a bounce
// buffer).
[[nodiscard]] int32_t directIO(BlockIoRequest* request);
[[nodiscard]] int32_t directIO_diskHeadNotAligned(BlockIoRequest* request);
[[nodiscard]] int32_t directIO_diskHeadAligned(BlockIoRequest* request);
[[nodiscard]] int32_t directIO_diskAligned(BlockIoRequest* request);
