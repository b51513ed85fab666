// The engine's entry for one direct transfer: unaligned heads and tails go
// through bounce blocks, the aligned middle to block I/O dispatch.
#pragma once
#include <cstdint>

#include "directio/blockio.h"

// 0, a BlockIoResult, -1 (not whole blocks where needed) or 5 (no memory).
int32_t directIO(BlockIoRequest* request);
