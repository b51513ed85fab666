/*
 * Moves 512-byte blocks between memory and a disk given by name, and asks a disk for its vendor
 * and product. A transfer resolves the name to a path, tries an ordinary positioned read or write,
 * and on failure or a short count repeats the whole request as a 6-byte SCSI command on the same
 * descriptor. Transfers and the INQUIRY query send their commands through scsiCall, which is where
 * a test can step in. Each call opens and closes its own descriptor, so no disk stays open between
 * calls.
 */
#include "disk/rawio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/prefix.h"
#include "platform/scsi.h"
#include "runtime/log.h"

namespace {

// Null selects scsi_passthrough. The pointer is shared by all callers and has no lock.
DiskScsiFn g_scsi = nullptr;

int scsiCall(int fd, const uint8_t* cdb, int cdbLen, void* data, uint32_t dataLen, bool dataIn,
             int* status) {
  DiskScsiFn fn = g_scsi ? g_scsi : scsi_passthrough;
  return fn(fd, cdb, cdbLen, data, dataLen, dataIn, status);
}

// A path that does not fit is never cut (that would name another node): the
// result is then empty.
void copyPath(char* out, const std::string& path) {
  // The terminator needs a byte too: 199 characters fit, 200 do not.
  if (path.size() >= DISK_PATH_MAX) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
}

// Raw disks are opened for direct I/O; a file system that cannot do direct
// I/O on a plain image file gets buffered I/O instead.
int openRaw(const char* path) {
  int fd = open(path, O_RDWR | O_NDELAY | O_DIRECT | O_CLOEXEC);
  // EINVAL is how open reports that direct I/O is unsupported. Other errors are returned at once,
  // with errno left for the caller.
  if (fd < 0 && errno == EINVAL) fd = open(path, O_RDWR | O_NDELAY | O_CLOEXEC);
  return fd;
}

}  // namespace

void utils_setScsiForTest(DiskScsiFn fn) { g_scsi = fn; }

// Direct I/O needs aligned memory; 4096 suits disks with 512-byte and with 4096-byte logical
// blocks.
int fused_getRawAlignment() { return 4096; }

int utils_buildRw6(int write, unsigned long block, unsigned long count, uint8_t cdb[16]) {
  std::memset(cdb, 0, 16);
  // The command has 21 bits for the block and 8 for the count. A count byte of 0 would mean 256
  // blocks to the disk, so 0 is refused rather than sent.
  if (block > 0x1FFFFFul || count == 0 || count > 255) return -1;
  cdb[0] = write ? 0x0A : 0x08;
  // The block number goes in high byte first: block 0x12345 gives 0x01, 0x23, 0x45.
  cdb[1] = static_cast<uint8_t>((block >> 16) & 0x1F);
  cdb[2] = static_cast<uint8_t>((block >> 8) & 0xFF);
  cdb[3] = static_cast<uint8_t>(block & 0xFF);
  cdb[4] = static_cast<uint8_t>(count);
  cdb[5] = 0;
  return 0;
}

void utils_devName2FullName(const char* name, char* fullPath) {
  if (name[0] == '/') {
    copyPath(fullPath, name);
    return;
  }
  std::string raw = prefix_path("/dev/rdsk") + "/" + name;
  size_t n = raw.size();
  // With no path prefix, "c1t0d0s3" is looked up as "/dev/rdsk/c1t0d0s2". The rewrite touches this
  // copy alone, so the fallback directory below gets the name as given.
  if (n >= 2 && raw[n - 2] == 's') raw[n - 1] = '2';
  struct stat st;
  if (stat(raw.c_str(), &st) == 0) {
    copyPath(fullPath, raw);
    return;
  }
  copyPath(fullPath, prefix_path("/dev/BrimvexCDev") + "/" + name);
}

int32_t utils_accessDevice(int write, const char* name, void* buffer, unsigned long block,
                           unsigned long count) {
  char path[DISK_PATH_MAX];
  utils_devName2FullName(name, path);
  if (path[0] == '\0') {
    OSL_Log(LOG_Debug1, "in utils_accessDevice name %s too long\n", name);
    return -1;
  }
  // Transfers whose byte count or offset does not fit are refused outright.
  if (count > static_cast<unsigned long>(INT32_MAX) / DISK_BLOCK_SIZE ||
      static_cast<unsigned long long>(block) > static_cast<unsigned long long>(LLONG_MAX) / DISK_BLOCK_SIZE) {
    OSL_Log(LOG_Debug1, "in utils_accessDevice block %lu count %lu out of range\n", block, count);
    return -1;
  }
  // The count is now at most 4194303, so the byte count stays below 2^31 and fits both the 32-bit
  // result and the SCSI length.
  const size_t bytes = static_cast<size_t>(count) * DISK_BLOCK_SIZE;
  const off_t offset = static_cast<off_t>(block) * DISK_BLOCK_SIZE;

  int fd = openRaw(path);
  ssize_t moved = -1;
  if (fd >= 0) {
    moved = write ? pwrite(fd, buffer, bytes, offset) : pread(fd, buffer, bytes, offset);
    if (moved < 0) {
      OSL_Log(LOG_Debug1, write ? "write %s fd:%d failed: %s\n" : "read %s fd:%d failed: %s\n", path,
              fd, std::strerror(errno));
    } else if (static_cast<size_t>(moved) != bytes) {
      OSL_Log(LOG_Debug1, "%s %s fd:%d moved %zd of %zu bytes\n", write ? "write" : "read", path, fd,
              moved, bytes);
      moved = -1;  // a short transfer is a failure
    }
  }
  int32_t result = static_cast<int32_t>(moved);
  if (moved < 0) {
    // The fallback starts over from the first block, also after a short transfer, so it must carry
    // the full count: 255 blocks at most.
    uint8_t cdb[16];
    if (utils_buildRw6(write, block, count, cdb) != 0) {
      OSL_Log(LOG_Debug1,
              "in utils_accessDevice block %lu count %lu cannot be sent as READ(6)/WRITE(6)\n", block,
              count);
      result = -1;
    } else {
      int status = 0;
      int rc = scsiCall(fd, cdb, 6, buffer, static_cast<uint32_t>(bytes), !write, &status);
      if (rc < 0) OSL_Log(LOG_Debug1, "ioctl failed in utils_accessDevice %s %s\n", path, std::strerror(errno));
      if (rc != 0 || status != 0) {
        OSL_Log(LOG_Debug1, "in utils_accessDevice USCSI ioctl error\n");
        result = -1;
      } else {
        // Success here is 0, not a byte count, so callers have to test for -1 rather than compare
        // with the expected size.
        result = 0;
      }
    }
  }
  if (fd >= 0) close(fd);
  return result;
}

int utils_getScsiInfo(const char* path, char* out) {
  // The text is searched in the whole path, directories included, and a hit returns before the
  // device is opened.
  if (std::strstr(path, "c0") != nullptr) {
    OSL_Log(LOG_Error, "open64 failed for device %s in utils_getScsiInfo\n", path);
    return -1;
  }
  int fd = open(path, O_RDWR | O_NDELAY | O_CLOEXEC);
  if (fd < 0) {
    OSL_Log(LOG_Error, "open64 failed for device %s in utils_getScsiInfo\n", path);
    return -1;
  }
  // Command 0x12 is INQUIRY; the 48 is the reply length and must not exceed the answer buffer.
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 48, 0};
  // INQUIRY data lands in an aligned buffer: SG_IO on a block device may map
  // the user pages directly.
  alignas(64) uint8_t answer[48];
  std::memset(answer, 0, sizeof answer);
  int status = 0;
  int rc = scsiCall(fd, cdb, 6, answer, sizeof answer, true, &status);
  int result = -1;
  if (rc != 0 || status != 0) {
    OSL_Log(LOG_Error, "USCSI ioctl failed in utils_getScsiInfo\n");
  } else {
    // Text is added behind what out already holds, so out must be terminated on entry and have 24
    // bytes to spare beyond its terminator. Vendor is bytes 8 to 15 and product 16 to 31; each
    // stops at a zero byte, and padding spaces are kept.
    size_t len = std::strlen(out);
    for (int i = 8; i < 16 && answer[i] != 0; ++i) out[len++] = static_cast<char>(answer[i]);
    for (int i = 16; i < 32 && answer[i] != 0; ++i) out[len++] = static_cast<char>(answer[i]);
    out[len] = '\0';
    result = 0;
  }
  close(fd);
  return result;
}
