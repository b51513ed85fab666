// AIX LVM RAID0.
#include "directio/aixlvm.h"

#include <cstdint>
#include <cstring>

#include "directio/canonmap.h"
#include "lan/header.h"
#include "lan/results.h"
#include "runtime/log.h"

namespace {

constexpr int64_t kSector = 512;

VerboseExtent* slots(FSMapInfo* m) { return reinterpret_cast<VerboseExtent*>(FSMapInfoExtents(m)); }

// GlomInfo is a byte count: 65536 gives units of 128 sectors.
int64_t unitSectors(const VolInfo* vol) { return vol->GlomInfo >> 9; }
int64_t regionSectors(const VolInfo* vol) { return static_cast<uint32_t>(VolInfoDisks(vol)[0].nBlocks); }

}  // namespace

// Counts the entries whose ID matches that of entry index; this is the number of rows. Six entries
// A B A B A B give 3 rows and so 2 columns. Five entries of which three are A give 0, as 5 is not
// a multiple of 3.
uint32_t countStripes(const VolInfo* vol, uint32_t index) {
  const FSDisk* disks = VolInfoDisks(vol);
  const FSDisk& d = disks[index];
  if (d.IDlength > FS_DISKID_SIZE) return 0;
  uint32_t same = 0;
  for (FSULONG k = 0; k < vol->nDisks; ++k)
    if (std::memcmp(disks[k].DiskID, d.DiskID, d.IDlength) == 0) ++same;
  if (same == 0 || vol->nDisks % same != 0) return 0;
  return vol->nDisks / same;
}

// The unit, the region size and the column count become divisors in VOLEXT_Translate, so zero in
// one of them must be refused before it is called.
int32_t aixlvm_CheckVolInfo(const VolInfo* vol) {
  if (vol->BlockSize != kSector || unitSectors(vol) == 0) return CANONMAP_E_LAYOUT;
  if (regionSectors(vol) == 0 || countStripes(vol, 0) == 0) return FS_E_INVALID_MAP;
  return 0;
}

// With units of 8 sectors, 2 columns and regions of 32, a row holds 64 sectors. Sector 84 is in
// unit 10, row 1, column 0, so ordinal is 2. Its sector on the disk is 4 + 5 * 8 = 44 past the
// first region's start; if region 2 starts 32 past it, rel is 12.
int32_t VOLEXT_Translate(const VolInfo* vol, uint32_t stripes, const AixPiece& piece, VerboseExtent* out) {
  const FSDisk* disks = VolInfoDisks(vol);
  const int64_t U = unitSectors(vol);
  const int64_t K = stripes;
  const int64_t rowSectors = regionSectors(vol) * K;
  const int64_t s = piece.volumeAddr / kSector;
  const int64_t within = piece.volumeAddr % kSector;
  const int64_t q = s / U;
  const int64_t ordinal = (s / rowSectors) * K + q % K;
  if (ordinal >= vol->nDisks) return FS_E_INVALID_MAP;
  int64_t diskSector = 0;
  if (__builtin_add_overflow(s % U + (q / K) * U, disks[0].BlockOffset, &diskSector)) return FS_E_INVALID_MAP;
  const int64_t rel = diskSector - disks[ordinal].BlockOffset;
  // The upper bound keeps rel * kSector + within inside 64 bits.
  if (rel < 0 || rel > INT64_MAX / kSector - 1) return FS_E_INVALID_MAP;
  std::memset(out, 0, sizeof(*out));
  out->LogicalByteAddr = piece.fileOffset;
  out->VolumeOrdinal = static_cast<FSULONG>(ordinal);
  out->PhysicalByteAddr = rel * kSector + within;
  // Bytes left in the stripe unit: 4 sectors into a unit of 8 and 100 bytes into the sector leave
  // 4 * 512 - 100 = 1948.
  const int64_t room = (U - s % U) * kSector - within;
  out->nBytes = piece.nBytes < room ? piece.nBytes : room;
  out->validity = FS_EXTENT_DATA;
  return 0;
}

int32_t FS_AIXLVMConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out, uint32_t* capacity,
                            int64_t offset, int64_t length) {
  constexpr uint32_t kHead = sizeof(FSMapInfo) + sizeof(VerboseExtent);
  if (*capacity < kHead) return FS_E_PARTIAL;
  // The header is filled before the checks, so a refusal after this point leaves a map with no
  // extents.
  std::memset(out, 0, kHead);
  out->fileSize = map->fileSize;
  out->allocation = map->allocation;
  out->msgLen = sizeof(FSMapInfo);
  out->extentType = FS_EXTENT_CANONICAL;
  out->fileOffset = offset;
  OSL_Log(LOG_Debug1, "<<<<<<<<<<<<<<<<<<<< MAP FOR offset %lld nbytes %d >>>>>>>>>>>>>>>>>>>>\n",
          static_cast<long long>(offset), static_cast<int>(length));
  if (int32_t rc = aixlvm_CheckVolInfo(vol); rc != 0) return rc;
  const FSULONG size = FSMDCSUP_ExtentSize(map->extentType);
  // The msgLen test comes before the subtraction, which would otherwise wrap, and the product is
  // taken in 64 bits.
  if (size == 0 || map->nExtents < 0 || map->msgLen < sizeof(FSMapInfo) ||
      static_cast<uint64_t>(map->nExtents) * size > map->msgLen - sizeof(FSMapInfo))
    return FS_E_INVALID_MAP;
  if (map->extentType != FS_EXTENT_COMPACT) {
    for (FSLONG i = 0; i < map->nExtents; ++i)
      OSL_Log(LOG_Error, "aixlvm: unhandled extent type %d\n", map->extentType);
    return AIXLVM_E_NOEXTENT;
  }
  // The stripe count comes from the disk entries themselves, never from a
  // byte of the received record.
  const uint32_t stripes = countStripes(vol, 0);
  const auto* extents = reinterpret_cast<const CompactExtent*>(FSMapInfoExtents(map));
  int64_t end = 0;
  if (length <= 0 || __builtin_add_overflow(offset, length, &end)) return FS_E_UNKNOWN_OFFSET;

  // At least 1, since the capacity covers a header and one slot.
  const uint64_t room = (*capacity - sizeof(FSMapInfo)) / sizeof(VerboseExtent);
  uint64_t made = 0;
  int64_t pos = map->fileOffset;
  for (FSLONG i = 0; i < map->nExtents && pos < end && made <= room; ++i) {
    CompactExtent e;
    std::memcpy(&e, &extents[i], sizeof(e));
    int64_t len = 0;
    int64_t addr = 0;
    // Adding len proves that the extent's end fits in 64 bits; the start is restored by the
    // subtraction after the check.
    if (e.nBlocks <= 0 || e.BlockOffset < 0 || __builtin_mul_overflow(e.nBlocks, kSector, &len) ||
        __builtin_mul_overflow(e.BlockOffset, kSector, &addr) || __builtin_add_overflow(addr, len, &addr))
      return FS_E_INVALID_MAP;
    addr -= len;
    int64_t next = 0;
    if (__builtin_add_overflow(pos, len, &next)) return FS_E_INVALID_MAP;
    if (next <= offset) {
      pos = next;
      continue;
    }
    AixPiece piece{pos, addr, len};
    // The request starts inside this extent: with pos 0, offset 1000 and 4096 bytes, the piece is
    // 3096 bytes from addr + 1000.
    if (pos < offset) {
      const int64_t skip = offset - pos;
      piece = {offset, addr + skip, len - skip};
    }
    OSL_Log(LOG_Debug1, ">>>>>>>>>> logical extent <<<<<<<<<<\n");
    while (piece.nBytes > 0 && piece.fileOffset < end && made <= room) {
      VerboseExtent canon;
      if (VOLEXT_Translate(vol, stripes, piece, &canon) != 0) return FS_E_INVALID_MAP;
      // Only ever shortened: to what is left of the piece and of the request.
      if (canon.nBytes > end - piece.fileOffset) canon.nBytes = end - piece.fileOffset;
      if (made < room) {
        slots(out)[made] = canon;
        out->fileBytes += canon.nBytes;
        out->msgLen += sizeof(VerboseExtent);
        out->nExtents += 1;
      }
      // Counts one extent past the room and then both loops stop. With room for 4, made ends at 5,
      // which marks the overflow and makes the reported need one slot larger than what was
      // offered.
      ++made;
      piece.fileOffset += canon.nBytes;
      piece.volumeAddr += canon.nBytes;
      piece.nBytes -= canon.nBytes;
    }
    pos = next;
  }
  const uint64_t need = sizeof(FSMapInfo) + made * sizeof(VerboseExtent);
  *capacity = need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need);
  OSL_Log(LOG_Debug1,
          "aixlvm: more than expected amount of extents  offset=%lld nbytes=%d imapextents =%d omapextents = %d\n",
          static_cast<long long>(offset), static_cast<int>(length), map->nExtents, static_cast<int>(made));
  if (made > room) return FS_E_PARTIAL;
  // A map that starts after offset or ends before the request does leaves fewer bytes than asked
  // for.
  if (out->fileBytes != length) {
    OSL_Log(LOG_Error, "aixlvm: map covers %lld of %lld bytes at offset %lld\n",
            static_cast<long long>(out->fileBytes), static_cast<long long>(length), static_cast<long long>(offset));
    return FS_E_UNKNOWN_OFFSET;
  }
  return 0;
}
