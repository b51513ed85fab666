// Serving minor nodes as root-only Unix stream sockets: one connection is one
// open of the device; each call is a request frame answered by one frame.
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/chardev_proto.h"
#include "platform/kernel/khost.h"

namespace {

std::atomic<int> g_connections{0};

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The pidfd of the process that connected, pinned at its connect.
int peer_pidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  // Older kernels: the pid from the credentials, checked once the record is made.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

enum class Recv { Ok, Foreign, Closed };

// Reads one frame. Every byte must come from the process pid (the kernel
// tells the sender of each piece, SO_PASSCRED): a frame that another process
// sent, such as a child that inherited the connection, is Foreign.
Recv recv_frame(int fd, void* buf, size_t len, pid_t pid, pid_t* sender) {
  char* p = static_cast<char*>(buf);
  bool foreign = false;
  while (len > 0) {
    iovec iov{p, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Recv::Closed;
    pid_t from = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred uc;
        std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
        from = uc.pid;
      }
    if (from != pid) {
      foreign = true;
      *sender = from;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return foreign ? Recv::Foreign : Recv::Ok;
}

void send_answer(int fd, uint64_t seq, int32_t error, int64_t value) {
  ChardevAnswer a{CHARDEV_MAGIC, error, seq, value};
  const char* p = reinterpret_cast<const char*>(&a);
  size_t len = sizeof a;
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Opens the socket's directory, made if missing: mode 0700, owned by root.
// The directory itself is never reached through a symbolic link, and one
// that is not root's own is refused. The descriptor, or -1 with *why set.
int open_device_dir(const std::string& path, std::string* why) {
  size_t slash = path.find_last_of('/');
  std::string dir = path.substr(0, slash);
  size_t last = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || last == std::string::npos) {
    *why = "no directory in the path";
    return -1;
  }
  std::string parent = last == 0 ? "/" : dir.substr(0, last);
  std::string name = dir.substr(last + 1);
  for (size_t pos = parent.find('/', 1); pos != std::string::npos; pos = parent.find('/', pos + 1))
    mkdir(parent.substr(0, pos).c_str(), 0755);
  mkdir(parent.c_str(), 0755);
  int pfd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    *why = parent + ": " + strerror(errno);
    return -1;
  }
  mkdirat(pfd, name.c_str(), 0700);
  int fd = openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  close(pfd);
  if (fd < 0) {
    *why = err == ELOOP || err == ENOTDIR ? "a symbolic link or not a directory" : strerror(err);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      fchown(fd, 0, 0) != 0 || fchmod(fd, 0700) != 0) {
    *why = st.st_uid != 0 ? "owned by uid " + std::to_string(st.st_uid) : strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int open_flags_to_fflags(int64_t oflag) {
  switch (oflag & O_ACCMODE) {
    case O_RDONLY: return FREAD;
    case O_WRONLY: return FWRITE;
    default: return FREAD | FWRITE;
  }
}

struct Conn {
  int fd = -1;
  minor_t minor = 0;       // the node may go with its module while the peer stays
  KModule* mod = nullptr;  // outlives its unload; its code and tables do not
  std::shared_ptr<proc> caller;
  std::shared_ptr<kthread_t> kt;

  std::mutex m;
  std::condition_variable cv;
  bool have_req = false;  // under m
  bool busy = false;      // a call is running; under m
  bool quit = false;      // under m
  ChardevRequest req{};   // under m
  bool opened = false;    // worker only
  int fflags = 0;         // worker only
};

// Counts a call into the module; false when it takes no calls now.
bool enter_module(KModule* m, bool opening) {
  std::lock_guard lk(m->m);
  if (opening && (!m->installed || !m->attached || m->removing)) return false;
  if (opening) ++m->opens;
  ++m->active;
  return true;
}

void leave_module(KModule* m, bool closed) {
  std::lock_guard lk(m->m);
  if (closed) --m->opens;
  if (--m->active == 0) m->cv.notify_all();
}

// Runs one call on the worker; returns {error, value}.
std::pair<int32_t, int64_t> run_call(Conn* c, const ChardevRequest& r) {
  KModule* m = c->mod;
  dev_t dev = makedevice(m->major, c->minor);
  cred_t* cr = &c->caller->p_cred;
  kthread_t* t = c->kt.get();
  int32_t err = 0;
  int64_t value = 0;

  // The module's tables are read only once it is known to be loaded: an
  // open counts in m->opens, which keeps mod_remove away until the close.
  if (r.op == CHARDEV_OPEN) {
    if (c->opened) return {EBUSY, 0};
    if (!enter_module(m, true)) return {ENXIO, 0};
    struct cb_ops* cb = m->ops->devo_cb_ops;
    c->fflags = open_flags_to_fflags(r.arg);
    KModule* saved = t->module;
    t->module = m;
    err = cb->cb_open ? cb->cb_open(&dev, c->fflags, OTYP_CHR, cr) : 0;
    t->module = saved;
    kt_release_held(t);
    leave_module(m, err != 0);
    c->opened = err == 0;
    return {err, 0};
  }
  if (!c->opened) return {EBADF, 0};
  enter_module(m, false);
  struct cb_ops* cb = m->ops->devo_cb_ops;
  KModule* saved = t->module;
  t->module = m;
  switch (r.op) {
    case CHARDEV_CLOSE:
      err = cb->cb_close ? cb->cb_close(dev, c->fflags, OTYP_CHR, cr) : 0;
      break;
    case CHARDEV_READ:
    case CHARDEV_WRITE: {
      // A count that uio_resid cannot hold would reach the driver negative.
      if (r.len > static_cast<uint64_t>(SSIZE_MAX)) {
        err = EINVAL;
        break;
      }
      iovec_t iov{reinterpret_cast<void*>(r.addr), r.len};
      uio_t uio{&iov, 1, r.offset, UIO_USERSPACE, static_cast<uint16_t>(c->fflags),
                static_cast<ssize_t>(r.len)};
      auto entry = r.op == CHARDEV_READ ? cb->cb_read : cb->cb_write;
      if ((r.op == CHARDEV_READ && !(c->fflags & FREAD)) ||
          (r.op == CHARDEV_WRITE && !(c->fflags & FWRITE)))
        err = EBADF;
      else
        err = entry ? entry(dev, &uio, cr) : ENXIO;
      value = static_cast<int64_t>(r.len) - uio.uio_resid;
      break;
    }
    case CHARDEV_IOCTL: {
      int rval = 0;
      err = cb->cb_ioctl ? cb->cb_ioctl(dev, static_cast<int>(r.arg), static_cast<intptr_t>(r.addr),
                                        c->fflags | DATAMODEL_NATIVE, cr, &rval)
                         : ENOTTY;
      value = rval;
      break;
    }
    default:
      err = EINVAL;
  }
  t->module = saved;
  kt_release_held(t);
  bool closing = r.op == CHARDEV_CLOSE;
  leave_module(m, closing);
  if (closing) c->opened = false;
  return {err, value};
}

void worker_main(Conn* c) {
  kt_adopt(c->kt);
  for (;;) {
    ChardevRequest r;
    {
      std::unique_lock lk(c->m);
      c->cv.wait(lk, [c] { return c->have_req || c->quit; });
      if (!c->have_req) break;
      r = c->req;
      c->have_req = false;
    }
    auto [err, value] = run_call(c, r);
    {
      std::lock_guard lk(c->m);
      c->busy = false;
    }
    send_answer(c->fd, r.seq, err, value);
  }
  if (c->opened) {
    // The peer went away without closing: close for it.
    ChardevRequest r{CHARDEV_MAGIC, CHARDEV_CLOSE, 0, 0, 0, 0, 0};
    run_call(c, r);
  }
  kt_adopt(nullptr);
}

void conn_main(std::unique_ptr<Conn> c) {
  c->kt = std::make_shared<kthread_t>();
  c->kt->caller = c->caller;
  std::thread worker(worker_main, c.get());
  const pid_t owner = c->caller->p_pid;
  bool warned = false;
  for (;;) {
    // The opener's end ends the connection, even when a child of it still
    // holds the socket.
    pollfd pfd[2] = {{c->fd, POLLIN, 0}, {c->caller->p_pidfd, POLLIN, 0}};
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfd[1].revents) break;
    ChardevRequest r;
    pid_t sender = 0;
    Recv got = recv_frame(c->fd, &r, sizeof r, owner, &sender);
    if (got == Recv::Closed || r.magic != CHARDEV_MAGIC) break;
    if (got == Recv::Foreign) {
      // Its caller is not the process whose memory and files the call
      // would reach: refused, the owner's connection goes on.
      if (!warned)
        cmn_err(CE_NOTE, "!kernelhost: refused a call from pid %d on a device opened by pid %d",
                static_cast<int>(sender), static_cast<int>(owner));
      warned = true;
      if (r.op != CHARDEV_CANCEL) send_answer(c->fd, r.seq, EPERM, 0);
      continue;
    }
    std::lock_guard lk(c->m);
    if (r.op == CHARDEV_CANCEL) {
      if (c->busy && r.seq == c->req.seq) kt_interrupt(c->kt.get(), SIGINT);
      continue;
    }
    if (c->busy) break;  // one call at a time per open
    c->req = r;
    c->busy = true;
    c->have_req = true;
    kt_clear_interrupt(c->kt.get());
    c->cv.notify_all();
  }
  {
    std::lock_guard lk(c->m);
    c->quit = true;
    if (c->busy) kt_interrupt(c->kt.get(), SIGKILL);
    c->cv.notify_all();
  }
  worker.join();
  close(c->fd);
  --g_connections;
}

void accept_main(KMinorNode* n) {
  kt_current();
  for (;;) {
    int fd = accept4(n->listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (n->stopping) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) usleep(10000);
        continue;
      }
      break;
    }
    ucred uc{};
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || uc.uid != 0) {
      cmn_err(CE_NOTE, "!kernelhost: %s: refused a caller with uid %d", n->path.c_str(),
              static_cast<int>(uc.uid));
      send_answer(fd, 0, EACCES, 0);
      close(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->minor = n->minor;
    c->mod = n->dip->mod;
    c->caller = kt_make_proc(peer_pidfd(fd, uc.pid), uc.uid, uc.gid);
    if (c->caller && c->caller->p_pid != uc.pid) c->caller.reset();
    if (!c->caller) {
      send_answer(fd, 0, ENXIO, 0);
      close(fd);
      continue;
    }
    ++g_connections;
    std::thread(conn_main, std::move(c)).detach();
  }
}

}  // namespace

bool kserver_bind(KMinorNode* n) {
  std::string why;
  int dirfd = open_device_dir(n->path, &why);
  if (dirfd < 0) {
    cmn_err(CE_WARN, "kernelhost: cannot use the directory of %s: %s", n->path.c_str(),
            why.c_str());
    return false;
  }
  // Bound and set by the directory's descriptor: nothing is reached through
  // a link, and the umask is left alone (the directory keeps others out
  // until the socket's mode is set).
  const std::string name = n->path.substr(n->path.find_last_of('/') + 1);
  const std::string sp = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  bool ok = sp.size() < sizeof sa.sun_path;
  int fd = -1;
  if (ok) {
    std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st{};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      // A live host still serving it keeps it; a stale one is replaced.
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool live = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(probe);
      if (!live) unlinkat(dirfd, name.c_str(), 0);
    }
    // Accepted connections inherit it: each piece read tells its sender.
    int on = 1;
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
         fchownat(dirfd, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) == 0 &&
         fchmodat(dirfd, name.c_str(), 0600, 0) == 0 &&
         fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         listen(fd, 128) == 0;
    n->sock_dev = st.st_dev;
    n->sock_ino = st.st_ino;
  }
  if (!ok) {
    cmn_err(CE_WARN, "kernelhost: cannot serve %s: %s", n->path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    close(dirfd);
    return false;
  }
  n->listenfd = fd;
  n->dirfd = dirfd;
  return true;
}

void kserver_start(KMinorNode* n) {
  if (n->listenfd < 0 || n->acceptor) return;
  n->acceptor = new std::thread(accept_main, n);
}

void kserver_stop(KMinorNode* n) {
  n->stopping = true;
  if (n->listenfd >= 0) shutdown(n->listenfd, SHUT_RDWR);
  if (n->acceptor) {
    auto* th = static_cast<std::thread*>(n->acceptor);
    th->join();
    delete th;
    n->acceptor = nullptr;
  }
  if (n->listenfd >= 0) {
    close(n->listenfd);
    n->listenfd = -1;
    // Only the socket this host bound: another host may serve the name now.
    const std::string name = n->path.substr(n->path.find_last_of('/') + 1);
    struct stat st{};
    if (fstatat(n->dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == n->sock_dev && st.st_ino == n->sock_ino)
      unlinkat(n->dirfd, name.c_str(), 0);
  }
  if (n->dirfd >= 0) {
    close(n->dirfd);
    n->dirfd = -1;
  }
}

int kserver_connections() { return g_connections.load(); }
