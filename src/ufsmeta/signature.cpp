// Device signatures in sector 0 of each component's whole disk.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "disk/rawio.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"
#include "ufsmeta/vtoc.h"

namespace {
// Added to the clock and then raised by each vol_setDeviceSignature call, so values keep rising
// while the clock does not step back: two calls in second 1000, with the counter at 0, give 1000
// and 1001.
uint32_t g_sigCounter = 0;

// Sector 0 of the whole disk of a component into an aligned buffer.
sanmem_ptr<uint8_t> readLabel(const char* whole, bool* ok) {
  sanmem_ptr<uint8_t> buf(static_cast<uint8_t*>(sanmem_memalign(512, 512, "usig")));
  *ok = buf && utils_accessDevice(0, whole, buf.get(), 0, 1) != -1;
  return buf;
}
}  // namespace

void ufs_resetSignatureForTest() { g_sigCounter = 0; }

// Stamps the disk and describes the stamp in entry i. The entry is filled before the disk is read,
// so after -1 it may be half set and must not be used.
int vol_setDeviceSignature(const char* component, VolInfo* info, int i) {
  uint32_t value = static_cast<uint32_t>(std::time(nullptr)) + g_sigCounter++;
  char whole[DISK_PATH_MAX];
  if (vol_wholeDiskPath(component, whole, sizeof whole) != 0) {
    OSL_Log(LOG_Error, "vol_setDeviceSignature: %s names no slice of a whole disk\n", component);
    return -1;
  }
  FSDisk* d = &VolInfoDisks(info)[i];
  // The ID field is 8 bytes but the signature fills 4, in host byte order; clearing first keeps
  // stale bytes out of the rest.
  std::memset(d->DiskID, 0, 8);
  std::memcpy(d->DiskID, &value, 4);
  d->BlockOffset = 0;
  d->IDlength = 4;

  bool ok = false;
  sanmem_ptr<uint8_t> sector = readLabel(whole, &ok);
  if (!ok) {
    std::fprintf(stderr, "hello set sig USCSI_READ failed device:[%s] error:%s\n", whole,
                 std::strerror(errno));
    return -1;
  }
  // Only a disk that carries a valid label is marked: anything else in
  // sector 0 (another label, a file system) is never overwritten.
  if (!vtoc_isValid(sector.get())) {
    OSL_Log(LOG_Error, "vol_setDeviceSignature: %s holds no valid VTOC label, not marked\n", whole);
    std::fprintf(stderr, "set sig no valid VTOC device:[%s]\n", whole);
    return -1;
  }
  // Only the copy in memory changes here; the whole sector, label included, then goes back in one
  // write.
  vtoc_putSignature(sector.get(), value);
  d->IDoffset = VTOC_SIG_OFFSET;
  if (utils_accessDevice(1, whole, sector.get(), 0, 1) == -1) {
    std::fprintf(stderr, "set sig USCSI_WRITE failed device:[%s] error:%s\n", whole, std::strerror(errno));
    return -1;
  }
  return 0;
}

// Fills the extent of entry i from the label's slice table, leaving the ID fields alone.
// vol_setDeviceSignature zeroes BlockOffset, so for the same entry this must run after it for the
// slice start to stay.
int vol_getVolumeDef(const char* component, VolInfo* info, int i) {
  char whole[DISK_PATH_MAX];
  int slice = vol_sliceOfName(component);
  if (slice < 0 || vol_wholeDiskPath(component, whole, sizeof whole) != 0) return -1;
  bool ok = false;
  sanmem_ptr<uint8_t> sector = readLabel(whole, &ok);
  if (!ok || !vtoc_isValid(sector.get())) return -1;
  uint32_t start = 0, size = 0;
  if (vtoc_slice(sector.get(), slice, &start, &size) != 0) {
    OSL_Log(LOG_Error, "vol_getVolumeDef: slice %d of %s is empty\n", slice, whole);
    return -1;
  }
  // Reached only when every check has passed, so a failure leaves info unchanged.
  FSDisk* d = &VolInfoDisks(info)[i];
  info->BlockSize = DISK_BLOCK_SIZE;
  d->BlockOffset = start;
  d->nBlocks = size;
  d->flags = 0;
  return 0;
}
