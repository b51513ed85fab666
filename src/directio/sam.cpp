// SAM striped groups.
#include "directio/sam.h"

#include <cstring>

#include "lan/header.h"
#include "runtime/log.h"

namespace {

// Logs which check refused the request and passes the result through, so a caller can fail in one
// statement. The check number is what tells apart failures that share a result.
int32_t fail(int32_t check, int32_t rc) {
  if (rc == FS_E_INVALID_MAP)
    OSL_Log(LOG_Error, "line %d:  error (FS_E_INVALID_MAP)\n", check);
  else if (rc == FS_E_UNKNOWN_OFFSET)
    OSL_Log(LOG_Error, "line %d:  error (FS_E_UNKOWN_OFFSET)\n", check);
  else
    OSL_Log(LOG_Error, "line %d:  error (FS_E_PARTIAL)\n", check);
  return rc;
}

bool wellFormed(const FSMapInfo* map) {
  const FSULONG size = FSMDCSUP_ExtentSize(map->extentType);
  // As the subtraction below is unsigned, msgLen must first be known to cover the header.
  if (size == 0 || map->nExtents < 0 || map->msgLen < sizeof(FSMapInfo)) return false;
  return static_cast<uint64_t>(map->nExtents) * size <= map->msgLen - sizeof(FSMapInfo);
}

VerboseExtent* slots(FSMapInfo* m) { return reinterpret_cast<VerboseExtent*>(FSMapInfoExtents(m)); }

}  // namespace

// Describes source extent i as one run of bytes over nStripes disks, starting at file position.
// The caller must pass the end of the extents before it: simple extents carry no file position of
// their own, and a verbose one is refused if it disagrees.
int32_t cvtMapEl2Super(const VolInfo* vol, const FSMapInfo* map, int32_t i, const uint32_t* groupStripes,
                       int64_t position, SuperExtent* super) {
  std::memset(super, 0, sizeof(*super));
  super->width = vol->GlomInfo;
  super->fileOffset = position;
  int64_t mapEnd = 0;
  if (__builtin_add_overflow(map->fileOffset, map->fileBytes, &mapEnd)) return -1;
  // Past the last extent, the rest of the map counts as one hole. With extents ending at 786432 in
  // a map of 1048576 bytes from offset 0, it is 262144 bytes long.
  if (i >= map->nExtents) {
    if (position >= mapEnd) return -1;
    super->nBytes = mapEnd - position;
    super->validity = FS_EXTENT_HOLE;
    super->nStripes = 1;
    return 0;
  }
  const uint8_t* e = FSMapInfoExtents(map) + static_cast<size_t>(i) * FSMDCSUP_ExtentSize(map->extentType);
  if (map->extentType == FS_EXTENT_SIMPLE) {
    SimpleExtent s;
    std::memcpy(&s, e, sizeof(s));
    super->ordinal = static_cast<uint32_t>(s.VolOrd);
    // Must come before ordinal is used as an index into groupStripes.
    if (super->ordinal >= vol->nDisks) return -1;
    // Simple extents count in units of 512 bytes here, whatever the volume's block size.
    if (s.VolSliceBlock < 0 || __builtin_mul_overflow(s.VolSliceBlock, 512, &super->diskOffset) ||
        __builtin_mul_overflow(s.NBlocks, 512, &super->nBytes))
      return -1;
    super->validity = FS_EXTENT_DATA;
    // Counts are kept at a group's first disk. An extent that names a metadata disk or a later
    // member of a group gets 0 stripes, which seek and Super2Canon refuse.
    super->nStripes = groupStripes[super->ordinal];
  } else if (map->extentType == FS_EXTENT_VERBOSE) {
    VerboseExtent v;
    std::memcpy(&v, e, sizeof(v));
    if (v.LogicalByteAddr != position || v.VolumeOrdinal >= vol->nDisks) return -1;
    super->diskOffset = v.PhysicalByteAddr;
    super->nBytes = v.nBytes;
    super->ordinal = v.VolumeOrdinal;
    super->validity = v.validity;
    switch (v.validity) {
      case FS_EXTENT_DATA:
      case FS_EXTENT_UNWRITTEN:
      case FS_EXTENT_SAMSTATE7: super->nStripes = groupStripes[super->ordinal]; break;
      case FS_EXTENT_HOLE:
      // No bytes are spread over disks here, so the whole extent can become a single canonical
      // one.
      case FS_EXTENT_OFFLINE: super->nStripes = 1; break;
      default: return -1;
    }
  } else {
    return -1;
  }
  int64_t last = 0;
  // last is scratch: the sums are made to prove that the extent's end fits in 64 bits, both in the
  // file and on the disk.
  if (super->nBytes <= 0 || super->diskOffset < 0 || __builtin_add_overflow(position, super->nBytes, &last) ||
      __builtin_add_overflow(super->diskOffset, super->nBytes, &last))
    return -1;
  // A striped extent is a whole number of stripe widths.
  if (super->nStripes > 1 && (super->width == 0 || super->nBytes % super->width != 0)) return -1;
  return 0;
}

// Cuts the next canonical extent off the front of super and advances super past it. Returns 1
// while bytes remain, 0 when this was the last one, and -1 for an unusable super extent.
int32_t Super2Canon(SuperExtent* super, VerboseExtent* canon) {
  if (super->nBytes <= 0) {
    OSL_Log(LOG_Error, "Super2Canon: in->nBytes<=0 :%lld\n", static_cast<long long>(super->nBytes));
    return -1;
  }
  if (super->nStripes == 0) {
    OSL_Log(LOG_Error, "Super2Canon: in->nStripes==0 :%d\n", super->nStripes);
    return -1;
  }
  std::memset(canon, 0, sizeof(*canon));
  canon->LogicalByteAddr = super->fileOffset;
  canon->validity = super->validity;
  if (super->nStripes == 1) {
    canon->PhysicalByteAddr = super->diskOffset;
    canon->nBytes = super->nBytes;
    canon->VolumeOrdinal = super->ordinal;
    super->fileOffset += super->nBytes;
    super->nBytes = 0;
    return 0;
  }
  if (super->width == 0 || super->nBytes < super->width) return -1;
  // After the group's last disk the next row begins: one width further down, on the first disk
  // again. The step is taken late, so seek may set any stripeIndex below nStripes.
  if (super->stripeIndex >= super->nStripes) {
    super->diskOffset += super->width;
    super->stripeIndex = 0;
  }
  canon->PhysicalByteAddr = super->diskOffset;
  canon->nBytes = super->width;
  // Example: width 65536, 3 stripes, ordinal 2, disk offset 1048576, 262144 bytes. Four calls give
  // disks 2, 3 and 4 at 1048576, then disk 2 at 1114112, returning 1, 1, 1 and 0.
  canon->VolumeOrdinal = super->ordinal + super->stripeIndex;
  super->fileOffset += super->width;
  super->nBytes -= super->width;
  super->stripeIndex += 1;
  return super->nBytes != 0 ? 1 : 0;
}

namespace {

// The smallest output accepted: a header and one extent. The converter clears this much at the
// start.
constexpr uint32_t kHead = sizeof(FSMapInfo) + sizeof(VerboseExtent);

// The volume, the map and the request: 0, or the check that failed.
int32_t checkRequest(const VolInfo* vol, const FSMapInfo* map, uint32_t capacity, int64_t offset,
                     int64_t length, int64_t* end) {
  if (map->vendorStatus != 0) return fail(301, FS_E_INVALID_MAP);
  if (vol->vendorStatus != 0) return fail(302, FS_E_INVALID_MAP);
  if (vol->FStype != FS_TYPE_SAM) return fail(303, FS_E_INVALID_MAP);
  // The converter's table of stripe counts has SAM_MAX_DISKS entries and is indexed by disk.
  if (vol->nDisks > SAM_MAX_DISKS) return fail(304, FS_E_INVALID_MAP);
  const FSDisk* disks = VolInfoDisks(vol);
  // The first disk has no group before it that it could continue. nDisks is tested first, so a
  // volume without disks is not read.
  if (vol->nDisks == 0 || (disks[0].flags & FS_DISK_CONTINUES_GROUP) != 0) return fail(305, FS_E_INVALID_MAP);
  if (!wellFormed(map)) return fail(306, FS_E_INVALID_MAP);
  int64_t mapEnd = 0;
  if (offset < map->fileOffset) return fail(309, FS_E_UNKNOWN_OFFSET);
  if (__builtin_add_overflow(map->fileOffset, map->fileBytes, &mapEnd) || offset >= mapEnd)
    return fail(310, FS_E_UNKNOWN_OFFSET);
  if (length <= 0 || __builtin_add_overflow(offset, length, end) || *end > mapEnd)
    return fail(311, FS_E_UNKNOWN_OFFSET);
  if (capacity < kHead) return fail(313, FS_E_PARTIAL);
  return 0;
}

// The data disks of each group, at the group's first disk.
int32_t countGroupStripes(const VolInfo* vol, uint32_t* groupStripes) {
  const FSDisk* disks = VolInfoDisks(vol);
  uint32_t start = 0;
  // Example: a metadata disk, a data disk, two that continue its group, and one more data disk
  // give the counts 0, 3, 0, 0, 1.
  for (uint32_t k = 0; k < vol->nDisks; ++k) {
    const bool continues = (disks[k].flags & FS_DISK_CONTINUES_GROUP) != 0;
    if (!continues) start = k;
    if ((disks[k].flags & FS_DISK_METADATA) != 0) {
      // A metadata disk may not sit inside a data group; the ordinals of a stripe row would then
      // run across it.
      if (start != k) return fail(331, FS_E_INVALID_MAP);
      // The metadata disk is a group of its own.
      if (k + 1 < vol->nDisks && (disks[k + 1].flags & FS_DISK_CONTINUES_GROUP) != 0)
        return fail(332, FS_E_INVALID_MAP);
      continue;
    }
    groupStripes[start] += 1;
  }
  return 0;
}

// The walk over the map's extents, one super extent at a time; p is where
// the current super extent's bytes have been placed up to.
struct SamWalk {
  const VolInfo* vol;
  const FSMapInfo* map;
  const uint32_t* groupStripes;
  // Shrinks from the front as Super2Canon takes extents from it.
  SuperExtent super;
  int64_t p;
  // May equal nExtents, which stands for the hole after the last extent.
  int32_t i;
};

// The super extent that holds offset, advanced to the stripe unit of offset.
int32_t seek(SamWalk& w, int64_t offset) {
  w.p = w.map->fileOffset;
  w.i = 0;
  for (; w.i < w.map->nExtents; ++w.i) {
    if (cvtMapEl2Super(w.vol, w.map, w.i, w.groupStripes, w.p, &w.super) != 0) return fail(342, FS_E_INVALID_MAP);
    // The sum cannot overflow, as cvtMapEl2Super has already proved that this end fits.
    if (offset < w.p + w.super.nBytes) break;
    if (__builtin_add_overflow(w.p, w.super.nBytes, &w.p)) return fail(342, FS_E_INVALID_MAP);
  }
  if (w.i >= w.map->nExtents && cvtMapEl2Super(w.vol, w.map, w.i, w.groupStripes, w.p, &w.super) != 0)
    return fail(349, FS_E_INVALID_MAP);
  SuperExtent& super = w.super;
  if (super.nStripes == 0) return fail(360, FS_E_INVALID_MAP);

  const int64_t d = offset - super.fileOffset;
  if (d > 0) {
    // An unstriped extent can start at the exact byte, so nothing is left for trimHead.
    if (super.nStripes == 1) {
      super.fileOffset += d;
      super.diskOffset += d;
      super.nBytes -= d;
      w.p += d;
    } else {
      // Striped extents advance by whole units, since Super2Canon hands out full widths. With
      // width 65536, 3 stripes and d = 300000, q is 4: stripe index 1, one row down on the disk,
      // file offset 262144 further. The other 37856 bytes are left to trimHead.
      const int64_t q = d / super.width;
      super.stripeIndex = static_cast<uint32_t>(q % super.nStripes);
      super.diskOffset += (q / super.nStripes) * super.width;
      super.fileOffset += q * super.width;
      super.nBytes -= q * super.width;
      w.p += q * super.width;
    }
  }
  return 0;
}

// Canonical extents up to end, stored while they fit in room; counting
// stops one extent past the room: the size needed is then a lower bound, and
// a hostile range cannot make the count run long.
int32_t generate(SamWalk& w, FSMapInfo* out, uint64_t room, int64_t end, uint64_t* made) {
  while (w.p < end) {
    VerboseExtent canon;
    const int32_t more = Super2Canon(&w.super, &canon);
    if (more < 0) return fail(393, FS_E_INVALID_MAP);
    w.p += canon.nBytes;
    // Extents beyond the room are counted but not stored, and fileBytes covers the stored ones
    // alone.
    if (*made < room) {
      slots(out)[*made] = canon;
      out->fileBytes += canon.nBytes;
    }
    ++*made;
    if (*made > room) break;
    // The next source extent is fetched only while bytes are still wanted; asking past the end of
    // the map would fail.
    if (more == 0 && w.p < end) {
      ++w.i;
      if (cvtMapEl2Super(w.vol, w.map, w.i, w.groupStripes, w.p, &w.super) != 0)
        return fail(402, FS_E_INVALID_MAP);
    }
  }
  return 0;
}

// The map starts at the offset, a full one too: its callers take its bytes
// as covered from there.
int32_t trimHead(FSMapInfo* out, int64_t offset) {
  if (out->fileOffset == offset) return 0;
  const int64_t head = offset - out->fileOffset;
  // The surplus must lie within the first extent, or trimming would leave it empty or negative.
  if (head <= 0 || head >= slots(out)[0].nBytes) return fail(426, FS_E_INVALID_MAP);
  VerboseExtent& first = slots(out)[0];
  // File and disk address move together while the length shrinks. For offset 300000 in a unit that
  // starts at 262144, head is 37856 and 27680 of 65536 bytes remain.
  first.LogicalByteAddr += head;
  first.PhysicalByteAddr += head;
  first.nBytes -= head;
  out->fileOffset += head;
  out->fileBytes -= head;
  return 0;
}

// The last extent ends at end.
int32_t trimTail(FSMapInfo* out, uint64_t made, int64_t end) {
  // Valid only when all extents made were stored, so it is not called for a full output.
  VerboseExtent& last = slots(out)[made - 1];
  // Example: a last extent from 393216 to 458752 with end at 400000 is 58752 bytes too long and
  // keeps 6784.
  const int64_t over = last.LogicalByteAddr + last.nBytes - end;
  if (over > 0) {
    if (over >= last.nBytes) return fail(430, FS_E_INVALID_MAP);
    last.nBytes -= over;
    out->fileBytes -= over;
  }
  return 0;
}

}  // namespace

int32_t FS_SamConvertMap(const VolInfo* vol, const FSMapInfo* map, FSMapInfo* out, uint32_t* capacity,
                         int64_t offset, int64_t length) {
  int64_t end = 0;
  int32_t rc = checkRequest(vol, map, *capacity, offset, length, &end);
  if (rc != 0) return rc;

  std::memset(out, 0, kHead);
  out->fileSize = map->fileSize;
  out->allocation = map->allocation;
  out->extentType = FS_EXTENT_CANONICAL;
  out->msgLen = sizeof(FSMapInfo);

  // The counts must start at zero, because countGroupStripes adds to them.
  uint32_t groupStripes[SAM_MAX_DISKS] = {};
  if ((rc = countGroupStripes(vol, groupStripes)) != 0) return rc;

  SamWalk w{vol, map, groupStripes, {}, 0, 0};
  if ((rc = seek(w, offset)) != 0) return rc;
  // For a striped extent this can lie before the requested offset, up to one width less a byte,
  // until trimHead runs.
  out->fileOffset = w.super.fileOffset;

  // At least 1, since checkRequest refuses a capacity without space for one extent.
  const uint64_t room = (*capacity - sizeof(FSMapInfo)) / sizeof(VerboseExtent);
  uint64_t made = 0;
  if ((rc = generate(w, out, room, end, &made)) != 0) return rc;
  const uint64_t need = sizeof(FSMapInfo) + made * sizeof(VerboseExtent);
  const uint64_t kept = made > room ? room : made;
  out->nExtents = static_cast<FSLONG>(kept);
  out->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + kept * sizeof(VerboseExtent));
  // Must precede the trimming, which reads the first and last slots.
  if (made == 0) return fail(410, FS_E_INVALID_MAP);

  // Comes before the partial return, because blockio.cpp adds the covered bytes to the requested
  // offset; a map starting earlier would overstate what it covers.
  if ((rc = trimHead(out, offset)) != 0) return rc;
  // Here made is room + 1, so the size reported is that of one extent more than fits. The tail
  // needs no trimming, as the extent that would reach furthest was not stored.
  if (made > room) {
    // What fits stays in place.
    *capacity = need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need);
    return FS_E_PARTIAL;
  }
  *capacity = out->msgLen;
  return trimTail(out, made, end);
}
