#include "ufsmeta/sizing.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/eventually.h"
#include "fixture.h"
#include "runtime/sanmem.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"

namespace {

constexpr int64_t MiB = 1048576;

class Sizing : public ::testing::Test {
 protected:
  // Each test gets a new fixture whose serial_ starts at 0 again, so cookies repeat from test to
  // test. A record left on the list could answer for another test's file.
  void SetUp() override { mdcfslib_initLists(); }
  void TearDown() override {
    mdcfslib_initLists();
    // The setting is global, so the 0 or 1 a test chose must not reach the next one.
    ufs_setWriteZerosForTest(-1);
  }
  // A file of `bytes` bytes of 'x' and its record, as FS_GetCookies makes it.
  FILENODE* file(const std::string& rel, int64_t bytes) {
    std::string p = root_.path(rel);
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::vector<char> data(static_cast<size_t>(bytes), 'x');
    if (bytes) {
      EXPECT_EQ(write(fd, data.data(), data.size()), bytes);
    }
    close(fd);
    auto* f = static_cast<FILENODE*>(sanmem_memalign(8, sizeof(FILENODE), "ufsn"));
    // Zeroing comes first: the cookies are 32 bytes long and only their first byte is set below,
    // and growth.reset() has to run after it or its starting state would be wiped.
    std::memset(f, 0, sizeof *f);
    std::snprintf(f->path, sizeof f->path, "%s", p.c_str());
    // The identity is taken once the file exists; it is what later tells this file from another
    // one put at the same path.
    EXPECT_EQ(fsinfo_fileIdOfPath(p.c_str(), &f->id), 0);
    f->growth.reset();
    // The first file of a test gets 1, the second 2, and so on, so cookies stay distinct for up to
    // 255 files in one test. The volume byte is the same for them all.
    f->fileCookie[0] = static_cast<uint8_t>(++serial_);
    f->volCookie[0] = 1;
    mdcfslib_addFile(f);
    return f;
  }
  // A copy, so the cookie can still be passed after FS_UnlockMap has ended the record it came
  // from.
  static FileCookie fcOf(const FILENODE* f) {
    FileCookie c;
    std::memcpy(c.bytes, f->fileCookie, 32);
    return c;
  }
  static VolCookie vcOf(const FILENODE* f) {
    VolCookie c;
    std::memcpy(c.bytes, f->volCookie, 32);
    return c;
  }
  // Reads the path from the record, so it is for use before FS_UnlockMap; afterwards the tests
  // call stat on a saved path.
  struct stat statOf(const FILENODE* f) {
    struct stat st;
    EXPECT_EQ(stat(f->path, &st), 0);
    return st;
  }

  TempRoot root_;
  int serial_ = 0;
};

}  // namespace

// Cuts fall on whole MiB. From 1.5 to 3.25 the first chunk only reaches the next boundary at 2,
// one full chunk follows, and the last stops at 3.25. An empty range gives no chunk.
TEST(ZeroChunks, Table) {
  struct Case {
    double from, to;
    std::vector<std::pair<double, double>> chunks;  // MiB
  } cases[] = {
      {1.5, 3.25, {{1.5, 0.5}, {2, 1}, {3, 0.25}}},
      {1.1, 1.5, {{1.1, 0.4}}},
      {2, 5, {{2, 1}, {3, 1}, {4, 1}}},
      {0, 0.5, {{0, 0.5}}},
      {3, 3, {}},
  };
  for (const Case& c : cases) {
    auto m = [](double v) { return static_cast<int64_t>(v * MiB); };
    std::vector<ZeroChunk> got;
    ZeroChunks plan(m(c.from), m(c.to));
    for (ZeroChunk z; plan.next(&z);) got.push_back(z);
    ASSERT_EQ(got.size(), c.chunks.size()) << c.from << "->" << c.to;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, m(c.chunks[i].first));
      // The end is compared with the next start, which also proves there is no gap or overlap.
      // Adding converted lengths would fail on rounding: 1.1 MiB becomes 1153433 and 0.4 MiB
      // becomes 419430, together 1572863, one byte short of 1.5 MiB.
      EXPECT_EQ(got[i].offset + got[i].length,
                i + 1 < got.size() ? m(c.chunks[i + 1].first) : m(c.to));
    }
  }
}

TEST_F(Sizing, SparseGrowthAndTrimOfWhatWasGrown) {
  ufs_setWriteZerosForTest(0);
  FILENODE* f = file("/new", 0);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, MiB, -1), 0);
  struct stat st = statOf(f);
  EXPECT_EQ(st.st_size, MiB);
  // st_blocks counts units of 512 bytes, whatever block size the file system uses.
  EXPECT_LT(st.st_blocks * 512, MiB);  // sparse: the map allocates later
  // An allocation below the size changes nothing.
  EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, 4096, -1), 0);
  EXPECT_EQ(statOf(f).st_size, MiB);
  // The client closes at 10 bytes.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 10, -1, -1), 0);
  EXPECT_EQ(statOf(f).st_size, MiB);  // only recorded
  std::string path = f->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The file was empty before the growth and 10 is the largest logical size reported, so the cut
  // goes down to 10.
  EXPECT_EQ(after.st_size, 10);
  // The first unlock took the record off the list, so the same cookies now find nothing.
  EXPECT_EQ(FS_UnlockMap(&vc, &fc), 408);
}

// A kept size a growth leaves to the map's commit is synced by the next
// size report, even when that report keeps the same size: a report acked
// never rests on an unsynced kept size.
TEST_F(Sizing, KeptSizeOfAGrowthIsSyncedByTheNextReport) {
  ufs_setWriteZerosForTest(0);
  FILENODE* f = file("/kept", 4096);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  // A map request with the size and a sparse growth: the kept size is written, unsynced.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 4096, MiB, -1), 0);
  EXPECT_EQ(statOf(f).st_size, MiB);
  EXPECT_EQ(f->keepUnsynced, 1);
  // The writer's fsync reports the same size: nothing new to write, the owed sync is made.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 4096, -1, -1), 0);
  EXPECT_EQ(f->keepUnsynced, 0);
  std::string path = f->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 4096);
}

TEST_F(Sizing, TrimNeverCutsOthersData) {
  ufs_setWriteZerosForTest(0);
  // Appended by someone else after the growth: no trim.
  FILENODE* f = file("/appended", 4096);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 4096, 2 * MiB, -1), 0);
  int fd = open(f->path, O_WRONLY | O_APPEND);
  // O_APPEND writes at the current end, here 2 MiB, so the size is no longer the one the growth
  // left behind. Trimming to 4096 would lose the tail.
  ASSERT_EQ(write(fd, "tail", 4), 4);
  close(fd);
  std::string path = f->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 2 * MiB + 4);

  // Never grown by the back end (a reader): untouched, whatever the logical size.
  FILENODE* r = file("/read", 8192);
  vc = vcOf(r);
  fc = fcOf(r);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 100, -1, -1), 0);
  path = r->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 8192);

  // Grown, then closed below the size it had before: only the growth goes.
  FILENODE* g = file("/grown", 8192);
  vc = vcOf(g);
  fc = fcOf(g);
  // Growth runs from 8192 to 1 MiB. The trim stops at the larger of the reported 10 and the
  // earlier size 8192.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 10, MiB, -1), 0);
  path = g->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 8192);

  // Appended by someone else between two growths: the second starts there.
  FILENODE* h = file("/twice", 8192);
  vc = vcOf(h);
  fc = fcOf(h);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, MiB, -1), 0);
  fd = open(h->path, O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "tail", 4), 4);
  close(fd);
  // The append left the file at 1 MiB + 4, and this growth takes that as its starting size.
  // Trimming to the first start, 8192, would cut the four appended bytes.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 10, 2 * MiB, -1), 0);
  path = h->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, MiB + 4);
}

TEST_F(Sizing, MinimumAllocationRetryNeverShrinks) {
  ufs_setWriteZerosForTest(0);
  FILENODE* f = file("/big", 8192);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  const int64_t huge = int64_t{1} << 62;  // beyond the file system's largest file
  // A minimum of 0 or -1 gives no smaller size to fall back on, so the call fails and the file
  // keeps its 8192 bytes. With 65536 the refused allocation is tried again at that size.
  EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, huge, 0), -1);
  EXPECT_EQ(statOf(f).st_size, 8192);
  EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, huge, -1), -1);
  EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, huge, 65536), 0);
  EXPECT_EQ(statOf(f).st_size, 65536);
  FileCookie none{};
  EXPECT_EQ(FS_SetFileSizes(&vc, &none, 0, 5, -1, -1), 408);
  // With neither size given the call succeeds even for a cookie no record has; the line above
  // shows that a size to record needs one.
  EXPECT_EQ(FS_SetFileSizes(&vc, &none, 0, -1, -1, -1), 0);  // nothing to do
}

TEST_F(Sizing, WritefillGrowsWithZeros) {
  ufs_setWriteZerosForTest(1);
  FILENODE* f = file("/filled", MiB + MiB / 2);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  // Start and target both lie inside a MiB, so the growth from 1.5 to 3.25 MiB needs a short chunk
  // at each end.
  const int64_t target = 3 * MiB + MiB / 4;
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, target, -1), 0);
  struct stat st = statOf(f);
  EXPECT_EQ(st.st_size, target);
  EXPECT_GE(st.st_blocks * 512, target);  // written, not sparse
  int fd = open(f->path, O_RDONLY);
  std::vector<char> tail(static_cast<size_t>(target - (MiB + MiB / 2)));
  // Reads just the grown part; the first 1.5 MiB hold 'x' and would spoil the count of zeros.
  ASSERT_EQ(pread(fd, tail.data(), tail.size(), MiB + MiB / 2), static_cast<ssize_t>(tail.size()));
  close(fd);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), static_cast<long>(tail.size()));
}

TEST_F(Sizing, TrimKeepsTheLargestSizeReported) {
  ufs_setWriteZerosForTest(0);
  // Two writers: the file grown to 3 MiB, one closes at 2.5 MiB, the other
  // (knowing only its own 1.5 MiB) closes last.
  FILENODE* f = file("/shared", MiB);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, 3 * MiB / 2, -1), 0);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, 3 * MiB, -1), 0);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 5 * MiB / 2, 5 * MiB / 2, -1), 0);
  // The last report is the smaller one. If it replaced the 2.5 MiB already recorded, the unlock
  // would cut 1 MiB of the other writer's data.
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 3 * MiB / 2, 3 * MiB / 2, -1), 0);
  std::string path = f->path;
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 * MiB / 2);
}

TEST_F(Sizing, GrowthBeyondTheFileSystemIsRefusedUntouched) {
  const std::string dir = root_.dir();
  struct statvfs sv;
  ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
  // More than the whole file system holds: no space other programs free
  // meanwhile makes it fit.
  const int64_t wholeBytes = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
  for (int zeros : {0, 1}) {
    ufs_setWriteZerosForTest(zeros);
    for (int64_t alloc : {wholeBytes + 8 * MiB, INT64_MAX, (int64_t{1} << 62) + 1}) {
      SCOPED_TRACE(std::to_string(zeros) + " " + std::to_string(alloc));
      FILENODE* f = file("/huge" + std::to_string(zeros), 4096);
      VolCookie vc = vcOf(f);
      FileCookie fc = fcOf(f);
      EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, alloc, -1), -1);
      struct stat st = statOf(f);
      EXPECT_EQ(st.st_size, 4096);
      ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
    }
  }
}

TEST_F(Sizing, SizesOfAFileGoneOrReplacedReportIt) {
  ufs_setWriteZerosForTest(0);
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    FILENODE* f = file("/gone", 4096);
    VolCookie vc = vcOf(f);
    FileCookie fc = fcOf(f);
    // Recorded while the file is still there, so the later check can tell 100 from a wrongly
    // stored 200.
    ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 100, -1, -1), 0);
    const std::string path = f->path;
    if (replace) {
      const std::string other = root_.path("/other");
      int fd = open(other.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
      // The replacement is made under another name and moved over the old file. Both exist at once
      // until then, so the new one cannot have the same inode number.
      ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, 200, -1, -1), FS_E_NOFILE);
    // Here the record is known, so the missing file is reported even with nothing to set.
    EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, -1, -1), FS_E_NOFILE);
    EXPECT_EQ(FS_SetFileSizes(&vc, &fc, 0, 200, MiB, -1), FS_E_NOFILE);
    EXPECT_EQ(f->growth.size, 100) << "nothing recorded";
    // Ending the record succeeds without its file, and leaves the path free for the next round.
    ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
    unlink(path.c_str());
  }
}

// The size a trim may go down to is kept with a grown file, so that a record
// made afresh (the daemon started again) knows the file's logical size; what
// the earlier run grew is not given back by the new one (that run's writers
// may still write there), and the size stays kept until the size on disk
// changes.
TEST_F(Sizing, GrownFileKeepsItsSizeForALaterRecord) {
  ufs_setWriteZerosForTest(0);
  FILENODE* f = file("/kept", 4096);
  VolCookie vc = vcOf(f);
  FileCookie fc = fcOf(f);
  const std::string path = f->path;
  auto kept = [&](int64_t disk = MiB) {
    int fd = open(path.c_str(), O_RDONLY);
    const int64_t k = sizing_keptSize(fd, disk);
    close(fd);
    return k;
  };
  EXPECT_EQ(kept(), -1);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, -1, MiB, -1), 0);
  EXPECT_EQ(kept(), 4096);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 9000, -1, -1), 0);
  EXPECT_EQ(kept(), 9000);
  EXPECT_EQ(kept(MiB + 4096), -1) << "kept for another size on disk";

  // The record goes without an unlock; a new one for the same file.
  FsFileId id = f->id;
  mdcfslib_removeFile(f);
  sanmem_free(f);
  auto* g = static_cast<FILENODE*>(sanmem_memalign(8, sizeof(FILENODE), "ufsn"));
  std::memset(g, 0, sizeof *g);
  std::snprintf(g->path, sizeof g->path, "%s", path.c_str());
  g->id = id;
  g->growth.reset();
  g->fileCookie[0] = 99;
  g->volCookie[0] = 1;
  mdcfslib_addFile(g);
  int fd = open(path.c_str(), O_RDONLY);
  g->growth.adopt(sizing_keptSize(fd, MiB), MiB);
  close(fd);
  EXPECT_EQ(g->growth.learn(MiB), 9000);
  fc = fcOf(g);
  ASSERT_EQ(FS_SetFileSizes(&vc, &fc, 0, 12000, -1, -1), 0);
  EXPECT_EQ(kept(), 12000) << "a larger size reported to the new record";
  ASSERT_EQ(FS_UnlockMap(&vc, &fc), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, MiB) << "the earlier run's growth stays";
  EXPECT_EQ(kept(), 12000);
  ASSERT_EQ(truncate(path.c_str(), 12000), 0);
  EXPECT_EQ(kept(12000), -1) << "void once the size on disk changed";
}

// A write into the file whose source page faults into a userfaultfd region:
// it holds the file's inode lock until the page is supplied.
class StuckWrite {
 public:
  explicit StuckWrite(const std::string& path) {
    uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd_ < 0) return;
    struct uffdio_api api {};
    api.api = UFFD_API;
    if (ioctl(uffd_, UFFDIO_API, &api) != 0) return;
    page_ = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page_ == MAP_FAILED) return;
    struct uffdio_register reg {};
    reg.range = {reinterpret_cast<uintptr_t>(page_), kPage};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) return;
    fd_ = open(path.c_str(), O_WRONLY);
    writer_ = std::thread([this] { written_ = write(fd_, page_, kPage); });
    // The fault is the writer inside the write, under the lock.
    struct uffd_msg msg {};
    ready_ = read(uffd_, &msg, sizeof msg) == sizeof msg && msg.event == UFFD_EVENT_PAGEFAULT;
  }
  ~StuckWrite() {
    release();
    if (fd_ >= 0) close(fd_);
    if (page_ != MAP_FAILED) munmap(page_, kPage);
    if (uffd_ >= 0) close(uffd_);
  }
  bool ready() const { return ready_; }
  // Supplies the page: the write ends.
  void release() {
    if (!writer_.joinable()) return;
    struct uffdio_zeropage z {};
    z.range = {reinterpret_cast<uintptr_t>(page_), kPage};
    ioctl(uffd_, UFFDIO_ZEROPAGE, &z);
    writer_.join();
  }
  ssize_t written() const { return written_; }

 private:
  static constexpr size_t kPage = 4096;
  int uffd_ = -1, fd_ = -1;
  void* page_ = MAP_FAILED;
  bool ready_ = false;
  std::thread writer_;
  ssize_t written_ = -1;
};

// The system call a thread of this process is in, -1 when running.
long syscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first.empty() || first == "running" ? -1 : std::stol(first);
}

// One file's sizing stuck in the file system (another writer holds its
// inode) holds up neither another file's growth nor its trim.
TEST_F(Sizing, AStuckFileHoldsUpNoOtherFile) {
  ufs_setWriteZerosForTest(0);
  FILENODE* a = file("/stuck", 0);
  FILENODE* b = file("/free", 0);
  const std::string pathA = a->path, pathB = b->path;
  VolCookie vca = vcOf(a), vcb = vcOf(b);
  FileCookie fca = fcOf(a), fcb = fcOf(b);
  StuckWrite stuck(pathA);
  if (!stuck.ready()) GTEST_SKIP() << "no userfaultfd here: " << std::strerror(errno);

  std::atomic<pid_t> aThread{0};
  std::atomic<bool> aDone{false}, bDone{false};
  std::atomic<FSLONG> aResult{-1};
  std::thread growA([&] {
    aThread = static_cast<pid_t>(syscall(SYS_gettid));
    aResult = FS_SetFileSizes(&vca, &fca, 0, -1, MiB, -1);
    aDone = true;
  });
  // A's growth waits for the inode in its truncate.
  EXPECT_TRUE(testutil::eventually([&] { return aThread != 0 && syscallOf(aThread) == SYS_ftruncate; }));
  std::atomic<FSLONG> bGrow{-1}, bReport{-1}, bUnlock{-1};
  std::thread growB([&] {
    bGrow = FS_SetFileSizes(&vcb, &fcb, 0, -1, 2 * MiB, -1);
    bReport = FS_SetFileSizes(&vcb, &fcb, 0, 10, -1, -1);
    bUnlock = FS_UnlockMap(&vcb, &fcb);
    bDone = true;
  });
  EXPECT_TRUE(testutil::eventually([&] { return bDone.load(); }));
  EXPECT_FALSE(aDone.load()) << "the other file's sizing waited for the stuck one";
  stuck.release();
  growA.join();
  growB.join();
  EXPECT_EQ(stuck.written(), 4096);
  EXPECT_EQ(aResult.load(), 0);
  EXPECT_EQ(bGrow.load(), 0);
  EXPECT_EQ(bReport.load(), 0);
  EXPECT_EQ(bUnlock.load(), 0);
  struct stat st;
  ASSERT_EQ(stat(pathA.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, MiB);
  ASSERT_EQ(stat(pathB.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10) << "trimmed to the size reported";
}

TEST(FileGrowthAdopt, OnlyARecordThatKnowsNothing) {
  struct Case {
    const char* name;
    int64_t recorded, disk;
    bool knownBefore;
    int64_t learned;
  } cases[] = {
      {"kept size below the disk's", 100, 4096, false, 100},
      {"nothing kept", -1, 4096, false, 4096},
      {"kept size not below the disk's (changed since)", 4096, 4096, false, 4096},
      {"kept size above the disk's (cut since)", 9000, 4096, false, 4096},
      {"size already known", 100, 4096, true, 50},
  };
  for (const Case& c : cases) {
    FileGrowth g;
    g.reset();
    if (c.knownBefore) g.report(50);
    g.adopt(c.recorded, c.disk);
    EXPECT_EQ(g.learn(c.disk), c.learned) << c.name;
    EXPECT_EQ(g.unlockTarget(c.disk), -1) << c.name << ": nothing of an earlier run given back";
  }
}
