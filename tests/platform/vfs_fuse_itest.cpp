// The FUSE bridge in this very process (it plays the kernel host): reads of
// a mounted NFS file go through the NFS type's vector as it is at each call,
// an unmount ends a read blocked inside the file system, and a vanished
// server gives the reader an error, never a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/eventually.h"
#include "fixtures/nfsrig.h"
#include "platform/kernel/vfs_fuse.h"
#include "platform/kernel/vfs_host.h"
#include "platform/kernel/vfs_mountsvc.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"

namespace {

// Reads to the end of the stream instead of asking for a size first, which matters for /proc files
// because they report a size of 0. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Fixture that builds a volume, an NFS server exporting it and a client host, then starts the
// kernel host inside the client's network namespace. Tests call mount() themselves and may swap
// vector entries. TearDown also runs after a skip or a failed assertion in SetUp, so it checks
// which steps were reached before undoing them.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    NFSRIG_SKIP_UNLESS_AVAILABLE();
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/fuse";
    r_ = std::make_unique<rig::Rig>(tmp_.path(), 32);
    ASSERT_TRUE(r_->ok()) << r_->error();
    vol_ = r_->volume().vol;
    n_ = std::make_unique<rig::NfsRig>(tmp_.path(), vol_);
    ASSERT_TRUE(n_->ok()) << n_->error();
    mnt_ = n_->hosts().clientRoot + "/mnt";
    std::filesystem::create_directories(mnt_);
    std::ofstream(vol_ + "/f") << "original";
    // This thread, and the bridge's threads it starts, are on the client host.
    int fd = open(("/run/netns/" + n_->hosts().clientNs).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A network namespace belongs to a thread, so the handle comes from thread-self and is opened
    // before the switch. vfs_start must come after setns, because new threads inherit the
    // namespace of the thread that creates them.
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    prefix_set_for_test(n_->hosts().clientRoot.c_str());
    ASSERT_EQ(vfs_start(), 0);
    started_ = true;
  }
  void TearDown() override {
    // The read entry goes back before the host stops, so no call made during shutdown enters a
    // test's replacement. This does nothing when the test never patched it.
    ops_restore();
    if (started_) vfs_stop();
    prefix_set_for_test(nullptr);
    if (saved_ >= 0) {
      if (setns(saved_, CLONE_NEWNET) != 0) perror("setns");
      close(saved_);
    }
    // Fallback for a mount that outlived vfs_stop, for example after a failed assertion. The lazy
    // unmount detaches it even while files are open. mnt_ is empty when SetUp ended before
    // choosing it.
    if (!mnt_.empty() && mounted()) rig::run("umount -l " + rig::shellQuote(mnt_) + " 2>/dev/null");
  }
  int mount(const std::string& opts = "") {
    std::string why;
    int rc = vfs_mount_request("nfs", "controller:" + vol_, mnt_, opts, &why);
    if (rc != 0) ADD_FAILURE() << why;
    return rc;
  }
  // The spaces around the path make it match a whole field of the mount table, so a mount at /mnt2
  // is not taken for /mnt.
  bool mounted() { return slurp("/proc/self/mounts").find(" " + mnt_ + " ") != std::string::npos; }
  // Keeps the entry found at the first patch only, so patching twice still restores the file
  // system's own function. The store is atomic because bridge threads may load the entry at the
  // same moment.
  void ops_patch(decltype(vnodeops_t::vop_read) f) {
    vnodeops_t* ops = vfs_getvnodeops(VFSTYPE_NFS);
    if (!saved_read_) saved_read_ = ops->vop_read;
    __atomic_store_n(&ops->vop_read, f, __ATOMIC_SEQ_CST);
  }
  void ops_restore() {
    if (!saved_read_) return;
    __atomic_store_n(&vfs_getvnodeops(VFSTYPE_NFS)->vop_read, saved_read_, __ATOMIC_SEQ_CST);
    saved_read_ = nullptr;
  }

  // Members are destroyed in reverse order: the NFS server goes before the volume it exports, and
  // the directory holding both goes last.
  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> r_;
  std::unique_ptr<rig::NfsRig> n_;
  std::string vol_, mnt_;
  int saved_ = -1;
  bool started_ = false;
  decltype(vnodeops_t::vop_read) saved_read_ = nullptr;
};

std::atomic<int> g_patched_calls{0};
int patched_read(vnode_t*, uio_t* uiop, int, cred_t*, caller_context_t*) {
  ++g_patched_calls;
  // Moves 7 bytes, leaving out the terminating zero. uiomove lowers uio_resid by that amount,
  // which is how the reader's pread comes to return 7.
  const char msg[] = "PATCHED";
  return uiomove(const_cast<char*>(msg), 7, UIO_READ, uiop);
}

// What the vector saw of the open file's word (cc_openfile) in each call.
struct WordSeen {
  std::mutex m;
  std::vector<std::pair<std::string, uintptr_t>> calls;  // operation, the word's value
  uintptr_t next = 0;
  vnodeops_t own{};
  void note(const char* op, caller_context_t* ct) {
    std::lock_guard lk(m);
    calls.emplace_back(op, ct && ct->cc_openfile ? reinterpret_cast<uintptr_t>(*ct->cc_openfile) : 0);
  }
} g_words;

int words_open(vnode_t** vpp, int f, cred_t* cr, caller_context_t* ct) {
  if (ct != nullptr && ct->cc_openfile != nullptr) {
    std::lock_guard lk(g_words.m);
    *ct->cc_openfile = reinterpret_cast<void*>(++g_words.next);
  }
  g_words.note("open", ct);
  return g_words.own.vop_open(vpp, f, cr, ct);
}
int words_read(vnode_t* vp, uio_t* u, int f, cred_t* cr, caller_context_t* ct) {
  g_words.note("read", ct);
  return g_words.own.vop_read(vp, u, f, cr, ct);
}
int words_write(vnode_t* vp, uio_t* u, int f, cred_t* cr, caller_context_t* ct) {
  g_words.note("write", ct);
  return g_words.own.vop_write(vp, u, f, cr, ct);
}
int words_close(vnode_t* vp, int f, int c, offset_t o, cred_t* cr, caller_context_t* ct) {
  g_words.note(c == 1 ? "release" : "close", ct);
  return g_words.own.vop_close(vp, f, c, o, cr, ct);
}

// Each open file has a word of its own for the vector, from its open through
// its transfers and its descriptors' closes to its release.
TEST_F(Bridge, EachOpenFileKeepsItsWordFromOpenToClose) {
  ASSERT_EQ(mount(), 0);
  vnodeops_t* ops = vfs_getvnodeops(VFSTYPE_NFS);
  g_words.own = *ops;
  g_words.calls.clear();
  g_words.next = 0;
  __atomic_store_n(&ops->vop_open, &words_open, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_read, &words_read, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_write, &words_write, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_close, &words_close, __ATOMIC_SEQ_CST);
  int a = open((mnt_ + "/f").c_str(), O_RDWR);
  int b = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int a2 = dup(a);
  char buf[8];
  EXPECT_EQ(pread(b, buf, sizeof buf, 0), 8);
  EXPECT_EQ(pwrite(a2, "x", 1, 0), 1);
  EXPECT_EQ(pread(a, buf, sizeof buf, 0), 8);
  close(a);
  close(b);
  close(a2);
  // The releases come after close(2) returned.
  auto closes = [] {
    std::lock_guard lk(g_words.m);
    int n = 0;
    for (auto& c : g_words.calls) n += c.first == "release";
    return n;
  };
  EXPECT_TRUE(testutil::eventually([&] { return closes() >= 2; }));
  __atomic_store_n(&ops->vop_open, g_words.own.vop_open, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_read, g_words.own.vop_read, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_write, g_words.own.vop_write, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ops->vop_close, g_words.own.vop_close, __ATOMIC_SEQ_CST);
  std::lock_guard lk(g_words.m);
  // Each close(2) in its place, each with its descriptor's open file; the
  // releases (after close(2) returned) in either order.
  std::vector<std::pair<std::string, uintptr_t>> calls, released;
  for (auto& c : g_words.calls) (c.first == "release" ? released : calls).push_back(c);
  const std::vector<std::pair<std::string, uintptr_t>> want = {{"open", 1},  {"open", 2},  {"read", 2}, {"write", 1},
                                                               {"read", 1},  {"close", 1}, {"close", 2}, {"close", 1}};
  EXPECT_EQ(calls, want);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::pair<std::string, uintptr_t>>{{"release", 1}, {"release", 2}}));
}

TEST_F(Bridge, ReplacedReadTakesEffectOnTheReadersNextCall) {
  ASSERT_EQ(mount(), 0);
  int fd = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> patched{false}, restored{false}, stop{false};
  std::atomic<int> before{0}, seen{0}, after{0}, wrong{0}, failed{0};
  std::thread reader([&] {
    char buf[32];
    while (!stop.load()) {
      // patched is sampled before the read and restored after it. Only p with no r proves that the
      // whole read fell between the two changes, so only then must the answer be PATCHED. A read
      // that straddles the patch may give either text, and one that may straddle the restore is
      // counted but not judged.
      bool p = patched.load();
      ssize_t n = pread(fd, buf, sizeof buf, 0);
      bool r = restored.load();
      if (n < 0) {
        // A failed read also ends the waiting loops of the main thread, so an error shows up as a
        // failed test and not as an endless spin.
        ++failed;
        continue;
      }
      std::string got(buf, size_t(n));
      if (p && !r) {
        ++seen;
        if (got != "PATCHED") ++wrong;
      } else if (!p) {
        ++before;
        if (got != "original" && got != "PATCHED") ++wrong;
      } else {
        ++after;
      }
    }
  });
  while (before.load() < 5 && failed.load() == 0) std::this_thread::yield();
  ops_patch(patched_read);
  patched = true;
  while (seen.load() < 5 && failed.load() == 0) std::this_thread::yield();
  // Set before the entry goes back: in the other order, a read served by the original function
  // could still count as seen and be reported as wrong.
  restored = true;
  ops_restore();
  while (after.load() < 5 && failed.load() == 0) std::this_thread::yield();
  stop = true;
  reader.join();
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "original");
  close(fd);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(g_patched_calls.load(), 5);
}

// A lookup made for an application carries the path the application used.
std::mutex g_paths_m;
std::vector<std::string> g_paths;
decltype(vnodeops_t::vop_lookup) g_own_lookup = nullptr;
// Records the full path and the part still to be resolved, joined by a bar, then passes the call
// on. For d/x under the mount the entries end in /d|d and /d/x|x, one for each component. The lock
// is needed because lookups may arrive on several bridge threads.
int recording_lookup(vnode_t* dvp, char* nm, vnode_t** vpp, struct pathname* pnp, int f, vnode_t* rdir,
                     cred_t* cr, caller_context_t* ct, int* dfp, struct pathname* rpnp) {
  if (pnp) {
    std::lock_guard lk(g_paths_m);
    g_paths.push_back(std::string(pnp->pn_buf) + "|" + pnp->pn_path);
  }
  return g_own_lookup(dvp, nm, vpp, pnp, f, rdir, cr, ct, dfp, rpnp);
}

TEST_F(Bridge, LookupsCarryTheApplicationsPath) {
  std::filesystem::create_directories(vol_ + "/d");
  std::ofstream(vol_ + "/d/x") << "x";
  ASSERT_EQ(mount(), 0);
  vnodeops_t* ops = vfs_getvnodeops(VFSTYPE_NFS);
  // Saved before the store below, since a lookup may enter recording_lookup as soon as the entry
  // is replaced and would call through this pointer.
  g_own_lookup = ops->vop_lookup;
  __atomic_store_n(&ops->vop_lookup, &recording_lookup, __ATOMIC_SEQ_CST);
  struct stat st {};
  EXPECT_EQ(stat((mnt_ + "/d/x").c_str(), &st), 0);
  __atomic_store_n(&ops->vop_lookup, g_own_lookup, __ATOMIC_SEQ_CST);
  std::lock_guard lk(g_paths_m);
  EXPECT_NE(std::find(g_paths.begin(), g_paths.end(), mnt_ + "/d|d"), g_paths.end());
  EXPECT_NE(std::find(g_paths.begin(), g_paths.end(), mnt_ + "/d/x|x"), g_paths.end());
}

// Sizes of the transfers that reach the vector.
std::atomic<ssize_t> g_largest_read{0}, g_largest_write{0};
std::atomic<int> g_reads{0}, g_writes{0};
decltype(vnodeops_t::vop_read) g_own_read = nullptr;
decltype(vnodeops_t::vop_write) g_own_write = nullptr;
int sizing_read(vnode_t* vp, uio_t* uiop, int f, cred_t* cr, caller_context_t* ct) {
  ++g_reads;
  // The size is taken before the call is passed on, because the real read lowers uio_resid as it
  // moves data.
  g_largest_read = std::max<ssize_t>(g_largest_read, uiop->uio_resid);
  return g_own_read(vp, uiop, f, cr, ct);
}
int sizing_write(vnode_t* vp, uio_t* uiop, int f, cred_t* cr, caller_context_t* ct) {
  ++g_writes;
  g_largest_write = std::max<ssize_t>(g_largest_write, uiop->uio_resid);
  return g_own_write(vp, uiop, f, cr, ct);
}

TEST_F(Bridge, OneMebibyteTransferReachesTheVectorInOnePiece) {
  ASSERT_EQ(mount(), 0);
  vnodeops_t* ops = vfs_getvnodeops(VFSTYPE_NFS);
  g_own_read = ops->vop_read;
  g_own_write = ops->vop_write;
  // ops_patch remembers the read entry, so TearDown puts it back. The write entry has no such help
  // and is restored by hand below.
  ops_patch(sizing_read);
  __atomic_store_n(&ops->vop_write, &sizing_write, __ATOMIC_SEQ_CST);
  // A page-aligned buffer: the kernel carries at most 256 pages a request,
  // so an unaligned mebibyte (257 pages) comes in two pieces.
  struct Free {
    void operator()(char* p) { free(p); }
  };
  void* mem = nullptr;
  ASSERT_EQ(posix_memalign(&mem, 4096, 1 << 20), 0);
  std::unique_ptr<char, Free> owner(static_cast<char*>(mem));
  std::span<char> buf(owner.get(), 1 << 20);
  std::fill(buf.begin(), buf.end(), 'q');
  int fd = open((mnt_ + "/mib").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  EXPECT_EQ(g_writes.load(), 1);
  EXPECT_EQ(g_largest_write.load(), ssize_t(1 << 20));
  EXPECT_EQ(pread(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  EXPECT_EQ(g_reads.load(), 1);
  EXPECT_EQ(g_largest_read.load(), ssize_t(1 << 20));
  close(fd);
  __atomic_store_n(&ops->vop_write, g_own_write, __ATOMIC_SEQ_CST);
  EXPECT_EQ(std::filesystem::file_size(vol_ + "/mib"), size_t(1 << 20));
}

// Shared mappings of the direct-I/O files, for any process: what a mapping
// writes is read back by read(2) before any msync and reaches the server by
// msync; what write(2) puts in the file shows in the mapping.
TEST_F(Bridge, SharedMappingsOfDirectIoFiles) {
  std::ofstream(vol_ + "/map") << std::string(8192, 'm');
  ASSERT_EQ(mount(), 0);
  int fd = open((mnt_ + "/map").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED) << strerror(errno);
  auto* bytes = static_cast<char*>(p);
  EXPECT_EQ(bytes[100], 'm');
  std::memcpy(bytes + 4096, "mapped", 6);
  int other = open((mnt_ + "/map").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  char got[6] = {};
  EXPECT_EQ(pread(other, got, sizeof got, 4096), ssize_t(sizeof got));
  EXPECT_EQ(std::string(got, sizeof got), "mapped");
  close(other);
  ASSERT_EQ(msync(p, 8192, MS_SYNC), 0);
  EXPECT_EQ(slurp(vol_ + "/map").substr(4096, 6), "mapped");
  ASSERT_EQ(pwrite(fd, "written", 7, 200), 7);
  EXPECT_EQ(std::string(bytes + 200, 7), "written");
  munmap(p, 8192);
  close(fd);
  EXPECT_EQ(slurp(vol_ + "/map").substr(200, 7), "written");
}

// A read that waits, interruptibly, until released or interrupted.
kmutex_t g_m;
kcondvar_t g_cv;
bool g_release = false;
std::mutex g_enter_m;
std::condition_variable g_enter_cv;
int g_entered = 0;
// Announces its entry under a separate mutex, so a test can wait until the call is inside before
// it acts. It moves no data: a release returns 0, which the application sees as a read of 0 bytes,
// and an interrupt returns EINTR. cv_wait_sig comes back with g_m held either way, so the one
// mutex_exit serves both paths.
int blocking_read(vnode_t*, uio_t*, int, cred_t*, caller_context_t*) {
  {
    std::lock_guard lk(g_enter_m);
    ++g_entered;
    g_enter_cv.notify_all();
  }
  mutex_enter(&g_m);
  int rc = 0;
  while (!g_release)
    if (cv_wait_sig(&g_cv, &g_m) == 0) {
      rc = EINTR;
      break;
    }
  mutex_exit(&g_m);
  return rc;
}

TEST_F(Bridge, UnmountEndsAReadBlockedInsideTheFileSystem) {
  ASSERT_EQ(mount(), 0);
  ops_patch(blocking_read);
  int fd = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> result{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[16];
    result = pread(fd, buf, sizeof buf, 0);
    done = true;
  });
  {
    std::unique_lock lk(g_enter_m);
    // Without this wait the unmount could come before the read had reached the file system, and
    // nothing would be blocked.
    ASSERT_TRUE(g_enter_cv.wait_for(lk, std::chrono::seconds(120), [] { return g_entered > 0; }));
  }
  std::string why;
  ASSERT_EQ(vfs_umount_request(mnt_, &why), 0) << why;
  EXPECT_FALSE(mounted());
  reader.join();  // ended by the unmount, not by a release
  EXPECT_EQ(result.load(), -1);
  close(fd);
  EXPECT_TRUE(fuse_bridge_wait_stopped(120000));
  mutex_enter(&g_m);
  // The flag changes under g_m, so a waiter cannot check it, find it false and then miss the
  // broadcast.
  g_release = true;
  cv_broadcast(&g_cv);
  mutex_exit(&g_m);
}

// This process's threads: command name and voluntary context switches.
struct Task {
  pid_t tid;
  std::string comm;
  long switches;
};
// A file of a thread that may end meanwhile: empty once it has.
std::string task_file(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = fopen(p.c_str(), "re")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  return out;
}
std::vector<Task> tasks() {
  std::vector<Task> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    Task t{pid_t(std::atol(e.path().filename().c_str())), task_file(e.path() / "comm"), 0};
    if (t.comm.empty()) continue;  // ended
    t.comm.pop_back();
    std::istringstream status(task_file(e.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::atol(line.c_str() + 24);
    out.push_back(t);
  }
  return out;
}
int serving_threads() {
  int n = 0;
  for (const Task& t : tasks()) n += t.comm == kFuseServingThreadName;
  return n;
}

// callers readers of f all waiting inside the file system at once, then
// released; every one got its answer.
void waiting_burst(const std::string& f, int callers) {
  mutex_enter(&g_m);
  g_release = false;
  mutex_exit(&g_m);
  {
    std::lock_guard lk(g_enter_m);
    g_entered = 0;
  }
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int i = 0; i < callers; ++i)
    ts.emplace_back([&] {
      int fd = open(f.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buf[16];
      if (pread(fd, buf, sizeof buf, 0) == 0) ++answered;
      close(fd);
    });
  {
    std::unique_lock lk(g_enter_m);
    EXPECT_TRUE(g_enter_cv.wait_for(lk, std::chrono::seconds(300), [&] { return g_entered >= callers; }));
  }
  EXPECT_GT(serving_threads(), kFuseServingPool) << "the waits took threads beyond the pool";
  mutex_enter(&g_m);
  g_release = true;
  cv_broadcast(&g_cv);
  mutex_exit(&g_m);
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), callers);
}

// Application threads that wait inside the file system (on the helper
// daemon, say) do not starve the others: 70 waits are all in at once.
TEST_F(Bridge, SeventyCallersCanWaitInsideAtOnce) {
  ASSERT_EQ(mount(), 0);
  ops_patch(blocking_read);
  waiting_burst(mnt_ + "/f", 70);
}

// Does nothing, but has to exist: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt the read.
void on_usr1(int) {}

// A signal to the blocked application becomes a FUSE interrupt, which ends
// the interruptible wait inside the file system.
TEST_F(Bridge, SignalToTheCallerEndsItsInterruptibleWait) {
  ASSERT_EQ(mount(), 0);
  ops_patch(blocking_read);
  int fd = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct sigaction sa {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: the read returns
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<ssize_t> result{0};
  std::atomic<int> err{0};
  std::thread reader([&] {
    char buf[16];
    result = pread(fd, buf, sizeof buf, 0);
    // errno belongs to each thread, so it must be copied here and not read after the join.
    err = errno;
  });
  {
    std::unique_lock lk(g_enter_m);
    ASSERT_TRUE(g_enter_cv.wait_for(lk, std::chrono::seconds(120), [] { return g_entered > 0; }));
  }
  // Aimed at the reader thread itself. A signal sent to the whole process could be handled by
  // another thread and leave the read blocked.
  pthread_kill(reader.native_handle(), SIGUSR1);
  reader.join();  // only the interrupt can end it: nothing releases the wait
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(err.load(), EINTR);
  close(fd);
  mutex_enter(&g_m);
  g_release = true;
  cv_broadcast(&g_cv);
  mutex_exit(&g_m);
}

TEST_F(Bridge, DrainWaitsForCallsBegunBeforeIt) {
  ASSERT_EQ(mount(), 0);
  ops_patch(blocking_read);
  int fd = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::thread reader([&] {
    char buf[16];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 0);
  });
  {
    std::unique_lock lk(g_enter_m);
    ASSERT_TRUE(g_enter_cv.wait_for(lk, std::chrono::seconds(120), [] { return g_entered > 0; }));
  }
  // The blocked call cannot end before it is released.
  EXPECT_FALSE(vfs_drain_callers(300));
  // The blocked call is already running inside blocking_read, so changing the vector does not free
  // it. The drain below can succeed only after the release.
  ops_restore();  // later calls are not waited for, the blocked one is
  mutex_enter(&g_m);
  g_release = true;
  cv_broadcast(&g_cv);
  mutex_exit(&g_m);
  EXPECT_TRUE(vfs_drain_callers(120000));
  reader.join();
  close(fd);
}

// The threads a burst added end once the mount is idle: the pool remains.
TEST_F(Bridge, ThreadsABurstAddedRetireOnceIdle) {
  ASSERT_EQ(mount(), 0);
  ASSERT_TRUE(testutil::eventually([] { return serving_threads() == kFuseServingPool; }))
      << serving_threads() << " serving threads on an idle mount";
  const size_t before = tasks().size();
  ops_patch(blocking_read);
  waiting_burst(mnt_ + "/f", 40);
  ops_restore();
  EXPECT_TRUE(testutil::eventually([&] {
    return serving_threads() == kFuseServingPool && tasks().size() == before;
  })) << serving_threads() << " serving threads, " << tasks().size() << " threads, " << before << " before";
  // Served as before by the pool.
  EXPECT_EQ(slurp(mnt_ + "/f"), "original");
}

// Each request wakes one of the waiting serving threads, not all of them:
// the serving threads' switches per request stay a few however many wait.
TEST_F(Bridge, ARequestWakesOneServingThread) {
  ASSERT_EQ(mount(), 0);
  ops_patch(blocking_read);
  constexpr int kWaiting = 40;
  waiting_burst(mnt_ + "/f", kWaiting);  // now kWaiting and more threads wait
  ops_restore();
  int fd = open((mnt_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const pid_t self = pid_t(gettid());
  auto others = [self] {
    long n = 0;
    for (const Task& t : tasks()) n += t.tid == self ? 0 : t.switches;
    return n;
  };
  constexpr int kRequests = 200;
  const long start = others();
  for (int i = 0; i < kRequests; ++i) {
    char buf[16];
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 8);
  }
  const long switches = others() - start;
  close(fd);
  // One woken thread and its waits on the server: a handful. Waking every
  // waiting thread would be kWaiting or more each.
  EXPECT_LT(switches, 8L * kRequests) << switches << " switches for " << kRequests << " requests";
}

TEST_F(Bridge, ServerKilledWhileReadingGivesAnErrorAndUnmounts) {
  std::ofstream(vol_ + "/big") << std::string(1 << 20, 'x');
  ASSERT_EQ(mount("timeo=3000,retries=1"), 0);
  int fd = open((mnt_ + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(1 << 20);
  // A full read while the server is alive shows that the mount works, so the later failure comes
  // from the kill.
  ASSERT_EQ(pread(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  ASSERT_EQ(kill(n_->hosts().ganeshaPid, SIGKILL), 0);
  // Signal 0 only tests whether the process still exists. The loop waits up to 600 times 100 ms,
  // one minute, for it to go.
  for (int i = 0; i < 600 && kill(n_->hosts().ganeshaPid, 0) == 0; ++i) usleep(100000);
  ssize_t n = pread(fd, buf.data(), buf.size(), 0);
  // Saved at once, since the checks that follow may make calls that change errno.
  int err = errno;
  EXPECT_EQ(n, -1);
  // The error depends on the state in which the client finds the connection, so several are
  // accepted. What matters is that the read returns.
  EXPECT_TRUE(err == EIO || err == ETIMEDOUT || err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN)
      << strerror(err);
  close(fd);
  std::string why;
  ASSERT_EQ(vfs_umount_request(mnt_, &why), 0) << why;
  EXPECT_FALSE(mounted());
  EXPECT_TRUE(fuse_bridge_wait_stopped(120000));
}

}  // namespace
