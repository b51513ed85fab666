// Physical I/O of the engine in kernelhost on loop devices: whole-disk block
// devices opened O_DIRECT and handed to the module, transfers through each
// disk file's own read and write, user and kernel buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../directio/testmaps.h"
#include "diotestmod.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "platform/chardev.h"

namespace {

using namespace testmaps;

// 8 MiB is 16384 blocks of 512 bytes. The volume's space starts at block 2048, which leaves 14336
// blocks per disk.
constexpr int64_t kDiskBytes = 8 << 20;

// Returns the first missing requirement, or an empty string when the tests can run.
std::string loopWhy() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
  if (rig::run("command -v losetup >/dev/null 2>&1") != 0) return "losetup not installed";
  return "";
}

uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A buffer whose data starts skew bytes after a 4096-byte boundary.
struct Buffer {
  // The extra 8192 bytes cover the rounding up to a boundary, which takes at most 4095, so n bytes
  // fit after the skew.
  std::vector<uint8_t> raw;
  uint8_t* data;
  Buffer(size_t n, size_t skew) : raw(n + 8192 + skew) {
    // Rounds up to the next 4096-byte boundary, then adds the skew: storage at 0x1010 with skew 3
    // gives data at 0x2003.
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw.data()) + 4095) & ~uintptr_t(4095);
    data = reinterpret_cast<uint8_t*>(p + skew);
  }
};

// Each test gets its own kernel host and module. A test calls disks() first, then sends requests
// with runReq() and checks the result with image(), which reads the backing files without going
// through the module. images_ is indexed by disk ordinal, which holds for one disks() call per
// test.
class PhysIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves fd_ at -1 and host_ empty. TearDown still runs, which is why it tests fd_
    // first.
    if (std::string why = loopWhy(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    ASSERT_FALSE(dir_.path().empty());
    host_ = std::make_unique<rig::KernelHost>(dir_.path(), std::vector<std::string>{rig::buildDir() + "/lib/diotestmod.so"});
    ASSERT_TRUE(host_->ok()) << host_->error();
    fd_ = chardev_open((dir_.path() + "/devices/pseudo/diotestmod@0:character").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0) << errno;
  }
  // Pools and disk holds are given up while the device is still open, then the host goes, and the
  // loop devices are detached last, when the module no longer uses them.
  void TearDown() override {
    if (fd_ >= 0) {
      chardev_ioctl(fd_, DIOT_CLOSE);
      chardev_ioctl(fd_, DIOT_RELEASE);
      chardev_close(fd_);
    }
    host_.reset();
    for (auto& d : loops_) rig::run("losetup -d " + d + " 2>/dev/null");
  }

  // Image files with loop devices over them, handed to the module (a size
  // of 0 hands over no disk for that ordinal).
  void disks(const std::vector<int64_t>& sizes) {
    DiotHold h{};
    h.n = static_cast<int32_t>(sizes.size());
    std::vector<int> fds;
    for (size_t i = 0; i < sizes.size(); ++i) {
      h.fd[i] = -1;
      // The name is recorded even for a size of 0, so that images_[k] stays the image of ordinal
      // k. That ordinal keeps the fd of -1 set above.
      images_.push_back(dir_.path() + "/disk" + std::to_string(images_.size()) + ".img");
      if (sizes[i] == 0) continue;
      int f = open(images_.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(f, 0);
      std::vector<uint8_t> junk(static_cast<size_t>(sizes[i]));
      // The seed depends on the ordinal, so each disk has different but repeatable contents. A
      // transfer that reaches the wrong disk, or reads that return plain zeros, will not match.
      std::mt19937 g(static_cast<unsigned>(i) + 11);
      for (auto& c : junk) c = static_cast<uint8_t>(g());
      ASSERT_EQ(pwrite(f, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
      close(f);
      std::string out;
      ASSERT_EQ(rig::run("losetup --find --show '" + images_.back() + "' 2>&1", &out), 0) << out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      loops_.push_back(out);
      // O_DIRECT goes around the block device's page cache, so what the module writes shows up in
      // the backing file that image() reads.
      const int fd = open(out.c_str(), O_RDWR | O_DIRECT);
      ASSERT_GE(fd, 0) << out;
      fds.push_back(fd);
      h.fd[i] = fd;
    }
    ASSERT_EQ(chardev_ioctl(fd_, DIOT_HOLD, &h), 0) << errno;
    for (int fd : fds) close(fd);  // the module keeps its own holds
  }

  // Uses EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  std::vector<uint8_t> image(size_t k, int64_t off, int64_t n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    int f = open(images_[k].c_str(), O_RDONLY);
    EXPECT_EQ(pread(f, b.data(), b.size(), off), n);
    close(f);
    return b;
  }

  // Sends one request, where op 1 writes and op 0 reads. The volume, map and buffer are passed by
  // address, so they must stay alive until the ioctl returns.
  DiotRun runReq(int cmd, Vol& v, Map& m, uint32_t op, int64_t offset, void* buffer, uint64_t n,
                 uint32_t kernel = 0, uint32_t maxUnaligned = 2097152) {
    DiotRun r{};
    r.op = op;
    r.kernel = kernel;
    r.offset = offset;
    r.buffer = addr(buffer);
    r.nBytes = n;
    r.vol = addr(v.get());
    r.volBytes = static_cast<uint32_t>(v.words.size() * 8);
    r.map = addr(m.get());
    r.mapBytes = static_cast<uint32_t>(m.words.size() * 8);
    r.maxUnaligned = maxUnaligned;
    // A marker that is neither success nor an expected error, so a request that never sets its
    // result cannot pass for one that worked.
    r.result = 12345;
    request(cmd, &r);
    return r;
  }
  // Checks only that the ioctl was accepted. Whether the transfer worked is in r->result, which
  // the caller must check.
  void request(int cmd, DiotRun* r) { EXPECT_EQ(chardev_ioctl(fd_, cmd, r), 0) << errno; }

  rig::TempDir dir_;
  std::unique_ptr<rig::KernelHost> host_;
  int fd_ = -1;
  std::vector<std::string> images_;
  std::vector<std::string> loops_;
};

// The volume's space starts 1 MiB into each disk.
Vol volume(FSULONG glom, FSULONG glomInfo, size_t n) {
  // Handles 1, 2 or 4 disks: any n other than 1 or 2 builds four. Each disk gets 16384 - 2048 =
  // 14336 blocks, so the volume ends exactly where the image does.
  Vol v = n == 1 ? makeVol(glom, glomInfo, 512, {(kDiskBytes >> 9) - 2048})
                 : n == 2 ? makeVol(glom, glomInfo, 512, {(kDiskBytes >> 9) - 2048, (kDiskBytes >> 9) - 2048})
                          : makeVol(glom, glomInfo, 512,
                                    {(kDiskBytes >> 9) - 2048, (kDiskBytes >> 9) - 2048, (kDiskBytes >> 9) - 2048,
                                     (kDiskBytes >> 9) - 2048});
  for (size_t k = 0; k < n; ++k) v.disk(static_cast<int>(k))->BlockOffset = 2048;
  return v;
}

}  // namespace

// Compares the whole disk after each write, not just the range, so a stray byte outside it is
// caught too. The same range is then read back through the module.
TEST_F(PhysIo, SingleDiskAnyRangeAnyBufferReachesTheRightBytes) {
  disks({kDiskBytes});
  Vol v = volume(FS_GLOM_SINGLE, 0, 1);
  // File blocks 0..99 at volume block 500, 100..299 at volume block 40.
  Map m = compactMap(512, {{500, 100}, {40, 200}});
  // Maps a file offset to its place in the image. The first extent ends at 100 * 512 = 51200:
  // offset 51199 lands at 1048576 + 256000 + 51199 = 1355775, while 51200 lands at 1048576 + 20480
  // = 1069056.
  auto diskOffset = [](int64_t f) { return (1 << 20) + (f < 51200 ? 500 * 512 + f : 40 * 512 + f - 51200); };
  // The map covers 300 blocks, or 153600 bytes. The cases include a range inside one block, one
  // that crosses the extent boundary at 51200 (51000 plus 700), the very last byte, the whole
  // file, and skewed user and kernel buffers.
  struct Case {
    int64_t offset, len;
    size_t skew;
    uint32_t kernel, maxUnaligned;
  } cases[] = {
      {0, 4096, 0, 0, 2097152},     {100, 50, 0, 0, 2097152},   {100, 1000, 3, 0, 2097152},
      {51000, 700, 0, 0, 2097152},  {511, 100000, 1, 0, 1000},  {512, 51200, 0, 1, 2097152},
      {1, 152000, 100, 1, 0},       {153599, 1, 0, 0, 2097152}, {0, 153600, 0, 0, 2097152},
  };
  // One generator runs through all the cases, so each writes new bytes and a read cannot match
  // what an earlier case left.
  std::mt19937 g(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " len " << c.len << " skew " << c.skew
                                      << " kernel " << c.kernel);
    Buffer w(static_cast<size_t>(c.len), c.skew);
    for (int64_t i = 0; i < c.len; ++i) w.data[i] = static_cast<uint8_t>(g());
    // Taken anew for each case, because the earlier ones have changed the disk. Patching in the
    // written bytes turns it into the expected image.
    std::vector<uint8_t> before = image(0, 0, kDiskBytes);
    DiotRun r = runReq(DIOT_RUN, v, m, 1, c.offset, w.data, static_cast<uint64_t>(c.len), c.kernel, c.maxUnaligned);
    ASSERT_EQ(r.result, 0);
    std::vector<uint8_t> after = image(0, 0, kDiskBytes);
    for (int64_t i = 0; i < c.len; ++i) before[static_cast<size_t>(diskOffset(c.offset + i))] = w.data[i];
    ASSERT_TRUE(before == after) << "disk bytes differ from the expected ones";
    Buffer back(static_cast<size_t>(c.len), c.skew);
    DiotRun rr = runReq(DIOT_RUN, v, m, 0, c.offset, back.data, static_cast<uint64_t>(c.len), c.kernel, c.maxUnaligned);
    ASSERT_EQ(rr.result, 0);
    ASSERT_EQ(0, std::memcmp(back.data, w.data, static_cast<size_t>(c.len)));
  }
}

TEST_F(PhysIo, ConcatenatedVolumeCrossesFromDiskToDisk) {
  disks({kDiskBytes, kDiskBytes});
  Vol v = volume(FS_GLOM_CONCAT, 0, 2);
  // Each disk holds 14336 blocks, so the extent starts at 14316: 20 blocks lie on disk 0 and the
  // other 44 at the start of disk 1's space.
  const int64_t perDisk = (kDiskBytes >> 9) - 2048;
  // One extent of 64 blocks starting 20 blocks before the end of disk 0.
  Map m = compactMap(512, {{perDisk - 20, 64}});
  // 32768 - 300 = 32468 bytes written at offset 150 leave 150 bytes free at both ends of the
  // extent, so the first and the last block are both partial.
  Buffer w(64 * 512 - 300, 7);
  for (size_t i = 0; i < 64 * 512 - 300; ++i) w.data[i] = static_cast<uint8_t>(i * 31);
  DiotRun r = runReq(DIOT_RUN, v, m, 1, 150, w.data, 64 * 512 - 300);
  ASSERT_EQ(r.result, 0);
  const int64_t end0 = kDiskBytes;
  auto d0 = image(0, end0 - 20 * 512, 20 * 512);
  auto d1 = image(1, 1 << 20, 44 * 512);
  // Joins the tail of disk 0 and the head of disk 1 into the extent as the file sees it, so one
  // compare covers the crossing.
  std::vector<uint8_t> file(d0);
  file.insert(file.end(), d1.begin(), d1.end());
  EXPECT_EQ(0, std::memcmp(file.data() + 150, w.data, 64 * 512 - 300));
  Buffer back(64 * 512 - 300, 0);
  DiotRun rr = runReq(DIOT_RUN, v, m, 0, 150, back.data, 64 * 512 - 300);
  ASSERT_EQ(rr.result, 0);
  EXPECT_EQ(0, std::memcmp(back.data, w.data, 64 * 512 - 300));
}

TEST_F(PhysIo, HoleBetweenExtentsReadsAsZeros) {
  disks({kDiskBytes});
  Vol v = volume(FS_GLOM_SINGLE, 0, 1);
  // Each entry gives file offset, disk offset, length, disk ordinal and type. Disk offsets count
  // from the volume's space, so 4096 is found at 1 MiB + 4096 in the image.
  Map canon = verboseMap(FS_EXTENT_CANONICAL, {{0, 4096, 4096, 0, FS_EXTENT_DATA},
                                               {4096, 0, 8192, 0, FS_EXTENT_HOLE},
                                               {12288, 65536, 4096, 0, FS_EXTENT_DATA},
                                               {16384, 0, 4096, 0, FS_EXTENT_UNWRITTEN}});
  for (uint32_t kernel : {0u, 1u}) {
    SCOPED_TRACE(kernel);
    Buffer b(20480, 0);
    // Filled with a non-zero byte, so the zeros expected for the hole and the unwritten extent
    // must come from the request.
    std::memset(b.data, 0xCC, 20480);
    DiotRun r = runReq(DIOT_DOIO, v, canon, 0, 0, b.data, 20480, kernel);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(0, std::memcmp(b.data, image(0, (1 << 20) + 4096, 4096).data(), 4096));
    EXPECT_EQ(std::count(b.data + 4096, b.data + 12288, 0), 8192);
    EXPECT_EQ(0, std::memcmp(b.data + 12288, image(0, (1 << 20) + 65536, 4096).data(), 4096));
    EXPECT_EQ(std::count(b.data + 16384, b.data + 20480, 0), 4096);
  }
}

TEST_F(PhysIo, FailedTransferFailsItsRequestAndLaterExtentsAreNotTried) {
  // Disk 1 is a short image: the volume says it is as large as disk 0.
  disks({kDiskBytes, 1 << 20});
  Vol v = volume(FS_GLOM_CONCAT, 0, 2);
  // With its space starting at 0, disk 1 has 1 MiB of real storage, and the second extent at 2 MiB
  // lies wholly past its end.
  v.disk(1)->BlockOffset = 0;
  Map canon = verboseMap(FS_EXTENT_CANONICAL, {{0, 0, 4096, 0, FS_EXTENT_DATA},
                                               {4096, 2 << 20, 4096, 1, FS_EXTENT_DATA},
                                               {8192, 8192, 4096, 0, FS_EXTENT_DATA}});
  Buffer w(12288, 0);
  std::memset(w.data, 0x3C, 12288);
  const auto third = image(0, (1 << 20) + 8192, 4096);
  DiotRun r = runReq(DIOT_DOIO, v, canon, 1, 0, w.data, 12288);
  EXPECT_EQ(r.result, -1);
  // The first extent was written before the failure and stays written. The third must still hold
  // its old bytes, which shows the request stopped at the second.
  EXPECT_EQ(image(0, 1 << 20, 4096), std::vector<uint8_t>(4096, 0x3C));
  EXPECT_EQ(image(0, (1 << 20) + 8192, 4096), third);
  const std::string console = host_->console();
  EXPECT_NE(console.find("retry 2 physIO WRITE failed"), std::string::npos) << console;
  EXPECT_NE(console.find("physIO WRITE failed"), std::string::npos);
  // A read that meets the end of the short disk fails the same way.
  DiotRun rr = runReq(DIOT_DOIO, v, canon, 0, 0, w.data, 12288);
  EXPECT_EQ(rr.result, -1);
}

TEST_F(PhysIo, DiskWithoutHandleFailsInsteadOfReportingSuccess) {
  // The size of 0 hands over no disk for ordinal 1, though the volume still lists two.
  disks({kDiskBytes, 0});
  Vol v = volume(FS_GLOM_CONCAT, 0, 2);
  Map canon = verboseMap(FS_EXTENT_CANONICAL, {{0, 0, 4096, 1, FS_EXTENT_DATA}});
  Buffer b(4096, 0);
  EXPECT_EQ(runReq(DIOT_DOIO, v, canon, 0, 0, b.data, 4096).result, -1);
  EXPECT_EQ(runReq(DIOT_DOIO, v, canon, 1, 0, b.data, 4096).result, -1);
  // Through the engine the map is refused before any transfer.
  Map m = compactMap(512, {{(kDiskBytes >> 9) - 2048, 8}});
  EXPECT_EQ(runReq(DIOT_RUN, v, m, 0, 0, b.data, 4096).result, FS_E_INVALID_MAP);
}

TEST_F(PhysIo, FailedUserCopyIsVisible) {
  disks({kDiskBytes});
  Vol v = volume(FS_GLOM_SINGLE, 0, 1);
  Map m = compactMap(512, {{0, 64}});
  // An address the process has not mapped.
  void* bad = reinterpret_cast<void*>(uintptr_t(0x10000));
  // Tries the copy in both directions, as each can fail by itself.
  EXPECT_EQ(runReq(DIOT_COPY, v, m, 1, 0, bad, 512).result, -1);
  EXPECT_EQ(runReq(DIOT_COPY, v, m, 0, 0, bad, 512).result, -1);
  // An unaligned write from it fails before the disk is written.
  const auto before = image(0, 1 << 20, 4096);
  EXPECT_NE(runReq(DIOT_RUN, v, m, 1, 100, bad, 50).result, 0);
  EXPECT_EQ(image(0, 1 << 20, 4096), before);
}

TEST_F(PhysIo, StripeThreadsMoveUserBuffersOnFourDisks) {
  disks({kDiskBytes, kDiskBytes, kDiskBytes, kDiskBytes});
  // The stripe unit is 65536 bytes over four disks. The map's 4096 blocks make 2 MiB, which is 32
  // units, or eight per disk.
  Vol v = volume(FS_GLOM_NTSTRIPE, 65536, 4);
  Map m = compactMap(512, {{0, 4096}});
  ASSERT_EQ(chardev_ioctl(fd_, DIOT_OPEN, 2), 0);
  int rv = chardev_ioctl(fd_, DIOT_POOLS);
  EXPECT_EQ(rv, 1002);  // one live pool of two threads
  for (size_t skew : {size_t(0), size_t(5)}) {
    SCOPED_TRACE(skew);
    const size_t n = 2 << 20;
    Buffer w(n, skew);
    // i * 7 alone repeats every 256 bytes and would make all units alike. Adding the unit number
    // makes swapped units show, and adding the skew makes the second pass differ from the first.
    for (size_t i = 0; i < n; ++i) w.data[i] = static_cast<uint8_t>(i * 7 + skew + i / 65536);
    DiotRun r{};
    r = runReq(DIOT_RUN, v, m, 1, 0, w.data, n);
    ASSERT_EQ(r.result, 0);
    for (int unit = 0; unit < 32; ++unit) {
      // Unit u lies on disk u % 4 at row u / 4: unit 5 is on disk 1, 65536 bytes into the volume's
      // space.
      auto d = image(static_cast<size_t>(unit % 4), (1 << 20) + (unit / 4) * 65536, 65536);
      ASSERT_EQ(0, std::memcmp(d.data(), w.data + unit * 65536, 65536)) << unit;
    }
    Buffer back(n, skew);
    DiotRun rr = runReq(DIOT_RUN, v, m, 0, 0, back.data, n);
    ASSERT_EQ(rr.result, 0);
    ASSERT_EQ(0, std::memcmp(back.data, w.data, n));
  }
  // The same pool must have served both passes, and closing must then bring the count to 0.
  EXPECT_EQ(chardev_ioctl(fd_, DIOT_POOLS), 1002);
  ASSERT_EQ(chardev_ioctl(fd_, DIOT_CLOSE), 0);
  EXPECT_EQ(chardev_ioctl(fd_, DIOT_POOLS), 0);
}
