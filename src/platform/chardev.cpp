// Character-device client: one request frame and one answer per call over the
// device's Unix stream socket.
#include "platform/chardev.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/chardev_proto.h"

namespace {

// The state of one open descriptor. It is shared so that a call in progress keeps it alive after
// chardev_close has taken it out of the map.
struct Handle {
  pid_t pid;
  std::mutex call;  // one call at a time
  uint64_t seq = 0;
  // The file position lives on this side: each request carries it, and call moves it on.
  int64_t offset = 0;
};

// Held only for map lookups and changes, never during a call, so a long wait on one descriptor
// does not block the others.
std::mutex g_m;
std::map<int, std::shared_ptr<Handle>> g_handles;  // under g_m

// Gives null for an unknown descriptor and for one inherited through fork; the callers turn both
// into EBADF.
std::shared_ptr<Handle> find(int fd) {
  std::lock_guard lk(g_m);
  auto it = g_handles.find(fd);
  if (it == g_handles.end() || it->second->pid != getpid()) return nullptr;
  return it->second;
}

// A stream socket may take only part of a frame, hence the loop. MSG_NOSIGNAL makes a closed peer
// an error here instead of a SIGPIPE.
bool send_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for the answer; a signal handler running meanwhile sends one cancel.
bool wait_answer(int fd, uint64_t seq, ChardevAnswer* a) {
  bool cancelled = false;
  char* p = reinterpret_cast<char*>(a);
  size_t got = 0;
  // The 24 bytes of an answer may come in pieces, such as 10 and then 14.
  while (got < sizeof *a) {
    pollfd pfd{fd, POLLIN, 0};
    // The wait is in poll because a signal handler interrupts it even under SA_RESTART, which
    // could restart a blocking recv unnoticed.
    int rc = poll(&pfd, 1, -1);
    if (rc < 0) {
      if (errno != EINTR) return false;
      if (!cancelled) {
        ChardevRequest c{CHARDEV_MAGIC, CHARDEV_CANCEL, seq, 0, 0, 0, 0};
        // The result is not needed: the loop goes on waiting for the answer either way.
        send_all(fd, &c, sizeof c);
        cancelled = true;
      }
      continue;
    }
    ssize_t n = recv(fd, p + got, sizeof *a - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return a->magic == CHARDEV_MAGIC;
}

// One call; the answer's value, or -1 with errno.
int64_t call(int fd, Handle& h, uint32_t op, int64_t arg, uint64_t addr, uint64_t len) {
  // Held from request to answer, so two threads cannot mix their frames or read each other's
  // answer.
  std::lock_guard lk(h.call);
  // A successful call leaves errno as it was, though the waiting may have changed it.
  int saved = errno;
  ChardevRequest r{CHARDEV_MAGIC, op, ++h.seq, arg, addr, len, h.offset};
  bool sent = send_all(fd, &r, sizeof r);
  ChardevAnswer a{};
  // A refusal may already wait in the socket even when sending failed.
  if (!wait_answer(fd, r.seq, &a)) {
    errno = sent ? EIO : ENXIO;
    return -1;
  }
  if (a.error != 0) {
    errno = a.error;
    return -1;
  }
  // A read of 512 bytes at offset 4096 leaves 4608. Other operations' values are not byte counts
  // and must not move it.
  if (op == CHARDEV_READ || op == CHARDEV_WRITE) h.offset += a.value;
  errno = saved;
  return a.value;
}

}  // namespace

int chardev_open(const char* path, int oflag) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  int dirfd = -1;
  std::string sp = chardev_sockpath(path, &dirfd);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A size equal to the array is refused too, which keeps a zero byte after the path.
  if (sp.size() >= sizeof sa.sun_path) {
    if (dirfd >= 0) close(dirfd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::copy(sp.begin(), sp.end(), sa.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dirfd >= 0) close(dirfd);
    return -1;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  // Not before connect has finished: the socket path may lead through this descriptor.
  if (dirfd >= 0) close(dirfd);
  if (rc != 0) {
    close(fd);
    errno = err == ECONNREFUSED ? ENXIO : err;  // a node no host serves
    return -1;
  }
  auto h = std::make_shared<Handle>();
  h->pid = getpid();
  // The driver must accept the open before the handle enters the map, so find never returns a
  // refused one.
  if (call(fd, *h, CHARDEV_OPEN, oflag, 0, 0) < 0) {
    err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  std::lock_guard lk(g_m);
  g_handles[fd] = h;
  return fd;
}

ssize_t chardev_read(int fd, void* buf, size_t count) {
  auto h = find(fd);
  if (!h) {
    errno = EBADF;
    return -1;
  }
  // Only the buffer's address and length are sent, so the buffer must stay valid until the call
  // returns.
  return call(fd, *h, CHARDEV_READ, 0, reinterpret_cast<uintptr_t>(buf), count);
}

ssize_t chardev_write(int fd, const void* buf, size_t count) {
  auto h = find(fd);
  if (!h) {
    errno = EBADF;
    return -1;
  }
  return call(fd, *h, CHARDEV_WRITE, 0, reinterpret_cast<uintptr_t>(buf), count);
}

int chardev_ioctl_raw(int fd, int cmd, intptr_t arg) {
  auto h = find(fd);
  if (!h) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(call(fd, *h, CHARDEV_IOCTL, cmd, static_cast<uintptr_t>(arg), 0));
}

int chardev_close(int fd) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lk(g_m);
    auto it = g_handles.find(fd);
    if (it == g_handles.end()) {
      errno = EBADF;
      return -1;
    }
    h = it->second;
    // Erased first, so later calls get EBADF and the entry is gone before close frees the number
    // for another open.
    g_handles.erase(it);
  }
  int rc = 0;
  // A forked child closes only its copy of the socket; the device stays open for the parent. In
  // the opening process this waits for a running call to end.
  if (h->pid == getpid()) rc = call(fd, *h, CHARDEV_CLOSE, 0, 0, 0) < 0 ? -1 : 0;
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}
