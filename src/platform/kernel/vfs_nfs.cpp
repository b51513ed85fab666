// The NFS type over libnfs (NFSv3): a pool of connections, each used by one
// thread at a time; files are named by their path within the export, kept
// current across renames by the vnode layer, and each connection keeps the
// open file handles of the vnodes it has served. A vnode stands for one file:
// its NFS file handle (inode number and generation), so a new file that the
// server gives an old file's inode number gets a vnode of its own.
#include "platform/kernel/vfs_nfs.h"

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>
#include <vector>

#include "platform/kernel/vfs_hostdir.h"
#include "platform/kernel/vfs_io.h"
#include "platform/kernel/vfs_nfs_testing.h"
#include "platform/hosts.h"
#include "platform/prefix.h"

// libnfs's file handle record, as nfs_get_fh gives it: its length, then its
// bytes.
struct nfs_fh {
  int len;
  char* val;
};

namespace {

// NFSv3 statuses and what a kernel NFS client makes of them for applications.
struct NfsStatus {
  int status;
  const char* name;  // as libnfs names it in its error texts
  int err;
};
constexpr NfsStatus kStatuses[] = {
    {NFS3_OK, "NFS3_OK", 0},
    {NFS3ERR_PERM, "NFS3ERR_PERM", EPERM},
    {NFS3ERR_NOENT, "NFS3ERR_NOENT", ENOENT},
    {NFS3ERR_IO, "NFS3ERR_IO", EIO},
    {NFS3ERR_NXIO, "NFS3ERR_NXIO", ENXIO},
    {NFS3ERR_ACCES, "NFS3ERR_ACCES", EACCES},
    {NFS3ERR_EXIST, "NFS3ERR_EXIST", EEXIST},
    {NFS3ERR_XDEV, "NFS3ERR_XDEV", EXDEV},
    {NFS3ERR_NODEV, "NFS3ERR_NODEV", ENODEV},
    {NFS3ERR_NOTDIR, "NFS3ERR_NOTDIR", ENOTDIR},
    {NFS3ERR_ISDIR, "NFS3ERR_ISDIR", EISDIR},
    {NFS3ERR_INVAL, "NFS3ERR_INVAL", EINVAL},
    {NFS3ERR_FBIG, "NFS3ERR_FBIG", EFBIG},
    {NFS3ERR_NOSPC, "NFS3ERR_NOSPC", ENOSPC},
    {NFS3ERR_ROFS, "NFS3ERR_ROFS", EROFS},
    {NFS3ERR_MLINK, "NFS3ERR_MLINK", EMLINK},
    {NFS3ERR_NAMETOOLONG, "NFS3ERR_NAMETOOLONG", ENAMETOOLONG},
    {NFS3ERR_NOTEMPTY, "NFS3ERR_NOTEMPTY", ENOTEMPTY},
    {NFS3ERR_DQUOT, "NFS3ERR_DQUOT", EDQUOT},
    {NFS3ERR_STALE, "NFS3ERR_STALE", ESTALE},
    {NFS3ERR_REMOTE, "NFS3ERR_REMOTE", EREMOTE},
    {NFS3ERR_BADHANDLE, "NFS3ERR_BADHANDLE", ESTALE},
    {NFS3ERR_NOT_SYNC, "NFS3ERR_NOT_SYNC", EIO},
    {NFS3ERR_BAD_COOKIE, "NFS3ERR_BAD_COOKIE", EIO},
    {NFS3ERR_NOTSUPP, "NFS3ERR_NOTSUPP", EOPNOTSUPP},
    {NFS3ERR_TOOSMALL, "NFS3ERR_TOOSMALL", EIO},
    {NFS3ERR_SERVERFAULT, "NFS3ERR_SERVERFAULT", EREMOTEIO},
    {NFS3ERR_BADTYPE, "NFS3ERR_BADTYPE", EINVAL},
    {NFS3ERR_JUKEBOX, "NFS3ERR_JUKEBOX", EAGAIN},
};

// Carries out vnode operations as libnfs calls over a pool of connections. An operation takes a
// Lease, which reserves one slot and connects it if needed, builds the path from the vnode, makes
// its call and passes a failure to the lease, whose destructor frees the slot and drops a suspect
// connection. File data goes through handles kept per vnode and slot; a generation number tells
// whether a handle belongs to the slot's present connection. Registration must precede mounting,
// because it chooses between this client and the hostdir operations.
struct Conn {
  nfs_context* nfs = nullptr;
  int index = 0;
  uint64_t gen = 0;  // handles made on another connection of this index are not ours
  uint64_t readmax = 0, writemax = 0;
};

struct NfsNode {
  std::mutex m;
  std::vector<nfsfh*> fh;   // per connection index; only its lessee touches an entry
  std::vector<uint64_t> gen;  // the connection each handle was made on
  int opens = 0;            // under m
  std::string silly;        // under m: hidden name of a removed open file
  std::string id;           // under m: the file's NFS handle ("" until known)
  std::atomic<bool> unstable{false};  // written since the last COMMIT
};

// One mounted export, freed by nfs_freevfs. A true busy[i] gives slot i to a single lease, which
// may then use the connection without holding m; conns and busy keep the length set at mount time.
struct NfsMount {
  std::string server, exportPath;
  NfsMountOptions opt;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Conn*> conns;      // by index; null: not made (or dropped)
  std::vector<bool> busy;        // under m
  bool dead = false;             // under m: unmounted
  // Carries one hold, taken when the mount is made and given up on unmount.
  vnode_t* root = nullptr;
  // Makes hidden names differ even when they are built from the same inode number.
  std::atomic<uint32_t> sillyCount{0};
};

NfsMount* nm(vfs_t* vfsp) { return static_cast<NfsMount*>(vfs_fsdata(vfsp)); }
NfsNode* nn(vnode_t* vp) { return static_cast<NfsNode*>(vp->v_data); }
// The export's root has an empty relative path and becomes "/"; "a/b" becomes "/a/b".
std::string npath(const std::string& rel) { return "/" + rel; }
std::string npath(vnode_t* vp) { return npath(vfs_relpath(vp)); }

// Makes network calls, so the lease calls it without the mount's lock. On failure it returns null
// with an errno in err.
Conn* connect(NfsMount* m, int index, int* err) {
  nfs_context* nfs = nfs_init_context();
  if (!nfs) {
    *err = ENOMEM;
    return nullptr;
  }
  nfs_set_timeout(nfs, m->opt.timeoutMs);
  nfs_set_autoreconnect(nfs, m->opt.retries);
  // Without libnfs's directory cache, listings come from the server and show changes made by
  // others.
  nfs_set_dircache(nfs, 0);
  // Requests go out as user and group 0, whoever the caller is, which is why new files are handed
  // over by give_to_caller.
  nfs_set_uid(nfs, 0);
  nfs_set_gid(nfs, 0);
  // The three-argument nfs_mount of libnfs, not the four-argument one defined further down.
  int rc = nfs_mount(nfs, m->server.c_str(), m->exportPath.c_str());
  // libnfs gives negative errnos: -13 is returned as 13, while a bare -1 carries no cause and
  // becomes EIO. The message belongs to the context, so it is logged before the context is
  // destroyed.
  if (rc != 0) {
    cmn_err(CE_NOTE, "!nfs: cannot mount %s:%s: %s", m->server.c_str(), m->exportPath.c_str(),
            nfs_get_error(nfs));
    nfs_destroy_context(nfs);
    *err = rc == -ETIMEDOUT ? ETIMEDOUT : (rc < 0 && rc != -1 ? -rc : EIO);
    return nullptr;
  }
  // Starts at 1 and is shared by all mounts, so the 0 in a fresh node matches no connection.
  static std::atomic<uint64_t> next_gen{1};
  auto* c = new Conn;
  c->gen = next_gen++;
  c->nfs = nfs;
  c->index = index;
  c->readmax = nfs_get_readmax(nfs);
  c->writemax = nfs_get_writemax(nfs);
  // A limit of 0 would make each read ask for nothing, which looks like the end of the file.
  if (c->readmax == 0) c->readmax = 65536;
  if (c->writemax == 0) c->writemax = 65536;
  return c;
}

// One connection of the pool for the scope's thread alone.
class Lease {
 public:
  // index >= 0: that very connection (to close its handles).
  explicit Lease(NfsMount* m, int index = -1) : m_(m) {
    std::unique_lock lk(m->m);
    for (;;) {
      // After an unmount ordinary work is refused, but a lease by index still goes through, since
      // handles must be closed until the last vnode is gone.
      if (m->dead && index < 0) {
        err_ = EIO;
        return;
      }
      int pick = -1;
      // Waits for this slot even if others are free, and never connects it: conn() may be null,
      // which callers by index have to check.
      if (index >= 0) {
        if (!m->busy[size_t(index)]) pick = index;
      } else {
        // A made connection first, then a slot to make one in.
        for (size_t i = 0; i < m->conns.size() && pick < 0; ++i)
          if (!m->busy[i] && m->conns[i]) pick = int(i);
        // With slot 0 busy and slot 1 never connected, slot 1 is taken, so the pool grows only
        // when the made connections are all in use.
        for (size_t i = 0; i < m->conns.size() && pick < 0; ++i)
          if (!m->busy[i]) pick = int(i);
      }
      if (pick >= 0) {
        m->busy[size_t(pick)] = true;
        idx_ = pick;
        c_ = m->conns[size_t(pick)];
        break;
      }
      // Every waiter is woken and another may take the slot first, so the choice starts again
      // after each wait.
      m->cv.wait(lk);
    }
    if (!c_ && index < 0) {
      // Connecting may take as long as the timeout, so other threads get the lock meanwhile. The
      // busy flag already keeps this slot ours.
      lk.unlock();
      c_ = connect(m, idx_, &err_);
      lk.lock();
      // A failed connect stores null; idx_ is still set, so the destructor frees the slot and a
      // later lease can try again.
      m->conns[size_t(idx_)] = c_;
    }
  }
  ~Lease() {
    // No slot was taken because the mount was dead, so there is nothing to give back.
    if (idx_ < 0) return;
    std::lock_guard lk(m_->m);
    // A mount that died during the lease also drops its connection here, since the unmount passes
    // over busy slots.
    if (c_ && (broken_ || m_->dead)) {
      nfs_destroy_context(c_->nfs);
      delete c_;
      m_->conns[size_t(idx_)] = nullptr;
    }
    m_->busy[size_t(idx_)] = false;
    // Waking a single waiter could pick one that wants a different index, and the free slot would
    // then go unnoticed.
    m_->cv.notify_all();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn* conn() const { return c_; }
  int err() const { return c_ ? 0 : (err_ ? err_ : EIO); }
  // An errno from a libnfs result; a connection that may be in a bad state
  // (broken, timed out) is dropped when the lease ends.
  int fail(int rc) {
    int e = nfs_callErrno(rc, c_ ? nfs_get_error(c_->nfs) : nullptr);
    if (e == ETIMEDOUT || e == EIO || e == ENOTCONN || e == ECONNRESET || e == EPIPE ||
        (c_ && nfs_get_fd(c_->nfs) < 0))
      broken_ = true;
    return e;
  }
  nfs_context* nfs() const { return c_->nfs; }
  int index() const { return idx_; }

 private:
  NfsMount* m_;
  Conn* c_ = nullptr;
  int idx_ = -1;
  int err_ = 0;
  bool broken_ = false;
};

// Given to vfs_vnode_get together with the mount, which arg must therefore be. Handles start null
// and are opened on first use.
void* make_node(void* arg) {
  auto* n = new NfsNode;
  n->fh.assign(size_t(static_cast<NfsMount*>(arg)->opt.connections), nullptr);
  n->gen.assign(n->fh.size(), 0);
  return n;
}

void nfs_to_vattr(const nfs_stat_64& s, vattr_t* vap) {
  struct stat st {};
  st.st_mode = mode_t(s.nfs_mode);
  st.st_uid = uid_t(s.nfs_uid);
  st.st_gid = gid_t(s.nfs_gid);
  st.st_ino = ino_t(s.nfs_ino);
  st.st_nlink = nlink_t(s.nfs_nlink);
  st.st_size = off_t(s.nfs_size);
  st.st_atim = {time_t(s.nfs_atime), long(s.nfs_atime_nsec)};
  st.st_mtim = {time_t(s.nfs_mtime), long(s.nfs_mtime_nsec)};
  st.st_ctim = {time_t(s.nfs_ctime), long(s.nfs_ctime_nsec)};
  st.st_rdev = dev_t(s.nfs_rdev);
  st.st_blksize = blksize_t(s.nfs_blksize ? s.nfs_blksize : 4096);
  // Blocks are units of 512 bytes: 8192 bytes used give 16. No device is set here, so the caller
  // fills in va_fsid.
  st.st_blocks = blkcnt_t(s.nfs_used / 512);
  vfs_stat_to_vattr(st, vap);
}

std::string id_of(nfsfh* fh) {
  const nfs_fh* h = nfs_get_fh(fh);
  return h && h->len > 0 ? std::string(h->val, size_t(h->len)) : std::string();
}

// The NFS handle of the file or directory at path (its stat in *st), "" when
// it cannot be opened (a symbolic link, no access).
std::string id_at(Lease& l, const std::string& path, nfs_stat_64* st) {
  nfsfh* fh = nullptr;
  if (nfs_open(l.nfs(), path.c_str(), O_RDONLY, &fh) != 0) return {};
  std::string id;
  nfs_stat_64 hs {};
  if (nfs_fstat64(l.nfs(), fh, &hs) == 0 && hs.nfs_ino == st->nfs_ino) {
    id = id_of(fh);
    *st = hs;
  }
  nfs_close(l.nfs(), fh);
  return id;
}

// The held vnode of rel, after a stat of it over l.
int vnode_at(vfs_t* vfsp, Lease& l, const std::string& rel, vnode_t** vpp, nfs_stat_64* stp = nullptr) {
  nfs_stat_64 st {};
  int rc = nfs_lstat64(l.nfs(), npath(rel).c_str(), &st);
  if (rc != 0) return l.fail(rc);
  const vtype_t type = vfs_vtype_of(mode_t(st.nfs_mode));
  const std::string id = type == VREG || type == VDIR ? id_at(l, npath(rel), &st) : std::string();
  if (stp) *stp = st;
  for (;;) {
    vnode_t* vp = vfs_vnode_get(vfsp, st.nfs_ino, type, make_node, nm(vfsp), nullptr);
    if (!vp) return ENOMEM;
    NfsNode* n = nn(vp);
    bool same;
    {
      std::lock_guard lk(n->m);
      same = vp->v_type == type && (id.empty() || n->id.empty() || n->id == id);
      if (same) {
        if (n->id.empty()) n->id = id;
        // A removed open file keeps its hidden name.
        if (n->silly.empty()) vfs_set_relpath(vp, rel);
      }
    }
    if (same) {
      *vpp = vp;
      return 0;
    }
    // The server gave this inode number to another file: the old vnode
    // stays with its holders, the new file gets its own.
    vfs_vnode_retire(vp);
    VN_RELE(vp);
  }
}

// The connection's handle of a regular file, opened on first use.
int handle(vnode_t* vp, Lease& l, nfsfh** out) {
  NfsNode* n = nn(vp);
  nfsfh*& fh = n->fh[size_t(l.index())];
  uint64_t& gen = n->gen[size_t(l.index())];
  if (gen != l.conn()->gen) fh = nullptr;  // that connection is gone, and its handles with it
  if (!fh) {
    gen = l.conn()->gen;
    int rc = nfs_open(l.nfs(), npath(vp).c_str(), O_RDWR, &fh);
    if (rc != 0) rc = nfs_open(l.nfs(), npath(vp).c_str(), O_RDONLY, &fh);
    std::lock_guard lk(n->m);
    if (rc != 0) {
      fh = nullptr;
      // A file seen before, whose name is gone: removed by another host.
      int e = l.fail(rc);
      return e == ENOENT && !n->id.empty() ? ESTALE : e;
    }
    // The name may give another file by now: this vnode's file is gone.
    std::string id = id_of(fh);
    if (n->id.empty()) {
      n->id = id;
    } else if (n->id != id) {
      nfs_close(l.nfs(), fh);
      fh = nullptr;
      return ESTALE;
    }
  }
  *out = fh;
  return 0;
}

// Drops the connection's handle (after an error that may have made it stale).
void drop_handle(vnode_t* vp, Lease& l) {
  nfsfh*& fh = nn(vp)->fh[size_t(l.index())];
  if (fh && nn(vp)->gen[size_t(l.index())] == l.conn()->gen) nfs_close(l.nfs(), fh);
  fh = nullptr;
}

// One WRITE3 of buf (at most the connection's writemax) through the raw
// interface: the bytes the server wrote, or minus the error number of its
// status. libnfs's own pwrite answers every failed WRITE with EFAULT and
// forgets the status (a full volume, a quota, a too large file).
int64_t rawWrite(Lease& l, nfsfh* fh, uint64_t off, size_t len, const void* buf, int timeoutMs) {
  struct Wait {
    bool done = false, abandoned = false;
    int64_t result = -EIO;
  };
  auto* w = new Wait;
  const nfs_fh* h = nfs_get_fh(fh);
  WRITE3args a{};
  a.file.data.data_len = u_int(h->len);
  a.file.data.data_val = h->val;
  a.offset = off;
  a.count = count3(len);
  a.stable = FILE_SYNC;
  a.data.data_len = u_int(len);
  a.data.data_val = static_cast<char*>(const_cast<void*>(buf));
  auto cb = [](rpc_context*, int status, void* data, void* priv) {
    auto* w = static_cast<Wait*>(priv);
    if (w->abandoned) {
      delete w;
      return;
    }
    w->done = true;
    if (status == RPC_STATUS_TIMEOUT) {
      w->result = -ETIMEDOUT;
    } else if (status != RPC_STATUS_SUCCESS || data == nullptr) {
      w->result = -EIO;
    } else {
      const auto* res = static_cast<const WRITE3res*>(data);
      w->result = res->status == NFS3_OK ? int64_t(res->WRITE3res_u.resok.count)
                                         : -int64_t(nfs_statusErrno(int(res->status)));
    }
  };
  if (rpc_nfs3_write_async(nfs_get_rpc_context(l.nfs()), cb, &a, w) != 0) {
    delete w;
    return -int64_t(l.fail(-EIO));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) * 2;
  while (!w->done) {
    pollfd p{nfs_get_fd(l.nfs()), short(nfs_which_events(l.nfs())), 0};
    const int n = poll(&p, 1, 100);
    if ((n < 0 && errno != EINTR) || nfs_service(l.nfs(), n > 0 ? p.revents : 0) < 0 ||
        std::chrono::steady_clock::now() > deadline) {
      // The callback may still come while the context is dropped.
      if (w->done) break;
      w->abandoned = true;
      return -int64_t(l.fail(-EIO));
    }
  }
  const int64_t r = w->result;
  delete w;
  if (r < 0) l.fail(int(r));
  return r;
}

#define LEASE(vfsp)               \
  Lease l(nm(vfsp));              \
  if (int e_ = l.err(); e_ != 0) return e_

// Opens nothing on the server; it only counts, so that a removal can tell whether the file is in
// use.
int nfs_open_op(vnode_t** vpp, int, cred_t*, caller_context_t*) {
  NfsNode* n = nn(*vpp);
  std::lock_guard lk(n->m);
  ++n->opens;
  return 0;
}

// Commits what was written since the last COMMIT, as an NFS client does at
// close: the server's reply to a WRITE leaves the bytes in its cache.
int commitOn(vnode_t* vp, Lease& l, nfsfh* fh) {
  NfsNode* n = nn(vp);
  if (!n->unstable.exchange(false)) return 0;
  if (int s = nfs_fsync(l.nfs(), fh); s != 0) {
    n->unstable.store(true);
    return l.fail(s);
  }
  return 0;
}

int commitWrites(vnode_t* vp) {
  if (!nn(vp)->unstable.load()) return 0;
  LEASE(vp->v_vfsp);
  nfsfh* fh = nullptr;
  if (int rc = handle(vp, l, &fh); rc != 0) return rc;
  return commitOn(vp, l, fh);
}

int nfs_close_op(vnode_t* vp, int, int count, offset_t, cred_t*, caller_context_t*) {
  NfsNode* n = nn(vp);
  const int rc = vp->v_type == VREG ? commitWrites(vp) : 0;
  std::lock_guard lk(n->m);
  if (count <= 1 && n->opens > 0) --n->opens;
  return rc;
}

int nfs_read_op(vnode_t* vp, uio_t* uiop, int, cred_t*, caller_context_t*) {
  if (vp->v_type == VDIR) return EISDIR;
  if (vp->v_type != VREG) return EINVAL;
  LEASE(vp->v_vfsp);
  nfsfh* fh = nullptr;
  if (int rc = handle(vp, l, &fh); rc != 0) return rc;
  uint64_t most = l.conn()->readmax;
  int rc = vfs_uio_pread(uiop, [&](void* buf, size_t len, offset_t off) -> int64_t {
    // At most the connection's limit for each call. With a limit of 65536, a request for 200000
    // bytes takes four reads, the last of 3392, driven by the loop in vfs_uio_pread.
    size_t n = std::min<uint64_t>(len, most);
    int got = nfs_pread(l.nfs(), fh, uint64_t(off), n, buf);
    return got < 0 ? -int64_t(l.fail(got)) : int64_t(got);
  });
  // Done for any error, even one from copying to the caller; the cost is one more open on the next
  // use.
  if (rc != 0) drop_handle(vp, l);
  return rc;
}

int nfs_write_op(vnode_t* vp, uio_t* uiop, int ioflag, cred_t*, caller_context_t*) {
  if (vp->v_type == VDIR) return EISDIR;
  if (vp->v_type != VREG) return EINVAL;
  LEASE(vp->v_vfsp);
  nfsfh* fh = nullptr;
  if (int rc = handle(vp, l, &fh); rc != 0) return rc;
  if (ioflag & FAPPEND) {
    nfs_stat_64 st {};
    if (int rc = nfs_fstat64(l.nfs(), fh, &st); rc != 0) return l.fail(rc);
    uiop->uio_loffset = offset_t(st.nfs_size);
  }
  uint64_t most = l.conn()->writemax;
  const int timeoutMs = nm(vp->v_vfsp)->opt.timeoutMs;
  int rc = vfs_uio_pwrite(uiop, [&](const void* buf, size_t len, offset_t off) -> int64_t {
    size_t n = std::min<uint64_t>(len, most);
    int put = nfs_pwrite(l.nfs(), fh, uint64_t(off), n, buf);
    // The server refused the WRITE: asked once more, its status says why.
    if (put == -EFAULT) return rawWrite(l, fh, uint64_t(off), n, buf, timeoutMs);
    return put < 0 ? -int64_t(l.fail(put)) : int64_t(put);
  });
  // Whatever reached the server waits for a COMMIT, a failed write's part too.
  nn(vp)->unstable.store(true);
  if (rc == 0 && (ioflag & (FSYNC | FDSYNC))) rc = commitOn(vp, l, fh);
  if (rc != 0) drop_handle(vp, l);
  return rc;
}

int nfs_getattr_op(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  LEASE(vp->v_vfsp);
  nfs_stat_64 st {};
  int rc = nfs_lstat64(l.nfs(), npath(vp).c_str(), &st);
  if (rc != 0) return l.fail(rc);
  uint32_t mask = vap->va_mask;
  nfs_to_vattr(st, vap);
  // The caller's mask is kept; an empty one becomes AT_ALL, as every attribute has been filled in.
  vap->va_mask = mask ? mask : AT_ALL;
  // The conversion left this at zero; the mount's own device number keeps its files apart from
  // those of other mounts.
  vap->va_fsid = vp->v_vfsp->vfs_dev;
  return 0;
}

// Of the node itself: a symbolic link's own attributes, never its target's.
int nfs_setattr_op(vnode_t* vp, vattr_t* vap, int, cred_t*, caller_context_t*) {
  LEASE(vp->v_vfsp);
  std::string p = npath(vp);
  int rc = 0;
  if ((vap->va_mask & AT_SIZE) && (rc = nfs_truncate(l.nfs(), p.c_str(), vap->va_size)) != 0)
    return l.fail(rc);
  if ((vap->va_mask & AT_MODE) && (rc = nfs_lchmod(l.nfs(), p.c_str(), int(vap->va_mode & 07777))) != 0)
    return l.fail(rc);
  if (vap->va_mask & (AT_UID | AT_GID)) {
    int u = (vap->va_mask & AT_UID) ? int(vap->va_uid) : -1;
    int g = (vap->va_mask & AT_GID) ? int(vap->va_gid) : -1;
    if ((rc = nfs_lchown(l.nfs(), p.c_str(), u, g)) != 0) return l.fail(rc);
  }
  if (vap->va_mask & (AT_ATIME | AT_MTIME)) {
    nfs_stat_64 st {};
    if ((rc = nfs_lstat64(l.nfs(), p.c_str(), &st)) != 0) return l.fail(rc);
    timeval tv[2] = {{time_t(st.nfs_atime), suseconds_t(st.nfs_atime_nsec / 1000)},
                     {time_t(st.nfs_mtime), suseconds_t(st.nfs_mtime_nsec / 1000)}};
    if (vap->va_mask & AT_ATIME) tv[0] = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec / 1000};
    if (vap->va_mask & AT_MTIME) tv[1] = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec / 1000};
    if ((rc = nfs_lutimes(l.nfs(), p.c_str(), tv)) != 0) return l.fail(rc);
  }
  return 0;
}

int nfs_access_op(vnode_t*, int, int, cred_t*, caller_context_t*) { return 0; }

// "a/b/c" gives "a/b", and "a" gives the empty path of the root. The root is its own parent, so
// ".." cannot leave the export.
std::string parent_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

int nfs_lookup_op(vnode_t* dvp, char* nm_, vnode_t** vpp, struct pathname*, int, vnode_t*, cred_t*,
                  caller_context_t*, int*, struct pathname*) {
  std::string name = nm_ ? nm_ : "";
  if (name.empty() || name == ".") {
    // The caller releases what a lookup returns, so the directory itself needs a hold of its own.
    VN_HOLD(dvp);
    *vpp = dvp;
    return 0;
  }
  // A lookup takes a single name; walking a longer path is the caller's task.
  if (name.find('/') != std::string::npos) return EINVAL;
  if (dvp->v_type != VDIR) return ENOTDIR;
  LEASE(dvp->v_vfsp);
  std::string drel = vfs_relpath(dvp);
  return vnode_at(dvp->v_vfsp, l, name == ".." ? parent_of(drel) : vfs_join(drel, name), vpp);
}

// New files belong to their creator.
int give_to_caller(Lease& l, const std::string& p, cred_t* cr) {
  // For user 0 and group 0 the file already has the right owner, which saves a request.
  if (!cr || (crgetuid(cr) == 0 && crgetgid(cr) == 0)) return 0;
  int rc = nfs_lchown(l.nfs(), p.c_str(), int(crgetuid(cr)), int(crgetgid(cr)));
  return rc == 0 ? 0 : l.fail(rc);
}

int nfs_create_op(vnode_t* dvp, char* name, vattr_t* vap, vcexcl_t excl, int, vnode_t** vpp, cred_t* cr,
                  int flag, caller_context_t*, vsecattr_t*) {
  LEASE(dvp->v_vfsp);
  std::string rel = vfs_join(vfs_relpath(dvp), name);
  std::string p = npath(rel);
  int mode = vap ? int(vap->va_mode & 07777) : 0644;
  nfs_stat_64 st {};
  bool existed = nfs_lstat64(l.nfs(), p.c_str(), &st) == 0;
  // Answers the usual case early; O_EXCL in the create below covers a file that appears between
  // the two requests.
  if (existed && excl == EXCL) return EEXIST;
  if (!existed) {
    nfsfh* fh = nullptr;
    int rc = nfs_create(l.nfs(), p.c_str(), O_RDWR | (excl == EXCL ? O_EXCL : 0), mode, &fh);
    if (rc != 0) return l.fail(rc);
    // This handle belongs to no vnode. Reads and writes open their own through handle().
    nfs_close(l.nfs(), fh);
    if (int e = give_to_caller(l, p, cr); e != 0) return e;
  } else if (S_ISDIR(mode_t(st.nfs_mode))) {
    return EISDIR;
  }
  bool trunc = (flag & FTRUNC) || (vap && (vap->va_mask & AT_SIZE));
  if (existed && trunc) {
    // An explicit size wins over FTRUNC, which alone means 0. Without either, an existing file
    // keeps its contents.
    uint64_t size = vap && (vap->va_mask & AT_SIZE) ? vap->va_size : 0;
    if (int rc = nfs_truncate(l.nfs(), p.c_str(), size); rc != 0) return l.fail(rc);
  }
  return vnode_at(dvp->v_vfsp, l, rel, vpp);
}

// A file this host still has open keeps its data under a hidden name until
// its vnode goes, as rel (stat st) is removed or renamed over: true when it
// was renamed aside (or that failed: *err).
bool hide_if_open(vnode_t* dvp, Lease& l, const std::string& rel, const nfs_stat_64& st, vnode_t** held,
                  int* err) {
  *held = vfs_vnode_find(dvp->v_vfsp, st.nfs_ino);
  if (!*held) return false;
  NfsNode* n = nn(*held);
  std::lock_guard lk(n->m);
  if (n->opens <= 0 || !n->silly.empty() || st.nfs_nlink > 1) return false;
  char name[64];
  snprintf(name, sizeof name, ".nfs%016llx%08x", static_cast<unsigned long long>(st.nfs_ino),
           nm(dvp->v_vfsp)->sillyCount.fetch_add(1));
  std::string srel = vfs_join(vfs_relpath(dvp), name);
  int rc = nfs_rename(l.nfs(), npath(rel).c_str(), npath(srel).c_str());
  if (rc == 0) {
    n->silly = srel;
    vfs_set_relpath(*held, srel);
  } else {
    *err = l.fail(rc);
  }
  return true;
}

// Undoes hide_if_open: the held file's hidden name goes back to rel.
void unhide(vnode_t* held, Lease& l, const std::string& rel) {
  NfsNode* n = nn(held);
  std::lock_guard lk(n->m);
  if (n->silly.empty()) return;
  if (int rc = nfs_rename(l.nfs(), npath(n->silly).c_str(), npath(rel).c_str()); rc != 0) {
    cmn_err(CE_WARN, "!kernelhost: %s stays under %s: %s", rel.c_str(), n->silly.c_str(), nfs_get_error(l.nfs()));
    return;
  }
  n->silly.clear();
  vfs_set_relpath(held, rel);
}

int nfs_remove_op(vnode_t* dvp, char* nm_, cred_t*, caller_context_t*, int) {
  vnode_t* held = nullptr;
  int result = 0;
  {
    LEASE(dvp->v_vfsp);
    std::string rel = vfs_join(vfs_relpath(dvp), nm_);
    nfs_stat_64 st {};
    int rc = nfs_lstat64(l.nfs(), npath(rel).c_str(), &st);
    if (rc != 0) return l.fail(rc);
    if (S_ISDIR(mode_t(st.nfs_mode))) return EISDIR;
    if (!hide_if_open(dvp, l, rel, st, &held, &result)) {
      rc = nfs_unlink(l.nfs(), npath(rel).c_str());
      if (rc != 0) result = l.fail(rc);
    }
  }
  // Released without a lease: a last release closes the vnode's handles.
  if (held) VN_RELE(held);
  return result;
}

int nfs_link_op(vnode_t* tdvp, vnode_t* svp, char* tnm, cred_t*, caller_context_t*, int) {
  // Both paths are sent over one connection and are relative to its export, so they have to belong
  // to the same mount.
  if (tdvp->v_vfsp != svp->v_vfsp) return EXDEV;
  LEASE(tdvp->v_vfsp);
  std::string to = vfs_join(vfs_relpath(tdvp), tnm);
  int rc = nfs_link(l.nfs(), npath(svp).c_str(), npath(to).c_str());
  return rc == 0 ? 0 : l.fail(rc);
}

int nfs_rename_op(vnode_t* sdvp, char* snm, vnode_t* tdvp, char* tnm, cred_t*, caller_context_t*, int) {
  if (sdvp->v_vfsp != tdvp->v_vfsp) return EXDEV;
  vnode_t* held = nullptr;
  int result = 0;
  {
    LEASE(sdvp->v_vfsp);
    std::string from = vfs_join(vfs_relpath(sdvp), snm);
    std::string to = vfs_join(vfs_relpath(tdvp), tnm);
    nfs_stat_64 src {}, dst {};
    int rc = nfs_lstat64(l.nfs(), npath(from).c_str(), &src);
    if (rc != 0) return l.fail(rc);
    // An open file renamed over goes aside first, as for a remove; a
    // directory and a file never take each other's name (as rename(2)).
    bool hidden = false;
    if (nfs_lstat64(l.nfs(), npath(to).c_str(), &dst) == 0 && dst.nfs_ino != src.nfs_ino) {
      const bool srcDir = S_ISDIR(mode_t(src.nfs_mode)), dstDir = S_ISDIR(mode_t(dst.nfs_mode));
      if (srcDir != dstDir) return dstDir ? EISDIR : ENOTDIR;
      if (!dstDir) hidden = hide_if_open(tdvp, l, to, dst, &held, &result) && result == 0;
    }
    if (result == 0) {
      rc = nfs_rename(l.nfs(), npath(from).c_str(), npath(to).c_str());
      nfs_stat_64 now {};
      if (rc != 0 && hidden && nfs_lstat64(l.nfs(), npath(to).c_str(), &now) == 0 && now.nfs_ino == src.nfs_ino)
        rc = 0;  // refused in its answer only (a timeout, a call sent again): the server renamed
      if (rc != 0) {
        result = l.fail(rc);
        // Nothing was renamed over: the file set aside gets its name back,
        // if the name is still free and the source still where it was.
        nfs_stat_64 back {};
        if (hidden && nfs_lstat64(l.nfs(), npath(to).c_str(), &now) != 0 &&
            nfs_lstat64(l.nfs(), npath(from).c_str(), &back) == 0 && back.nfs_ino == src.nfs_ino)
          unhide(held, l, to);
      } else {
        vfs_rename_relpaths(sdvp->v_vfsp, from, to);
      }
    }
  }
  if (held) VN_RELE(held);
  return result;
}

int nfs_mkdir_op(vnode_t* dvp, char* dirname, vattr_t* vap, vnode_t** vpp, cred_t* cr, caller_context_t*,
                 int, vsecattr_t*) {
  LEASE(dvp->v_vfsp);
  std::string rel = vfs_join(vfs_relpath(dvp), dirname);
  int rc = nfs_mkdir2(l.nfs(), npath(rel).c_str(), vap ? int(vap->va_mode & 07777) : 0755);
  if (rc != 0) return l.fail(rc);
  if (int e = give_to_caller(l, npath(rel), cr); e != 0) return e;
  return vnode_at(dvp->v_vfsp, l, rel, vpp);
}

int nfs_rmdir_op(vnode_t* dvp, char* nm_, vnode_t*, cred_t*, caller_context_t*, int) {
  LEASE(dvp->v_vfsp);
  int rc = nfs_rmdir(l.nfs(), npath(vfs_join(vfs_relpath(dvp), nm_)).c_str());
  return rc == 0 ? 0 : l.fail(rc);
}

// Offsets are entry positions: entry i says i+1 comes next.
int nfs_readdir_op(vnode_t* vp, uio_t* uiop, cred_t*, int* eofp, caller_context_t*, int) {
  if (vp->v_type != VDIR) return ENOTDIR;
  LEASE(vp->v_vfsp);
  nfsdir* d = nullptr;
  int rc = nfs_opendir(l.nfs(), npath(vp).c_str(), &d);
  if (rc != 0) return l.fail(rc);
  std::vector<VfsDirEntry> ents;
  // The directory is opened anew for each call, and entries before uio_loffset are skipped by
  // counting. With offset 2 the first two are passed over and the third is stored with next offset
  // 3.
  int64_t i = 0;
  size_t room = size_t(uiop->uio_resid), used = 0;
  bool eof = true;
  while (nfsdirent* e = nfs_readdir(l.nfs(), d)) {
    if (i++ < uiop->uio_loffset) continue;
    size_t len = VFS_DIRENT_RECLEN(strlen(e->name));
    // Measured with the same record length that vfs_uio_dirents uses, because that function
    // refuses the whole set if it is too large.
    if (used + len > room) {
      eof = false;
      break;
    }
    used += len;
    ents.push_back({e->inode, i, e->name});
  }
  nfs_closedir(l.nfs(), d);
  // Not even one record fits. An empty success would look like the end of the directory.
  if (ents.empty() && !eof) return EINVAL;
  if (eofp) *eofp = eof ? 1 : 0;
  return vfs_uio_dirents(uiop, ents);
}

int nfs_symlink_op(vnode_t* dvp, char* linkname, vattr_t*, char* target, cred_t* cr, caller_context_t*,
                   int) {
  LEASE(dvp->v_vfsp);
  std::string rel = vfs_join(vfs_relpath(dvp), linkname);
  int rc = nfs_symlink(l.nfs(), target, npath(rel).c_str());
  if (rc != 0) return l.fail(rc);
  return give_to_caller(l, npath(rel), cr);
}

int nfs_readlink_op(vnode_t* vp, uio_t* uiop, cred_t*, caller_context_t*) {
  if (vp->v_type != VLNK) return EINVAL;
  LEASE(vp->v_vfsp);
  char* buf = nullptr;
  int rc = nfs_readlink2(l.nfs(), npath(vp).c_str(), &buf);
  if (rc != 0) return l.fail(rc);
  // The target is moved without its terminating zero, so the reader takes the length from the
  // bytes moved.
  rc = uiomove(buf, strlen(buf), UIO_READ, uiop);
  free(buf);
  return rc;
}

int nfs_fsync_op(vnode_t* vp, int, cred_t*, caller_context_t*) {
  if (vp->v_type != VREG) return 0;
  LEASE(vp->v_vfsp);
  nfsfh* fh = nullptr;
  if (int rc = handle(vp, l, &fh); rc != 0) return rc;
  nn(vp)->unstable.store(false);
  int rc = nfs_fsync(l.nfs(), fh);
  if (rc != 0) nn(vp)->unstable.store(true);
  return rc == 0 ? 0 : l.fail(rc);
}

void nfs_inactive_op(vnode_t* vp, cred_t*, caller_context_t*) {
  NfsNode* n = nn(vp);
  if (!n) return;
  NfsMount* m = nm(vp->v_vfsp);
  for (size_t i = 0; i < n->fh.size(); ++i) {
    if (!n->fh[i]) continue;
    // Each handle has to be closed on the connection that made it. The lease ends with each round,
    // so no two are held at once, which a pool of one connection could not give.
    Lease l(m, int(i));
    // The slot may be empty or hold a newer connection; the handle then died with the old one and
    // is merely forgotten.
    if (l.conn() && l.conn()->gen == n->gen[i]) nfs_close(l.nfs(), n->fh[i]);
    n->fh[i] = nullptr;
  }
  // The last user is gone, so the file that nfs_remove_op hid is now really removed.
  if (!n->silly.empty()) {
    Lease l(m);
    if (l.conn()) nfs_unlink(l.nfs(), npath(n->silly).c_str());
  }
  delete n;
  vp->v_data = nullptr;
}

int nfs_seek_op(vnode_t*, offset_t, offset_t* noffp, caller_context_t*) {
  // Only a negative new offset is refused; a position past the end of the file is allowed.
  return noffp && *noffp < 0 ? EINVAL : 0;
}

int nfs_cmp_op(vnode_t* a, vnode_t* b, caller_context_t*) { return a == b; }

int nfs_space_op(vnode_t* vp, int cmd, struct flock64* bfp, int, offset_t, cred_t*, caller_context_t*) {
  if (cmd != F_FREESP || !bfp || bfp->l_start < 0) return EINVAL;
  // NFS can only cut a file at a place: freeing a range inside it would
  // lose everything after the range.
  if (bfp->l_len != 0) return ENOTSUP;
  LEASE(vp->v_vfsp);
  // A length of 0 means up to the end of the file, so a start of 4096 leaves a file of 4096 bytes.
  // A start beyond the present size makes the file longer.
  int rc = nfs_truncate(l.nfs(), npath(vp).c_str(), uint64_t(bfp->l_start));
  return rc == 0 ? 0 : l.fail(rc);
}

int nfs_pathconf_op(vnode_t*, int, ulong_t* valp, cred_t*, caller_context_t*) {
  if (valp) *valp = 0;
  return EINVAL;
}

int nfs_root(vfs_t* vfsp, vnode_t** vpp) {
  NfsMount* m = nm(vfsp);
  {
    std::lock_guard lk(m->m);
    if (m->dead || !m->root) return EIO;
  }
  // The caller gets a hold of its own, apart from the one the mount keeps.
  VN_HOLD(m->root);
  *vpp = m->root;
  return 0;
}

int nfs_statvfs(vfs_t* vfsp, struct statvfs* sbp) {
  LEASE(vfsp);
  nfs_statvfs_64 s {};
  // The path is relative to the export, so "/" asks about the mounted file system.
  int rc = nfs_statvfs64(l.nfs(), "/", &s);
  if (rc != 0) return l.fail(rc);
  *sbp = {};
  sbp->f_bsize = s.f_bsize;
  // Block counts are in units of f_frsize, so a missing one is replaced by the block size.
  sbp->f_frsize = s.f_frsize ? s.f_frsize : s.f_bsize;
  sbp->f_blocks = s.f_blocks;
  sbp->f_bfree = s.f_bfree;
  sbp->f_bavail = s.f_bavail;
  sbp->f_files = s.f_files;
  sbp->f_ffree = s.f_ffree;
  sbp->f_favail = s.f_favail;
  sbp->f_fsid = s.f_fsid;
  sbp->f_namemax = s.f_namemax ? s.f_namemax : 255;
  return 0;
}

int nfs_unmount_op(vfs_t* vfsp, int, cred_t*) {
  NfsMount* m = nm(vfsp);
  vnode_t* root;
  {
    std::lock_guard lk(m->m);
    // Set under the lock before the waiters are woken, so each ordinary one finds it and gives up
    // with EIO. The mount itself stays allocated until nfs_freevfs, as vnodes may still refer to
    // it.
    m->dead = true;
    root = m->root;
    m->root = nullptr;
    // Idle connections go now, busy ones when their lease ends.
    for (size_t i = 0; i < m->conns.size(); ++i)
      if (!m->busy[i] && m->conns[i]) {
        nfs_destroy_context(m->conns[i]->nfs);
        delete m->conns[i];
        m->conns[i] = nullptr;
      }
    m->cv.notify_all();
  }
  // Released after the lock is dropped: the last release runs nfs_inactive_op, whose leases lock
  // the same mutex.
  if (root) VN_RELE(root);
  return 0;
}

// Runs without the lock and without leases, so no operation may be using the mount any more.
void nfs_freevfs(vfs_t* vfsp) {
  NfsMount* m = nm(vfsp);
  for (Conn* c : m->conns)
    if (c) {
      nfs_destroy_context(c->nfs);
      delete c;
    }
  delete m;
}

vnodeops_t g_nfs_ops;
vfsops_t g_nfs_vfsops = {"nfs", nfs_root, nfs_statvfs, nullptr, nfs_unmount_op, nfs_freevfs};
bool g_passthrough = false;

// Cleared first, so an operation not listed here is null.
void fill_libnfs_ops(vnodeops_t* ops) {
  *ops = vnodeops_t{};
  ops->vnop_name = "nfs";
  ops->vop_open = nfs_open_op;
  ops->vop_close = nfs_close_op;
  ops->vop_read = nfs_read_op;
  ops->vop_write = nfs_write_op;
  ops->vop_getattr = nfs_getattr_op;
  ops->vop_setattr = nfs_setattr_op;
  ops->vop_access = nfs_access_op;
  ops->vop_lookup = nfs_lookup_op;
  ops->vop_create = nfs_create_op;
  ops->vop_remove = nfs_remove_op;
  ops->vop_link = nfs_link_op;
  ops->vop_rename = nfs_rename_op;
  ops->vop_mkdir = nfs_mkdir_op;
  ops->vop_rmdir = nfs_rmdir_op;
  ops->vop_readdir = nfs_readdir_op;
  ops->vop_symlink = nfs_symlink_op;
  ops->vop_readlink = nfs_readlink_op;
  ops->vop_fsync = nfs_fsync_op;
  ops->vop_inactive = nfs_inactive_op;
  ops->vop_seek = nfs_seek_op;
  ops->vop_cmp = nfs_cmp_op;
  ops->vop_space = nfs_space_op;
  ops->vop_pathconf = nfs_pathconf_op;
}

}  // namespace

int nfs_statusErrno(int nfsstat3) {
  for (const NfsStatus& s : kStatuses)
    if (s.status == nfsstat3) return s.err;
  return EIO;
}

int nfs_callErrno(int rc, const char* errorText) {
  if (errorText != nullptr) {
    // "... failed with NFS3ERR_DQUOT(-34)": the status the server gave, when
    // it is the one this result came from.
    if (const char* at = std::strstr(errorText, "NFS3ERR_")) {
      size_t n = 0;
      while (at[n] == '_' || (at[n] >= 'A' && at[n] <= 'Z') || (at[n] >= '0' && at[n] <= '9')) ++n;
      for (const NfsStatus& s : kStatuses) {
        if (std::strlen(s.name) == n && std::strncmp(s.name, at, n) == 0 && nfsstat3_to_errno(s.status) == rc)
          return s.err;
      }
    }
  }
  return rc < 0 && rc != -1 ? -rc : EIO;
}

int nfs_register_type() {
  const char* sel = getenv("BRIMVEX_NFS_CLIENT");
  // Read once, at registration; nfs_mount later follows the same choice, so operations and mounts
  // always match. The table is filled before it is registered.
  g_passthrough = sel && strcmp(sel, "kernel") == 0;
  if (g_passthrough) {
    hostdir_fill_ops(&g_nfs_ops, "nfs");
    return vfs_register_type(VFSTYPE_NFS, "nfs", &g_nfs_ops, &hostdir_vfsops) ? 0 : EEXIST;
  }
  fill_libnfs_ops(&g_nfs_ops);
  return vfs_register_type(VFSTYPE_NFS, "nfs", &g_nfs_ops, &g_nfs_vfsops) ? 0 : EEXIST;
}

void nfs_unregister_type() { vfs_unregister_type(VFSTYPE_NFS); }
bool nfs_is_passthrough() { return g_passthrough; }

// Takes items such as "timeo=5000,conns=4,retries=2". Empty items are skipped, and options not
// named keep the values in out. On false, items before the bad one have already been stored, so
// the caller should discard out.
bool nfs_parse_options(const std::string& text, NfsMountOptions* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string kv = text.substr(i, j - i);
    i = j + 1;
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    if (eq == std::string::npos) return false;
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // Refuses "conns=" and "conns=4x". A number too large for long comes back as its limit and
    // fails the range tests below.
    if (v.empty() || *end) return false;
    if (k == "timeo" && n >= 100 && n <= 3600000)
      out->timeoutMs = int(n);
    else if (k == "conns" && n >= 1 && n <= 256)
      out->connections = int(n);
    else if (k == "retries" && n >= 0 && n <= 100)
      out->retries = int(n);
    else
      return false;
  }
  return true;
}

namespace {

// A server name found in the host's own hosts file, else the name as given
// for the resolver.
std::string resolve(const std::string& server) {
  std::string addr = hosts_lookup(server);
  return addr.empty() ? server : addr;
}

}  // namespace

int nfs_mount(const std::string& special, const std::string& mntpt, const NfsMountOptions& opt,
              vfs_t** out) {
  auto colon = special.find(':');
  // Needs a server, a colon and an absolute path: "srv:/export" passes, while ":/export", "srv:"
  // and "srv:export" do not.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= special.size() ||
      special[colon + 1] != '/')
    return EINVAL;
  if (g_passthrough) {
    // The kernel's mount of the export lies beneath the mount point.
    return hostdir_mount(VFSTYPE_NFS, mntpt, special, mntpt, out);
  }
  auto* m = new NfsMount;
  m->server = resolve(special.substr(0, colon));
  m->exportPath = special.substr(colon + 1);
  m->opt = opt;
  m->conns.assign(size_t(opt.connections), nullptr);
  m->busy.assign(size_t(opt.connections), false);
  vfs_t* vfsp = vfs_alloc(VFSTYPE_NFS, special, mntpt, m);
  if (!vfsp) {
    // Until vfs_alloc succeeds the mount belongs to this function; after that, failures are undone
    // through vfs_remove.
    delete m;
    return EINVAL;
  }
  int rc;
  {
    // This first lease connects, so an unreachable server or a wrong export fails the mount here
    // and not on first use. Its scope ends before vfs_remove, which must not find the slot busy.
    Lease l(m);
    rc = l.err();
    // The empty path names the export's root, and the hold taken here is the mount's own.
    if (rc == 0) rc = vnode_at(vfsp, l, "", &m->root);
  }
  if (rc == 0) rc = vfs_add(vfsp);
  if (rc != 0) {
    vfs_remove(vfsp, CRED());
    return rc;
  }
  *out = vfsp;
  return 0;
}

// ---- Test seams -------------------------------------------------------------

void* nfs_testing_hold(vfs_t* vfsp) {
  // Made on the heap so that it outlives the call: the slot stays busy until nfs_testing_release
  // deletes it. An ordinary operation then has to use another slot or wait.
  auto* l = new Lease(nm(vfsp));
  if (l->err() != 0) {
    delete l;
    return nullptr;
  }
  return l;
}

void nfs_testing_release(void* hold) { delete static_cast<Lease*>(hold); }

int nfs_testing_connections(vfs_t* vfsp) {
  NfsMount* m = nm(vfsp);
  std::lock_guard lk(m->m);
  int n = 0;
  // Counts slots with a connection, idle or leased. A slot still connecting is null and is not
  // counted.
  for (Conn* c : m->conns) n += c != nullptr;
  return n;
}
