// The item loop of a serving process and the dispatch by work-item code.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/sanq.h"
#include "helper/helper.h"
#include "kernelglue/ioctl.h"
#include "platform/chardev.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// Set by the signal handler and tested by the item loop, hence the type.
volatile sig_atomic_t g_stopping = 0;

template <typename T>
T getField(const char* buffer, size_t offset) {
  // Copied bytewise because the payload starts at offset 76 (i386 72), so its fields need not be
  // aligned for their type.
  T v;
  std::memcpy(&v, buffer + offset, sizeof v);
  return v;
}
template <typename T>
void setField(char* buffer, size_t offset, T v) {
  std::memcpy(buffer + offset, &v, sizeof v);
}

void adoptLevel(int32_t level) {
  // Requests such as SP and GETFDS carry the module's log level in their result field. A level
  // below 2 changes nothing here; 15 is cut to 11.
  if (level < 2) return;
  if (level > HELPER_MAX_LEVEL) level = HELPER_MAX_LEVEL;
  if (level == g_LocalLogLevel) return;
  g_LocalLogLevel = level;
  OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] ? g_LocalLogName : nullptr, "brimvexfs");
}

// FSF_COMMAND_SETLOGLEVEL: level at 0, destination (256 bytes) at 4.
void setLogLevel(const char* payload, uint32_t nvalid) {
  if (nvalid < 4) return;
  int32_t level = getField<int32_t>(payload, 0);
  char dest[257] = "";
  if (nvalid > 4) {
    // The text need not end in a NUL. At most 256 bytes are taken, so the NUL lands at dest[256]
    // at the latest.
    const size_t n = strnlen(payload + 4, nvalid - 4 < 256 ? nvalid - 4 : 256);
    std::memcpy(dest, payload + 4, n);
    dest[n] = 0;
  }
  char shown[300];
  OSL_Log(LOG_Print, "FSF_COMMAND_SETLOGLEVEL level:%d, file:%s\n", level,
          log_escape(dest, shown, sizeof shown));
  if (level > HELPER_MAX_LEVEL) level = HELPER_MAX_LEVEL;
  if (level >= 0) g_LocalLogLevel = level;
  // The name must fit in 100 bytes with its NUL and hold no line break. When it is refused the old
  // destination stays, but the new level still counts.
  if (std::strlen(dest) < sizeof g_LocalLogName && std::strpbrk(dest, "\n\r") == nullptr)
    std::strcpy(g_LocalLogName, dest);
  else
    OSL_Log(LOG_Error, "daemon: log destination refused, keeping [%s]\n", g_LocalLogName);
  OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] ? g_LocalLogName : nullptr, "brimvexfs");
}

// Does nothing but set the flag; the loop ends at its next test, or when the signal interrupts its
// read.
void onTerm(int) { g_stopping = 1; }

void sendHalted() {
  const int fd = chardev_open(helper_devicePath().c_str(), O_RDWR);
  if (fd < 0) return;
  chardev_ioctl(fd, FSF_IOCTL_DAEMONHALTED);
  chardev_close(fd);
}

}  // namespace

std::string helper_devicePath() { return prefix_path(FSF_CONTROL_DEVICE); }

void helper_installTermHandler() {
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the blocked read must end
  sigaction(SIGTERM, &sa, nullptr);
}

void helper_resetTermHandler() { signal(SIGTERM, SIG_DFL); }

uint32_t helper_serveItem(int fd, char* buffer, uint32_t readBytes) {
  // Too short to hold a header, so there is no item to answer: 0 tells the loop to write nothing
  // back.
  if (readBytes < SANQ_OVERHEAD) return 0;
  const uint32_t nalloc = getField<uint32_t>(buffer, offsetof(SanqItem, nalloc));
  uint32_t nvalid = getField<uint32_t>(buffer, offsetof(SanqItem, nvalid));
  const int32_t function = getField<int32_t>(buffer, offsetof(SanqItem, function));
  // On the way in this field holds a log level; on the way out it holds the outcome of the work.
  int32_t result = getField<int32_t>(buffer, offsetof(SanqItem, result));
  char* payload = buffer + SANQ_HEADER;
  adoptLevel(result);
  OSL_Log(LOG_SP, "daemon: Item function:%d nvalid:%d\n", function, static_cast<int>(nvalid));

  // The payload must be what the item says it is.
  if (static_cast<uint64_t>(nvalid) + SANQ_OVERHEAD != readBytes || nvalid > nalloc) {
    OSL_Log(LOG_Error, "daemon: item of %u bytes states nvalid:%u nalloc:%u; refused\n", readBytes,
            nvalid, nalloc);
    // The refused item still goes back, with result -1 and no payload, so that its requester wakes
    // instead of sleeping on.
    setField<int32_t>(buffer, offsetof(SanqItem, result), -1);
    setField<uint32_t>(buffer, offsetof(SanqItem, nvalid), 0);
    return SANQ_OVERHEAD;
  }
  // Room the answer may fill: what the module allocated and this buffer holds.
  uint32_t room = HELPER_ITEM_BYTES - SANQ_OVERHEAD;
  // The buffer leaves 73728 - 79 = 73649 bytes on x86_64; an item allocated with 2000 gets room
  // for 2000, since the module rejects an answer longer than nalloc.
  if (nalloc < room) room = nalloc;

  switch (function) {
    case FSF_COMMAND_SP:
      result = doSP(payload, &nvalid, room);
      break;
    case FSF_COMMAND_GETFDS:
      result = doFDs(fd, payload, nvalid);
      nvalid = 0;
      break;
    case FSF_COMMAND_SCANMOUNTS:
      // Detached so that this process answers the item and goes back to reading while the scan
      // runs.
      if (!helper_detach(ScanMounts, "1")) OSL_Log(LOG_Error, "daemon: ScanMounts not started\n");
      result = 0;
      nvalid = 0;
      break;
    case FSF_COMMAND_FUSE:
    case FSF_COMMAND_UNFUSE: {
      char path[1024];
      const size_t n = strnlen(payload, nvalid);
      // Paths of up to 1015 bytes pass; a longer one is refused rather than cut, as a cut path
      // would name something else.
      if (n >= sizeof path - 8) {
        OSL_Log(LOG_Error, "daemon: mount path of %zu bytes refused\n", n);
      } else {
        std::memcpy(path, payload, n);
        path[n] = 0;
        if (!helper_detach(function == FSF_COMMAND_FUSE ? doFuseCommand : doUnfuseCommand, path))
          OSL_Log(LOG_Error, "daemon: %s of %s not started\n",
                  function == FSF_COMMAND_FUSE ? "Fuse" : "Unfuse", path);
      }
      // The result says only that the command was taken: the work runs on its own, and a failed
      // start is seen in the log.
      result = 0;
      nvalid = 0;
      break;
    }
    case FSF_COMMAND_SETLOGLEVEL:
      setLogLevel(payload, nvalid);
      nvalid = 0;
      break;
    case FSF_COMMAND_EXPORT:
      if (nvalid < sizeof(FsfConfig)) {
        OSL_Log(LOG_Error, "daemon: export of %u bytes is no configuration record\n", nvalid);
        result = -1;
      } else {
        FsfConfig config;
        // Copied into a local record because the payload is not aligned for one.
        std::memcpy(&config, payload, sizeof config);
        result = exportBrimvexConfigSettings(&config);
      }
      nvalid = 0;
      break;
    case FSF_COMMAND_IMPORT:
      result = importBrimvexConfigSettings();
      nvalid = 0;
      break;
    case FSF_COMMAND_BLOCKLUNLIST:
      result = doBlockLunList(payload, &nvalid, room);
      break;
    default:
      // An unknown code goes back marked -1, with nvalid, result and payload as they were read, so
      // the length still agrees.
      setField<int32_t>(buffer, offsetof(SanqItem, function), -1);
      return nvalid + SANQ_OVERHEAD;
  }
  setField<int32_t>(buffer, offsetof(SanqItem, result), result);
  // The module compares the stated nvalid plus the overhead with the bytes written, so this must
  // match the returned length.
  setField<uint32_t>(buffer, offsetof(SanqItem, nvalid), nvalid);
  return nvalid + SANQ_OVERHEAD;
}

int fsf_daemon() {
  const std::string path = helper_devicePath();
  const int fd = chardev_open(path.c_str(), O_RDWR);
  if (fd < 0) {
    const int err = errno;
    OSL_Log(LOG_Error, "Brimvexfs daemon failed to open brimvexfs device (%s) errno=%d\n",
            path.c_str(), err);
    // Logging may change errno, and perror prints from it.
    errno = err;
    std::perror("Open of brimvexfs device");
    return -1;
  }
  sanmem_ptr<char> buffer(static_cast<char*>(sanmem_memalign(8, HELPER_ITEM_BYTES, "dmnb")));
  if (!buffer) {
    OSL_Log(LOG_Error, "daemon: no memory for the item buffer\n");
    chardev_close(fd);
    return -1;
  }
  int rc = 0;
  while (!g_stopping) {
    OSL_Log(LOG_SP, "daemon: About to start read...\n");
    const ssize_t n = chardev_read(fd, buffer.get(), HELPER_ITEM_BYTES);
    // The flag is tested along with EINTR, so that a SIGTERM falls through to the end of the loop
    // and other signals only repeat the read.
    if (n < 0 && errno == EINTR && !g_stopping) continue;  // a signal not meant to stop it
    if (n < 0 && errno == FSF_E_READER_TOO_SMALL && !g_stopping) {
      // The module failed that item itself; the next one may fit.
      OSL_Log(LOG_Error, "daemon: an item larger than %u bytes was refused\n", HELPER_ITEM_BYTES);
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        // Command mode: no item will ever come on this device.
        OSL_Log(LOG_Error, "daemon: the device serves commands, not work items\n");
        rc = -1;
      } else {
        OSL_Log(LOG_Error, "daemon: During read, res:%d errno:%d\n", static_cast<int>(n), errno);
        // A stop by SIGTERM counts as success, though it shows up as a failed read.
        rc = g_stopping ? 0 : static_cast<int>(n);
      }
      break;
    }
    OSL_Log(LOG_SP, "daemon: Read %d bytes...processing...\n", static_cast<int>(n));
    const uint32_t back = helper_serveItem(fd, buffer.get(), static_cast<uint32_t>(n));
    if (back == 0) continue;
    OSL_Log(LOG_SP, "daemon: About to do write %d bytes to device:%d...\n", static_cast<int>(back), fd);
    const ssize_t w = chardev_write(fd, buffer.get(), back);
    // A failed write concerns one item, so the loop goes on to the next.
    if (w < 0)
      OSL_Log(LOG_Error, "During write, errno:%d", errno);
    else
      OSL_Log(LOG_SP, "daemon: Wrote %d bytes back to kernel\n", static_cast<int>(w));
  }
  chardev_close(fd);
  // Only a stop by SIGTERM is reported; a device failure ends the loop without it. sendHalted
  // opens a descriptor of its own, as the loop's is closed by now.
  if (g_stopping) sendHalted();
  return rc;
}
