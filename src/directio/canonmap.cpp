// Canonical maps for single disks, concatenations and the NT and UFS stripes.
#include "directio/canonmap.h"

#include "directio/aixlvm.h"
#include "directio/sam.h"

#include <cstring>

#include "lan/header.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// Bytes of the volume's space on disk k; the volume was checked.
int64_t diskBytes(const VolInfo* vol, uint32_t k) {
  return VolInfoDisks(vol)[k].nBlocks * static_cast<int64_t>(vol->BlockSize);
}

// Stripe unit in bytes of a striped layout; 0 for an unusable GlomInfo.
int64_t stripeUnit(const VolInfo* vol) {
  // An NT stripe set may give its unit in bytes or in KiB, told apart by size: 65536 is taken as
  // bytes, 64 as 64 KiB, and both yield 65536. Other layouts are read as KiB whatever the size, so
  // 1024 there means 1048576 bytes.
  const int64_t g = vol->GlomInfo;
  if (vol->GlomType == FS_GLOM_NTSTRIPE && g >= 1024) return g;
  return g * 1024;
}

int32_t append(FSMapInfo* out, const VerboseExtent& piece, uint32_t capacity) {
  // Capacity is in bytes and covers the header too. The test comes before any change, so on
  // FS_E_PARTIAL the map still describes exactly the prefix that fits, and fileBytes tells how far
  // it reaches. The 64-bit sum cannot wrap.
  if (static_cast<uint64_t>(out->msgLen) + sizeof(VerboseExtent) > capacity) return FS_E_PARTIAL;
  std::memcpy(&canonExtents(out)[out->nExtents], &piece, sizeof(piece));
  out->nExtents += 1;
  out->msgLen += sizeof(VerboseExtent);
  out->fileBytes += piece.nBytes;
  return 0;
}

// Shared split loop of the stripe layouts: parts end at stripe-unit
// boundaries; each lies at (stripe / n) x S + (v mod S) on disk stripe mod n.
int32_t stripeCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity) {
  const int64_t S = stripeUnit(vol);
  const int64_t n = vol->nDisks;
  if (S <= 0 || n <= 0 || piece->PhysicalByteAddr < 0 || piece->nBytes <= 0) return FS_E_INVALID_MAP;
  int64_t v = piece->PhysicalByteAddr;
  int64_t r = piece->nBytes;
  VerboseExtent part = *piece;
  // Example: S = 65536, three disks, volume address 200000, 70000 bytes. Stripe 3 with 3392 bytes
  // within it lies on disk 0 at 65536 + 3392 = 68928 and has room for 62144 bytes. The other 7856
  // bytes start stripe 4, on disk 1 at 65536.
  while (r > 0) {
    const int64_t stripe = v / S;
    const int64_t within = v % S;
    const int64_t room = S - within;
    part.VolumeOrdinal = static_cast<FSULONG>(stripe % n);
    part.PhysicalByteAddr = (stripe / n) * S + within;
    part.nBytes = r < room ? r : room;
    if (int32_t rc = append(out, part, capacity); rc != 0) return rc;
    v += part.nBytes;
    r -= part.nBytes;
    part.LogicalByteAddr += part.nBytes;
    part.validity = FS_EXTENT_DATA;
  }
  return 0;
}

// True means that the exact result fits and is in *out; after false the value must not be used.
bool mul64(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add64(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// The source map's extents fit in its msgLen and its form is known.
bool sourceWellFormed(const FSMapInfo* map) {
  const FSULONG size = FSMDCSUP_ExtentSize(map->extentType);
  // The msgLen test has to come before the subtraction below, which is unsigned and would wrap for
  // a message shorter than its header. The product is formed in 64 bits, so a huge nExtents cannot
  // wrap past the comparison.
  if (size == 0 || map->nExtents < 0 || map->msgLen < sizeof(FSMapInfo)) return false;
  return static_cast<uint64_t>(map->nExtents) * size <= map->msgLen - sizeof(FSMapInfo);
}

// Length of source extent i in bytes; false when it is not positive or
// does not fit in 64 bits.
bool sourceLength(const VolInfo* vol, const FSMapInfo* map, int32_t i, int64_t* len) {
  // The index must be below nExtents of a map that passed sourceWellFormed. Records are copied out
  // with memcpy, so they need not be aligned for their type.
  const uint8_t* e = FSMapInfoExtents(map) + static_cast<size_t>(i) * FSMDCSUP_ExtentSize(map->extentType);
  bool ok = false;
  switch (map->extentType) {
    case FS_EXTENT_COMPACT: {
      CompactExtent c;
      std::memcpy(&c, e, sizeof(c));
      ok = mul64(c.nBlocks, vol->BlockSize, len);
      break;
    }
    case FS_EXTENT_SIMPLE: {
      SimpleExtent s;
      std::memcpy(&s, e, sizeof(s));
      ok = mul64(s.NBlocks, vol->BlockSize, len);
      break;
    }
    default: {
      VerboseExtent v;
      std::memcpy(&v, e, sizeof(v));
      *len = v.nBytes;
      ok = true;
      break;
    }
  }
  return ok && *len > 0;
}

// The piece of source extent i (at file position start) from skip bytes on.
bool makePiece(const VolInfo* vol, const FSMapInfo* map, int32_t i, int64_t start, int64_t skip,
               int64_t len, VerboseExtent* piece) {
  const uint8_t* e = FSMapInfoExtents(map) + static_cast<size_t>(i) * FSMDCSUP_ExtentSize(map->extentType);
  // Compact extents carry neither a disk nor a state, so both stay zero for them. Their address is
  // a position on the volume, which the layout functions turn into a disk and a disk address
  // later.
  std::memset(piece, 0, sizeof(*piece));
  piece->LogicalByteAddr = start + skip;
  piece->nBytes = len - skip;
  int64_t base = 0;
  switch (map->extentType) {
    case FS_EXTENT_COMPACT: {
      CompactExtent c;
      std::memcpy(&c, e, sizeof(c));
      if (!mul64(c.BlockOffset, vol->BlockSize, &base)) return false;
      break;
    }
    case FS_EXTENT_SIMPLE: {
      SimpleExtent s;
      std::memcpy(&s, e, sizeof(s));
      if (!mul64(s.VolSliceBlock, vol->BlockSize, &base)) return false;
      // Simple extents name their disk, so their address is already relative to that disk.
      piece->VolumeOrdinal = static_cast<FSULONG>(s.VolOrd);
      break;
    }
    default: {
      VerboseExtent v;
      std::memcpy(&v, e, sizeof(v));
      base = v.PhysicalByteAddr;
      piece->VolumeOrdinal = v.VolumeOrdinal;
      piece->validity = v.validity;
      break;
    }
  }
  // The start moves along with the skipped bytes: block 100 of 4096 bytes with 8192 skipped gives
  // 409600 + 8192 = 417792. A negative base or an overflow makes the whole map invalid.
  return base >= 0 && add64(base, skip, &piece->PhysicalByteAddr);
}

}  // namespace

int32_t directio_CheckVolInfo(const VolInfo* vol) {
  if (vol == nullptr || vol->nDisks == 0 || vol->BlockSize == 0) return FS_E_INVALID_MAP;
  // Blocks are the unit of alignment on the disks: a power of two, whole DMA
  // units, and small enough for a one-block bounce buffer.
  if ((vol->BlockSize & (vol->BlockSize - 1)) != 0 || vol->BlockSize < 512 || vol->BlockSize > (1u << 20))
    return FS_E_INVALID_MAP;
  if (vol->GlomType > FS_GLOM_AIXLVM_RAID0) return CANONMAP_E_LAYOUT;
  // The message must be long enough for nDisks records before the loop below reads them.
  if (vol->msgLen < FSMDCSUP_VolInfoSize(vol->nDisks)) return FS_E_INVALID_MAP;
  const FSDisk* disks = VolInfoDisks(vol);
  for (FSULONG k = 0; k < vol->nDisks; ++k) {
    int64_t bytes = 0;
    // Holds the end in blocks first and then, after the second multiplication, in bytes. Later
    // code can multiply a disk's block count by BlockSize without a check because of this loop.
    int64_t end = 0;
    // The volume's space on the disk ends inside a 64-bit disk byte offset.
    if (disks[k].nBlocks <= 0 || disks[k].BlockOffset < 0 || !mul64(disks[k].nBlocks, vol->BlockSize, &bytes) ||
        !add64(disks[k].BlockOffset, disks[k].nBlocks, &end) || !mul64(end, vol->BlockSize, &end))
      return FS_E_INVALID_MAP;
  }
  // GlomInfo is the stripe width of a SAM volume, and the SAM converter divides by it.
  if (vol->GlomType == FS_GLOM_SAMSTRIPE && vol->GlomInfo == 0) return CANONMAP_E_LAYOUT;
  if (vol->GlomType == FS_GLOM_AIXLVM_RAID0) return aixlvm_CheckVolInfo(vol);
  if (vol->GlomType == FS_GLOM_NTSTRIPE || vol->GlomType == FS_GLOM_UFSSTRIPE) {
    const int64_t S = stripeUnit(vol);
    if (S <= 0) return CANONMAP_E_LAYOUT;
    // A UFS stripe unit must hold whole blocks: GlomInfo 6 gives 6144 bytes, which is refused with
    // 4096-byte blocks. NT stripe sets are not held to this.
    if (vol->GlomType == FS_GLOM_UFSSTRIPE && S % vol->BlockSize != 0) return CANONMAP_E_LAYOUT;
  }
  return 0;
}

int32_t directio_CheckCanonicalMap(const VolInfo* vol, const FSMapInfo* canon) {
  if (canon->extentType != FS_EXTENT_CANONICAL || canon->nExtents < 0 ||
      static_cast<uint32_t>(canon->nExtents) > CANONMAP_MAX_EXTENTS ||
      canon->msgLen != sizeof(FSMapInfo) + sizeof(VerboseExtent) * static_cast<uint32_t>(canon->nExtents))
    return FS_E_INVALID_MAP;
  // pos is where the next extent has to begin in the file. A gap, an overlap or a wrong order
  // shows up as a difference from LogicalByteAddr.
  int64_t pos = canon->fileOffset;
  for (int32_t i = 0; i < canon->nExtents; ++i) {
    const VerboseExtent& e = canonExtents(canon)[i];
    if (e.VolumeOrdinal >= vol->nDisks || e.nBytes <= 0 || e.LogicalByteAddr != pos) return FS_E_INVALID_MAP;
    if (!add64(pos, e.nBytes, &pos)) return FS_E_INVALID_MAP;
    // Holes and offline extents have no disk range to check, though their ordinal and length were
    // checked above. Unwritten extents are still bounded by their disk.
    if (e.validity == FS_EXTENT_HOLE || e.validity == FS_EXTENT_OFFLINE) continue;
    const int64_t size = diskBytes(vol, e.VolumeOrdinal);
    // The remaining space is found by subtraction, because the sum of address and length could
    // overflow.
    if (e.PhysicalByteAddr < 0 || e.PhysicalByteAddr > size || e.nBytes > size - e.PhysicalByteAddr)
      return FS_E_INVALID_MAP;
  }
  // The total must agree with fileBytes, since callers take a partial map's fileBytes as the range
  // it covers.
  if (pos - canon->fileOffset != canon->fileBytes) return FS_E_INVALID_MAP;
  return 0;
}

int32_t concatCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity) {
  if (piece->PhysicalByteAddr < 0 || piece->nBytes <= 0) return FS_E_INVALID_MAP;
  VerboseExtent part = *piece;
  uint32_t k = 0;
  // v becomes relative to disk k as the loop passes whole disks. An address exactly at a disk's
  // end moves on to byte 0 of the next one, so there is room for at least one byte when splitting
  // starts.
  int64_t v = piece->PhysicalByteAddr;
  while (k < vol->nDisks && v >= diskBytes(vol, k)) v -= diskBytes(vol, k++);
  int64_t r = piece->nBytes;
  // Example: disks of 40960 and 81920 bytes, volume address 36864, 8192 bytes. The first 4096 go
  // to disk 0 at 36864, the other 4096 to disk 1 at 0.
  while (r > 0) {
    // Reached both when the piece starts beyond the last disk and when it runs out of disks on the
    // way.
    if (k >= vol->nDisks) {
      OSL_Log(LOG_Error, "concatCalc: piece at file offset %lld runs past the last disk\n",
              static_cast<long long>(part.LogicalByteAddr));
      return FS_E_INVALID_MAP;
    }
    const int64_t room = diskBytes(vol, k) - v;
    part.VolumeOrdinal = k;
    part.PhysicalByteAddr = v;
    part.nBytes = r < room ? r : room;
    if (int32_t rc = append(out, part, capacity); rc != 0) return rc;
    r -= part.nBytes;
    part.LogicalByteAddr += part.nBytes;
    part.validity = FS_EXTENT_DATA;
    v = 0;
    ++k;
  }
  return 0;
}

int32_t ntStripeCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity) {
  return stripeCalc(piece, out, vol, capacity);
}

int32_t ufsStripeCalc(VerboseExtent* piece, FSMapInfo* out, const VolInfo* vol, uint32_t capacity) {
  // Repeats the test of directio_CheckVolInfo, so the function also holds when it is called
  // directly. A unit of 0 passes here and is refused in stripeCalc.
  if (vol->BlockSize == 0 || stripeUnit(vol) % vol->BlockSize != 0) return FS_E_INVALID_MAP;
  return stripeCalc(piece, out, vol, capacity);
}

int32_t ufs_ntfs_FSConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out,
                              uint32_t* capacity, int64_t offset, int64_t length) {
  // The header is made valid before the source is looked at, so an early error leaves an empty
  // map, not stale memory.
  std::memset(out, 0, sizeof(FSMapInfo) + sizeof(VerboseExtent));
  out->fileSize = map->fileSize;
  out->allocation = map->allocation;
  out->msgLen = sizeof(FSMapInfo);
  out->extentType = FS_EXTENT_CANONICAL;
  out->fileOffset = offset;
  if (!sourceWellFormed(map)) return FS_E_INVALID_MAP;
  const int64_t end = offset + length;  // the caller checked the range
  int32_t i = 0;
  int64_t start = map->fileOffset;
  int64_t len = 0;
  for (; i < map->nExtents; ++i) {
    // len briefly holds the extent's end, which proves that start + len fits, and is then turned
    // back into a length: start 8192 and length 4096 give 12288, then 4096 again.
    if (!sourceLength(vol, map, i, &len) || !add64(start, len, &len)) return FS_E_INVALID_MAP;
    len -= start;
    if (offset >= start && offset - start < len) break;
    start += len;
  }
  if (i >= map->nExtents) {
    OSL_Log(LOG_Error, "FS_E_UNKNOWN_OFFSET, inExtent:%d  nExtents:%d\n", i, map->nExtents);
    return FS_E_UNKNOWN_OFFSET;
  }
  // Example: extents of 8192 and 16384 bytes from file offset 0, request at 4096 for 8192 bytes.
  // The first piece skips 4096 and gives 4096 bytes; the second starts at 8192 and is cut to 4096
  // by the end at 12288. fileBytes is then 8192 and the loop returns.
  for (;;) {
    const int64_t skip = start < offset ? offset - start : 0;
    VerboseExtent piece;
    if (!makePiece(vol, map, i, start, skip, len, &piece)) return FS_E_INVALID_MAP;
    if (end < piece.LogicalByteAddr + piece.nBytes) piece.nBytes = end - piece.LogicalByteAddr;
    int32_t rc = 0;
    // Simple and verbose extents already name a disk, so the volume's layout is applied to compact
    // ones alone.
    if (map->extentType != FS_EXTENT_COMPACT) {
      rc = append(out, piece, *capacity);
    } else {
      switch (vol->GlomType) {
        case FS_GLOM_SINGLE: rc = append(out, piece, *capacity); break;
        case FS_GLOM_CONCAT: rc = concatCalc(&piece, out, vol, *capacity); break;
        case FS_GLOM_NTSTRIPE: rc = ntStripeCalc(&piece, out, vol, *capacity); break;
        case FS_GLOM_UFSSTRIPE: rc = ufsStripeCalc(&piece, out, vol, *capacity); break;
        default: rc = FS_E_INVALID_MAP; break;
      }
    }
    if (rc != 0) return rc;
    start += len;
    ++i;
    if (out->fileBytes >= length) return 0;
    // The header's fileBytes promised the range, but the extents end before it does.
    if (i >= map->nExtents) {
      OSL_Log(LOG_Error, "FS_E_UNKNOWN_OFFSET(2), inExtent:%d  nExtents:%d\n", i, map->nExtents);
      return FS_E_UNKNOWN_OFFSET;
    }
    if (!sourceLength(vol, map, i, &len) || !add64(start, len, &len)) return FS_E_INVALID_MAP;
    len -= start;
  }
}

int32_t GetCanonicalRegion(const VolInfo* vol, const FSMapInfo* map, int64_t offset, int64_t length,
                           FSMapInfo** out) {
  *out = nullptr;
  int64_t mapEnd = 0;
  int64_t end = 0;
  if (offset < map->fileOffset || length <= 0 || !add64(map->fileOffset, map->fileBytes, &mapEnd) ||
      !add64(offset, length, &end) || mapEnd < end)
    return CANONMAP_E_RANGE;
  // The volume is checked before the converters run, as they divide by its sizes and index its
  // disks.
  if (int32_t rc = directio_CheckVolInfo(vol); rc != 0) return rc;
  auto* buffer = static_cast<FSMapInfo*>(sanmem_memalign(8, CANONMAP_BUFFER_SIZE, "GCRR"));
  if (buffer == nullptr) return CANONMAP_E_NOMEM;
  // A converter may write the size it needs here. That value stays local; callers learn of a full
  // buffer from the result.
  uint32_t capacity = CANONMAP_BUFFER_SIZE;
  int32_t rc = 0;
  switch (vol->GlomType) {
    case FS_GLOM_SAMSTRIPE: rc = FS_SamConvertMap(vol, map, buffer, &capacity, offset, length); break;
    case FS_GLOM_AIXLVM_RAID0: rc = FS_AIXLVMConvertMap(vol, map, buffer, &capacity, offset, length); break;
    default: rc = ufs_ntfs_FSConvertMap(vol, map, buffer, &capacity, offset, length); break;
  }
  // A partial map is checked as strictly as a complete one, because callers use the prefix it
  // covers. A result that already reports a failure is kept as it is.
  if ((rc == 0 || rc == FS_E_PARTIAL) && directio_CheckCanonicalMap(vol, buffer) != 0) {
    OSL_Log(LOG_Error, "GetCanonicalRegion: map at %lld for %lld bytes leaves the volume's disks\n",
            static_cast<long long>(offset), static_cast<long long>(length));
    rc = FS_E_INVALID_MAP;
  }
  *out = buffer;
  return rc;
}
