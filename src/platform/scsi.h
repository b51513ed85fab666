// SCSI pass-through of a raw disk: one command descriptor block with a data-in
// or data-out buffer, the driver's default time-out and no sense buffer.
#pragma once
#include <cstdint>

// Sends cdb (cdbLen bytes) on the open descriptor fd. dataIn selects the
// transfer direction (device to memory when true). Returns 0 when the command
// reached the device (*scsiStatus then holds its SCSI status, nonzero when the
// device or the transport reported an error), or -1 with errno set when the
// descriptor takes no pass-through (a disk without SCSI, a bad descriptor).
int scsi_passthrough(int fd, const uint8_t* cdb, int cdbLen, void* data, uint32_t dataLen,
                     bool dataIn, int* scsiStatus);
