// Converter of AIX LVM RAID0 volumes: the volume's sectors striped over K
// columns, the disk regions listed row by row.
#pragma once
#include <cstdint>

#include "lan/records.h"

// nDisks divided by the number of entries naming the same disk as entry
// index; 0 when the entries do not form whole rows.
uint32_t countStripes(const VolInfo* vol, uint32_t index);
// Checks the layout's parameters: 0, CANONMAP_E_LAYOUT or FS_E_INVALID_MAP.
int32_t aixlvm_CheckVolInfo(const VolInfo* vol);

// A logical piece: file offset, volume byte address, length.
struct AixPiece {
  int64_t fileOffset;
  int64_t volumeAddr;
  int64_t nBytes;
};
// Maps the start of piece onto the region that holds it, up to the end of its
// stripe unit. 0, or FS_E_INVALID_MAP when it lies on no listed region.
int32_t VOLEXT_Translate(const VolInfo* vol, uint32_t stripes, const AixPiece& piece, VerboseExtent* out);

// *capacity: the output's size; on return the bytes needed (a lower bound
// when more than fits). 0, 1 output too small, 204 range not covered, 205,
// or -54 for a map not of compact form.
int32_t FS_AIXLVMConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out, uint32_t* capacity,
                            int64_t offset, int64_t length);
