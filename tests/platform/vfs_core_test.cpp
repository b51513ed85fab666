// The kernel host's vnode layer: the vector's layout, the type registry,
// vnode identity and hold counts, recorded paths, lookupname, and calls that
// go through the vector as it is at the moment of the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/eventually.h"
#include "platform/kernel/khost.h"
#include "platform/kernel/vfs_host.h"
#include "platform/kernel/vfs_hostdir.h"
#include "platform/kernel/vfs_io.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"

namespace {

constexpr int kTestType = 9;

struct TempTree {
  std::string dir;
  TempTree() {
    char t[] = "/tmp/brimvex-vfs-XXXXXX";
    dir = mkdtemp(t);
  }
  ~TempTree() { std::filesystem::remove_all(dir); }
  void file(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << data;
  }
};

// The host's types, the test's directory type and the device directory of a
// temporary prefix.
class VfsCore : public ::testing::Test {
 protected:
  static vnodeops_t ops;
  TempTree root;   // the path prefix
  TempTree tree;   // a directory mounted with the test type
  std::string mnt = "/brimvex-test-mnt";

  void SetUp() override {
    std::filesystem::create_directories(root.dir + "/dev/rdsk");
    root.file("dev/rdsk/c1t0d0s2", "disk");
    symlink("c1t0d0s2", (root.dir + "/dev/rdsk/alias").c_str());
    prefix_set_for_test(root.dir.c_str());
    ASSERT_EQ(vfs_start(), 0);
    hostdir_fill_ops(&ops, "testfs");
    ASSERT_TRUE(vfs_register_type(kTestType, "testfs", &ops, &hostdir_vfsops));
    tree.file("a/b/file", "0123456789");
    tree.file("top", "top");
    vfs_t* v = nullptr;
    ASSERT_EQ(hostdir_mount(kTestType, tree.dir, tree.dir, mnt, &v), 0);
    vfsp = v;
  }
  void TearDown() override {
    if (vfsp) vfs_remove(vfsp, CRED());
    vfs_unregister_type(kTestType);
    vfs_stop();
    prefix_set_for_test(nullptr);
  }
  vnode_t* lookup(const std::string& path, int* err = nullptr) {
    vnode_t* vp = nullptr;
    int rc = lookupname(path.c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &vp);
    if (err) *err = rc;
    return rc == 0 ? vp : nullptr;
  }
  static std::string read(vnode_t* vp, offset_t off, size_t n) {
    std::string buf(n, '\0');
    iovec iov{buf.data(), n};
    uio_t uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_loffset = off;
    uio.uio_segflg = UIO_SYSSPACE;
    uio.uio_resid = ssize_t(n);
    if (VOP_READ(vp, &uio, 0, CRED(), nullptr) != 0) return "<error>";
    buf.resize(n - size_t(uio.uio_resid));
    return buf;
  }
  vfs_t* vfsp = nullptr;
};
vnodeops_t VfsCore::ops;

TEST(VfsLayout, VectorIsTheNameAndFortyFourOperationsInOrder) {
  EXPECT_EQ(sizeof(vnodeops_t), 45 * sizeof(void*));
  // Spot checks beyond the static ones: the ends and the hooked entries.
  EXPECT_EQ(offsetof(vnodeops_t, vnop_name), 0u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_read) / sizeof(void*), 3u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_getattr) / sizeof(void*), 7u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_rename) / sizeof(void*), 14u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_fsync) / sizeof(void*), 20u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_seek) / sizeof(void*), 25u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_space) / sizeof(void*), 28u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_addmap) / sizeof(void*), 33u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_delmap) / sizeof(void*), 34u);
  EXPECT_EQ(offsetof(vnodeops_t, vop_shrlock) / sizeof(void*), 43u);
}

TEST_F(VfsCore, RegistryHoldsNfsAndDeviceTypesWithOneVectorEach) {
  ASSERT_NE(vfs_getvnodeops(VFSTYPE_NFS), nullptr);
  ASSERT_NE(vfs_getvnodeops(VFSTYPE_DEV), nullptr);
  EXPECT_NE(vfs_getvnodeops(VFSTYPE_NFS), vfs_getvnodeops(VFSTYPE_DEV));
  EXPECT_STREQ(vfs_type_name(VFSTYPE_NFS), "nfs");
  EXPECT_EQ(vfs_getvnodeops(5), nullptr);
  EXPECT_FALSE(vfs_register_type(VFSTYPE_NFS, "again", &ops, &hostdir_vfsops));

  // Two mounts of one type: every vnode of both points at the type's vector.
  TempTree other;
  other.file("x", "x");
  vfs_t* v2 = nullptr;
  ASSERT_EQ(hostdir_mount(kTestType, other.dir, other.dir, "/brimvex-test-other", &v2), 0);
  vnode_t* a = lookup(mnt + "/top");
  vnode_t* b = lookup("/brimvex-test-other/x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->v_op, vfs_getvnodeops(kTestType));
  EXPECT_EQ(b->v_op, a->v_op);
  EXPECT_EQ(vfs_fstype_of(a->v_vfsp), kTestType);
  EXPECT_EQ(vfs_fstype_of(b->v_vfsp), kTestType);
  EXPECT_NE(a->v_vfsp->vfs_fsid.val[0], b->v_vfsp->vfs_fsid.val[0]);
  VN_RELE(a);
  VN_RELE(b);
  EXPECT_EQ(vfs_remove(v2, CRED()), 0);
  EXPECT_EQ(lookup("/brimvex-test-other/x"), nullptr);
}

// Lookups see the path as the caller gave it: a device name is "/dev/...",
// whatever the path prefix.
std::vector<std::pair<std::string, std::string>> g_seen_paths;
decltype(vnodeops_t::vop_lookup) g_own_lookup = nullptr;
int recording_lookup(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname* pnp, int f, vnode_t* rdir,
                     cred_t* cr, caller_context_t* ct, int* dfp, struct pathname* rpnp) {
  if (pnp) g_seen_paths.emplace_back(pnp->pn_buf, pnp->pn_path);
  return g_own_lookup(dvp, nm, vpp, pnp, f, rdir, cr, ct, dfp, rpnp);
}

TEST_F(VfsCore, LookupsSeeThePathAsGiven) {
  vnodeops_t* dev = vfs_getvnodeops(VFSTYPE_DEV);
  g_own_lookup = dev->vop_lookup;
  dev->vop_lookup = recording_lookup;
  g_seen_paths.clear();
  vnode_t* vp = lookup("/dev//rdsk/./c1t0d0s2");
  dev->vop_lookup = g_own_lookup;
  ASSERT_NE(vp, nullptr);
  VN_RELE(vp);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(g_seen_paths, (std::vector<P>{{"/dev/rdsk/c1t0d0s2", "rdsk/c1t0d0s2"},
                                          {"/dev/rdsk/c1t0d0s2", "c1t0d0s2"}}));
}

TEST_F(VfsCore, DeviceNamesAreTheTypeTwoDirectoryUnderThePrefix) {
  vnode_t* vp = lookup("/dev/rdsk/c1t0d0s2");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(vfs_fstype_of(vp->v_vfsp), VFSTYPE_DEV);
  EXPECT_EQ(vp->v_vfsp->vfs_fsid.val[1], 2);
  EXPECT_EQ(vp->v_op, vfs_getvnodeops(VFSTYPE_DEV));
  EXPECT_EQ(read(vp, 0, 100), "disk");
  // A link is followed to the same vnode.
  vnode_t* alias = lookup("/dev/rdsk/alias");
  EXPECT_EQ(alias, vp);
  if (alias) VN_RELE(alias);
  char path[256];
  ASSERT_GT(vn_getpath(vp, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), root.dir + "/dev/rdsk/c1t0d0s2");
  VN_RELE(vp);
  int err = 0;
  EXPECT_EQ(lookup("/dev/rdsk/missing", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(lookup("/nowhere/at/all", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

// Counts inactive calls through the live vector, then runs the saved entry.
std::atomic<int> g_inactive{0};
std::atomic<uint64_t> g_watched{0};
void (*g_saved_inactive)(vnode_t*, cred_t*, caller_context_t*) = nullptr;
void counting_inactive(vnode_t* vp, cred_t* cr, caller_context_t* ct) {
  if (vp->v_nodeid == g_watched) ++g_inactive;
  g_saved_inactive(vp, cr, ct);
}

TEST_F(VfsCore, SameFileSameVnodeWhileHeldThenInactive) {
  g_saved_inactive = ops.vop_inactive;
  ops.vop_inactive = counting_inactive;
  g_inactive = 0;
  struct stat st {};
  ASSERT_EQ(stat((tree.dir + "/a/b/file").c_str(), &st), 0);
  g_watched = st.st_ino;
  vnode_t* a = lookup(mnt + "/a/b/file");
  vnode_t* b = lookup(mnt + "/a/./b/../b/file");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(vfs_vn_count(a), 2u);
  VN_HOLD(a);
  EXPECT_EQ(vfs_vn_count(a), 3u);
  VN_RELE(a);
  VN_RELE(b);
  EXPECT_EQ(g_inactive.load(), 0);
  // Another name for the same file (a hard link) is the same vnode too.
  ASSERT_EQ(link((tree.dir + "/a/b/file").c_str(), (tree.dir + "/hard").c_str()), 0);
  vnode_t* c = lookup(mnt + "/hard");
  EXPECT_EQ(c, a);
  if (c) VN_RELE(c);
  VN_RELE(a);
  EXPECT_EQ(g_inactive.load(), 1) << "the last release makes the vnode inactive";
  ops.vop_inactive = g_saved_inactive;
}

TEST_F(VfsCore, RenamedDirectoryCarriesHeldVnodesPaths) {
  vnode_t* file = lookup(mnt + "/a/b/file");
  vnode_t* top = lookup(mnt);
  ASSERT_TRUE(file && top);
  char from[] = "a", to[] = "renamed";
  ASSERT_EQ(VOP_RENAME(top, from, top, to, CRED(), nullptr, 0), 0);
  char path[512];
  ASSERT_GT(vn_getpath(file, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), mnt + "/renamed/b/file");
  EXPECT_EQ(read(file, 2, 3), "234");
  vnode_t* again = lookup(mnt + "/renamed/b/file");
  EXPECT_EQ(again, file);
  if (again) VN_RELE(again);
  int err = 0;
  EXPECT_EQ(lookup(mnt + "/a/b/file", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  VN_RELE(file);
  VN_RELE(top);
}

TEST_F(VfsCore, DirectoryOperationsThroughTheVector) {
  vnode_t* top = lookup(mnt);
  ASSERT_NE(top, nullptr);
  vattr_t va{};
  va.va_mask = AT_MODE | AT_TYPE;
  va.va_type = VREG;
  va.va_mode = 0640;
  vnode_t* nv = nullptr;
  char name[] = "new";
  ASSERT_EQ(VOP_CREATE(top, name, &va, EXCL, 0, &nv, CRED(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(VOP_CREATE(top, name, &va, EXCL, 0, &nv, CRED(), 0, nullptr, nullptr), EEXIST);
  std::string data = "hello";
  iovec iov{data.data(), data.size()};
  uio_t uio{};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_segflg = UIO_SYSSPACE;
  uio.uio_resid = ssize_t(data.size());
  ASSERT_EQ(VOP_WRITE(nv, &uio, 0, CRED(), nullptr), 0);
  EXPECT_EQ(uio.uio_resid, 0);
  vattr_t got{};
  got.va_mask = AT_ALL;
  ASSERT_EQ(VOP_GETATTR(nv, &got, 0, CRED(), nullptr), 0);
  EXPECT_EQ(got.va_size, 5u);
  EXPECT_EQ(got.va_mode, 0640u);
  EXPECT_EQ(got.va_type, VREG);
  EXPECT_EQ(got.va_nodeid, nv->v_nodeid);

  // Entries come in pieces that fit, and offsets resume where the last ended.
  std::vector<std::string> names;
  offset_t off = 0;
  for (int eof = 0, rounds = 0; !eof && rounds < 100; ++rounds) {
    char buf[64];
    iovec diov{buf, sizeof buf};
    uio_t d{};
    d.uio_iov = &diov;
    d.uio_iovcnt = 1;
    d.uio_segflg = UIO_SYSSPACE;
    d.uio_loffset = off;
    d.uio_resid = sizeof buf;
    ASSERT_EQ(VOP_READDIR(top, &d, CRED(), &eof, nullptr, 0), 0);
    for (auto& e : vfs_parse_dirents(buf, sizeof buf - size_t(d.uio_resid))) names.push_back(e.name);
    off = d.uio_loffset;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "new", "top"}));

  char gone[] = "new";
  EXPECT_EQ(VOP_REMOVE(top, gone, CRED(), nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(tree.dir + "/new"));
  // The unlinked file stays readable through its vnode.
  EXPECT_EQ(read(nv, 0, 10), "hello");
  VN_RELE(nv);
  VN_RELE(top);
}

// A replaced entry takes effect on the very next call of a looping reader.
std::atomic<int> g_patched_calls{0};
int patched_read(vnode_t*, uio_t* uiop, int, cred_t*, caller_context_t*) {
  ++g_patched_calls;
  const char msg[] = "PATCHED";
  return uiomove(const_cast<char*>(msg), 7, UIO_READ, uiop);
}

TEST_F(VfsCore, ReplacedEntryTakesEffectOnTheNextCall) {
  vnode_t* vp = lookup(mnt + "/top");
  ASSERT_NE(vp, nullptr);
  auto saved = ops.vop_read;
  std::atomic<bool> patched{false}, restored{false}, stop{false};
  std::atomic<int> before = 0, wrong = 0, seen = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      // A call begun after the patch was seen, and ended before the restore
      // was made, runs the replacement; calls that straddle either may run
      // either entry.
      bool p = patched.load(std::memory_order_acquire);
      std::string got = read(vp, 0, 16);
      bool r = restored.load(std::memory_order_acquire);
      if (p && !r) {
        ++seen;
        if (got != "PATCHED") ++wrong;
      } else if (!p) {
        ++before;
        if (got != "top" && got != "PATCHED") ++wrong;
      }
    }
  });
  while (before.load() < 10) std::this_thread::yield();
  __atomic_store_n(&ops.vop_read, &patched_read, __ATOMIC_RELEASE);
  patched.store(true, std::memory_order_release);
  while (seen.load() < 10) std::this_thread::yield();
  restored.store(true, std::memory_order_seq_cst);  // before the entry goes back
  __atomic_store_n(&ops.vop_read, saved, __ATOMIC_SEQ_CST);
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(g_patched_calls.load(), 10);
  EXPECT_EQ(read(vp, 0, 16), "top");
  VN_RELE(vp);
}

TEST_F(VfsCore, UnmountWithAVnodeHeldKeepsItValidUntilReleased) {
  vnode_t* vp = lookup(mnt + "/a/b/file");
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(vfs_remove(vfsp, CRED()), 0);
  vfsp = nullptr;
  EXPECT_EQ(lookup(mnt + "/a/b/file"), nullptr);
  EXPECT_EQ(read(vp, 0, 4), "0123");  // the file system's data lives on
  VN_RELE(vp);                        // and goes with the last vnode
}

TEST_F(VfsCore, UserSpacePathAndCallerScope) {
  // A path in the caller's memory: here the caller is this very process.
  std::string path = mnt + "/top";
  VfsCallerScope scope(getpid(), 1234, 99);
  EXPECT_EQ(crgetuid(CRED()), 1234u);
  EXPECT_EQ(crgetgid(CRED()), 99u);
  EXPECT_EQ(ddi_get_pid(), getpid());
  std::string comm = scope.ct()->cc_comm;
  EXPECT_FALSE(comm.empty());
  vnode_t* vp = nullptr;
  ASSERT_EQ(lookupname(path.c_str(), UIO_USERSPACE, FOLLOW, nullptr, &vp), 0);
  EXPECT_EQ(read(vp, 0, 3), "top");
  VN_RELE(vp);
  EXPECT_EQ(lookupname(reinterpret_cast<const char*>(8), UIO_USERSPACE, FOLLOW, nullptr, &vp), EFAULT);
}

// A caller named by a thread id, as FUSE names callers: the process it
// belongs to, the thread's command name as it is at each call (a thread may
// rename itself, or exec, between calls), the credentials of each call.
TEST(VfsCallerThread, ProcessNameAndCredentialsOfEachCall) {
  std::mutex m;
  std::condition_variable cv;
  int step = 0;  // under m
  pid_t tid = 0;
  std::thread caller([&] {
    pthread_setname_np(pthread_self(), "first-name");
    std::unique_lock lk(m);
    tid = pid_t(gettid());
    step = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 2; });
    pthread_setname_np(pthread_self(), "second-name");
    step = 3;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 4; });
  });
  auto reach = [&](int want) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return step == want; });
  };
  auto let = [&](int next) {
    std::lock_guard lk(m);
    step = next;
    cv.notify_all();
  };
  struct Call {
    uid_t uid;
    gid_t gid;
    const char* comm;
  };
  reach(1);
  for (const Call& c : {Call{1234, 99, "first-name"}, Call{1234, 99, "first-name"}, Call{0, 5, "first-name"}}) {
    VfsCallerScope scope(VfsCallerThread{tid}, c.uid, c.gid);
    EXPECT_EQ(scope.ct()->cc_pid, getpid());
    EXPECT_EQ(ddi_get_pid(), getpid());
    EXPECT_STREQ(scope.ct()->cc_comm, c.comm);
    EXPECT_EQ(crgetuid(CRED()), c.uid);
    EXPECT_EQ(crgetgid(CRED()), c.gid);
  }
  let(2);
  reach(3);
  {
    VfsCallerScope scope(VfsCallerThread{tid}, 0, 5);
    EXPECT_STREQ(scope.ct()->cc_comm, "second-name");
    EXPECT_EQ(crgetuid(CRED()), 0u);
  }
  let(4);
  caller.join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(testutil::eventually([&] { return access(task.c_str(), F_OK) != 0; }));
  // Gone: no process to reach, only the call's own credentials.
  VfsCallerScope scope(VfsCallerThread{tid}, 77, 88);
  EXPECT_STREQ(scope.ct()->cc_comm, "");
  EXPECT_EQ(crgetuid(CRED()), 77u);
  EXPECT_EQ(ddi_curproc()->p_pidfd, -1);
}

// A thread of another process: that process, and once it has ended, none.
TEST(VfsCallerThread, ThreadOfAnotherProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, "other-proc");
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  {
    VfsCallerScope scope(VfsCallerThread{child}, 1, 2);
    EXPECT_EQ(scope.ct()->cc_pid, child);
    EXPECT_STREQ(scope.ct()->cc_comm, "other-proc");
    EXPECT_TRUE(kt_proc_alive(ddi_curproc()));
  }
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  VfsCallerScope scope(VfsCallerThread{child}, 1, 2);
  EXPECT_STREQ(scope.ct()->cc_comm, "");
  EXPECT_FALSE(kt_proc_alive(ddi_curproc()));
}

}  // namespace

namespace {

// The vnode of an open file of the caller (a disk handle) is served by the
// host-file vector: I/O on the very open file, kernel or user buffers.
TEST(VfsHostFile, OpenFileOfTheCallerReadsAndWritesThroughTheHostFileVector) {
  TempTree t;
  t.file("disk", "0123456789abcdef");
  int fd = open((t.dir + "/disk").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  file_t* fp = getf(fd);
  ASSERT_NE(fp, nullptr);
  vnode_t* vp = fp->f_vnode;
  EXPECT_EQ(vp->v_op, nullptr);
  char kbuf[8] = {};
  iovec iov{kbuf, 4};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = 10;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = 4;
  ASSERT_EQ(VOP_READ(vp, &u, 2, fp->f_cred, nullptr), 0);
  EXPECT_EQ(std::string(kbuf, 4), "abcd");
  EXPECT_EQ(u.uio_resid, 0);
  // A user buffer: the caller is this very process.
  char ubuf[4] = {'W', 'X', 'Y', 'Z'};
  iovec uiov{ubuf, 4};
  uio_t w{};
  w.uio_iov = &uiov;
  w.uio_iovcnt = 1;
  w.uio_loffset = 2;
  w.uio_segflg = UIO_USERSPACE;
  w.uio_resid = 4;
  ASSERT_EQ(VOP_WRITE(vp, &w, 0, fp->f_cred, nullptr), 0);
  std::string got;
  std::getline(std::ifstream(t.dir + "/disk"), got);
  EXPECT_EQ(got, "01WXYZ6789abcdef");
  vattr_t va{};
  va.va_mask = AT_SIZE;
  ASSERT_EQ(VOP_GETATTR(vp, &va, 0, fp->f_cred, nullptr), 0);
  EXPECT_EQ(va.va_size, 16u);
  // Reads past the end move nothing and fail nothing.
  u.uio_iov = &iov;
  iov = {kbuf, 8};
  u.uio_iovcnt = 1;
  u.uio_loffset = 100;
  u.uio_resid = 8;
  EXPECT_EQ(VOP_READ(vp, &u, 2, fp->f_cred, nullptr), 0);
  EXPECT_EQ(u.uio_resid, 8);
  releasef(fd);
  close(fd);
}

}  // namespace
