// Dumps of the volume and map records.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lan/records.h"
#include "lan/wire.h"
#include "runtime/log.h"
#include "runtime/text.h"


// Writes volume and map records to the log at LOG_SP, one labelled line for each field. The two
// record dumps run the record's check against the bytes available before they read a count, and
// walk the disks or extents behind the fixed part only when it passes. Each dump copies its record
// into a local with memcpy first, so fields are read from aligned storage. Values are logged as
// they stand, so a record from a peer of the other byte order must be translated beforehand.
static void logInt(const char* label, long long v) { OSL_Log(LOG_SP, "%s %d\n", label, static_cast<int>(v)); }
static void log64(const char* label, FS64LONG v) {
  OSL_Log(LOG_SP, "%s %lld\n", label, static_cast<long long>(v));
}

char* FSMDCSUP_DiskIdToString(const uint8_t* bytes, FSULONG count, char* out) {
  // The disk dump passes IDlength on without a check of its own, so this clamp keeps the loop
  // inside DiskID and the caller's buffer.
  if (count > FS_DISKID_SIZE) count = FS_DISKID_SIZE;
  out[0] = '\0';
  // Each piece overwrites the NUL of the one before; byte 15 starts at 45 and its NUL lands at 48,
  // hence the 49 bytes. A count of 0 leaves the empty text set above.
  for (FSULONG i = 0; i < count; i++) std::snprintf(out + 3 * i, 4, "%02X ", bytes[i]);
  return out;
}

void FSMDCSUP_DumpFSDisk(const FSDisk* disk) {
  FSDisk d;
  std::memcpy(&d, disk, sizeof d);
  char id[3 * FS_DISKID_SIZE + 1];
  OSL_Log(LOG_SP, "%s %s\n", "DiskID", FSMDCSUP_DiskIdToString(d.DiskID, d.IDlength, id));
  logInt("IDlength", d.IDlength);
  log64("IDoffset", d.IDoffset);
  log64("BlockOffset", d.BlockOffset);
  log64("nBlocks", d.nBlocks);
}

FSLONG FSMDCSUP_DumpVolInfo(const VolInfo* vol, size_t bytes) {
  FSLONG rc = FSMDCSUP_CheckVolInfo(vol, bytes);
  if (rc != 0) {
    OSL_Log(LOG_SP, "VolInfo does not fit its %u bytes\n", static_cast<unsigned>(bytes));
    return rc;
  }
  VolInfo v;
  std::memcpy(&v, vol, sizeof v);
  char cookie[3 * sizeof v.Cookie + 1];
  logInt("msgLen", v.msgLen);
  logInt("FStype", v.FStype);
  logInt("vendorStatus", v.vendorStatus);
  logInt("GlomType", v.GlomType);
  logInt("GlomInfo", v.GlomInfo);
  logInt("BlockSize", v.BlockSize);
  OSL_Log(LOG_SP, "%s %s\n", "Cookie", bytesToString(&v.Cookie, sizeof v.Cookie, cookie));
  const uint8_t* after = reinterpret_cast<const uint8_t*>(vol) + VOLINFO_FIXED_SIZE;
  // With an error status the bytes at 104 are text, so this branch returns before the disk loop
  // could read them as FSDisk records.
  if (v.vendorStatus != 0) {
    // The error text, within the bytes received and the 128-byte limit.
    constexpr size_t kLimit = 128;
    FSUNI text[kLimit + 1];
    // The check has passed, so the subtraction cannot wrap. With 124 bytes received the text may
    // span (124 - 104) / 2 = 10 units; an odd last byte is left out.
    size_t units = fsuni_strnlen(reinterpret_cast<const FSUNI*>(after),
                                 std::min((bytes - VOLINFO_FIXED_SIZE) / 2, kLimit));
    std::memcpy(text, after, 2 * units);
    text[units] = 0;
    char mb[kLimit], shown[4 * kLimit + 1];
    fsuni2mb(mb, text, sizeof mb);
    OSL_Log(LOG_SP, "%s %s\n", "vError", log_escape(mb, shown, sizeof shown));
    return 0;
  }
  logInt("nDisks", v.nDisks);
  // Disk i starts at 104 + 80 x i, so disk 2 is at 264; the check has already bounded nDisks by
  // the bytes received.
  for (FSULONG i = 0; i < v.nDisks; i++)
    FSMDCSUP_DumpFSDisk(reinterpret_cast<const FSDisk*>(after + size_t{FSDISK_SIZE} * i));
  return 0;
}

void FSMDCSUP_DumpCompactExtent(const CompactExtent* ext) {
  CompactExtent e;
  std::memcpy(&e, ext, sizeof e);
  log64("BlockOffset", e.BlockOffset);
  log64("nBlocks", e.nBlocks);
}

void FSMDCSUP_DumpVerboseExtent(const VerboseExtent* ext) {
  VerboseExtent e;
  std::memcpy(&e, ext, sizeof e);
  logInt("VolumeOrdinal", e.VolumeOrdinal);
  log64("LogicalByteAddr", e.LogicalByteAddr);
  log64("PhysicalByteAddr", e.PhysicalByteAddr);
  log64("nBytes", e.nBytes);
  logInt("validity", e.validity);
}

void FSMDCSUP_DumpSimpleExtent(const SimpleExtent* ext) {
  SimpleExtent e;
  std::memcpy(&e, ext, sizeof e);
  logInt("VolOrd", static_cast<FSULONG>(e.VolOrd));
  log64("VolSliceBlock", e.VolSliceBlock);
  log64("NBlocks", e.NBlocks);
}

FSLONG FSMDCSUP_DumpFSMapInfo(const FSMapInfo* map, size_t bytes) {
  FSLONG rc = FSMDCSUP_CheckMapInfo(map, bytes);
  if (rc != 0) {
    OSL_Log(LOG_SP, "FSMapInfo does not fit its %u bytes\n", static_cast<unsigned>(bytes));
    return rc;
  }
  FSMapInfo m;
  std::memcpy(&m, map, sizeof m);
  logInt("msgLen", m.msgLen);
  logInt("vendorStatus", m.vendorStatus);
  log64("fileSize", m.fileSize);
  log64("allocation", m.allocation);
  log64("fileOffset", m.fileOffset);
  log64("fileBytes", m.fileBytes);
  logInt("nExtents", m.nExtents);
  logInt("extentType", m.extentType);
  FSULONG size = FSMDCSUP_ExtentSize(m.extentType);
  const uint8_t* ext = FSMapInfoExtents(map);
  // An unknown form has size 0 and skips the loop; otherwise ext would stay in place and the
  // default case would print the same bytes as a verbose extent each time. Compact extents lie at
  // 64, 80, 96 and so on.
  for (FSLONG i = 0; size != 0 && i < m.nExtents; i++, ext += size) {
    switch (m.extentType) {
      case FS_EXTENT_COMPACT: FSMDCSUP_DumpCompactExtent(reinterpret_cast<const CompactExtent*>(ext)); break;
      case FS_EXTENT_SIMPLE: FSMDCSUP_DumpSimpleExtent(reinterpret_cast<const SimpleExtent*>(ext)); break;
      default: FSMDCSUP_DumpVerboseExtent(reinterpret_cast<const VerboseExtent*>(ext)); break;
    }
  }
  return 0;
}
