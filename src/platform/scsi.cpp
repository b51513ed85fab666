// SCSI pass-through through the SG_IO ioctl of a Linux block or sg device.
#include "platform/scsi.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

int scsi_passthrough(int fd, const uint8_t* cdb, int cdbLen, void* data, uint32_t dataLen,
                     bool dataIn, int* scsiStatus) {
  *scsiStatus = 0;
  if (cdbLen <= 0 || cdbLen > 16) {
    errno = EINVAL;
    return -1;
  }
  unsigned char cmd[16];
  std::memcpy(cmd, cdb, static_cast<size_t>(cdbLen));
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.cmd_len = static_cast<unsigned char>(cdbLen);
  io.cmdp = cmd;
  io.dxfer_direction = dataLen == 0 ? SG_DXFER_NONE : (dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
  io.dxfer_len = dataLen;
  io.dxferp = data;
  io.timeout = 0;  // the queue's default
  if (ioctl(fd, SG_IO, &io) < 0) return -1;
  int status = io.status;
  if (status == 0 && (io.host_status != 0 || io.driver_status != 0)) status = 0xff;
  if (status == 0 && io.resid != 0) status = 0xfe;  // fewer bytes moved than asked
  *scsiStatus = status;
  return 0;
}
