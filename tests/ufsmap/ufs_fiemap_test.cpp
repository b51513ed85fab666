// FIEMAP runs and hole filling on a real ext4 slice of a loop-device disk.
#include "platform/kernel/ufs_fiemap.h"

#include <fcntl.h>
#include <signal.h>
#include <algorithm>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/rig.h"
#include "platform/kernel/ufs_fiemap_testing.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 9));
  return v;
}

void writeAt(int fd, const std::vector<uint8_t>& data, off_t at) {
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), ssize_t(data.size()));
}

std::vector<uint8_t> readAt(int fd, size_t n, off_t at) {
  std::vector<uint8_t> v(n);
  v.resize(size_t(std::max<ssize_t>(0, pread(fd, v.data(), n, at))));
  return v;
}

// End of the file's last allocated extent, as FIEMAP sees it.
int64_t allocatedEnd(int fd) {
  alignas(struct fiemap) unsigned char q[sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent)] = {};
  auto* fm = reinterpret_cast<struct fiemap*>(q);
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 64;
  if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) return -1;
  const struct fiemap_extent& last = fm->fm_extents[fm->fm_mapped_extents - 1];
  return int64_t(last.fe_logical + last.fe_length);
}

// True when no part of [from, to) is a gap or an unwritten extent.
bool allWritten(int fd, int64_t from, int64_t to) {
  for (int64_t off = from; off < to;) {
    int64_t block = 0, len = 0;
    if (ufs_fiemap_run(fd, off, &block, &len) != 0 || block == UFS_HOLE || len <= 0) return false;
    off += len;
  }
  return true;
}

// A writer in another process: opens the file, writes data at an offset and
// closes it. Returns the child's pid.
pid_t spawnWriter(const std::string& path, const std::vector<uint8_t>& data, off_t at) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, data.data(), data.size(), at) == ssize_t(data.size());
    ok = ok && close(fd) == 0;
    _exit(ok ? 0 : 1);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a writer at the first piece hook of a fill; waits as the test says.
struct WriterAtFirstPiece {
  std::string path;
  std::vector<uint8_t> data;
  off_t at = 0;
  int leaseFd = -1;  // a lease on it: wait until the writer's open breaks it
  pid_t pid = -1;
  int pieces = 0;
  bool sawBreak = false;

  static void hook(int64_t, void* arg) {
    auto* w = static_cast<WriterAtFirstPiece*>(arg);
    if (w->pieces++ > 0) return;
    bool leased = w->leaseFd >= 0 && fcntl(w->leaseFd, F_GETLEASE) == F_WRLCK;
    w->pid = spawnWriter(w->path, w->data, w->at);
    if (!leased) {
      EXPECT_EQ(waitExit(w->pid), 0);  // the write is done before the fill goes on
      w->pid = -1;
      return;
    }
    // The writer's open waits for the lease; the break shows as F_UNLCK.
    for (int i = 0; i < 100000; ++i) {
      if (fcntl(w->leaseFd, F_GETLEASE) == F_UNLCK) {
        w->sawBreak = true;
        return;
      }
      int st = 0;
      if (waitpid(w->pid, &st, WNOHANG) == w->pid) {
        w->pid = -1;
        return;  // it was not held off
      }
      usleep(1000);
    }
  }
};

class UfsFiemap : public ::testing::Test {
 protected:
  void SetUp() override {
    RIG_SKIP_UNLESS_AVAILABLE();
    rig_ = std::make_unique<rig::Rig>(tmp_.path(), 64);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
  }
  std::string file(const char* name) { return rig_->volume().vol + "/" + name; }
  // The bytes on the whole disk where a run of the slice's file system lies.
  std::vector<uint8_t> onDisk(int64_t block, size_t n) {
    return rig::readRaw(rig_->volume().whole, rig_->volume().sliceOffset + block * 512, n);
  }
  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> rig_;
};

TEST_F(UfsFiemap, ContiguousFileIsOneRunWhoseDiskBytesAreTheFile) {
  int fd = open(file("c").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  auto data = pattern(1 << 20, 3);
  writeAt(fd, data, 0);  // not synced: the query's sync must write it back
  int64_t block = 0, len = 0;
  ASSERT_EQ(ufs_fiemap_run(fd, 0, &block, &len), 0);
  EXPECT_GT(block, 0);
  EXPECT_EQ(len, 1 << 20);
  EXPECT_EQ(onDisk(block, data.size()), data);

  // Mid-run offsets start inside the run.
  int64_t b2 = 0, l2 = 0;
  ASSERT_EQ(ufs_fiemap_run(fd, 512 * 9, &b2, &l2), 0);
  EXPECT_EQ(b2, block + 9);
  EXPECT_EQ(l2, (1 << 20) - 512 * 9);
  close(fd);
}

TEST_F(UfsFiemap, GapsUnwrittenExtentsAndEndOfFileAreHoles) {
  int fd = open(file("h").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  writeAt(fd, pattern(65536, 1), 0);
  writeAt(fd, pattern(65536, 2), 131072);            // gap 64K..128K
  ASSERT_EQ(fallocate(fd, 0, 196608, 65536), 0);      // unwritten 192K..256K
  writeAt(fd, pattern(4096, 3), 262144);
  struct Case {
    int64_t off;
    bool hole;
    int64_t len;
  } cases[] = {
      {0, false, 65536},     {65536, true, 65536},  {98304, true, 32768},
      {131072, false, 65536}, {196608, true, 65536}, {266240, true, 512},
      {1 << 20, true, 512},
  };
  for (const Case& c : cases) {
    int64_t block = 0, len = 0;
    ASSERT_EQ(ufs_fiemap_run(fd, c.off, &block, &len), 0) << c.off;
    EXPECT_EQ(block == UFS_HOLE, c.hole) << c.off;
    EXPECT_EQ(len, c.len) << c.off;
  }
  close(fd);
}

TEST_F(UfsFiemap, FillWritesZerosOverHolesOnlyAndNeverPastTheEnd) {
  std::string path = file("f");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  auto head = pattern(4096, 5), tail = pattern(4096, 6);
  writeAt(fd, head, 0);
  writeAt(fd, tail, 12288);  // hole 4K..12K, size 16K
  ASSERT_EQ(fdatasync(fd), 0);
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);

  // 8K from 0 covers data and half the hole; then 8K from 8K: rest of hole and tail.
  ASSERT_EQ(ufs_fiemap_fill(ro, fd, 0, 8192), 0);
  int64_t block = 0, len = 0;
  ASSERT_EQ(ufs_fiemap_run(ro, 8192, &block, &len), 0);
  EXPECT_EQ(block, UFS_HOLE);
  ASSERT_EQ(ufs_fiemap_fill(ro, fd, 8192, 8192), 0);
  for (int64_t off : {4096, 8192}) {
    ASSERT_EQ(ufs_fiemap_run(ro, off, &block, &len), 0);
    ASSERT_NE(block, UFS_HOLE) << off;
    EXPECT_EQ(onDisk(block, 4096), std::vector<uint8_t>(4096, 0)) << off;
  }
  EXPECT_EQ(readAt(ro, 4096, 0), head);
  EXPECT_EQ(readAt(ro, 4096, 12288), tail);
  EXPECT_EQ(readAt(ro, 8192, 4096), std::vector<uint8_t>(8192, 0));

  // Near the end: nothing is allocated past the size; at the end: refused.
  ASSERT_EQ(ftruncate(fd, 20480), 0);  // hole 16K..20K
  ASSERT_EQ(ufs_fiemap_fill(ro, fd, 16384, 8192), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 20480);
  EXPECT_EQ(allocatedEnd(fd), 20480);
  EXPECT_EQ(ufs_fiemap_fill(ro, fd, 20480, 8192), EFBIG);
  close(ro);
  close(fd);
}

TEST_F(UfsFiemap, FillOverFreedBlocksLeavesZerosOnTheDiskAndKeepsData) {
  // Blocks freed by another file still hold its bytes; after the fill every
  // block of the range reads back as zeros, from the file system and from
  // the disk, the data kept, the size unchanged: buffered, and with direct
  // zeros (the file's size and the data off any block boundary).
  const int64_t size = (9 << 20) + 1000;
  const auto head = pattern(4396, 8), mid = pattern(5000, 9), last = pattern(700, 10);
  const int64_t midAt = (6 << 20) + 1234, lastAt = size - 700;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    std::string old = file("old");
    {
      int o = open(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(o, 0);
      const auto junk = pattern(1 << 20, 77);
      for (int i = 0; i < 12; ++i) writeAt(o, junk, off_t(i) << 20);
      ASSERT_EQ(fsync(o), 0);
      close(o);
      ASSERT_EQ(unlink(old.c_str()), 0);
    }
    std::string path = file(direct ? "direct" : "buffered");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    writeAt(fd, head, 0);
    writeAt(fd, mid, midAt);
    writeAt(fd, last, lastAt);
    ASSERT_EQ(fdatasync(fd), 0);
    int ro = open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    int dfd = direct ? open(path.c_str(), O_WRONLY | O_DIRECT) : -1;
    if (direct) {
      ASSERT_GE(dfd, 0);
    }
    ASSERT_EQ(ufs_fiemap_fill(ro, fd, 0, int32_t(size), dfd), 0);
    struct stat st {};
    ASSERT_EQ(fstat(ro, &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_TRUE(allWritten(ro, 0, size)) << "holes or unwritten extents left";
    auto all = readAt(ro, size_t(size), 0);
    ASSERT_EQ(all.size(), size_t(size));
    std::vector<uint8_t> want(size_t(size), 0);
    std::copy(head.begin(), head.end(), want.begin());
    std::copy(mid.begin(), mid.end(), want.begin() + midAt);
    std::copy(last.begin(), last.end(), want.begin() + lastAt);
    EXPECT_TRUE(all == want) << "the file does not read back as its data and zeros";
    // The disk under the file holds the same bytes.
    std::vector<uint8_t> disk;
    for (int64_t off = 0; off < size;) {
      int64_t block = 0, len = 0;
      ASSERT_EQ(ufs_fiemap_run(ro, off, &block, &len), 0);
      ASSERT_NE(block, UFS_HOLE);
      len = std::min(len, size - off);
      auto part = onDisk(block, size_t(len));
      disk.insert(disk.end(), part.begin(), part.end());
      off += len;
    }
    EXPECT_TRUE(disk == want) << "the disk does not hold the file's data and zeros";
    if (dfd >= 0) close(dfd);
    close(ro);
    close(fd);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_F(UfsFiemap, DataWrittenDuringTheFillSurvives) {
  // Another open of the file exists (as the back end's), so no lease: each
  // piece is examined just before its zeros are written.
  std::string path = file("busy");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const int64_t size = 16 << 20;
  auto head = pattern(4096, 1), tail = pattern(4096, 2);
  writeAt(fd, head, 0);
  writeAt(fd, tail, size - 4096);
  ASSERT_EQ(fdatasync(fd), 0);
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);

  WriterAtFirstPiece w;
  w.path = path;
  w.data = pattern(6000, 3);
  w.at = (5 << 20) + 100;  // inside the hole, far from where the fill starts
  ufs_fiemap_set_piece_hook(&WriterAtFirstPiece::hook, &w);
  int rc = ufs_fiemap_fill(ro, fd, 0, int32_t(size));
  ufs_fiemap_set_piece_hook(nullptr, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_GE(w.pieces, 1);

  EXPECT_EQ(readAt(ro, w.data.size(), w.at), w.data) << "the writer's data was zeroed";
  EXPECT_EQ(readAt(ro, 4096, 0), head);
  EXPECT_EQ(readAt(ro, 4096, size - 4096), tail);
  EXPECT_EQ(readAt(ro, size_t(w.at) - 4096, 4096), std::vector<uint8_t>(size_t(w.at) - 4096, 0));
  EXPECT_TRUE(allWritten(ro, 0, size)) << "holes or unwritten extents left";
  // On the disk too: the blocks under the writer's bytes hold them.
  ASSERT_EQ(fdatasync(fd), 0);
  int64_t block = 0, len = 0;
  ASSERT_EQ(ufs_fiemap_run(ro, w.at & ~int64_t(511), &block, &len), 0);
  ASSERT_NE(block, UFS_HOLE);
  auto disk = onDisk(block, 8192);
  EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), disk.begin() + 100));
  close(ro);
  close(fd);
}

TEST_F(UfsFiemap, LeaseHoldsOffAnOpenerUntilTheFillIsDone) {
  // The fill's descriptor is the file's only open, so the fill runs under a
  // lease: a writer's open waits until the zeros are written.
  std::string path = file("leased");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const int64_t size = 8 << 20;
  ASSERT_EQ(ftruncate(fd, size), 0);
  WriterAtFirstPiece w;
  w.path = path;
  w.data = pattern(4096, 4);
  w.at = 3 << 20;
  w.leaseFd = fd;
  ufs_fiemap_set_piece_hook(&WriterAtFirstPiece::hook, &w);
  int rc = ufs_fiemap_fill(fd, fd, 0, int32_t(size));
  ufs_fiemap_set_piece_hook(nullptr, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(w.sawBreak) << "the writer's open was not held off by a lease";
  if (w.pid > 0) {
    EXPECT_EQ(waitExit(w.pid), 0);
  }
  EXPECT_EQ(readAt(fd, w.data.size(), w.at), w.data) << "the writer's data was zeroed";
  EXPECT_EQ(fcntl(fd, F_GETLEASE), F_UNLCK) << "the lease outlived the fill";
  EXPECT_TRUE(allWritten(fd, 0, size));
  close(fd);
}

TEST_F(UfsFiemap, InlineDataFailsTheRun) {
  rig_.reset();
  rig::TempDir tmp;
  rig::Rig r(tmp.path(), 16, "c1t0d0", "-O inline_data");
  ASSERT_TRUE(r.ok()) << r.error();
  std::string path = r.volume().vol + "/tiny";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  writeAt(fd, pattern(40, 9), 0);
  ASSERT_EQ(fsync(fd), 0);
  int64_t block = 0, len = 0;
  EXPECT_EQ(ufs_fiemap_run(fd, 0, &block, &len), EIO);
  close(fd);
}

TEST(UfsFiemapPlain, FileSystemWithoutFiemapFails) {
  // /dev/shm is tmpfs: no FIEMAP, so no map.
  char path[] = "/dev/shm/brimvex-fiemap-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) GTEST_SKIP() << "skipped: no /dev/shm";
  unlink(path);
  ASSERT_EQ(write(fd, "x", 1), 1);
  int64_t block = 0, len = 0;
  EXPECT_NE(ufs_fiemap_run(fd, 0, &block, &len), 0);
  close(fd);
}

}  // namespace
