// Map helpers (joining a map piece to an open file's map, normalising and
// measuring maps), the filter module's small arithmetic, and the
// power-of-two I/O-size histograms.
#pragma once
#include <cstdint>

#include "lan/records.h"
#include "lan/results.h"

struct IR;

// Installs piece into the record's map under its map lock: joined when it
// continues the map, else replacing it. 0, the join's error (the map stays)
// or 5 when no memory.
int32_t maputils_ResetMap(IR* ir, FSMapInfo* piece);
// out needs room for old's and piece's msgLen together.
int32_t maputils_ConcatMaps(FSMapInfo* out, const FSMapInfo* old, const FSMapInfo* piece);
int32_t maputils_FixupMap(FSMapInfo* map);
int64_t maputils_getLength(const VolInfo* vol, const FSMapInfo* map, int32_t index);
int32_t maputils_getExtentSize(const FSMapInfo* map);

constexpr int IOSTATS_BUCKETS = 23;
extern const char* const headers[IOSTATS_BUCKETS];

// One more transfer of n bytes in its bucket; nothing for n <= 0.
void IncIOStats(int64_t n, uint32_t* histogram);
// " label:count " for every nonzero bucket, within size bytes.
void PrintIOStats(char* buffer, const uint32_t* histogram, int32_t size);

int64_t l_div_ll_l(int64_t dividend, int64_t divisor);
// Remainder by a power of two from 1 to 65536 (sign of the dividend); other
// divisors are logged and give 0.
int64_t l_mod_ll_l(int64_t dividend, int64_t divisor);
