// Raw sector I/O: disk names to raw paths, 512-byte block transfers with a
// SCSI READ(6)/WRITE(6) fallback, and the INQUIRY vendor and product query.
#pragma once
#include <cstdint>

enum : int {
  DISK_BLOCK_SIZE = 512,
  DISK_PATH_MAX = 200,  // resolved paths, terminator included
};

// Raw path of a disk name into fullPath (DISK_PATH_MAX bytes): a name starting
// with '/' is used as it is; otherwise "/dev/rdsk/<name>" with a one-digit
// slice rewritten to the whole-disk slice 2 when that node exists, else
// "/dev/BrimvexCDev/<name>" (both directories under the path prefix).
// A path that would not fit comes out empty.
void utils_devName2FullName(const char* name, char* fullPath);

// Reads (write == 0) or writes count 512-byte blocks at block of the disk
// name. Returns the bytes moved by the ordinary transfer, 0 when the SCSI
// fallback did it, -1 when both failed.
int32_t utils_accessDevice(int write, const char* name, void* buffer, unsigned long block,
                           unsigned long count);

// Appends the SCSI vendor (up to 8 characters) and product (up to 16) of the
// disk at path to out. 0, or -1 (no command sent to paths holding "c0").
int utils_getScsiInfo(const char* path, char* out);

// Alignment of ownership-block buffers.
int fused_getRawAlignment();

// The pass-through the layer uses; tests replace it (nullptr restores SG_IO).
typedef int (*DiskScsiFn)(int fd, const uint8_t* cdb, int cdbLen, void* data, uint32_t dataLen,
                          bool dataIn, int* scsiStatus);
void utils_setScsiForTest(DiskScsiFn fn);

// The 6-byte READ(6)/WRITE(6) CDB of a fallback into cdb (16 bytes, zeroed
// first); -1 when block or count cannot be carried (block above 0x1FFFFF,
// count 0 or above 255).
int utils_buildRw6(int write, unsigned long block, unsigned long count, uint8_t cdb[16]);
