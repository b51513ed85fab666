// Work handlers: the datagram relay, the disk hand-over and the block-LUN list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/voldisks.h"
#include "helper/helper.h"
#include "kernelglue/workitem.h"
#include "lan/dgram.h"
#include "lan/header.h"
#include "lan/records.h"
#include "platform/chardev.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

constexpr uint32_t LAN_HEADER_BYTES = 48;
constexpr uint32_t LAN_LENGTH_OFFSET = 28;
constexpr uint32_t LAN_FUNCTION_OFFSET = 24;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

// Relays one message and leaves the reply where the request was. On entry *nvalid counts the
// address part and the message; on return it is SP_MESSAGE_OFFSET plus the reply length, which is
// 0 on failure.
int32_t doSP(char* payload, uint32_t* nvalid, uint32_t room) {
  // Also keeps both subtractions of SP_MESSAGE_OFFSET below from going under zero.
  if (*nvalid < SP_MESSAGE_OFFSET + LAN_HEADER_BYTES || room < SP_MESSAGE_OFFSET) {
    OSL_Log(LOG_Error, "daemon: doSP: item of %u bytes holds no message\n", *nvalid);
    *nvalid = SP_MESSAGE_OFFSET;
    return DGRAM_E_SEND;
  }
  char host[SP_HOST_BYTES];
  std::memcpy(host, payload, SP_HOST_BYTES);
  host[SP_HOST_BYTES - 1] = 0;
  uint32_t port = 0;
  std::memcpy(&port, payload + SP_PORT_OFFSET, 4);
  port &= 0xFFFF;
  int32_t timeout = 0;
  std::memcpy(&timeout, payload + SP_TIMEOUT_OFFSET, 4);
  const uint32_t length = *nvalid - SP_MESSAGE_OFFSET;
  char* message = payload + SP_MESSAGE_OFFSET;
  int32_t function = 0;
  uint32_t stated = 0;
  std::memcpy(&function, message + LAN_FUNCTION_OFFSET, 4);
  // A message of 48 bytes may state 0x00000030 or, in the other byte order, 0x30000000.
  std::memcpy(&stated, message + LAN_LENGTH_OFFSET, 4);
  OSL_Log(LOG_SP,
          "daemon: doSP: address:%s port:%d function:%d sending:%d maxrecv:%d header.length:%d "
          "OVERHEAD:%d sizeof(lanheader):%d\n",
          host, static_cast<int>(port), function, static_cast<int>(*nvalid),
          static_cast<int>(room - SP_MESSAGE_OFFSET), static_cast<int>(stated),
          static_cast<int>(SP_MESSAGE_OFFSET), static_cast<int>(LAN_HEADER_BYTES));
  // The message's own length, in either byte order, must be what came.
  if (stated != length && swap32(stated) != length) {
    OSL_Log(LOG_Error, "daemon: doSP: message states %u bytes, item carries %u; not sent\n",
            stated, length);
    *nvalid = SP_MESSAGE_OFFSET;
    return DGRAM_E_SEND;
  }
  int32_t replyLength = static_cast<int32_t>(room - SP_MESSAGE_OFFSET);
  const int32_t rc = DGRAM_SendAndReceive(host, port, message, static_cast<int32_t>(length), message,
                                          &replyLength, timeout);
  // A length left over from a failed exchange must not reach *nvalid.
  if (rc != 0 || replyLength < 0) replyLength = 0;
  int32_t replyFunction = 0;
  if (replyLength >= static_cast<int32_t>(LAN_FUNCTION_OFFSET + 4))
    std::memcpy(&replyFunction, message + LAN_FUNCTION_OFFSET, 4);
  OSL_Log(LOG_SP, "daemon: DGRAM_SendAndReceive result:%d function:0x%x(not-endian) len:%d\n", rc,
          static_cast<unsigned>(replyFunction), replyLength);
  *nvalid = static_cast<uint32_t>(replyLength) + SP_MESSAGE_OFFSET;
  return rc;
}

// Opens a volume's disks and hands their descriptors to the module through an ioctl. Returns -1
// for a bad volume or lack of memory, 10 when the disks cannot be opened, else what the ioctl
// returns.
int32_t doFDs(int fd, const char* payload, uint32_t nvalid) {
  if (nvalid < VOLINFO_FIXED_SIZE) {
    OSL_Log(LOG_Error, "daemon : doFDs item of %u bytes holds no volume\n", nvalid);
    return -1;
  }
  // The payload is not 8-aligned in the item: work on an aligned copy.
  sanmem_ptr<VolInfo> vol(static_cast<VolInfo*>(sanmem_memalign(-8, nvalid, "dvol")));
  if (!vol) {
    OSL_Log(LOG_Error, "doFDs devs failed: not enough memory\n");
    return -1;
  }
  std::memcpy(vol.get(), payload, nvalid);
  // The count is bounded before the size is computed from it and before it drives the loop over
  // the descriptors.
  if (vol->nDisks > RAW_DISK_MAX) {
    OSL_Log(LOG_Error, "daemon : doFDs number of disks in the volume (%d) exceeds the limit of %d\n",
            static_cast<int>(vol->nDisks), RAW_DISK_MAX);
    return -1;
  }
  // The size has to match exactly, so that each disk the count promises lies inside the copy.
  if (FSMDCSUP_VolInfoSize(vol->nDisks) != nvalid || FSMDCSUP_CheckVolInfo(vol.get(), nvalid) != 0) {
    OSL_Log(LOG_Error, "daemon : doFDs volume of %u disks does not fit its %u bytes\n",
            static_cast<unsigned>(vol->nDisks), nvalid);
    return -1;
  }
  sanmem_ptr<RawDiskRecord> rec(
      static_cast<RawDiskRecord*>(sanmem_memalign(-8, sizeof(RawDiskRecord), "devs")));
  if (!rec) {
    OSL_Log(LOG_Error, "doFDs devs failed: not enough memory\n");
    return -1;
  }
  OSL_Log(LOG_SP, "daemon : doFDs f:%d vol:%x ndisks:%d\n", fd,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(vol.get())), static_cast<int>(vol->nDisks));
  rec->count = static_cast<int32_t>(vol->nDisks);
  const int opened = disk_openVolDisks(vol.get(), rec.get());
  OSL_Log(LOG_SP, "daemon : doFDs return from 'openVolDisks()':%d\n", opened);
  if (opened != 0) return 10;
  // Closes the descriptors on each return from here on, so they stay open only until the ioctl is
  // over. It is declared after rec and therefore runs before the record is freed.
  struct Closer {
    RawDiskRecord* r;
    ~Closer() {
      for (int32_t i = 0; i < r->count; ++i)
        if (r->fd[i] >= 0) close(r->fd[i]);
    }
  } closer{rec.get()};
  sanmem_ptr<char> block(static_cast<char*>(sanmem_memalign(-512, 512, "DOFD")));
  if (!block) {
    OSL_Log(LOG_Error, "doFDs dev->buf failed: not enough memory\n");
    return -1;
  }
  // Lent for the ioctl: the block is freed when this function returns.
  rec->buffer = block.get();
  return chardev_ioctl(fd, FSF_IOCTL_SETUPFDS, rec.get());
}

// Reads a file name from the payload and replaces it with the names listed in that file. Lines
// /dev/sdb and /dev/sdc give sdb|sdc| and *nvalid 8. A return of -1 leaves the payload and *nvalid
// as they came.
int32_t doBlockLunList(char* payload, uint32_t* nvalid, uint32_t room) {
  char name[1024];
  const size_t n = strnlen(payload, *nvalid < sizeof name - 1 ? *nvalid : sizeof name - 1);
  std::memcpy(name, payload, n);
  name[n] = 0;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the file type is known.
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    OSL_Log(LOG_Error, "failed to open %s [%s]\n", std::strerror(errno), name);
    return -1;
  }
  struct stat st;
  // Checked on the open descriptor, so the file examined is the one read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH)) {
    OSL_Log(LOG_Error, "doBlockLunList: %s is not a root-owned regular file closed to others\n", name);
    close(fd);
    return -1;
  }
  FILE* f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return -1;
  }
  std::memset(payload, 0, *nvalid);
  uint32_t used = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    OSL_Log(LOG_Debug2, "1 doBlockLunList str [%s]", line);
    if (line[0] == 0) continue;
    const char* slash = std::strrchr(line, '/');
    const char* dev = slash ? slash + 1 : line;
    const uint32_t len = static_cast<uint32_t>(std::strlen(dev));
    if (len == 0) continue;
    // The separator counts too: with 7 bytes of room and sdb| stored, 4 + 3 + 1 = 8 stops the list
    // before sdc.
    if (used + len + 1 > room) {
      OSL_Log(LOG_Error, "doBlockLunList: no room for %s and the names after it\n", dev);
      break;
    }
    std::memcpy(payload + used, dev, len);
    payload[used + len] = '|';
    used += len + 1;
    OSL_Log(LOG_Debug2, "2 doBlockLunList c [%s] len:%d nvalid:%d", dev, static_cast<int>(len),
            static_cast<int>(used));
  }
  std::fclose(f);
  // The NUL is written only if a byte is left and is not counted in *nvalid, which is why the log
  // line prints by length.
  if (used < room) payload[used] = 0;
  *nvalid = used;
  OSL_Log(LOG_Debug1, "doBlockLunList data [%.*s]\n", static_cast<int>(used), payload);
  return 0;
}
