// Canonical maps: the part of a file's map that one request needs, as
// extents that each name one disk, a byte offset on it, a length and a state.
#pragma once
#include <cstdint>

#include "lan/records.h"
#include "lan/results.h"

// A CanonicalMap is an FSMapInfo (extentType 3) followed by VerboseExtents,
// in one tagged buffer of this size.
constexpr uint32_t CANONMAP_BUFFER_SIZE = 32768;
constexpr uint32_t CANONMAP_MAX_EXTENTS = (CANONMAP_BUFFER_SIZE - sizeof(FSMapInfo)) / sizeof(VerboseExtent);

// Checks a volume description before it is used: disks present with sizes
// that fit in 64 bits, a usable block size and layout parameters.
// 0, CANONMAP_E_LAYOUT or FS_E_INVALID_MAP.
int32_t directio_CheckVolInfo(const VolInfo* vol);
// Checks a made canonical map against the volume: every extent on a disk of
// the volume, nBytes > 0, in file order without gaps, and inside its disk
// when bytes move. 0 or FS_E_INVALID_MAP.
int32_t directio_CheckCanonicalMap(const VolInfo* vol, const FSMapInfo* canon);

// Makes the canonical map of [offset, offset + length) of map. 0 success;
// CANONMAP_E_RANGE, CANONMAP_E_NOMEM, CANONMAP_E_LAYOUT or FS_E_INVALID_MAP
// for the volume (*out null); otherwise the converter's result (1 output
// full, 204, 205), *out holding the buffer whatever the result. The caller
// frees *out with sanmem_free.
int32_t GetCanonicalRegion(const VolInfo* vol, const FSMapInfo* map, int64_t offset, int64_t length,
                           FSMapInfo** out);

// Converter of single disks, concatenations, NT stripe sets and UFS stripes.
// *capacity is the output's size in bytes. 0, 1 (output full), 204 or 205.
int32_t ufs_ntfs_FSConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out,
                              uint32_t* capacity, int64_t offset, int64_t length);

// Place one piece (PhysicalByteAddr a volume byte address): 0, 1 full, 205.
int32_t concatCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity);
int32_t ntStripeCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity);
int32_t ufsStripeCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity);
