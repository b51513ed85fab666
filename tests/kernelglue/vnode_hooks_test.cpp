// The vnode hooks on the kernel host's vectors, called in-process with
// callers of the test's making: installation and restoration word for word,
// routing of fused and unfused files, sizes, appends, truncation, the mmap
// policy, device protection and the kernel-only commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <functional>
#include <memory>

#include "fake_unixio.h"
#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/kcommands_testing.h"
#include "kernelglue/unixio.h"
#include "platform/kernel/vfs_host.h"
#include "platform/kernel/vfs_hostdir.h"
#include "platform/prefix_testing.h"

namespace {

// The hooks find a vector by the mount's type number. The test type has a number of its own, so
// patching it leaves the host's NFS vector alone, and mounts made under it share g_recOps.
constexpr int kRecType = 9;

// A directory under /tmp that is removed with its contents when the object goes out of scope.
// Tests write and read it directly, behind the vnode layer, to see what really reached the disk.
struct TempTree {
  std::string dir;
  TempTree() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array; dir
    // takes its own copy before the array goes away.
    char t[] = "/tmp/brimvex-hooks-XXXXXX";
    dir = mkdtemp(t);
  }
  ~TempTree() { std::filesystem::remove_all(dir); }
  void file(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before a test looks it up or mounts the tree.
    std::ofstream(dir + "/" + rel) << data;
  }
};

// What the test type's own operations were asked to do.
struct Recorded {
  // A count that stays put shows that a hook answered without the file system; a count that moves
  // shows that the request was passed down. SetUp clears them for each test.
  int opens = 0, closes = 0, reads = 0, writes = 0, getattrs = 0, spaces = 0, maps = 0, addmaps = 0,
      delmaps = 0, fsyncs = 0;
  // Tells a descriptor's close(2), passed with count 2, from the release of the last reference,
  // passed with count 1.
  int lastCloseCount = 0;
  struct flock64 lastSpace {};
  offset_t lastWriteOffset = -1;
};
// Vector entries are plain function pointers with no room for a test object, so the recording
// functions share this global.
Recorded rec;
vnodeops_t g_hostdirOps;  // the directory type's operations under the recording ones
// The hooks patch this structure in place. The recording functions forward to g_hostdirOps
// instead, which stays unpatched, so a forwarded call cannot come back into a hook.
vnodeops_t g_recOps;      // the test type's vector

int recOpen(vnode_t** vpp, int f, cred_t* cr, caller_context_t* ct) {
  ++rec.opens;
  return g_hostdirOps.vop_open(vpp, f, cr, ct);
}
int recClose(vnode_t* vp, int f, int c, offset_t o, cred_t* cr, caller_context_t* ct) {
  ++rec.closes;
  rec.lastCloseCount = c;
  return g_hostdirOps.vop_close(vp, f, c, o, cr, ct);
}
int recRead(vnode_t* vp, uio_t* u, int f, cred_t* cr, caller_context_t* ct) {
  ++rec.reads;
  return g_hostdirOps.vop_read(vp, u, f, cr, ct);
}
int recWrite(vnode_t* vp, uio_t* u, int f, cred_t* cr, caller_context_t* ct) {
  ++rec.writes;
  // Taken before the call, because a write moves uio_loffset forward: two bytes written at 4 leave
  // 6 there, while the tests want the 4.
  rec.lastWriteOffset = u->uio_loffset;
  return g_hostdirOps.vop_write(vp, u, f, cr, ct);
}
int recGetattr(vnode_t* vp, vattr_t* va, int f, cred_t* cr, caller_context_t* ct) {
  ++rec.getattrs;
  return g_hostdirOps.vop_getattr(vp, va, f, cr, ct);
}
int recSpace(vnode_t* vp, int cmd, struct flock64* fl, int f, offset_t o, cred_t* cr, caller_context_t* ct) {
  ++rec.spaces;
  // A copy rather than the pointer, so a test can look at the range after the caller has changed
  // its own structure for the next request.
  rec.lastSpace = *fl;
  // If the directory type has no space operation, the request is only recorded and answered with
  // success.
  return g_hostdirOps.vop_space ? g_hostdirOps.vop_space(vp, cmd, fl, f, o, cr, ct) : 0;
}
int recIoctl(vnode_t*, int, intptr_t, int, cred_t*, int*, caller_context_t*) { return 0; }
// Counts and succeeds without touching the disk. The synchronous write and close tests need to
// know only whether, and how often, the file system was asked.
int recFsync(vnode_t*, int, cred_t*, caller_context_t*) {
  ++rec.fsyncs;
  return 0;
}
// No mapping is made, which lets the tests pass a null address space and a null address. The
// addmap and delmap recorders below work the same way.
int recMap(vnode_t*, offset_t, struct as*, caddr_t*, size_t, uchar_t, uchar_t, uint_t, cred_t*, caller_context_t*) {
  ++rec.maps;
  return 0;
}
int recAddmap(vnode_t*, offset_t, struct as*, caddr_t, size_t, uchar_t, uchar_t, uint_t, cred_t*,
              caller_context_t*) {
  ++rec.addmaps;
  return 0;
}
int recDelmap(vnode_t*, offset_t, struct as*, caddr_t, size_t, uint_t, uint_t, uint_t, cred_t*,
              caller_context_t*) {
  ++rec.delmaps;
  return 0;
}

// fsf_initialize gets the address of this structure, so a test changes the filter's behaviour by
// assigning a field in mid-test, and sees a command's effect by reading one.
FsfConfig g_config;
FsfStats g_stats;

// A caller context for this process under a chosen command name. The mmap policy goes by that
// name, which is cut to fit cc_comm if it is too long.
caller_context_t callerNamed(const char* comm) {
  caller_context_t ct{};
  ct.cc_pid = getpid();
  snprintf(ct.cc_comm, sizeof ct.cc_comm, "%s", comm);
  return ct;
}

// A VOP_ call enters g_recOps. Unhooked, it runs a recording function and then the directory type.
// Hooked, it runs a hook first, which either passes the request to the saved recording function or
// sends it to the fake unix layer. The tests compare rec with fakeUnix() to see which way a
// request went.
class VnodeHooks : public ::testing::Test {
 protected:
  TempTree root;  // the path prefix, with its device names
  TempTree tree;  // the test type's file system
  std::string mnt = "/brimvex-hooks-mnt";
  vfs_t* vfsp = nullptr;
  // "vi" is not on the default fail list (cp,cc,ld,cat), so under BAIL a mapping by this caller
  // leaves the filter rather than being refused.
  caller_context_t ct = callerNamed("vi");

  void SetUp() override {
    // Two slices in rdsk and one in dsk: the device test lists c1t0d0s2 and expects s0 to stay
    // reachable.
    root.file("dev/rdsk/c1t0d0s2", "disk");
    root.file("dev/rdsk/c1t0d0s0", "slice");
    root.file("dev/dsk/c1t0d0s2", "disk");
    prefix_set_for_test(root.dir.c_str());
    ASSERT_EQ(vfs_start(), 0);
    hostdir_fill_ops(&g_hostdirOps, "testfs");
    // Entries not replaced below, such as lookup, create and rename, stay the directory type's
    // own, so tests may compare them with g_hostdirOps.
    g_recOps = g_hostdirOps;
    g_recOps.vop_open = recOpen;
    g_recOps.vop_close = recClose;
    g_recOps.vop_read = recRead;
    g_recOps.vop_write = recWrite;
    g_recOps.vop_getattr = recGetattr;
    g_recOps.vop_space = recSpace;
    g_recOps.vop_map = recMap;
    g_recOps.vop_ioctl = recIoctl;
    g_recOps.vop_addmap = recAddmap;
    g_recOps.vop_delmap = recDelmap;
    g_recOps.vop_fsync = recFsync;
    ASSERT_TRUE(vfs_register_type(kRecType, "testfs", &g_recOps, &hostdir_vfsops));
    tree.file("plain/file", "0123456789");
    tree.file("fused/file", "abcdefghij");
    tree.file("fused/other", "ABCDEFGHIJ");
    ASSERT_EQ(hostdir_mount(kRecType, tree.dir, tree.dir, mnt, &vfsp), 0);
    g_config = {};
    ASSERT_EQ(fsf_initialize(&g_config, &g_stats), 0);
    // Set after the initialization, so that tests start from BAIL whatever mapping mode it left in
    // the configuration.
    g_config.mmap = MMAP_BAIL;
    // Slots keep their key after a restore, so the table has to start afresh here for tests that
    // expect the first type they hook to get slot 0.
    fstypeIdx_init();
    kcommands_init();
    g_BlockLunList[0] = '\0';
    // Cleared last, so that nothing the mount or the initialization asked of the file system shows
    // up in a test's counts.
    rec = {};
    fakeUnix() = {};
    // The fake takes files whose path starts with this prefix: fused/file gets a record when it is
    // opened, plain/file does not.
    fakeUnix().fusedPrefix = mnt + "/fused/";
  }
  void TearDown() override {
    // The vectors get their own entries back first. Removing the mount after the filter has shut
    // down must not run through hooks that need it.
    unhook();
    fsf_shutdown();
    kcommands_fini();
    // A failed assertion in SetUp skips the test body but not TearDown, so the mount may never
    // have been made.
    if (vfsp) vfs_remove(vfsp, CRED());
    vfs_unregister_type(kRecType);
    vfs_stop();
    prefix_set_for_test(nullptr);
  }

  // On success the vnode comes with a reference that the caller gives back with VN_RELE. On
  // failure the result is null and, if asked for, the error number is in err, which is also set to
  // 0 on success.
  vnode_t* lookup(const std::string& path, int* err = nullptr) {
    vnode_t* vp = nullptr;
    int rc = lookupname(path.c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &vp);
    if (err) *err = rc;
    return rc == 0 ? vp : nullptr;
  }
  // An open through the live vector, as the FUSE bridge makes it.
  vnode_t* open(const std::string& rel, int flag) {
    vnode_t* vp = lookup(mnt + "/" + rel);
    if (!vp) return nullptr;
    // VOP_OPEN may put another vnode in its argument, so it gets a copy, and a failed open
    // releases the vnode that was looked up. After a successful one the reference belongs to the
    // caller, until close() gives it back.
    vnode_t* opened = vp;
    if (VOP_OPEN(&opened, flag, CRED(), &ct) != 0) {
      VN_RELE(vp);
      return nullptr;
    }
    return opened;
  }
  // Count 1 makes this the close of the last reference. The close comes before the release because
  // it still needs the vnode.
  void close(vnode_t* vp, int flag) {
    VOP_CLOSE(vp, flag, 1, 0, CRED(), &ct);
    VN_RELE(vp);
  }
  // Any vnode of the type will do to find its vector, and it can be released at once, since the
  // patch is in the vector and not in the vnode. The second argument 1 asks for the full set of
  // hooks, 0 for lookup alone.
  void hookTestType() {
    vnode_t* d = lookup(mnt);
    ASSERT_NE(d, nullptr);
    ASSERT_GE(hook(d, 1), 0);
    VN_RELE(d);
  }
  // The record is filed under the vnode's address, used for both halves of the key. Finding it
  // takes no count, so the pointer is good only while some counted open keeps the record; after
  // the last close the answer is null.
  static IR* irOf(vnode_t* vp) {
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(vp));
    return fsf_findIR(id, id);
  }
  // An open file as the FUSE bridge keeps it: its own word for the hooks.
  struct OpenFile {
    vnode_t* vp = nullptr;
    void* word = nullptr;
    caller_context_t ct{};
  };
  std::unique_ptr<OpenFile> openFile(const std::string& rel, int flag) {
    auto of = std::make_unique<OpenFile>();
    of->ct = ct;
    // The hooks are given the address of a word inside this object to keep what belongs to one
    // open. The object must therefore stay where it is while the file is open, which is why it
    // lives behind a unique_ptr.
    of->ct.cc_openfile = &of->word;
    vnode_t* vp = lookup(mnt + "/" + rel);
    if (!vp) return nullptr;
    of->vp = vp;
    if (VOP_OPEN(&of->vp, flag, CRED(), &of->ct) != 0) {
      VN_RELE(vp);
      return nullptr;
    }
    return of;
  }
  // A descriptor's close(2) as the bridge passes it on (count 2), then the
  // release of the last reference (count 1).
  int closeDescriptor(OpenFile& of, int flag) { return VOP_CLOSE(of.vp, flag, 2, 0, CRED(), &of.ct); }
  // The hooks reach the open's word through its context during the close, so the object is freed
  // only after the close and the release. The reset also leaves the test with a null pointer
  // instead of a closed file.
  void closeFile(std::unique_ptr<OpenFile>& of, int flag) {
    VOP_CLOSE(of->vp, flag, 1, 0, CRED(), &of->ct);
    VN_RELE(of->vp);
    of.reset();
  }
  // Reads from offset 0 on behalf of one open file. The vnode version below always sends the
  // fixture's ct, so the open's context takes its place for the length of the call and the old one
  // is put back.
  int read(OpenFile& of, std::string* out, size_t n) {
    caller_context_t saved = ct;
    ct = of.ct;
    const int rc = read(of.vp, 0, out, n);
    ct = saved;
    return rc;
  }
  // Uses the same exchange of contexts as the read above, so that the hooks see which open the
  // write comes from.
  int write(OpenFile& of, offset_t off, std::string data) {
    caller_context_t saved = ct;
    ct = of.ct;
    const int rc = write(of.vp, off, data, 0);
    ct = saved;
    return rc;
  }
  // The string ends up with just the bytes delivered: asking for 100 where 4 can be read leaves
  // uio_resid at 96 and out at length 4.
  int read(vnode_t* vp, offset_t off, std::string* out, size_t n, int ioflag = 0) {
    out->assign(n, '\0');
    iovec iov{out->data(), n};
    uio_t u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_loffset = off;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = ssize_t(n);
    int rc = VOP_READ(vp, &u, ioflag, CRED(), &ct);
    out->resize(n - size_t(u.uio_resid));
    return rc;
  }
  // Sends the data as segs equal pieces: 6 bytes in 2 segments go as 3 and 3. The size must be a
  // multiple of segs, since a remainder would not be sent. After the call, after holds the
  // request's offset and left the bytes reported as not written.
  int write(vnode_t* vp, offset_t off, std::string data, int ioflag, offset_t* after = nullptr, int segs = 1,
            ssize_t* left = nullptr) {
    std::vector<iovec> iov;
    const size_t per = data.size() / size_t(segs);
    for (int i = 0; i < segs; ++i) iov.push_back({data.data() + i * per, per});
    uio_t u{};
    u.uio_iov = iov.data();
    u.uio_iovcnt = segs;
    u.uio_loffset = off;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = ssize_t(per * size_t(segs));
    int rc = VOP_WRITE(vp, &u, ioflag, CRED(), &ct);
    if (after) *after = u.uio_loffset;
    if (left) *left = u.uio_resid;
    return rc;
  }
};

// A vector seen as an array of words, so that two can be compared whole and entries picked by
// position, counted from zero: 1 is open, 3 read, 8 setattr and 17 readdir.
std::vector<void*> words(const vnodeops_t* ops) {
  std::vector<void*> w(VNODEOPS_WORDS);
  memcpy(w.data(), ops, sizeof *ops);
  return w;
}

// ---- Installation and restoration -------------------------------------------------

TEST_F(VnodeHooks, InstallThenRestoreLeavesEveryWordOfTheNfsVectorAsItWas) {
  vnodeops_t* nfs = vfs_getvnodeops(VFSTYPE_NFS);
  ASSERT_NE(nfs, nullptr);
  const std::vector<void*> before = words(nfs);
  // A vnode of the NFS type, as the mount point of an NFS mount would give.
  vfs_t v{};
  // This word holds the type number that hook() uses as the slot's key, so a hand-made vfs and
  // vnode are enough and no NFS mount is needed.
  v.vfs_fsid.val[1] = VFSTYPE_NFS;
  vnode_t vp{};
  vp.v_vfsp = &v;
  vp.v_op = nfs;
  vp.v_type = VDIR;
  const int idx = hook(&vp, 1);
  ASSERT_GE(idx, 0);
  // The patch goes into the live structure itself, so vnodes that already point at it are hooked
  // without being touched.
  EXPECT_EQ(orig_ops[idx].liveOps, nfs);
  EXPECT_EQ(nfs->vop_open, &hook_open);
  EXPECT_EQ(nfs->vop_read, &hook_read);
  EXPECT_EQ(nfs->vop_space, &hook_space);
  EXPECT_EQ(nfs->vop_lookup, &hook_lookup);
  // Entries that are not hooked stay the file system's own.
  EXPECT_EQ(reinterpret_cast<void*>(nfs->vop_setattr), before[8]);
  EXPECT_EQ(reinterpret_cast<void*>(nfs->vop_readdir), before[17]);
  EXPECT_EQ(words(&orig_ops[idx].savedOps), before);

  // A second installation saves nothing: the saved copy is still the original.
  EXPECT_EQ(hook(&vp, 1), 0);
  // Had the second call saved the vector again, the copy would hold the hooks, and a hook passing
  // a request on would call itself.
  EXPECT_EQ(words(&orig_ops[idx].savedOps), before);

  unhook();
  EXPECT_EQ(words(nfs), before);
  EXPECT_EQ(orig_ops[idx].liveOps, nullptr);
  EXPECT_EQ(orig_ops[idx].key, uint32_t(VFSTYPE_NFS));  // the key stays
  // Patched again after restoring: the same original is saved.
  EXPECT_EQ(hook(&vp, 1), idx);
  // Restores a single slot by its index, where unhook() goes through the slots in use. The index
  // from the first installation still holds because the key stayed in place.
  unhookFS(idx);
  EXPECT_EQ(words(nfs), before);
}

TEST_F(VnodeHooks, LookupOnlyTypeStaysLookupOnlyUntilRestored) {
  const std::vector<void*> before = words(&g_recOps);
  vnode_t* d = lookup(mnt);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(hook(d, 0), 0);
  EXPECT_EQ(g_recOps.vop_lookup, &hook_lookup);
  EXPECT_EQ(reinterpret_cast<void*>(g_recOps.vop_open), before[1]);
  // Asking for the full set on a type already hooked for lookup alone reports 0 but adds nothing;
  // open is still the file system's own.
  EXPECT_EQ(hook(d, 1), 0);
  EXPECT_EQ(reinterpret_cast<void*>(g_recOps.vop_open), before[1]);
  VN_RELE(d);
  unhook();
  EXPECT_EQ(words(&g_recOps), before);
}

TEST_F(VnodeHooks, TwentyFirstTypeIsRefused) {
  // These vectors are sized once and never grow, because the vnodes keep pointers into the other
  // two.
  std::vector<vfs_t> v(21);
  std::vector<vnode_t> vp(21);
  std::vector<vnodeops_t> ops(21, g_hostdirOps);
  for (int i = 0; i < 21; ++i) {
    v[i].vfs_fsid.val[1] = 100 + i;
    vp[i].v_vfsp = &v[i];
    vp[i].v_op = &ops[i];
  }
  // Types 100 to 119 fill slots 0 to 19 in order. The twenty-first, type 120, gets -1, and its
  // vector must be left exactly as it was.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hook(&vp[i], 1), i);
  EXPECT_EQ(hook(&vp[20], 1), -1);
  EXPECT_EQ(ops[20].vop_open, g_hostdirOps.vop_open);
  unhook();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(words(&ops[i]), words(&g_hostdirOps)) << i;
}

TEST_F(VnodeHooks, RestoringByNameRestoresTheWholeType) {
  hookTestType();
  TempTree other;
  other.file("x", "x");
  vfs_t* v2 = nullptr;
  ASSERT_EQ(hostdir_mount(kRecType, other.dir, other.dir, "/brimvex-hooks-other", &v2), 0);
  EXPECT_EQ(g_recOps.vop_read, &hook_read);
  // The path lies on the second mount, but both mounts use the type's one vector, so the first
  // mount loses its hooks as well.
  unhookByName("/brimvex-hooks-other/x");
  EXPECT_EQ(words(&g_recOps)[3], reinterpret_cast<void*>(&recRead));
  EXPECT_EQ(g_recOps.vop_lookup, g_hostdirOps.vop_lookup);
  vfs_remove(v2, CRED());
  unhookByName("/no/such/path");  // only logs
}

// Four readers keep calling through the vector while it is patched and restored 2000 times.
// Whichever entry a call finds, hook or original, it must return the file's bytes with no error.
TEST_F(VnodeHooks, CallersThroughTheVectorWhileItIsPatchedAndRestoredSeeTheFileSystem) {
  vnode_t* d = lookup(mnt);
  ASSERT_NE(d, nullptr);
  vnode_t* vp = lookup(mnt + "/plain/file");
  ASSERT_NE(vp, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Gives the thread a caller of its own, since the reads below pass no caller context.
      VfsCallerScope scope(getpid(), 0, 0);
      while (!stop.load()) {
        // The buffer and the request are built anew each time round, because a read uses up the
        // request. Four bytes at offset 3 of "0123456789" are "3456".
        std::string buf(4, '\0');
        iovec iov{buf.data(), 4};
        uio_t u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_loffset = 3;
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_resid = 4;
        if (VOP_READ(vp, &u, 0, CRED(), nullptr) != 0 || buf != "3456") ++bad;
        ++done;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_GE(hook(d, 1), 0);
    unhook();
  }
  // At least some reads overlapped the patching.
  while (done.load() < 100) std::this_thread::yield();
  stop = true;
  // The readers use vp without a reference of their own, so they have to end before it is
  // released.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  VN_RELE(vp);
  VN_RELE(d);
}

TEST_F(VnodeHooks, HookCalledBeforeAnyInstallationAnswersEio) {
  vnode_t* vp = lookup(mnt + "/plain/file");
  ASSERT_NE(vp, nullptr);
  std::string data(4, '\0');
  iovec iov{data.data(), 4};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = 4;
  // The hook is called directly, with no saved vector for this type to pass the request to. It
  // must give an error rather than fall back on the live vector.
  EXPECT_EQ(hook_read(vp, &u, 0, CRED(), &ct), EIO);
  vattr_t va{};
  va.va_mask = AT_SIZE;
  EXPECT_EQ(hook_getattr(vp, &va, 0, CRED(), &ct), EIO);
  EXPECT_EQ(hook_close(vp, FREAD, 1, 0, CRED(), &ct), EIO);
  vnode_t* found = nullptr;
  char nm[] = "file";
  EXPECT_EQ(hook_lookup(vp, nm, &found, nullptr, 0, nullptr, CRED(), &ct, nullptr, nullptr), EIO);
  // No vnode and no installation yet: no slot to call through either.
  EXPECT_EQ(hook_fsync(nullptr, 0, CRED(), &ct), EIO);
  // None of the calls above may have reached the file system by another way.
  EXPECT_EQ(rec.reads + rec.getattrs + rec.closes, 0);
  VN_RELE(vp);
}

// ---- Routing ---------------------------------------------------------------------------

TEST_F(VnodeHooks, UnfusedFileReachesTheFileSystemsOwnOperationsUnchanged) {
  hookTestType();
  vnode_t* vp = open("plain/file", FREAD | FWRITE);
  ASSERT_NE(vp, nullptr);
  // The open went through the hook, but a path outside the fused prefix gets no record, and the
  // later hooks pass on whatever has none.
  EXPECT_EQ(irOf(vp), nullptr);
  std::string got;
  EXPECT_EQ(read(vp, 2, &got, 4), 0);
  EXPECT_EQ(got, "2345");
  EXPECT_EQ(write(vp, 8, "XY", 0), 0);
  vattr_t va{};
  va.va_mask = AT_SIZE;
  EXPECT_EQ(VOP_GETATTR(vp, &va, 0, CRED(), &ct), 0);
  EXPECT_EQ(va.va_size, 10u);
  close(vp, FREAD | FWRITE);
  EXPECT_EQ(rec.opens, 1);
  EXPECT_EQ(rec.reads, 1);
  EXPECT_EQ(rec.writes, 1);
  EXPECT_EQ(rec.closes, 1);
  EXPECT_EQ(fakeUnix().count("read") + fakeUnix().count("write") + fakeUnix().count("close"), 0);
  // Read from the directory itself and not through the vnode layer: "XY" at 8 replaced the last
  // two of ten bytes, so the size is still 10.
  std::ifstream f(tree.dir + "/plain/file");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all, "01234567XY");
}

TEST_F(VnodeHooks, FusedFileGoesThroughTheUnixLayerAndKeepsItsOpen) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  IR* ir = irOf(vp);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(fakeUnix().count("open"), 1);
  // A reference into the fake's call log, so it is checked before later operations add to the log.
  const FakeUnixCall& o = fakeUnix().calls[0];
  EXPECT_EQ(o.path, mnt + "/fused/file");
  EXPECT_EQ(o.mode, 1);
  // The open hands over the size the file system reports, here the ten bytes of "abcdefghij".
  EXPECT_EQ(o.size, 10);
  Filp* f = filp_getFilp(ir);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vp, vp);
  EXPECT_EQ(f->flags, uint32_t(FREAD));
  EXPECT_NE(f->cred, nullptr);

  std::string got;
  EXPECT_EQ(read(vp, 3, &got, 5), 0);
  // The file holds "defgh" at offset 3; the F's come from the fake, so the data itself shows which
  // way the read went.
  EXPECT_EQ(got, "FFFFF");
  ASSERT_EQ(fakeUnix().count("read"), 1);
  EXPECT_EQ(fakeUnix().calls.back().offset, 3);
  EXPECT_EQ(fakeUnix().calls.back().length, 5);
  EXPECT_EQ(fakeUnix().calls.back().addrSpace, 1u);
  EXPECT_EQ(rec.reads, 0);

  // A second open of the same file shares the record; only the last close
  // leaves the filter.
  vnode_t* again = open("fused/file", FREAD | FWRITE);
  ASSERT_EQ(again, vp);
  EXPECT_EQ(irOf(vp)->openCount, 2);
  EXPECT_EQ(fakeUnix().calls.back().mode, 2);
  close(again, FREAD | FWRITE);
  EXPECT_NE(irOf(vp), nullptr);
  close(vp, FREAD);
  EXPECT_EQ(irOf(vp), nullptr);
  // Both closes reach the unix layer, and both reach the file system as well, but the record lasts
  // until the second, when its count falls from 2 to 0.
  EXPECT_EQ(fakeUnix().count("close"), 2);
  EXPECT_EQ(rec.closes, 2);
}

// Opens the record never counted end nothing of it: the counted writer keeps
// its record (its lease) and its transfers stay on the unix layer.
TEST_F(VnodeHooks, CloseOfAnUncountedOpenLeavesTheWritersRecord) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<OpenFile>()> uncounted;
    // True for an open that has to be made through the unhooked vector, before the hooks go in and
    // before the writer opens.
    bool beforeWriter;
  };
  const Case cases[] = {
      {"opened before the hooks", [this] { return openFile("fused/file", FREAD); }, true},
      {"declined by EXCLUDE",
       [this] {
         // The setting covers this one open and is put back at once, so that the writer's own
         // operations are still filtered.
         fakeUnix().exclude = true;
         auto of = openFile("fused/file", FREAD);
         fakeUnix().exclude = false;
         return of;
       },
       false},
      {"left to NFS without a record (as MIN)",
       [this] {
         // With the prefix pointing elsewhere for this one open, the fake does not take the file,
         // although the writer already has a record for it.
         const std::string prefix = fakeUnix().fusedPrefix;
         fakeUnix().fusedPrefix = "/nowhere/";
         auto of = openFile("fused/file", FREAD);
         fakeUnix().fusedPrefix = prefix;
         return of;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the hooks in, and the first case needs them out for its early open.
    // The logs are cleared too, so that the counts below belong to one case.
    unhook();
    fakeUnix().calls.clear();
    rec = {};
    std::unique_ptr<OpenFile> early;
    if (c.beforeWriter) early = c.uncounted();
    hookTestType();
    auto writer = openFile("fused/file", FREAD | FWRITE);
    ASSERT_NE(writer, nullptr);
    IR* ir = irOf(writer->vp);
    ASSERT_NE(ir, nullptr);
    if (!c.beforeWriter) early = c.uncounted();
    ASSERT_NE(early, nullptr);
    // Both opens share the vnode, so a lookup by vnode finds the writer's record for either one.
    // Only the word kept with each open file tells the counted open from the uncounted.
    ASSERT_EQ(early->vp, writer->vp);
    EXPECT_EQ(ir->openCount, 1);
    // Its close(2) makes what went through the record durable, and gives
    // back nothing of the writer's lease.
    EXPECT_EQ(closeDescriptor(*early, FREAD), 0);
    EXPECT_EQ(fakeUnix().count("sync"), 1);
    EXPECT_EQ(fakeUnix().count("closeflush"), 0);
    closeFile(early, FREAD);
    EXPECT_EQ(fakeUnix().count("close"), 0);
    ASSERT_EQ(irOf(writer->vp), ir);
    EXPECT_EQ(ir->openCount, 1);
    EXPECT_EQ(write(*writer, 0, "abcd"), 0);
    EXPECT_EQ(fakeUnix().count("write"), 1);
    EXPECT_EQ(rec.writes, 0);
    EXPECT_EQ(closeDescriptor(*writer, FREAD | FWRITE), 0);
    EXPECT_EQ(fakeUnix().count("closeflush"), 1);
    closeFile(writer, FREAD | FWRITE);
    EXPECT_EQ(fakeUnix().count("close"), 1);
    // Two opens, each with a close(2) and a last close, make four calls to the file system's
    // close, whether or not the record counted the open.
    EXPECT_EQ(rec.closes, 4);
  }
}

// An open counted on a record that left the filter (BAIL) ends no later
// record of the file when it closes.
TEST_F(VnodeHooks, CloseEndsOnlyTheRecordThatCountedTheOpen) {
  hookTestType();
  g_config.mmap = MMAP_BAIL;
  auto old = openFile("fused/file", FREAD);
  ASSERT_NE(old, nullptr);
  caddr_t addr = nullptr;
  // The mapping takes the only counted open out of the filter, so the record goes, while the open
  // file itself stays open and still has its close to come.
  ASSERT_EQ(VOP_MAP(old->vp, 0, nullptr, &addr, 4096, 1, 7, 1, CRED(), &old->ct), 0);
  ASSERT_EQ(irOf(old->vp), nullptr);
  auto fresh = openFile("fused/file", FREAD | FWRITE);
  IR* ir = irOf(fresh->vp);
  ASSERT_NE(ir, nullptr);
  // Were the close matched by vnode alone, it would take the new record's count from 1 to 0 and
  // end it under the writer that is still open.
  closeFile(old, FREAD);
  EXPECT_EQ(irOf(fresh->vp), ir);
  EXPECT_EQ(ir->openCount, 1);
  EXPECT_EQ(fakeUnix().count("close"), 1);  // the bail's
  closeFile(fresh, FREAD | FWRITE);
  EXPECT_EQ(fakeUnix().count("close"), 2);
}

// The ghost file: each open has its reply; only root commands the module,
// anyone else reads and writes the file itself; a close frees nothing another
// open uses.
TEST_F(VnodeHooks, GhostRepliesArePerOpenAndOnlyRootCommands) {
  namespace fs = std::filesystem;
  // mkdtemp makes the directory for its owner alone. Nobody must be able to pass through it and
  // write the file, or the opens and writes below would fail on permissions instead of testing the
  // hooks.
  fs::permissions(tree.dir, fs::perms(0755));
  fs::permissions(tree.dir + "/fused", fs::perms(0755));
  fs::permissions(tree.dir + "/fused/file", fs::perms(0666));
  hookTestType();
  auto a = openFile("fused/file", FREAD | FWRITE);
  ASSERT_NE(a, nullptr);
  vnode_t* vp = a->vp;
  // Marks the record as the ghost file's, so that writes from root are taken as commands and reads
  // return their replies.
  irOf(vp)->ghost = 1;
  auto b = openFile("fused/file", FREAD | FWRITE);
  ASSERT_NE(b, nullptr);
  std::string got;
  EXPECT_EQ(write(*a, 0, "VER\n"), 0);
  EXPECT_EQ(read(*b, &got, 256), 0);
  // The reply to VER belongs to the open that wrote it; the other open of the same file has none
  // yet.
  EXPECT_EQ(got, "");
  EXPECT_EQ(write(*b, 0, "NEOF\n"), 0);
  {
    // The caller is nobody, for the hooks and for the process's own checks.
    VfsCallerScope nobody(getpid(), 65534, 65534);
    // Changing the effective user needs a test run as root. The guard below gives root back even
    // when an assertion leaves the block early.
    ASSERT_EQ(seteuid(65534), 0);
    struct Back {
      ~Back() { EXPECT_EQ(seteuid(0), 0); }
    } back;
    auto c = openFile("fused/file", FREAD | FWRITE);
    ASSERT_NE(c, nullptr);
    const int writesBefore = rec.writes;
    EXPECT_EQ(write(*c, 0, "LOG 11\n"), 0);
    EXPECT_EQ(rec.writes, writesBefore + 1);  // the file's own write
    EXPECT_NE(g_config.logLevel, 11);
    EXPECT_EQ(read(*c, &got, 256), 0);
    EXPECT_EQ(got.rfind("OK", 0), std::string::npos);
    EXPECT_GE(rec.reads, 1);
    // Not even a root open's reply reaches nobody through a root open file.
    const int readsBefore = rec.reads;
    EXPECT_EQ(read(*a, &got, 256), 0);
    EXPECT_EQ(rec.reads, readsBefore + 1);
    closeFile(c, FREAD | FWRITE);
  }
  // Nobody's open was counted and has been closed again, which leaves a and b.
  EXPECT_EQ(irOf(vp)->openCount, 2);
  closeFile(a, FREAD | FWRITE);  // b's reply waits in b's open
  ASSERT_NE(irOf(b->vp), nullptr);
  // The reply was made before a was closed, so its storage must hang on b's open and not on the
  // shared record or on a.
  EXPECT_EQ(read(*b, &got, 256), 0);
  EXPECT_EQ(got.rfind("NEOF", 0), 0u) << got;
  closeFile(b, FREAD | FWRITE);
  EXPECT_EQ(irOf(vp), nullptr);
}

TEST_F(VnodeHooks, AppendWritesAtTheRecordsSizeWhateverTheRequestSays) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD | FWRITE);
  ASSERT_NE(vp, nullptr);
  fsf_setFileSize_cb(irOf(vp), 1000);
  offset_t after = 0;
  EXPECT_EQ(write(vp, 0, std::string(100, 'a'), FAPPEND, &after), 0);
  EXPECT_EQ(fakeUnix().calls.back().op, "write");
  EXPECT_EQ(fakeUnix().calls.back().offset, 1000);
  // The request's own offset moves by the 100 bytes written, from 0 to 100, although they went to
  // 1000. The new end of the file, 1100, is kept in the record.
  EXPECT_EQ(after, 100);
  EXPECT_EQ(fsf_getFileSize_cb(irOf(vp)), 1100);
  // A plain write goes where the request says.
  EXPECT_EQ(write(vp, 7, "xy", 0), 0);
  EXPECT_EQ(fakeUnix().calls.back().offset, 7);
  EXPECT_EQ(rec.writes, 0);
  close(vp, FREAD | FWRITE);
}

// O_SYNC and O_DSYNC: the whole request written, then synced as by fsync
// (the unix layer's sync, then the file system's own fsync); a failed sync
// fails the write with nothing reported written.
TEST_F(VnodeHooks, SynchronousWriteIsSyncedBeforeItReturns) {
  hookTestType();
  vnode_t* vp = open("fused/file", FWRITE);
  ASSERT_NE(vp, nullptr);
  for (int flag : {FSYNC, FDSYNC}) {
    SCOPED_TRACE(flag);
    fakeUnix().calls.clear();
    rec.fsyncs = 0;
    // Two segments make two writes of three bytes each, but the sync comes once, after the second.
    EXPECT_EQ(write(vp, 0, "abcdef", flag, nullptr, 2), 0);
    ASSERT_EQ(fakeUnix().count("write"), 2);
    EXPECT_EQ(fakeUnix().calls.back().op, "sync");
    EXPECT_EQ(fakeUnix().count("sync"), 1);
    EXPECT_EQ(rec.fsyncs, 1);
  }
  fakeUnix().calls.clear();
  EXPECT_EQ(write(vp, 0, "abcdef", 0), 0);
  EXPECT_EQ(fakeUnix().count("sync"), 0);

  fakeUnix().syncResult = -332;
  ssize_t left = 0;
  EXPECT_EQ(write(vp, 0, "abcdef", FSYNC, nullptr, 1, &left), ENOSPC);
  // The fake accepted the six bytes, yet they are reported as not written, so the caller cannot
  // take them for durable.
  EXPECT_EQ(left, 6);
  fakeUnix().syncResult = 0;
  close(vp, FWRITE);
}

// fsync and every close(2) (a close with a count above 1) of a fused file:
// the unix layer's sync or close flush, then the file system's own fsync;
// their error is the caller's. The last reference's close still closes.
TEST_F(VnodeHooks, FsyncAndCloseOfADescriptorSyncAndReportTheError) {
  hookTestType();
  vnode_t* vp = open("fused/file", FWRITE);
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(VOP_FSYNC(vp, FSYNC, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().calls.back().op, "sync");
  EXPECT_EQ(rec.fsyncs, 1);
  // Count 2 is a close(2) with the file still open elsewhere: it flushes and passes the close on,
  // but the record stays and the unix layer's own close is not called.
  EXPECT_EQ(VOP_CLOSE(vp, FWRITE, 2, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().calls.back().op, "closeflush");
  EXPECT_EQ(rec.fsyncs, 2);
  EXPECT_EQ(rec.closes, 1);
  EXPECT_EQ(rec.lastCloseCount, 2);
  EXPECT_EQ(fakeUnix().count("close"), 0);
  EXPECT_NE(irOf(vp), nullptr);

  fakeUnix().syncResult = -332;
  EXPECT_EQ(VOP_FSYNC(vp, FSYNC, CRED(), &ct), ENOSPC);
  EXPECT_EQ(VOP_CLOSE(vp, FWRITE, 2, 0, CRED(), &ct), ENOSPC);
  // The file system's close ran even though the flush before it had failed.
  EXPECT_EQ(rec.closes, 2);
  fakeUnix().syncResult = 0;

  EXPECT_EQ(VOP_CLOSE(vp, FWRITE, 1, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().calls.back().op, "close");
  EXPECT_EQ(irOf(vp), nullptr);
  VN_RELE(vp);

  // A reader's close(2) has nothing for the file system to sync.
  vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(VOP_CLOSE(vp, FREAD, 2, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().calls.back().op, "closeflush");
  // Two from the successful fsync and close(2), two more from the failed pair: an error in the
  // unix layer does not keep the file system's fsync from running. Neither the last close nor the
  // reader's close(2) adds one.
  EXPECT_EQ(rec.fsyncs, 4);
  close(vp, FREAD);

  // A file without a record: only the file system's own operations.
  vnode_t* plain = open("plain/file", FWRITE);
  ASSERT_NE(plain, nullptr);
  fakeUnix().calls.clear();
  EXPECT_EQ(VOP_FSYNC(plain, FSYNC, CRED(), &ct), 0);
  EXPECT_EQ(VOP_CLOSE(plain, FWRITE, 2, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().count("sync") + fakeUnix().count("closeflush"), 0);
  // The fifth is the plain file's fsync; its close(2) is passed on without one.
  EXPECT_EQ(rec.fsyncs, 5);
  close(plain, FWRITE);
}

TEST_F(VnodeHooks, GetattrOfAFusedFileReportsTheSizeTheGlueKeeps) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  fsf_setFileSize_cb(irOf(vp), 123456);
  vattr_t va{};
  va.va_mask = AT_SIZE | AT_MODE;
  EXPECT_EQ(VOP_GETATTR(vp, &va, 0, CRED(), &ct), 0);
  // The file on disk still has 10 bytes. While the file has a record, the record's size replaces
  // the one the file system reports.
  EXPECT_EQ(va.va_size, 123456u);
  vnode_t* plain = open("plain/file", FREAD);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(VOP_GETATTR(plain, &va, 0, CRED(), &ct), 0);
  EXPECT_EQ(va.va_size, 10u);
  close(plain, FREAD);
  close(vp, FREAD);
}

TEST_F(VnodeHooks, FilterResultsBecomeSystemErrorsOrAnNfsRetry) {
  struct Case {
    // What the fake's transfer returns, followed by the ONFAIL policy, the error the caller must
    // see, and how many reads the file system itself must get. A -1 is an error under ERROR but a
    // read over NFS under LAN, while -359 goes to NFS even under ERROR.
    int32_t unixResult;
    uint32_t onFail;
    int expected;
    int ownReads;
  } cases[] = {
      {411, ONFAIL_ERROR, EDQUOT, 0},  {-332, ONFAIL_ERROR, ENOSPC, 0}, {-1, ONFAIL_ERROR, EIO, 0},
      {-205, ONFAIL_RETRY, EIO, 0},    {-1, ONFAIL_LAN, 0, 1},           {-359, ONFAIL_ERROR, 0, 1},
  };
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  for (const Case& c : cases) {
    rec.reads = 0;
    fakeUnix().ioResult = c.unixResult;
    g_config.onFail = c.onFail;
    std::string got;
    EXPECT_EQ(read(vp, 0, &got, 4), c.expected) << c.unixResult << " onfail " << c.onFail;
    EXPECT_EQ(rec.reads, c.ownReads) << c.unixResult;
    if (c.ownReads) {
      // These bytes are the file's own; the fake would have filled the buffer with F's.
      EXPECT_EQ(got, "abcd");  // the whole request, over NFS
    }
  }
  fakeUnix().ioResult = 0;
  close(vp, FREAD);

  // The module's results as applications see them; an NFS transfer's own
  // error number comes back as it was.
  const struct {
    // unix_nfsResult packs an error number into a result and xlateError unpacks it, so ENOSPC from
    // NFS is still ENOSPC. Results at the edges of that range, a packed zero among them, become
    // EIO: a failed transfer must not look like success.
    int32_t res;
    int err;
  } table[] = {
      {0, 0},         {411, EDQUOT},  {-332, ENOSPC},    {-1, EIO},
      {5, EIO},       {408, EIO},     {-358, EIO},       {1101, EIO},
      {unix_nfsResult(ENOSPC), ENOSPC}, {unix_nfsResult(EDQUOT), EDQUOT}, {unix_nfsResult(EFBIG), EFBIG},
      {unix_nfsResult(EROFS), EROFS},   {unix_nfsResult(ESTALE), ESTALE}, {unix_nfsResult(EIO), EIO},
      {UNIX_E_NFS, EIO},                {UNIX_E_NFS - 4096, EIO},         {unix_nfsResult(0), EIO},
  };
  for (const auto& t : table) EXPECT_EQ(xlateError(t.res, "t"), t.err) << t.res;
}

TEST_F(VnodeHooks, LastCloseErrorIsTranslatedAndTheOwnCloseStillRuns) {
  hookTestType();
  vnode_t* vp = open("fused/file", FWRITE);
  ASSERT_NE(vp, nullptr);
  fakeUnix().closeResult = -332;
  EXPECT_EQ(VOP_CLOSE(vp, FWRITE, 1, 0, CRED(), &ct), ENOSPC);
  EXPECT_EQ(rec.closes, 1);
  // The record goes even though its last close failed, since no later close will come to end it.
  EXPECT_EQ(irOf(vp), nullptr);
  // Released by hand, because the fixture's close() would send a second VOP_CLOSE.
  VN_RELE(vp);
}

TEST_F(VnodeHooks, FreeToTheEndSetsTheSizeAndARangeGoesToTheFileSystem) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD | FWRITE);
  ASSERT_NE(vp, nullptr);
  IR* ir = irOf(vp);
  // The record's fields get values that differ from what a truncation would leave, so that the
  // checks below show which of them changed.
  fsf_setFileSize_cb(ir, 1000);
  ir->sizeHighWater = 1000;
  ir->mdcSize = 1000;
  ir->lastSizeUpdate = 77;

  // A range: the file system frees it; no size changes.
  struct flock64 fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 3;
  EXPECT_EQ(VOP_SPACE(vp, F_FREESP, &fl, FWRITE, 0, CRED(), &ct), 0);
  EXPECT_EQ(rec.spaces, 1);
  EXPECT_EQ(rec.lastSpace.l_start, 2);
  EXPECT_EQ(rec.lastSpace.l_len, 3);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 1000);
  EXPECT_EQ(ir->sizeHighWater, 1000);
  EXPECT_EQ(ir->mdcSize, 1000);
  EXPECT_EQ(ir->shrunk, 0u);
  // Cached data in the range is flushed before the file system frees it, and the flush covers just
  // the three bytes at 2.
  EXPECT_EQ(fakeUnix().calls.back().op, "flush");
  EXPECT_EQ(fakeUnix().calls.back().offset, 2);
  EXPECT_EQ(fakeUnix().calls.back().length, 3);

  // To the end: the record's size, nothing to the file system, and the
  // controller's size is left for the next size update.
  fl.l_start = 0;
  fl.l_len = 0;
  EXPECT_EQ(VOP_SPACE(vp, F_FREESP, &fl, FWRITE, 0, CRED(), &ct), 0);
  EXPECT_EQ(rec.spaces, 1);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 0);
  EXPECT_EQ(ir->sizeHighWater, 0) << "a later write zero-fills from the new end";
  EXPECT_EQ(ir->shrunk, 1u) << "the last writer's close sets the size over NFS";
  EXPECT_EQ(ir->mdcSize, 1000);
  EXPECT_EQ(ir->lastSizeUpdate, 0u);
  // A length of 0 in the request means to the end of the file, and the unix layer is told so with
  // -1.
  EXPECT_EQ(fakeUnix().calls.back().length, -1);
  EXPECT_EQ(fakeUnix().calls.back().mode, 2);

  // From the current offset; without ZFILL a longer size writes nothing.
  g_config.zfill = 0;
  fl.l_whence = SEEK_CUR;
  fl.l_start = 5;
  // SEEK_CUR counts from the offset passed with the call: 20 plus 5 gives the new size 25.
  EXPECT_EQ(VOP_SPACE(vp, F_FREESP, &fl, FWRITE, 20, CRED(), &ct), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 25);
  // Nothing was written between 0 and 25, so the mark of written bytes stays at 0 although the
  // size grew.
  EXPECT_EQ(ir->sizeHighWater, 0);
  close(vp, FREAD | FWRITE);

  // An unfused file's truncation is the file system's.
  vnode_t* plain = open("plain/file", FWRITE);
  // Clearing the structure also sets l_whence back to SEEK_SET and l_len to 0, so this cuts the
  // ten-byte file at 4.
  fl = {};
  fl.l_start = 4;
  EXPECT_EQ(VOP_SPACE(plain, F_FREESP, &fl, FWRITE, 0, CRED(), &ct), 0);
  EXPECT_EQ(rec.spaces, 2);
  close(plain, FWRITE);
  EXPECT_EQ(std::filesystem::file_size(tree.dir + "/plain/file"), 4u);
}

TEST_F(VnodeHooks, DirectIoRequestIsRecordedAndPassedOn) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  int rv = 0;
  // The argument is the new setting: 1 turns the record's flag on, 0 turns it off. The recording
  // ioctl below the hook answers 0 to either.
  VOP_IOCTL(vp, 0x2000664C, 1, 0, CRED(), &rv, &ct);
  EXPECT_EQ(irOf(vp)->directIOFlag, 1u);
  VOP_IOCTL(vp, 0x2000664C, 0, 0, CRED(), &rv, &ct);
  EXPECT_EQ(irOf(vp)->directIOFlag, 0u);
  close(vp, FREAD);
}

TEST_F(VnodeHooks, ForwardingHooksPassEveryArgumentToTheFileSystem) {
  hookTestType();
  vnode_t* d = lookup(mnt + "/plain");
  ASSERT_NE(d, nullptr);
  vattr_t va{};
  va.va_mask = AT_TYPE | AT_MODE;
  va.va_type = VREG;
  va.va_mode = 0644;
  vnode_t* made = nullptr;
  char nm[] = "made", nm2[] = "moved", sub[] = "sub";
  ASSERT_EQ(VOP_CREATE(d, nm, &va, EXCL, 0, &made, CRED(), 0, &ct, nullptr), 0);
  ASSERT_NE(made, nullptr);
  // The same name again with EXCL: the error shows that both the name and the exclusive flag
  // arrived.
  EXPECT_EQ(VOP_CREATE(d, nm, &va, EXCL, 0, &made, CRED(), 0, &ct, nullptr), EEXIST);
  EXPECT_EQ(VOP_FSYNC(made, FSYNC, CRED(), &ct), 0);
  EXPECT_EQ(VOP_ACCESS(made, 0, 0, CRED(), &ct), 0);
  offset_t noff = 42;
  EXPECT_EQ(VOP_SEEK(made, 0, &noff, &ct), 0);
  VN_RELE(made);
  EXPECT_EQ(VOP_RENAME(d, nm, d, nm2, CRED(), &ct, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(tree.dir + "/plain/moved"));
  EXPECT_EQ(VOP_REMOVE(d, nm2, CRED(), &ct, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(tree.dir + "/plain/moved"));
  EXPECT_EQ(VOP_REMOVE(d, nm2, CRED(), &ct, 0), ENOENT);
  // Made straight in the directory on disk, so that only the rmdir goes through the hooks.
  std::filesystem::create_directories(tree.dir + "/plain/sub");
  EXPECT_EQ(VOP_RMDIR(d, sub, nullptr, CRED(), &ct, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(tree.dir + "/plain/sub"));
  VN_RELE(d);
}

TEST_F(VnodeHooks, WriteFallingBackToNfsKeepsTheSizeTheSystemSees) {
  hookTestType();
  g_config.onFail = ONFAIL_LAN;
  vnode_t* vp = open("fused/file", FREAD | FWRITE);
  ASSERT_NE(vp, nullptr);
  // The unix layer fails the transfer, and LAN sends the whole request to the file system instead,
  // at its original offset.
  fakeUnix().ioResult = -1;
  EXPECT_EQ(write(vp, 10, "0123456789", 0), 0);
  EXPECT_EQ(rec.writes, 1);
  EXPECT_EQ(rec.lastWriteOffset, 10);
  // Ten bytes written at 10 end at 20. The record must learn this even though the unix layer never
  // saw the data, or getattr would go on reporting 10.
  EXPECT_EQ(fsf_getFileSize_cb(irOf(vp)), 20);
  vattr_t va{};
  va.va_mask = AT_SIZE;
  EXPECT_EQ(VOP_GETATTR(vp, &va, 0, CRED(), &ct), 0);
  EXPECT_EQ(va.va_size, 20u);
  fakeUnix().ioResult = 0;
  close(vp, FREAD | FWRITE);
  EXPECT_EQ(std::filesystem::file_size(tree.dir + "/fused/file"), 20u);
}

// A writer's file forced onto NFS: NFS still holds bytes past the size the
// filter keeps (here a truncation only the record knows). Reads stop at that
// size, appends go to it, a write beyond the written bytes zero-fills the gap
// over NFS first, and a truncation reaches NFS.
TEST_F(VnodeHooks, WritersFileForcedOntoNfsKeepsToTheSizeTheFilterKnows) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD | FWRITE);
  ASSERT_NE(vp, nullptr);
  IR* ir = irOf(vp);
  ASSERT_NE(ir, nullptr);
  ASSERT_NE(ir->mode & IR_MODE_WRITE, 0u);
  // The record now says 4 while the file on disk still has its ten bytes. With forceLAN set, the
  // transfers below run over the file system's own operations.
  fsf_setFileSize_cb(ir, 4);
  ir->sizeHighWater = 4;
  ir->forceLAN = 1;
  fakeUnix().ioResult = -359;
  const std::string file = tree.dir + "/fused/file";
  auto onNfs = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::string got;
  // The file system could deliver ten bytes, but the request is cut at the record's size, so a and
  // d are the first and last bytes seen. At offset 4 there is nothing left to read.
  EXPECT_EQ(read(vp, 0, &got, 100), 0);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(read(vp, 4, &got, 100), 0);
  EXPECT_EQ(got, "");

  offset_t after = 0;
  EXPECT_EQ(write(vp, 0, "XY", FAPPEND, &after), 0);
  EXPECT_EQ(rec.lastWriteOffset, 4);
  // Here the request's offset ends at the true end of the append, 4 plus 2, unlike an append
  // through the unix layer, which moves it on from where the request stood.
  EXPECT_EQ(after, 6);
  EXPECT_EQ(onNfs(), "abcdXYghij");
  EXPECT_EQ(fsf_getFileSize_cb(ir), 6);

  EXPECT_EQ(write(vp, 8, "Z", 0), 0);
  // The size was 6, so bytes 6 and 7 are zeroed before Z goes to 8; otherwise the old "gh" would
  // show up inside the file. The j at 9 lies past the new size and stays. The length is given
  // because the string contains null bytes.
  EXPECT_EQ(onNfs(), std::string("abcdXY\0\0Zj", 10));
  EXPECT_EQ(fsf_getFileSize_cb(ir), 9);
  EXPECT_EQ(ir->sizeHighWater, 9);
  EXPECT_EQ(write(vp, 2, "q", 0), 0);
  EXPECT_EQ(onNfs(), std::string("abqdXY\0\0Zj", 10)) << "nothing zero-filled below what was written";

  struct flock64 fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = 3;
  const int spaces = rec.spaces;
  // Unlike a truncation of a file on the unix layer, this one is passed to the file system: reads
  // and writes go there now, and the old bytes would still be on disk.
  EXPECT_EQ(VOP_SPACE(vp, F_FREESP, &fl, FWRITE, 0, CRED(), &ct), 0);
  EXPECT_EQ(rec.spaces, spaces + 1);
  EXPECT_EQ(onNfs(), "abq");
  EXPECT_EQ(fsf_getFileSize_cb(ir), 3);
  fakeUnix().ioResult = 0;
  close(vp, FREAD | FWRITE);
}

TEST_F(VnodeHooks, ReadOfSeveralSegmentsStopsAtAShortOne) {
  hookTestType();
  vnode_t* vp = open("fused/file", FREAD);
  ASSERT_NE(vp, nullptr);
  // The fake returns two bytes fewer than asked. The first segment gets 2 of 4, so the read ends
  // there without trying the second: 8 less 2 leaves 6, and the offset goes from 1 to 3.
  fakeUnix().shortBy = 2;
  char a[4], b[4];
  iovec iov[2] = {{a, 4}, {b, 4}};
  uio_t u{};
  u.uio_iov = iov;
  u.uio_iovcnt = 2;
  u.uio_loffset = 1;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = 8;
  EXPECT_EQ(VOP_READ(vp, &u, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().count("read"), 1);
  EXPECT_EQ(u.uio_resid, 6);
  EXPECT_EQ(u.uio_loffset, 3);
  fakeUnix().shortBy = 0;
  // The segments are set up again because the first read may have moved them on. Now both are
  // filled, by reads at 0 and 4, which brings the total to three.
  u.uio_iov = iov;
  iov[0] = {a, 4};
  iov[1] = {b, 4};
  u.uio_resid = 8;
  u.uio_loffset = 0;
  EXPECT_EQ(VOP_READ(vp, &u, 0, CRED(), &ct), 0);
  EXPECT_EQ(fakeUnix().count("read"), 3);
  EXPECT_EQ(fakeUnix().calls.back().offset, 4);
  EXPECT_EQ(u.uio_resid, 0);
  close(vp, FREAD);
}

// ---- Mappings ------------------------------------------------------------------------------

TEST_F(VnodeHooks, MmapPolicyMatrix) {
  struct Case {
    uint32_t mode;
    const char* comm;
    // Replaces the bail list for one case, while the fail list keeps its default of cp,cc,ld,cat.
    // An entry "vi" also catches the command "vim".
    const char* bailList;
    int result;
    bool ownMap;
    bool leavesFilter;
  } cases[] = {
      {MMAP_LAN, "cp", "", 0, true, false},      // LAN: every mapping to NFS
      {MMAP_FAIL, "vi", "", -1, false, false},   // FAIL refuses
      {MMAP_BAIL, "cp", "", -1, false, false},   // the fail list wins over BAIL
      {MMAP_BAIL, "vi", "", 0, true, true},      // BAIL: out of the filter, then NFS
      {MMAP_FAIL, "vim", "vi", 0, true, true},   // the bail list wins over FAIL
      {7, "vi", "", -1, false, false},           // an unknown mode refuses
  };
  hookTestType();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.comm) + " mode " + std::to_string(c.mode));
    vnode_t* vp = open("fused/file", FREAD);
    ASSERT_NE(vp, nullptr);
    g_config.mmap = c.mode;
    snprintf(g_mmapBailList, sizeof g_mmapBailList, "%s", c.bailList);
    caller_context_t who = callerNamed(c.comm);
    rec.maps = 0;
    caddr_t addr = nullptr;
    EXPECT_EQ(VOP_MAP(vp, 0, nullptr, &addr, 4096, 1, 7, 1, CRED(), &who), c.result);
    EXPECT_EQ(rec.maps, c.ownMap ? 1 : 0);
    EXPECT_EQ(irOf(vp) == nullptr, c.leavesFilter);
    // The open still needs its close after a bail has ended the record, and that close must find
    // nothing left to end.
    close(vp, FREAD);
    EXPECT_EQ(irOf(vp), nullptr);
  }
}

TEST_F(VnodeHooks, BailClosesOncePerMappingNotOnEveryAddmapOrDelmap) {
  hookTestType();
  vnode_t* a = open("fused/file", FREAD);
  vnode_t* b = open("fused/file", FREAD);
  ASSERT_EQ(a, b);
  IR* ir = irOf(a);
  ASSERT_EQ(ir->openCount, 2);
  g_config.mmap = MMAP_BAIL;
  caddr_t addr = nullptr;
  EXPECT_EQ(VOP_MAP(a, 0, nullptr, &addr, 4096, 1, 7, 1, CRED(), &ct), 0);
  ASSERT_EQ(irOf(a), ir);
  // One mapping gives up one of the two opens, so the record stays with a count of 1. The addmap
  // and delmap calls below are passed on and must not lower it again.
  EXPECT_EQ(ir->openCount, 1);
  EXPECT_EQ(VOP_ADDMAP(a, 0, nullptr, addr, 4096, 1, 7, 1, CRED(), &ct), 0);
  EXPECT_EQ(VOP_ADDMAP(a, 0, nullptr, addr, 4096, 1, 7, 1, CRED(), &ct), 0);
  EXPECT_EQ(VOP_DELMAP(a, 0, nullptr, addr, 4096, 1, 7, 1, CRED(), &ct), 0);
  EXPECT_EQ(rec.addmaps, 2);
  EXPECT_EQ(rec.delmaps, 1);
  ASSERT_EQ(irOf(a), ir);
  EXPECT_EQ(ir->openCount, 1);
  EXPECT_EQ(fakeUnix().count("close"), 1);

  // Under FAIL, addmap and delmap of a fused file are refused.
  g_config.mmap = MMAP_FAIL;
  EXPECT_EQ(VOP_ADDMAP(a, 0, nullptr, addr, 4096, 1, 7, 1, CRED(), &ct), -1);
  EXPECT_EQ(VOP_DELMAP(a, 0, nullptr, addr, 4096, 1, 7, 1, CRED(), &ct), -1);
  EXPECT_EQ(rec.addmaps, 2);
  close(b, FREAD);
  // The mapping already ended one of the two counts, so the single close above ends the record,
  // and the second reference only has to be released.
  VN_RELE(a);
}

// ---- Device protection ---------------------------------------------------------------------

// A process running a program file, stopped at once; killed at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& program) {
    pid = fork();
    if (pid == 0) {
      // Replaces the child with the program; the argument is how many seconds the copied sleep
      // should run. If the exec fails, _exit ends the child without running the test program's
      // cleanup in it.
      execl(program.c_str(), program.c_str(), "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves pid at -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Collects the killed child, so that it does not stay behind as a zombie.
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits until the exec has happened (the executable is the program).
  bool ready(const std::string& program) const {
    // Between fork and exec, the link still names the test program. This polls every millisecond,
    // for about ten seconds at most.
    for (int i = 0; i < 10000; ++i) {
      char buf[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
      // readlink does not end the string, so its length comes from n. The link shows a resolved
      // path, and the program's path is resolved too before they are compared.
      if (n > 0 && std::string(buf, size_t(n)) == std::filesystem::canonical(program).string()) return true;
      usleep(1000);
    }
    return false;
  }
};

TEST_F(VnodeHooks, DeviceProtectionMatrix) {
  // The installed helper (a copy of a harmless program under the installed
  // name), and the same program under that name elsewhere.
  const std::string installed = root.dir + "/opt/Brimvex/bin/brimvexfs";
  // The same file name in another directory: a check by name alone would let this process through.
  const std::string impostor = tree.dir + "/brimvexfs";
  std::filesystem::create_directories(root.dir + "/opt/Brimvex/bin");
  std::filesystem::copy_file("/bin/sleep", installed);
  std::filesystem::copy_file("/bin/sleep", impostor);
  Child helper(installed), fake(impostor);
  // Each child must already be running its copy, or the hook would see the test program behind the
  // pid.
  ASSERT_TRUE(helper.ready(installed));
  ASSERT_TRUE(fake.ready(impostor));

  ASSERT_EQ(OSL_hookDevFS(), 0);
  // Device names without a directory, each ended by a bar, so one entry covers a device under both
  // /dev/rdsk and /dev/dsk.
  snprintf(g_BlockLunList, sizeof g_BlockLunList, "c1t0d0s2|c2t0d0s2|");
  struct Case {
    uint32_t blockLuns;
    pid_t caller;
    const char* path;
    int expected;
  } cases[] = {
      {1, getpid(), "/dev/rdsk/c1t0d0s2", EACCES},   // this test program
      {1, getpid(), "/dev/dsk/c1t0d0s2", EACCES},
      {1, fake.pid, "/dev/rdsk/c1t0d0s2", EACCES},   // right name, not the installed program
      {1, helper.pid, "/dev/rdsk/c1t0d0s2", 0},      // the installed helper
      {1, getpid(), "/dev/rdsk/c1t0d0s0", 0},        // not on the list
      {0, getpid(), "/dev/rdsk/c1t0d0s2", 0},        // protection off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " pid " + std::to_string(c.caller));
    g_config.blockLuns = c.blockLuns;
    // Makes the lookup appear to come from the case's process: the hook judges the caller by its
    // pid.
    VfsCallerScope scope(c.caller, 0, 0);
    int err = -1;
    vnode_t* vp = lookup(c.path, &err);
    EXPECT_EQ(err, c.expected);
    if (vp) VN_RELE(vp);
  }
  // Restored, nothing is protected.
  g_config.blockLuns = 1;
  OSL_unhookDevFS();
  int err = -1;
  vnode_t* vp = lookup("/dev/rdsk/c1t0d0s2", &err);
  EXPECT_EQ(err, 0);
  if (vp) VN_RELE(vp);
}

// ---- Kernel-only commands ------------------------------------------------------------------

std::string command(const char* w0, const char* w1 = "", const char* w2 = "", const char* w3 = "") {
  // The filler shows that the reply is really written: an unknown command must leave an empty
  // string here and not the old text. The words are copied into strings because the function takes
  // writable buffers.
  char reply[2048] = "untouched";
  std::string a = w0, b = w1, c = w2, d = w3, e;
  EXPECT_EQ(fsf_processConfig_cb(reply, a.data(), b.data(), c.data(), d.data(), e.data()), 0);
  return reply;
}

TEST_F(VnodeHooks, MmapListCommands) {
  EXPECT_EQ(command("FAILMMAP"), "FAILMMAP List [cp,cc,ld,cat]\n");
  EXPECT_EQ(command("failmmap", "CLEAR"), "FAILMMAP List []\n");
  EXPECT_EQ(command("FAILMMAP", "ADD", "vi"), "FAILMMAP List [vi]\n");
  // Commands are matched against the list as it stands, so after CLEAR and ADD the default entry
  // cp no longer matches.
  EXPECT_EQ(unix_match("vi", g_mmapFailList), 1);
  EXPECT_EQ(unix_match("cp", g_mmapFailList), 0);
  EXPECT_EQ(command("FAILMMAP", "ADD"), "FAILMMAP List [vi]\n");
  EXPECT_EQ(command("FAILMMAP", "ADD", "emacs"), "FAILMMAP List [vi,emacs]\n");
  EXPECT_EQ(command("FAILMMAP", "DEFAULT"), "FAILMMAP List [cp,cc,ld,cat]\n");
  EXPECT_EQ(command("FAILMMAP", "HELP"), "FAILMMAP [ADD (command)] [CLEAR] [DEFAULT] default:cp,cc,ld,cat\n");
  EXPECT_EQ(command("BAILMMAP", "ADD", "vi"), "BAILMMAP List [vi]\n");
  EXPECT_EQ(command("BAILMMAP", "DEFAULT"), "BAILMMAP List []\n");
  EXPECT_EQ(command("BAILMMAP", "HELP"), "BAILMMAP [ADD (command)] [CLEAR] [DEFAULT] default:\n");

  // An addition that does not fit is refused whole.
  command("BAILMMAP", "CLEAR");
  const std::string word(1000, 'w');
  EXPECT_EQ(command("BAILMMAP", "ADD", word.c_str()), "BAILMMAP List [" + word + "]\n");
  // 1000 characters, a comma and 30 more make 1031, beyond the 1023 the list can hold, so the list
  // stays as it was instead of ending in half a name.
  const std::string more(30, 'm');
  EXPECT_EQ(command("BAILMMAP", "ADD", more.c_str()), "BAILMMAP List [" + word + "]\n");
  EXPECT_EQ(strlen(g_mmapBailList), 1000u);
  const std::string fits(22, 'f');  // 1000 + ',' + 22 = 1023
  command("BAILMMAP", "ADD", fits.c_str());
  EXPECT_EQ(strlen(g_mmapBailList), 1023u);
}

TEST_F(VnodeHooks, InhAndOtherCommands) {
  EXPECT_EQ(command("INH"), "INH [DUMP] [CLEAN] [SETUP[Time (secs)] [Count]]\n");
  EXPECT_EQ(command("INH", "SETUP"), "INH SETUP time:30 count:30\n");
  EXPECT_EQ(command("INH", "SETUP", "60", "5"), "Success INH SETUP time:60 count:5\n");
  EXPECT_EQ(command("inh", "setup"), "INH SETUP time:60 count:5\n");
  // Negative and oversized values change nothing.
  EXPECT_EQ(command("INH", "SETUP", "-1"), "Success INH SETUP time:60 count:5\n");
  EXPECT_EQ(command("INH", "SETUP", "3000000"), "Success INH SETUP time:60 count:5\n");
  EXPECT_EQ(command("INH", "SETUP", "99999999999", "-3"), "Success INH SETUP time:60 count:5\n");
  // The letter is skipped and "10x" counts as 10. The ageing check below relies on this time of 10
  // seconds.
  EXPECT_EQ(command("INH", "SETUP", "10x", "7"), "Success INH SETUP time:10 count:7\n");
  EXPECT_EQ(command("INH", "DUMP"), "Check /var/adm/messages for result\n");
  EXPECT_EQ(command("INH", "BOGUS"), "");
  EXPECT_EQ(command("AUTOFUSE", "ON"), "AUTOFUSE is not supported above Solaris 9. \n");
  EXPECT_EQ(command("FOO"), "");

  // Ageing: old entries go, except kinds 1 and 2.
  const uint32_t now = OSL_MSeconds();
  inh_addForTest(1, 0, 0, now - 20000, "/m", "/old");
  inh_addForTest(2, 0, 1, now - 20000, "/m", "/kept1");
  inh_addForTest(3, 0, 2, now - 20000, "/m", "/kept2");
  inh_addForTest(4, 0, 0, now, "/m", "/new");
  EXPECT_EQ(command("INH", "CLEAN"), "Success");
  EXPECT_EQ(inh_countForTest(), 3);

  // HELP adds its text to what the reply already holds, unlike the other commands, so the buffer
  // starts with a line that must survive.
  char reply[2048] = "General help.\n";
  char w0[] = "HELP", e[] = "";
  fsf_processConfig_cb(reply, w0, e, e, e, e);
  EXPECT_EQ(std::string(reply),
            "General help.\nSolaris only commands:\nAUTOFUSE - [ON OFF] - Default OFF.\n"
            "           Automatically fuse during a mount command.\n"
            "           and unfuse during a umount command\n");

  // Digits are collected, and each minus sign flips the result's sign wherever it stands: "12-3"
  // gives -123 and two signs cancel out.
  EXPECT_EQ(myatoi("12-3"), -123);
  EXPECT_EQ(myatoi("--7"), 7);
  EXPECT_EQ(myatoi(""), 0);
  bool over = false;
  // This is 2 to the power of 32, one more than 32 bits can hold; the overflow is reported through
  // the second argument.
  myatoi("4294967296", &over);
  EXPECT_TRUE(over);
}

TEST_F(VnodeHooks, FilpKeepsACopyOfTheCredentials) {
  IR ir{};
  EXPECT_EQ(filp_getFilp(nullptr), nullptr);
  VfsCallerScope scope(getpid(), 1234, 567);
  filp_setFilp(&ir, nullptr, FREAD | FWRITE, CRED());
  Filp* f = filp_getFilp(&ir);
  ASSERT_NE(f, nullptr);
  // The caller's credentials may go away before the record does, so the record holds a copy with
  // the same user and group, not the pointer it was given.
  EXPECT_NE(f->cred, CRED());
  EXPECT_EQ(crgetuid(f->cred), 1234u);
  EXPECT_EQ(crgetgid(f->cred), 567u);
  filp_setFilp(&ir, nullptr, FREAD, CRED());  // a record keeps its first
  EXPECT_EQ(filp_getFilp(&ir), f);
  EXPECT_EQ(f->flags, uint32_t(FREAD | FWRITE));
  // This record never went through an open or a close, so the test frees what was attached to it.
  // A null argument is accepted as well.
  filp_freeFilp(f);
  filp_freeFilp(nullptr);
}

}  // namespace
