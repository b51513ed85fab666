// Volume and map records: sizes, checks and byte-order translators.
#include "lan/records.h"

#include <cstring>
#include <initializer_list>

#include "lan/wire.h"

using namespace lanwire;

// Computes the sizes of volume and map records, checks them and reverses their byte order; each
// record is a fixed part followed by a table of disks or extents. A translator first runs the
// check through swapped reads, which change nothing, then reverses the fixed part in place and
// uses the now readable count to walk the table. It does not look at any marker, so the caller
// decides whether a record is foreign and translates it once.
FSULONG FSMDCSUP_ExtentSize(FSULONG extentType) {
  switch (extentType) {
    case FS_EXTENT_COMPACT: return sizeof(CompactExtent);
    case FS_EXTENT_VERBOSE:
    case FS_EXTENT_CANONICAL: return sizeof(VerboseExtent);
    case FS_EXTENT_SIMPLE: return sizeof(SimpleExtent);
    // An unknown type has size 0, so a map of that type is measured by its header alone.
    default: return 0;
  }
}

uint64_t FSMDCSUP_VolInfoSize(FSULONG nDisks) {
  // Computed in 64 bits, so a huge disk count from a message cannot wrap to a small size.
  return VOLINFO_FIXED_SIZE + uint64_t{FSDISK_SIZE} * nDisks;
}

uint64_t FSMDCSUP_MapInfoSize(FSLONG nExtents, FSULONG extentType) {
  uint64_t n = nExtents < 0 ? 0 : static_cast<uint64_t>(nExtents);
  return FSMAPINFO_HEADER_SIZE + n * FSMDCSUP_ExtentSize(extentType);
}

// The checks, on the fields as this host reads them once translated.
static FSLONG checkVolInfo(const void* v, size_t bytes, bool swapped) {
  if (bytes < VOLINFO_FIXED_SIZE) return FS_E_INVALID_MAP;
  auto get = [&](size_t off) { return swapped ? load32swapped(v, off) : load32(v, off); };
  FSULONG msgLen = get(offsetof(VolInfo, msgLen));
  FSULONG nDisks = get(offsetof(VolInfo, nDisks));
  // Both the stated length and the disk table must fit in the bytes at hand; this also bounds the
  // reads in the loop below.
  if (msgLen > bytes || FSMDCSUP_VolInfoSize(nDisks) > bytes) return FS_E_INVALID_MAP;
  for (FSULONG i = 0; i < nDisks; i++) {
    size_t disk = VOLINFO_FIXED_SIZE + size_t{FSDISK_SIZE} * i;
    if (get(disk + offsetof(FSDisk, IDlength)) > FS_DISKID_SIZE) return FS_E_INVALID_MAP;
  }
  return 0;
}

static FSLONG checkMapInfo(const void* m, size_t bytes, bool swapped) {
  if (bytes < FSMAPINFO_HEADER_SIZE) return FS_E_INVALID_MAP;
  auto get = [&](size_t off) { return swapped ? load32swapped(m, off) : load32(m, off); };
  FSULONG msgLen = get(offsetof(FSMapInfo, msgLen));
  FSLONG nExtents = static_cast<FSLONG>(get(offsetof(FSMapInfo, nExtents)));
  FSULONG type = get(offsetof(FSMapInfo, extentType));
  // The sign is tested on its own because FSMDCSUP_MapInfoSize takes -1 as no extents, which would
  // fit.
  if (nExtents < 0 || msgLen > bytes || FSMDCSUP_MapInfoSize(nExtents, type) > bytes)
    return FS_E_INVALID_MAP;
  return 0;
}

FSLONG FSMDCSUP_CheckVolInfo(const VolInfo* v, size_t bytes) { return checkVolInfo(v, bytes, false); }
FSLONG FSMDCSUP_CheckMapInfo(const FSMapInfo* m, size_t bytes) { return checkMapInfo(m, bytes, false); }

void FSMDCSUP_TransFSSystem(FSSystem* s) {
  // Single bytes: the reverser leaves them as they are.
  doendian(&s->cpu, 1);
  doendian(&s->fs, 1);
  doendian(&s->os, 1);
}

// Checks no bounds itself; FSMDCSUP_TransVolInfo calls it only for disks that checkVolInfo found
// inside the record.
void FSMDCSUP_TransFSDisk(FSDisk* d) {
  swap8(d, 24);
  swap8(d, 16);
  swap8(d, 32);
  swap4(d, 44);
  swap4(d, 40);
}

FSLONG FSMDCSUP_TransVolInfo(VolInfo* v, size_t bytes) {
  FSLONG rc = checkVolInfo(v, bytes, true);
  if (rc != 0) return rc;
  for (size_t off : {24, 8, 16, 12, 0, 20, 4}) swap4(v, off);
  uint8_t* base = reinterpret_cast<uint8_t*>(v);
  FSMDCSUP_TransFSSystem(reinterpret_cast<FSSystem*>(base + offsetof(VolInfo, System)));
  // Read after the swaps, in host order, so it is the count checkVolInfo has already held against
  // bytes.
  FSULONG nDisks = load32(v, offsetof(VolInfo, nDisks));
  uint8_t* disks = base + VOLINFO_FIXED_SIZE;
  for (FSULONG i = 0; i < nDisks; i++)
    FSMDCSUP_TransFSDisk(reinterpret_cast<FSDisk*>(disks + size_t{FSDISK_SIZE} * i));
  return 0;
}

void FSMDCSUP_TransCompactExtent(CompactExtent* e) {
  swap8(e, 0);
  swap8(e, 8);
}

void FSMDCSUP_TransVerboseExtent(VerboseExtent* e) {
  swap8(e, 0);
  swap8(e, 16);
  swap8(e, 8);
  swap4(e, 28);
  swap4(e, 24);
}

void FSMDCSUP_TransSimpleExtent(SimpleExtent* e) {
  swap8(e, 16);
  swap8(e, 0);
  swap8(e, 8);
}

FSLONG FSMDCSUP_TransMapInfo(FSMapInfo* m, size_t bytes) {
  FSLONG rc = checkMapInfo(m, bytes, true);
  if (rc != 0) return rc;
  for (size_t off : {28, 16, 24, 20}) swap4(m, off);
  for (size_t off : {0, 8, 32, 40}) swap8(m, off);
  FSLONG n = static_cast<FSLONG>(load32(m, offsetof(FSMapInfo, nExtents)));
  FSULONG type = load32(m, offsetof(FSMapInfo, extentType));
  FSULONG size = FSMDCSUP_ExtentSize(type);
  uint8_t* ext = FSMapInfoExtents(m);
  // For a type without a known size the loop does not run, and whatever follows the header stays
  // as received.
  for (FSLONG i = 0; size != 0 && i < n; i++, ext += size) {
    switch (type) {
      case FS_EXTENT_COMPACT: FSMDCSUP_TransCompactExtent(reinterpret_cast<CompactExtent*>(ext)); break;
      case FS_EXTENT_SIMPLE: FSMDCSUP_TransSimpleExtent(reinterpret_cast<SimpleExtent*>(ext)); break;
      // Serves the verbose and canonical types, which share one layout; an unknown type never gets
      // here.
      default: FSMDCSUP_TransVerboseExtent(reinterpret_cast<VerboseExtent*>(ext)); break;
    }
  }
  return 0;
}
