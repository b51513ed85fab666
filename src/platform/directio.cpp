// Direct I/O is O_DIRECT on the open file, which refuses unaligned transfers
// with EINVAL; those are retried once with O_DIRECT off.
#include "platform/directio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int directio(int fd, int advice) {
  if (advice != DIRECTIO_ON && advice != DIRECTIO_OFF) {
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = advice == DIRECTIO_ON ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

namespace {

// Runs io once more with O_DIRECT cleared, then restores the flags. Only a
// refusal by a descriptor under direct I/O gets the retry.
template <typename Io>
ssize_t retryCached(int fd, Io io) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_DIRECT) || fcntl(fd, F_SETFL, flags & ~O_DIRECT) < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t r = io();
  int err = errno;
  fcntl(fd, F_SETFL, flags);
  errno = err;
  return r;
}

}  // namespace

ssize_t directio_read(int fd, void* buf, size_t n) {
  ssize_t r = read(fd, buf, n);
  if (r >= 0 || errno != EINVAL) return r;
  return retryCached(fd, [&] { return read(fd, buf, n); });
}

ssize_t directio_write(int fd, const void* buf, size_t n) {
  ssize_t r = write(fd, buf, n);
  if (r >= 0 || errno != EINVAL) return r;
  return retryCached(fd, [&] { return write(fd, buf, n); });
}
