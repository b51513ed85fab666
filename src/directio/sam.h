// Converter of SAM striped groups: map extents on groups of consecutive
// disks, laid over the group's data disks one stripe width at a time.
#pragma once
#include <cstdint>

#include "lan/records.h"

constexpr uint32_t SAM_MAX_DISKS = 252;

// An extent on a whole group, consumed one canonical extent at a time.
struct SuperExtent {
  int64_t fileOffset;
  int64_t diskOffset;  // on each member disk for the current pass
  int64_t nBytes;      // left to place
  uint32_t ordinal;    // the group's first disk
  uint32_t validity;
  uint32_t stripeIndex;
  uint32_t nStripes;   // 1 when not striped
  uint32_t width;
};

// *capacity: the output's size; on return the bytes the map needs (or, for a
// request needing more than fits, at least one extent more than fits).
// 0, 1 (output too small), 204 or 205.
int32_t FS_SamConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out, uint32_t* capacity,
                         int64_t offset, int64_t length);
// 0, or -1 when extent i cannot be a super extent beginning at position.
int32_t cvtMapEl2Super(const VolInfo* vol, const FSMapInfo* map, int32_t i, const uint32_t* groupStripes,
                       int64_t position, SuperExtent* super);
// 1 bytes left, 0 used up, -1 invalid super extent.
int32_t Super2Canon(SuperExtent* super, VerboseExtent* canon);
