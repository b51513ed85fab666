// Builds without a SCSI pass-through (the i386 build of the portable code):
// every command fails as on a disk without SCSI.
#include <cerrno>

#include "platform/scsi.h"

int scsi_passthrough(int, const uint8_t*, int, void*, uint32_t, bool, int* scsiStatus) {
  *scsiStatus = 0;
  errno = ENOTTY;
  return -1;
}
