// The FUSE bridge: low-level requests to VOP_ calls through the live vector.
#define FUSE_USE_VERSION 314
#include "platform/kernel/vfs_fuse.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kernel/khost.h"
#include "platform/kernel/vfs_io.h"

struct FuseBridge {
  vfs_t* vfsp = nullptr;
  std::atomic<bool> initSent{false};     // the INIT reply has gone to the kernel
  std::string mntpt;
  fuse_session* se = nullptr;
  std::thread loop;
  vnode_t* root = nullptr;
  std::mutex m;
  std::map<vnode_t*, uint64_t> nlookup;  // under m: the kernel's references, one hold each
  std::map<vnode_t*, uint64_t> gens;     // under m: generation of each node id the kernel holds
  uint64_t nextGen = 1;                  // under m
  std::mutex am;
  std::set<kthread_t*> active;           // under am: threads inside a request
  bool stopping = false;                 // under am
  std::mutex wm;
  std::condition_variable wcv;
  std::list<std::thread> workers;        // under wm: serving threads not yet ended
  std::vector<std::thread> retired;      // under wm: ended, to be joined
  int live = 0;                          // under wm: serving threads not ended nor retiring
  int idle = 0;                          // under wm: serving threads waiting for a request
  bool poolStarted = false;              // under wm: the first threads were started (or tried)
};

namespace {

constexpr size_t kMaxIo = size_t(1) << 20;
constexpr size_t kPage = 4096;
// What the kernel sends before a write's data: the request header and the
// write's own header (40 bytes each since protocol 7.9).
constexpr size_t kWriteHeaders = 80;
// Room of one serving thread's receive buffer: more than the session's
// largest request (1 MiB of data and a page of headers).
constexpr size_t kRecvBytes = 2 * kMaxIo + 2 * kPage;
constexpr int kMaxWorkers = 256;
// Serving threads kept waiting while the mount is idle; those beyond retire
// after waiting this long.
constexpr int kIdleRetireMs = 2000;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<char, FreeDeleter>;

// size bytes (at least one) starting on a page, or null.
AlignedBuf pageBuffer(size_t size) {
  size = (size + kPage - 1) / kPage * kPage;
  return AlignedBuf(static_cast<char*>(std::aligned_alloc(kPage, size ? size : kPage)));
}

FuseBridge* bridge(fuse_req_t req) { return static_cast<FuseBridge*>(fuse_req_userdata(req)); }

// Requests in progress, by order of arrival, for draining; in shards by
// serving thread, so parallel requests share no lock.
struct CallShard {
  std::mutex m;
  std::condition_variable cv;
  std::set<uint64_t> active;  // under m
};
constexpr size_t kCallShards = 16;
CallShard g_calls[kCallShards];
std::atomic<uint64_t> g_next_call{0};

CallShard& callShard() {
  thread_local const size_t mine = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kCallShards;
  return g_calls[mine];
}

// No cancellation of the thread while it lasts (see Req).
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

void on_interrupt(fuse_req_t, void* data) { kt_interrupt(static_cast<kthread_t*>(data), SIGINT); }

// The caller of one request, for the length of its handling.
class Req {
 public:
  Req(fuse_req_t req)
      : b_(bridge(req)),
        scope_(VfsCallerThread{fuse_req_ctx(req)->pid}, fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid) {
    // Never cancelled in the middle of a file-system operation (locks,
    // connections).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_);
    kthread_t* t = kt_current();
    {
      std::lock_guard lk(b_->am);
      b_->active.insert(t);
      if (b_->stopping) kt_interrupt(t, SIGKILL);
    }
    fuse_req_interrupt_func(req, on_interrupt, t);
    CallShard& c = callShard();
    std::lock_guard ck(c.m);
    seq_ = g_next_call.fetch_add(1);
    c.active.insert(seq_);
  }
  ~Req() {
    {
      std::lock_guard lk(b_->am);
      b_->active.erase(kt_current());
    }
    {
      CallShard& c = callShard();
      std::lock_guard ck(c.m);
      c.active.erase(seq_);
      c.cv.notify_all();
    }
    pthread_setcancelstate(cancel_, nullptr);
  }
  Req(const Req&) = delete;
  Req& operator=(const Req&) = delete;
  cred_t* cr() { return scope_.cr(); }
  caller_context_t* ct() { return scope_.ct(); }

 private:
  FuseBridge* b_;
  VfsCallerScope scope_;
  uint64_t seq_ = 0;
  int cancel_ = PTHREAD_CANCEL_ENABLE;
};

vnode_t* vn_of(fuse_req_t req, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return bridge(req)->root;
  return reinterpret_cast<vnode_t*>(uintptr_t(ino));
}

fuse_ino_t ino_of(FuseBridge* b, vnode_t* vp) {
  return vp == b->root ? FUSE_ROOT_ID : fuse_ino_t(uintptr_t(vp));
}

int stat_of(vnode_t* vp, struct stat* st, Req& r) {
  vattr_t va{};
  va.va_mask = AT_ALL;
  int rc = VOP_GETATTR(vp, &va, 0, r.cr(), r.ct());
  if (rc != 0) return rc;
  vfs_vattr_to_stat(va, st);
  return 0;
}

// Replies with an entry for vp, a held vnode whose hold passes to the kernel.
void reply_entry(fuse_req_t req, vnode_t* vp, Req& r, fuse_file_info* fi = nullptr) {
  FuseBridge* b = bridge(req);
  fuse_entry_param e{};
  if (int rc = stat_of(vp, &e.attr, r); rc != 0) {
    VN_RELE(vp);
    fuse_reply_err(req, rc);
    return;
  }
  e.ino = ino_of(b, vp);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  bool extra;
  {
    // A node id (the vnode's address) named again after the kernel forgot
    // it is another file to the kernel: a new generation.
    std::lock_guard lk(b->m);
    extra = b->nlookup[vp]++ > 0;
    if (!extra) b->gens[vp] = b->nextGen++;
    e.generation = b->gens[vp];
  }
  if (extra) VN_RELE(vp);
  int sent = fi ? fuse_reply_create(req, &e, fi) : fuse_reply_entry(req, &e);
  if (sent != 0) {
    // The kernel never saw it: take its reference back.
    bool last;
    {
      std::lock_guard lk(b->m);
      last = --b->nlookup[vp] == 0;
      if (last) {
        b->nlookup.erase(vp);
        b->gens.erase(vp);
      }
    }
    if (last) VN_RELE(vp);
  }
}

void forget_one(FuseBridge* b, fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  NoCancel nc;
  vnode_t* vp = reinterpret_cast<vnode_t*>(uintptr_t(ino));
  bool last = false;
  {
    std::lock_guard lk(b->m);
    auto it = b->nlookup.find(vp);
    if (it == b->nlookup.end()) return;
    it->second = it->second > n ? it->second - n : 0;
    if (it->second == 0) {
      b->nlookup.erase(it);
      b->gens.erase(vp);
      last = true;
    }
  }
  if (last) VN_RELE(vp);
}

struct OpenFile {
  vnode_t* vp;
  int flag;              // FREAD / FWRITE / FAPPEND ... of the open
  void* word = nullptr;  // the vnode operations' own (cc_openfile)
};

// The caller context of a call on the open file of.
caller_context_t* on(OpenFile* of, Req& r) {
  r.ct()->cc_openfile = &of->word;
  return r.ct();
}

int open_flags(int oflags) {
  int acc = oflags & O_ACCMODE;
  int f = (acc == O_RDONLY || acc == O_RDWR ? FREAD : 0) | (acc == O_WRONLY || acc == O_RDWR ? FWRITE : 0);
  if (oflags & O_APPEND) f |= FAPPEND;
  if (oflags & O_TRUNC) f |= FTRUNC;
  if (oflags & O_CREAT) f |= FCREAT;
  if (oflags & O_EXCL) f |= FEXCL;
  if (oflags & O_SYNC) f |= FSYNC;
  if (oflags & O_DSYNC) f |= FDSYNC;
  return f;
}

// ---- Requests ---------------------------------------------------------------

void b_init(void*, fuse_conn_info* conn) {
  conn->max_write = kMaxIo;
  conn->max_read = kMaxIo;
  conn->max_readahead = 0;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                          FUSE_CAP_SPLICE_MOVE);
  if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
}

void b_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Req r(req);
  vnode_t* vp = nullptr;
  std::string nm = name;
  vnode_t* dvp = vn_of(req, parent);
  // The path as the application sees it.
  char dir[4096];
  std::string full = (vn_getpath(dvp, dir, sizeof dir) > 0 ? std::string(dir) : std::string()) + "/" + nm;
  pathname_t pn{full.data(), full.data() + full.size() - nm.size(), nm.size(), full.size() + 1};
  int rc = VOP_LOOKUP(dvp, nm.data(), &vp, &pn, 0, nullptr, r.cr(), r.ct(), nullptr, nullptr);
  if (rc != 0) {
    fuse_reply_err(req, rc);  // no negative entry is cached
    return;
  }
  reply_entry(req, vp, r);
}

void b_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  forget_one(bridge(req), ino, nlookup);
  fuse_reply_none(req);
}

void b_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forget_one(bridge(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void b_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Req r(req);
  struct stat st {};
  if (int rc = stat_of(vn_of(req, ino), &st, r); rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

void b_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Req r(req);
  vnode_t* vp = vn_of(req, ino);
  vattr_t va{};
  if (to_set & FUSE_SET_ATTR_MODE) {
    va.va_mask |= AT_MODE;
    va.va_mode = attr->st_mode & 07777;
  }
  if (to_set & FUSE_SET_ATTR_UID) {
    va.va_mask |= AT_UID;
    va.va_uid = attr->st_uid;
  }
  if (to_set & FUSE_SET_ATTR_GID) {
    va.va_mask |= AT_GID;
    va.va_gid = attr->st_gid;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    va.va_mask |= AT_SIZE;
    va.va_size = uint64_t(attr->st_size);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
    va.va_mask |= AT_ATIME;
    va.va_atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
  }
  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    va.va_mask |= AT_MTIME;
    va.va_mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
  }
  int rc = 0;
  if ((va.va_mask & AT_SIZE) && vp->v_type == VREG) {
    // A truncation is the free-space command from the new size on.
    struct flock64 fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(va.va_size);
    rc = VOP_SPACE(vp, F_FREESP, &fl, FWRITE, 0, r.cr(), r.ct());
    va.va_mask &= ~uint32_t(AT_SIZE);
  }
  if (rc == 0 && va.va_mask) rc = VOP_SETATTR(vp, &va, 0, r.cr(), r.ct());
  struct stat st {};
  if (rc == 0) rc = stat_of(vp, &st, r);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

void b_readlink(fuse_req_t req, fuse_ino_t ino) {
  Req r(req);
  char buf[4097];
  iovec iov{buf, sizeof buf - 1};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = ssize_t(sizeof buf - 1);
  int rc = VOP_READLINK(vn_of(req, ino), &u, r.cr(), r.ct());
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  buf[sizeof buf - 1 - size_t(u.uio_resid)] = '\0';
  fuse_reply_readlink(req, buf);
}

vattr_t new_attrs(vtype_t type, mode_t mode) {
  vattr_t va{};
  va.va_mask = AT_TYPE | AT_MODE;
  va.va_type = type;
  va.va_mode = mode & 07777;
  return va;
}

void b_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  Req r(req);
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  vattr_t va = new_attrs(VREG, mode);
  vnode_t* vp = nullptr;
  std::string nm = name;
  int rc = VOP_CREATE(vn_of(req, parent), nm.data(), &va, EXCL, 0, &vp, r.cr(), 0, r.ct(), nullptr);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  reply_entry(req, vp, r);
}

void b_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Req r(req);
  vattr_t va = new_attrs(VDIR, mode);
  vnode_t* vp = nullptr;
  std::string nm = name;
  int rc = VOP_MKDIR(vn_of(req, parent), nm.data(), &va, &vp, r.cr(), r.ct(), 0, nullptr);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  reply_entry(req, vp, r);
}

void b_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Req r(req);
  std::string nm = name;
  fuse_reply_err(req, VOP_REMOVE(vn_of(req, parent), nm.data(), r.cr(), r.ct(), 0));
}

void b_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Req r(req);
  std::string nm = name;
  fuse_reply_err(req, VOP_RMDIR(vn_of(req, parent), nm.data(), nullptr, r.cr(), r.ct(), 0));
}

void b_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Req r(req);
  vnode_t* dvp = vn_of(req, parent);
  vattr_t va = new_attrs(VLNK, 0777);
  std::string nm = name, target = link;
  int rc = VOP_SYMLINK(dvp, nm.data(), &va, target.data(), r.cr(), r.ct(), 0);
  vnode_t* vp = nullptr;
  if (rc == 0) rc = VOP_LOOKUP(dvp, nm.data(), &vp, nullptr, 0, nullptr, r.cr(), r.ct(), nullptr, nullptr);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  reply_entry(req, vp, r);
}

void b_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  Req r(req);
  vnode_t* from = vn_of(req, parent);
  vnode_t* to = vn_of(req, newparent);
  std::string snm = name, tnm = newname;
  if (flags & RENAME_EXCHANGE) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (flags & RENAME_NOREPLACE) {
    vnode_t* there = nullptr;
    if (VOP_LOOKUP(to, tnm.data(), &there, nullptr, 0, nullptr, r.cr(), r.ct(), nullptr, nullptr) == 0) {
      VN_RELE(there);
      fuse_reply_err(req, EEXIST);
      return;
    }
  }
  fuse_reply_err(req, VOP_RENAME(from, snm.data(), to, tnm.data(), r.cr(), r.ct(), 0));
}

void b_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Req r(req);
  vnode_t* vp = vn_of(req, ino);
  vnode_t* dvp = vn_of(req, newparent);
  std::string nm = newname;
  int rc = VOP_LINK(dvp, vp, nm.data(), r.cr(), r.ct(), 0);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  VN_HOLD(vp);
  reply_entry(req, vp, r);
}

// An open of vp (held by the caller) through the vector; the open file keeps
// the hold.
int do_open(vnode_t* vp, int oflags, Req& r, fuse_file_info* fi) {
  auto of = std::make_unique<OpenFile>(OpenFile{vp, open_flags(oflags)});
  const int flag = of->flag;
  vnode_t* opened = vp;
  int rc = VOP_OPEN(&opened, flag, r.cr(), on(of.get(), r));
  if (rc != 0) return rc;
  if (opened != vp) {
    VN_RELE(vp);
    vp = opened;
    of->vp = vp;
  }
  if ((flag & FTRUNC) && vp->v_type == VREG) {
    struct flock64 fl {};
    rc = VOP_SPACE(vp, F_FREESP, &fl, flag, 0, r.cr(), r.ct());
    if (rc != 0) {
      VOP_CLOSE(vp, flag, 1, 0, r.cr(), on(of.get(), r));
      VN_RELE(vp);
      return rc;
    }
  }
  fi->fh = uint64_t(uintptr_t(of.release()));
  // Shared mappings of these files are allowed at INIT (see send_reply).
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

void b_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Req r(req);
  vnode_t* vp = vn_of(req, ino);
  VN_HOLD(vp);
  int rc = do_open(vp, fi->flags, r, fi);
  if (rc != 0) {
    VN_RELE(vp);
    fuse_reply_err(req, rc);
    return;
  }
  if (fuse_reply_open(req, fi) != 0) {
    auto* of = reinterpret_cast<OpenFile*>(uintptr_t(fi->fh));
    VOP_CLOSE(of->vp, of->flag, 1, 0, r.cr(), on(of, r));
    VN_RELE(of->vp);
    delete of;
  }
}

void b_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Req r(req);
  vattr_t va = new_attrs(VREG, mode);
  vnode_t* vp = nullptr;
  std::string nm = name;
  int flag = open_flags(fi->flags);
  int rc = VOP_CREATE(vn_of(req, parent), nm.data(), &va, (fi->flags & O_EXCL) ? EXCL : NONEXCL, 0, &vp,
                      r.cr(), flag, r.ct(), nullptr);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  VN_HOLD(vp);  // one for the entry, one for the open file
  rc = do_open(vp, fi->flags & ~O_TRUNC, r, fi);
  if (rc != 0) {
    VN_RELE(vp);
    VN_RELE(vp);
    fuse_reply_err(req, rc);
    return;
  }
  reply_entry(req, vp, r, fi);
}

void b_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Req r(req);
  auto* of = reinterpret_cast<OpenFile*>(uintptr_t(fi->fh));
  size = std::min(size, kMaxIo);
  // Page-aligned, so the direct path reads the disk straight into it.
  AlignedBuf buf = pageBuffer(size);
  if (!buf) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  iovec iov{buf.get(), size};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = off;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_fmode = uint16_t(of->flag & (FREAD | FWRITE));
  u.uio_resid = ssize_t(size);
  int rc = VOP_READ(of->vp, &u, of->flag & (FSYNC | FDSYNC), r.cr(), on(of, r));
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_reply_buf(req, buf.get(), size - size_t(u.uio_resid));
}

void b_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  Req r(req);
  auto* of = reinterpret_cast<OpenFile*>(uintptr_t(fi->fh));
  iovec iov{const_cast<char*>(data), size};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = off;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_fmode = uint16_t(of->flag & (FREAD | FWRITE));
  u.uio_resid = ssize_t(size);
  int rc = VOP_WRITE(of->vp, &u, of->flag & (FAPPEND | FSYNC | FDSYNC), r.cr(), on(of, r));
  size_t done = size - size_t(u.uio_resid);
  if (rc != 0 && done == 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_reply_write(req, done);
}

// Closes as the vector knows them. The host closes an open file with the
// count of its references: above 1 while others remain, 1 for the last.
// FUSE sends FLUSH inside every close(2) of a descriptor, not knowing
// whether others remain (a dup, a forked child), and RELEASE once the last
// reference is gone, after close(2) returned. So FLUSH is a close with count
// 2, whose error close(2) returns, and RELEASE the close with count 1.
constexpr int kCloseOfDescriptor = 2;
constexpr int kCloseOfLastReference = 1;

void b_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Req r(req);
  auto* of = reinterpret_cast<OpenFile*>(uintptr_t(fi->fh));
  fuse_reply_err(req, VOP_CLOSE(of->vp, of->flag, kCloseOfDescriptor, 0, r.cr(), on(of, r)));
}

void b_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Req r(req);
  auto* of = reinterpret_cast<OpenFile*>(uintptr_t(fi->fh));
  // Its error cannot reach close(2): what it must hear was done at FLUSH.
  VOP_CLOSE(of->vp, of->flag, kCloseOfLastReference, 0, r.cr(), on(of, r));
  VN_RELE(of->vp);
  delete of;
  fuse_reply_err(req, 0);
}

void b_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  Req r(req);
  fuse_reply_err(req, VOP_FSYNC(vn_of(req, ino), datasync ? FDSYNC : FSYNC, r.cr(), r.ct()));
}

void b_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Req r(req);
  vnode_t* vp = vn_of(req, ino);
  if (vp->v_type != VDIR) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  VN_HOLD(vp);
  fi->fh = uint64_t(uintptr_t(vp));
  if (fuse_reply_open(req, fi) != 0) VN_RELE(vp);
}

void b_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Req r(req);
  auto* vp = reinterpret_cast<vnode_t*>(uintptr_t(fi->fh));
  size = std::min(size, kMaxIo);
  std::unique_ptr<char[]> raw(new char[size]);
  std::unique_ptr<char[]> out(new char[size]);
  iovec iov{raw.get(), size};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = off;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = ssize_t(size);
  int eof = 0;
  int rc = VOP_READDIR(vp, &u, r.cr(), &eof, r.ct(), 0);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  size_t used = 0;
  for (const VfsDirEntry& e : vfs_parse_dirents(raw.get(), size - size_t(u.uio_resid))) {
    struct stat st {};
    st.st_ino = e.ino;
    size_t need = fuse_add_direntry(req, out.get() + used, size - used, e.name.c_str(), &st, e.next);
    if (need > size - used) break;  // the next readdir starts from it again
    used += need;
  }
  fuse_reply_buf(req, out.get(), used);
}

void b_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  NoCancel nc;
  VN_RELE(reinterpret_cast<vnode_t*>(uintptr_t(fi->fh)));
  fuse_reply_err(req, 0);
}

void b_statfs(fuse_req_t req, fuse_ino_t) {
  Req r(req);
  FuseBridge* b = bridge(req);
  struct statvfs sv {};
  int rc = b->vfsp->vfs_op->vfs_statvfs ? b->vfsp->vfs_op->vfs_statvfs(b->vfsp, &sv) : ENOSYS;
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_reply_statfs(req, &sv);
}

void b_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Req r(req);
  fuse_reply_err(req, VOP_ACCESS(vn_of(req, ino), mask, 0, r.cr(), r.ct()));
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.init = b_init;
  o.lookup = b_lookup;
  o.forget = b_forget;
  o.forget_multi = b_forget_multi;
  o.getattr = b_getattr;
  o.setattr = b_setattr;
  o.readlink = b_readlink;
  o.mknod = b_mknod;
  o.mkdir = b_mkdir;
  o.unlink = b_unlink;
  o.rmdir = b_rmdir;
  o.symlink = b_symlink;
  o.rename = b_rename;
  o.link = b_link;
  o.open = b_open;
  o.create = b_create;
  o.read = b_read;
  o.write = b_write;
  o.flush = b_flush;
  o.release = b_release;
  o.fsync = b_fsync;
  o.opendir = b_opendir;
  o.readdir = b_readdir;
  o.releasedir = b_releasedir;
  o.statfs = b_statfs;
  o.access = b_access;
  return o;
}();

// Shared mmap of direct-I/O files: the kernel allows it when the INIT reply
// sets this flag (in flags2), which this libfuse does not name.
constexpr uint64_t kDirectIoAllowMmap = uint64_t(1) << 36;
constexpr uint32_t kInitExt = uint32_t(1) << 30;

// Every reply to the kernel; the first one is INIT's, which gets the flag.
ssize_t send_reply(int fd, iovec* iov, int count, void* userdata) {
  auto* b = static_cast<FuseBridge*>(userdata);
  fuse_init_out init{};
  if (!b->initSent.load() && count == 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
      static_cast<const fuse_out_header*>(iov[0].iov_base)->error == 0 &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags2) + sizeof init.flags2 &&
      iov[1].iov_len <= sizeof init) {
    b->initSent = true;
    std::memcpy(&init, iov[1].iov_base, iov[1].iov_len);
    init.flags |= kInitExt;
    init.flags2 |= uint32_t(kDirectIoAllowMmap >> 32);
    iovec out[2] = {iov[0], {&init, iov[1].iov_len}};
    return writev(fd, out, 2);
  }
  return writev(fd, iov, count);
}

ssize_t receive(int fd, void* buf, size_t len, void*) { return read(fd, buf, len); }

const fuse_custom_io kIo = {send_reply, receive, nullptr, nullptr};

bool start_worker(FuseBridge* b);

// Ends the wait of a serving thread: its read of the device returns EINTR.
// A thread beyond the pool arms a timer of its own that sends it after
// kIdleRetireMs of waiting (and disarms it once its read returns); the stop
// sends it to every serving thread. It is open only around the read, so it
// never ends another call (a request's NFS or disk I/O); serving threads
// take no other signal.
int retire_signal() { return SIGRTMIN + 3; }

void on_retire_signal(int) {}

bool install_retire_handler() {
  static const bool ok = [] {
    struct sigaction sa {};
    sa.sa_handler = on_retire_signal;  // no SA_RESTART: the read ends
    sigemptyset(&sa.sa_mask);
    return sigaction(retire_signal(), &sa, nullptr) == 0;
  }();
  return ok;
}

class IdleTimer {
 public:
  IdleTimer() {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = retire_signal();
    ev._sigev_un._tid = gettid();
    made_ = timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
    sigemptyset(&set_);
    sigaddset(&set_, retire_signal());
  }
  ~IdleTimer() {
    if (made_) timer_delete(id_);
  }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;
  bool made() const { return made_; }
  // Around every read: a signal sent while it is closed waits for the next
  // read, and is taken as it opens.
  void open() { pthread_sigmask(SIG_UNBLOCK, &set_, nullptr); }
  void close() { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }
  // Around one wait of a thread beyond the pool.
  void arm() {
    itimerspec t{};
    t.it_value.tv_sec = kIdleRetireMs / 1000;
    t.it_value.tv_nsec = long(kIdleRetireMs % 1000) * 1000000;
    timer_settime(id_, 0, &t, nullptr);
  }
  void disarm() {
    itimerspec t{};
    timer_settime(id_, 0, &t, nullptr);
  }

 private:
  timer_t id_{};
  bool made_ = false;
  sigset_t set_;
};

// One serving thread: requests received into a buffer of its own, placed so
// that a write's data begins on a page and reaches the disks without a
// bounce, by a blocking read of the device (the kernel hands each request to
// one waiting reader, and a reader that finds one pending takes it without
// sleeping). A thread is added whenever none is left waiting, up to
// kMaxWorkers; beyond kFuseServingPool, a thread idle for kIdleRetireMs
// retires. All of them end when the connection does (every read fails).
void serve(FuseBridge* b, std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), kFuseServingThreadName);
  AlignedBuf keep = pageBuffer(kPage + kRecvBytes);
  IdleTimer timer;
  const bool ready = keep && timer.made();
  if (!ready) {
    // Without room for one more thread the others go on; without any, the
    // mount ends.
    std::lock_guard lk(b->wm);
    if (b->live == 1) fuse_session_exit(b->se);
  }
  bool retire = false;
  while (ready) {
    fuse_buf fb{};
    fb.mem = keep.get() + kPage - kWriteHeaders;
    fb.size = kRecvBytes;
    bool beyond;
    {
      std::lock_guard lk(b->wm);
      ++b->idle;
      beyond = b->live > kFuseServingPool;
    }
    const auto since = std::chrono::steady_clock::now();
    if (beyond) timer.arm();
    timer.open();
    const int res = fuse_session_receive_buf(b->se, &fb);
    timer.close();
    if (beyond) timer.disarm();
    const bool idleLong =
        res == -EINTR && std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(kIdleRetireMs);
    bool more = false;
    {
      std::lock_guard lk(b->wm);
      --b->idle;
      if (idleLong && b->live > kFuseServingPool) {
        --b->live;  // at once, so that no other thread retires on the same count
        retire = true;
      } else if (res > 0 && b->idle == 0 && b->live < kMaxWorkers && !fuse_session_exited(b->se)) {
        ++b->live;
        more = true;
      }
    }
    if (retire) break;
    if (more && !start_worker(b)) {
      std::lock_guard lk(b->wm);
      --b->live;
    }
    if (fuse_session_exited(b->se)) break;  // a request read after the end is dropped
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {
      // As the library's own loop: the device failed, serving ends.
      if (res < 0) fuse_session_exit(b->se);
      break;
    }
    fuse_session_process_buf(b->se, &fb);
  }
  std::lock_guard lk(b->wm);
  if (!retire) --b->live;
  b->retired.push_back(std::move(*self));
  b->workers.erase(self);
  b->wcv.notify_all();
}

// A serving thread (counted in live by the caller), with every signal
// blocked; false when it could not be started.
bool start_worker(FuseBridge* b) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool ok = true;
  try {
    std::lock_guard lk(b->wm);
    auto it = b->workers.emplace(b->workers.end());
    try {
      *it = std::thread(serve, b, it);
    } catch (...) {
      b->workers.erase(it);
      throw;
    }
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

int fuse_bridge_start(vfs_t* vfsp, FuseBridge** out) {
  auto* b = new FuseBridge;
  b->vfsp = vfsp;
  b->mntpt = vfs_mntpt(vfsp);
  if (int rc = vfsp->vfs_op->vfs_root(vfsp, &b->root); rc != 0) {
    delete b;
    return rc;
  }
  std::string special = vfs_special(vfsp);
  std::string opts = "fsname=" + special + ",subtype=" + std::string(vfsp->vfs_fsname) +
                     ",allow_other,default_permissions,max_read=" + std::to_string(kMaxIo);
  // Commas in the special would split the options.
  if (special.find(',') != std::string::npos) {
    VN_RELE(b->root);
    delete b;
    return EINVAL;
  }
  std::string prog = "kernelhost";
  std::string o = "-o";
  char* argv[] = {prog.data(), o.data(), opts.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  b->se = fuse_session_new(&args, &kOps, sizeof kOps, b);
  if (!b->se) {
    VN_RELE(b->root);
    delete b;
    return EINVAL;
  }
  if (fuse_session_mount(b->se, b->mntpt.c_str()) != 0) {
    fuse_session_destroy(b->se);
    VN_RELE(b->root);
    delete b;
    return EIO;
  }
  // Serving threads wait in a blocking read of the device.
  const int fd = fuse_session_fd(b->se);
  if (!install_retire_handler() || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      fuse_session_custom_io(b->se, &kIo, fd) != 0) {
    fuse_session_unmount(b->se);
    fuse_session_destroy(b->se);
    VN_RELE(b->root);
    delete b;
    return EIO;
  }
  {
    std::lock_guard lk(b->wm);
    b->live = kFuseServingPool;
  }
  b->loop = std::thread([b] {
    for (int i = 0; i < kFuseServingPool; ++i)
      if (fuse_session_exited(b->se) || !start_worker(b)) {
        std::lock_guard lk(b->wm);
        --b->live;
      }
    {
      std::lock_guard lk(b->wm);
      b->poolStarted = true;
      b->wcv.notify_all();
    }
    // Joins the threads that retire, and at the end all of them.
    std::unique_lock lk(b->wm);
    for (;;) {
      b->wcv.wait(lk, [b] { return b->workers.empty() || !b->retired.empty(); });
      std::vector<std::thread> done;
      done.swap(b->retired);
      const bool last = b->workers.empty();
      lk.unlock();
      for (std::thread& t : done) t.join();
      lk.lock();
      if (last && b->retired.empty()) break;
    }
  });
  *out = b;
  return 0;
}

namespace {

std::mutex g_stop_m;
std::condition_variable g_stop_cv;
int g_stopping = 0;  // under g_stop_m: bridges whose serving has not ended yet

// Ends the waits of the serving threads until all have left (a thread
// between its check of the session's end and its read takes the signal
// before it waits: it is sent again).
void end_serving(FuseBridge* b) {
  std::unique_lock lk(b->wm);
  auto done = [b] { return b->poolStarted && b->workers.empty(); };
  while (!done()) {
    for (std::thread& t : b->workers) pthread_kill(t.native_handle(), retire_signal());
    b->wcv.wait_for(lk, std::chrono::milliseconds(100), done);
  }
}

// Once serving is told to end: the serving threads, then the session (its
// device closed ends the kernel's connection), the kernel's vnodes, the mount.
void finish(FuseBridge* b) {
  end_serving(b);
  if (b->loop.joinable()) b->loop.join();
  fuse_session_unmount(b->se);  // detached already: closes the device, which ends the connection
  fuse_session_destroy(b->se);
  std::map<vnode_t*, uint64_t> held;
  {
    std::lock_guard lk(b->m);
    held.swap(b->nlookup);
  }
  for (auto& [vp, n] : held) VN_RELE(vp);
  VN_RELE(b->root);
  vfs_remove(b->vfsp, CRED());
  delete b;
}

}  // namespace

void fuse_bridge_stop(FuseBridge* b, bool wait) {
  if (!b) return;
  {
    // Requests in progress are ended as if their callers were killed.
    std::lock_guard lk(b->am);
    b->stopping = true;
    for (kthread_t* t : b->active) kt_interrupt(t, SIGKILL);
  }
  fuse_session_exit(b->se);
  // Detached: the name goes now; the serving threads end (finish), and
  // with the device's close the connection, so calls on files still open
  // fail from then on.
  if (umount2(b->mntpt.c_str(), MNT_DETACH) != 0)
    cmn_err(CE_WARN, "!kernelhost: unmount %s: %s", b->mntpt.c_str(), strerror(errno));
  if (wait) {
    finish(b);
    return;
  }
  {
    std::lock_guard lk(g_stop_m);
    ++g_stopping;
  }
  std::thread([b] {
    finish(b);
    std::lock_guard lk(g_stop_m);
    --g_stopping;
    g_stop_cv.notify_all();
  }).detach();
}

bool fuse_bridge_wait_stopped(int timeout_ms) {
  std::unique_lock lk(g_stop_m);
  return g_stop_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return g_stopping == 0; });
}

vfs_t* fuse_bridge_vfs(FuseBridge* b) { return b->vfsp; }

bool vfs_drain_callers(int timeout_ms) {
  const uint64_t limit = g_next_call.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (CallShard& c : g_calls) {
    std::unique_lock lk(c.m);
    if (!c.cv.wait_until(lk, deadline, [&c, limit] { return c.active.empty() || *c.active.begin() >= limit; }))
      return false;
  }
  return true;
}
