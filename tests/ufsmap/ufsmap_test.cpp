// brimvexufsmod in kernelhost, driven through its device socket, mapping files
// of a real ext4 on a loop-device disk; the mapped blocks are checked on the
// whole-disk device with O_DIRECT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "fixtures/ufs_vectors.h"
#include "lan/records.h"
#include "platform/chardev.h"
#include "ufsmap/ufsmap.h"

namespace {

// Appended to the temporary directory's path, so the device node opened is the one under this
// test's own directory.
constexpr const char* kDevice = "/devices/pseudo/brimvexufsmod@0:character";
// Fills the caller's buffer before each call; bytes that still hold it afterwards were not copied
// out by the driver.
constexpr uint8_t kSentinel = 0xA5;

// i * 13 repeats every 256 bytes, so without the last term all 4 KiB blocks would be equal. Adding
// i >> 12 makes block 1 start with seed + 1 where block 0 starts with seed, so a map that mixes up
// neighbouring blocks fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 12));
  return v;
}

// The outcome of one GETMAP. The header and extents are decoded even when the call fails, because
// a partial map comes with both an error status and a filled buffer.
struct Map {
  int status = 0;  // 0, or the errno of the failed ioctl (the driver's status)
  FSMapInfo header{};
  std::vector<CompactExtent> extents;
  std::vector<uint8_t> buffer;  // the whole caller buffer after the call
};

// Builds the volume first, then the host that loads the driver, then opens the device, and takes
// them down in reverse. The driver starts without vectors in each test, so a test calls initOk
// before it expects a map.
class UfsMap : public ::testing::Test {
 protected:
  // Read in SetUp, after construction, so a derived fixture can choose a larger volume.
  virtual int volumeMiB() const { return 64; }
  void SetUp() override {
    RIG_SKIP_UNLESS_AVAILABLE();
    rig_ = std::make_unique<rig::Rig>(tmp_.path(), volumeMiB());
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    host_ = std::make_unique<rig::KernelHost>(
        tmp_.path(), std::vector<std::string>{rig::buildDir() + "/lib/brimvexufsmod.so"});
    ASSERT_TRUE(host_->ok()) << host_->error();
    dev_ = chardev_open((tmp_.path() + kDevice).c_str(), O_RDWR);
    ASSERT_GE(dev_, 0) << "open device: " << strerror(errno);
  }
  void TearDown() override {
    // dev_ is still -1 when SetUp skipped or failed before the open.
    if (dev_ >= 0) chardev_close(dev_);
    host_.reset();  // unloads before the volume goes
    rig_.reset();
  }

  UfsVectors vectors() const { return rig::ufsVectors(*host_); }
  // The driver's status arrives as errno. It is cleared first so that a value left by an earlier
  // call cannot be taken for it.
  int ioctl(int cmd, void* arg) {
    errno = 0;
    return chardev_ioctl(dev_, cmd, arg) == 0 ? 0 : errno;
  }
  // Takes a copy, so whatever the driver does through the pointer leaves the caller's vectors as
  // they were.
  int init(UfsVectors v) { return ioctl(UFS_IOCTL_INIT, &v); }
  void initOk() {
    UfsVectors v = vectors();
    // Shows a symbol the host could not resolve here, rather than as a refused INIT.
    ASSERT_NE(v.bmap_read, 0u);
    ASSERT_EQ(init(v), 0);
  }

  std::string file(const std::string& name) const { return rig_->volume().vol + "/" + name; }
  // There is no O_TRUNC, so a second call at a higher offset keeps the first data and leaves a
  // hole between them. The fsync makes the file system place the blocks before they are mapped or
  // read from the raw disk.
  void writeFile(const std::string& name, const std::vector<uint8_t>& data, off_t at = 0) {
    int fd = open(file(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), ssize_t(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }

  // One GETMAP of the file, opened read-only as the back end does; end -1: its size.
  Map getmap(const std::string& name, int64_t start, uint32_t room, int32_t flags,
             int fdOverride = -2, int64_t inodeOverride = -1) {
    Map m;
    int fd = open(file(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    struct stat st {};
    fstat(fd, &st);
    m.buffer.assign(room, kSentinel);
    UfsMapRequest req{};
    // -2 stands for the descriptor just opened, and a negative inodeOverride for the file's real
    // inode. Overriding just one of them gives a request whose descriptor and inode disagree.
    req.fd = fdOverride == -2 ? fd : fdOverride;
    req.inode = int32_t(inodeOverride >= 0 ? inodeOverride : int64_t(st.st_ino));
    req.startOffset = start;
    req.bufferSize = room;
    req.flags = flags;
    req.endOffset = st.st_size;
    req.mapBuffer = reinterpret_cast<uintptr_t>(m.buffer.data());
    m.status = ioctl(UFS_IOCTL_GETMAP, &req);
    // The file must stay open until the call returns, because the request names it by descriptor.
    close(fd);
    // With less room than a header, m.header keeps its zeros and the loop below finds no extents.
    if (room >= sizeof(FSMapInfo)) std::memcpy(&m.header, m.buffer.data(), sizeof m.header);
    // Extent i lies at 64 + 16 * i, behind the 64-byte header; a room of 96 holds two. The second
    // condition keeps the loop inside the buffer even when a refused call left sentinel bytes in
    // nExtents.
    for (int32_t i = 0; i < m.header.nExtents && 64 + 16 * size_t(i + 1) <= room; ++i) {
      CompactExtent e;
      std::memcpy(&e, m.buffer.data() + 64 + 16 * i, sizeof e);
      m.extents.push_back(e);
    }
    return m;
  }

  // Every mapped byte read from the whole disk (slice offset + block * 512)
  // equals the file's byte at that offset, up to the file's size.
  void expectOnDisk(const std::string& name, const Map& m) {
    int fd = open(file(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    fstat(fd, &st);
    // Starts from the offset the driver reports, which is rounded down to a block and may be lower
    // than the one requested.
    int64_t off = m.header.fileOffset;
    constexpr int64_t kChunk = 8 << 20;
    for (const CompactExtent& e : m.extents) {
      // Extents cover whole blocks, so the last may reach past the end of the file; only bytes the
      // file really has are compared.
      int64_t len = std::min<int64_t>(e.nBlocks * 512, st.st_size - off);
      ASSERT_GT(len, 0);
      for (int64_t done = 0; done < len; done += kChunk) {
        size_t n = size_t(std::min(kChunk, len - done));
        std::vector<uint8_t> want(n);
        ASSERT_EQ(pread(fd, want.data(), n, off + done), ssize_t(n));
        std::vector<uint8_t> got = rig::readRaw(
            rig_->volume().whole, rig_->volume().sliceOffset + e.BlockOffset * 512 + done, n);
        ASSERT_EQ(got, want) << "extent at file offset " << off << ", block " << e.BlockOffset
                             << ", " << done << " bytes in";
      }
      off += e.nBlocks * 512;
    }
    close(fd);
  }

  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> rig_;
  std::unique_ptr<rig::KernelHost> host_;
  int dev_ = -1;
};

// 1 MiB is 2048 blocks of 512 bytes, and one extent makes the message 64 + 16 = 80 bytes long.
TEST_F(UfsMap, ContiguousMegabyteIsOneExtent) {
  initOk();
  auto data = pattern(1 << 20, 1);
  writeFile("mb", data);
  Map m = getmap("mb", 0, 65536 - 256, 0);
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m.header.nExtents, 1);
  EXPECT_EQ(m.header.msgLen, 80u);
  EXPECT_EQ(m.header.fileBytes, 1048576);
  EXPECT_EQ(m.header.fileOffset, 0);
  EXPECT_EQ(m.header.vendorStatus, 0u);
  EXPECT_EQ(m.header.extentType, 0u);
  EXPECT_EQ(m.header.fileSize, 0);
  EXPECT_EQ(m.header.allocation, 0);
  ASSERT_EQ(m.extents.size(), 1u);
  EXPECT_EQ(m.extents[0].nBlocks, 2048);
  expectOnDisk("mb", m);
  // Only header and extents are copied out.
  EXPECT_EQ(m.buffer[80], kSentinel);

  // Offset 1000 lies in block 1, so the map starts at 512, covers 512 bytes less, and begins one
  // disk block later than the full map.
  Map from1000 = getmap("mb", 1000, 4096, 0);
  ASSERT_EQ(from1000.status, 0);
  EXPECT_EQ(from1000.header.fileOffset, 512);
  EXPECT_EQ(from1000.header.fileBytes, 1048576 - 512);
  ASSERT_EQ(from1000.extents.size(), 1u);
  EXPECT_EQ(from1000.extents[0].BlockOffset, m.extents[0].BlockOffset + 1);
  expectOnDisk("mb", from1000);
}

TEST_F(UfsMap, HoleStopsTheMapUnlessAllocated) {
  initOk();
  auto head = pattern(65536, 2), tail = pattern(65536, 3);
  writeFile("holey", head);
  writeFile("holey", tail, 131072);  // hole 64K..128K

  // Without the allocate flag the map ends at the hole, but the 64 KiB before it are still
  // delivered; vendorStatus tells this stop from one caused by a full buffer.
  Map stop = getmap("holey", 0, 4096, 0);
  EXPECT_EQ(stop.status, UFS_STATUS_PARTIAL);
  EXPECT_EQ(int32_t(stop.header.vendorStatus), UFS_VENDOR_HOLE);
  EXPECT_EQ(stop.header.fileBytes, 65536);
  EXPECT_EQ(stop.header.nExtents, 1);

  Map all = getmap("holey", 0, 4096, UFS_MAP_ALLOCATE);
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(all.header.vendorStatus, 0u);
  EXPECT_EQ(all.header.fileBytes, 196608);
  // A client writing the allocated blocks directly: the file system reads
  // its bytes, not cached zeros of the allocation.
  int64_t off = all.header.fileOffset, block = -1;
  for (const CompactExtent& e : all.extents) {
    if (off + e.nBlocks * 512 > 131072) {
      block = e.BlockOffset + (131072 - 4096 - off) / 512;
      break;
    }
    off += e.nBlocks * 512;
  }
  ASSERT_GE(block, 0);
  auto direct = pattern(4096, 11);
  ASSERT_TRUE(rig::writeRaw(rig_->volume().whole, rig_->volume().sliceOffset + block * 512, direct));
  int fd = open(file("holey").c_str(), O_RDONLY);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(pread(fd, back.data(), back.size(), 131072 - 4096), 4096);
  EXPECT_EQ(back, direct) << "stale cached zeros shadow the disk";

  // The rest of the hole reads as zeros through the file system and on the disk.
  std::vector<uint8_t> mid(65536 - 4096);
  ASSERT_EQ(pread(fd, mid.data(), mid.size(), 65536), ssize_t(mid.size()));
  EXPECT_EQ(mid, std::vector<uint8_t>(mid.size(), 0));
  struct stat st {};
  fstat(fd, &st);
  // Filling the hole must not change the file's size.
  EXPECT_EQ(st.st_size, 196608);
  close(fd);
  expectOnDisk("holey", all);
}

// The free space is broken up first so that the three 4 KiB blocks cannot lie together. A room of
// 96 is the header and two extents, so the map ends after 8192 bytes.
TEST_F(UfsMap, FullBufferEndsThePartialMap) {
  initOk();
  ASSERT_TRUE(rig::fragmentFreeSpace(rig_->volume().vol, 16));
  writeFile("three", pattern(12288, 4));
  Map m = getmap("three", 0, 96, 0);
  EXPECT_EQ(m.status, UFS_STATUS_PARTIAL);
  EXPECT_EQ(m.header.nExtents, 2);
  EXPECT_EQ(m.header.msgLen, 96u);
  EXPECT_EQ(m.header.fileBytes, 8192);
  expectOnDisk("three", m);
}

TEST_F(UfsMap, FragmentedFileBytesAreOnDiskAtEveryExtent) {
  initOk();
  ASSERT_TRUE(rig::fragmentFreeSpace(rig_->volume().vol, 64));
  auto data = pattern(40 * 4096 + 1000, 5);  // the last block partly used
  writeFile("frag", data);
  unlink(file(".rig-filler").c_str());
  Map m = getmap("frag", 0, 65536 - 256, 0);
  ASSERT_EQ(m.status, 0);
  // How the blocks are spread is up to the file system, which may put some side by side, so only a
  // lower bound is checked.
  EXPECT_GT(m.header.nExtents, 20);
  EXPECT_EQ(m.header.msgLen, 64u + 16u * uint32_t(m.header.nExtents));
  // The file ends 1000 bytes into its 41st block, and the map counts that block in full.
  EXPECT_EQ(m.header.fileBytes, 41 * 4096);
  expectOnDisk("frag", m);
}

// The order of the steps matters: GETMAP is refused before any INIT and again after refused ones,
// which shows that a failed INIT leaves the driver uninitialised. Only then does initOk supply
// good vectors. Each refusal also names the missing vector on the host's console.
TEST_F(UfsMap, VectorChecksAndStatuses) {
  writeFile("f", pattern(8192, 6));
  EXPECT_EQ(getmap("f", 0, 4096, 0).status, UFS_STATUS_NOTINIT);

  UfsVectors noWrite = vectors();
  noWrite.bmap_write = 0;
  EXPECT_EQ(init(noWrite), UFS_STATUS_NOVECTOR);
  EXPECT_NE(host_->console().find("Missing bmap_write vector!"), std::string::npos);
  EXPECT_EQ(getmap("f", 0, 4096, 0).status, UFS_STATUS_NOTINIT);

  // An address that is not the kernel's routine is refused, whatever the caller claims.
  UfsVectors forged = vectors();
  forged.bmap_read += 16;
  forged.initialised = 1;
  EXPECT_EQ(init(forged), UFS_STATUS_NOVECTOR);
  EXPECT_NE(host_->console().find("Missing bmap_read vector!"), std::string::npos);
  UfsVectors noVfs = vectors();
  noVfs.ufs_vfsops = 0;
  EXPECT_EQ(init(noVfs), UFS_STATUS_NOVECTOR);
  EXPECT_NE(host_->console().find("Missing vfsop vector!"), std::string::npos);
  EXPECT_EQ(getmap("f", 0, 4096, 0).status, UFS_STATUS_NOTINIT);

  initOk();
  EXPECT_EQ(getmap("f", 0, 4096, 0).status, 0);
  EXPECT_EQ(ioctl(1003, nullptr), UFS_STATUS_BADCMD);
  EXPECT_NE(host_->console().find("Invalid ioctl value:1003..."), std::string::npos);

  // Buffers outside [header, datagram] are refused and left alone.
  for (uint32_t room : {0u, 63u, UFS_MAP_MAX_BYTES + 1}) {
    Map m = getmap("f", 0, room, 0);
    EXPECT_EQ(m.status, UFS_STATUS_NOMEM) << room;
    EXPECT_EQ(m.buffer, std::vector<uint8_t>(room, kSentinel)) << room;
  }
  Map header = getmap("f", 0, 64, 0);  // room for no extent
  EXPECT_EQ(header.status, UFS_STATUS_PARTIAL);
  EXPECT_EQ(header.header.msgLen, 64u);
}

// The descriptor and the inode must name the same open file. Each row breaks one of them and
// leaves the other correct, and the untouched sentinel bytes show that not even a header was
// copied.
TEST_F(UfsMap, UnknownDescriptorOrInodeCopiesNothing) {
  initOk();
  writeFile("a", pattern(8192, 7));
  writeFile("b", pattern(8192, 8));
  struct stat sb {};
  ASSERT_EQ(stat(file("b").c_str(), &sb), 0);
  struct Case {
    const char* what;
    int fd;
    int64_t inode;
  } cases[] = {{"descriptor not open", 999, -1}, {"another file's inode", -2, int64_t(sb.st_ino)},
               {"no such inode", -2, 999999}};
  for (const Case& c : cases) {
    Map m = getmap("a", 0, 4096, 0, c.fd, c.inode);
    EXPECT_EQ(m.status, UFS_STATUS_NOFILE) << c.what;
    EXPECT_EQ(m.buffer, std::vector<uint8_t>(4096, kSentinel)) << c.what;
  }
}

TEST_F(UfsMap, FailedAllocationEndsWithItsOwnStatus) {
  initOk();
  writeFile("sparse", pattern(4096, 9));
  writeFile("sparse", pattern(4096, 10), 65536);
  // Fill the volume so the hole's blocks cannot be had.
  int fd = open(file("filler").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  off_t off = 0;
  // Takes space in 16 MiB pieces and halves the piece at each failure, so it ends only when not
  // even 4096 bytes can be had.
  for (off_t chunk = off_t(16) << 20; chunk >= 4096;)
    if (fallocate(fd, 0, off, chunk) == 0)
      off += chunk;
    else
      chunk /= 2;
  close(fd);
  Map m = getmap("sparse", 0, 4096, UFS_MAP_ALLOCATE);
  EXPECT_EQ(m.status, UFS_STATUS_ALLOCFAIL);
  // The data before the hole is still reported, though the status is that of the failed allocation
  // and not UFS_STATUS_PARTIAL.
  EXPECT_EQ(m.header.fileBytes, 4096);
}

// The test file needs a little over 256 MiB once its holes are filled, more than the default 64
// MiB volume has.
class UfsMapLarge : public UfsMap {
 protected:
  int volumeMiB() const override { return 400; }
};

TEST_F(UfsMapLarge, QuarterGigabyteHoleIsAllocatedInOneRequest) {
  initOk();
  constexpr int64_t MiB = 1 << 20;
  const auto head = pattern(65536, 21), mid = pattern(65536, 22), tail = pattern(65536, 23);
  writeFile("big", head);
  writeFile("big", mid, off_t(100 * MiB));
  writeFile("big", tail, off_t(256 * MiB));
  const int64_t size = 256 * MiB + 65536;
  // 65280 bytes leave room for (65280 - 64) / 16 = 4076 extents, so a file split into several
  // extents still fits one reply.
  Map m = getmap("big", 0, 65536 - 256, UFS_MAP_ALLOCATE);
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m.header.vendorStatus, 0u);
  EXPECT_EQ(m.header.fileBytes, size);
  // The data stays, the holes read as zeros, and the disk under every
  // extent holds what the file system reads there.
  int fd = open(file("big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Known {
    int64_t at;
    const std::vector<uint8_t>* want;
  } parts[] = {{0, &head}, {100 * MiB, &mid}, {256 * MiB, &tail}};
  for (const Known& p : parts) {
    std::vector<uint8_t> got(p.want->size());
    ASSERT_EQ(pread(fd, got.data(), got.size(), p.at), ssize_t(got.size()));
    EXPECT_EQ(got, *p.want) << "data at " << p.at;
  }
  // Samples both holes at their edges and the first also in the middle: right after the head, at
  // 50 MiB, right after the middle data, and the last 4 KiB before the tail.
  for (int64_t at : {int64_t(65536), 50 * MiB, 100 * MiB + 65536, 256 * MiB - 4096}) {
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(pread(fd, got.data(), got.size(), at), 4096);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0)) << "hole at " << at;
  }
  close(fd);
  expectOnDisk("big", m);
}

// Builds its own rig because the volume needs the inline_data option, which keeps very small files
// inside the inode. The 12 bytes then have no disk block to map, and the driver must answer
// UFS_STATUS_BMAPFAIL.
TEST(UfsMapInline, UnmappableExtentFailsTheMap) {
  RIG_SKIP_UNLESS_AVAILABLE();
  rig::TempDir tmp;
  rig::Rig r(tmp.path(), 16, "c1t0d0", "-O inline_data");
  ASSERT_TRUE(r.ok()) << r.error();
  // Declared after the rig, so it is destroyed first and the driver is gone before the volume, as
  // in the fixture's TearDown.
  rig::KernelHost host(tmp.path(), {rig::buildDir() + "/lib/brimvexufsmod.so"});
  ASSERT_TRUE(host.ok()) << host.error();
  int dev = chardev_open((tmp.path() + kDevice).c_str(), O_RDWR);
  ASSERT_GE(dev, 0);
  UfsVectors v{};
  v.ufs_iget = host.symbol("ufs_iget");
  v.bmap_read = host.symbol("bmap_read");
  v.bmap_write = host.symbol("bmap_write");
  v.ufs_vfsops = host.symbol("ufs_vfsops");
  v.ufs_itimes_nolock = host.symbol("ufs_itimes_nolock");
  ASSERT_EQ(chardev_ioctl(dev, UFS_IOCTL_INIT, &v), 0);

  std::string path = r.volume().vol + "/tiny";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(write(fd, "inline bytes", 12), 12);
  ASSERT_EQ(fsync(fd), 0);
  struct stat st {};
  fstat(fd, &st);
  std::vector<uint8_t> buf(4096, kSentinel);
  // startOffset and flags stay zero: map from the beginning, without allocating.
  UfsMapRequest req{};
  req.fd = fd;
  req.inode = int32_t(st.st_ino);
  req.bufferSize = uint32_t(buf.size());
  req.endOffset = st.st_size;
  req.mapBuffer = reinterpret_cast<uintptr_t>(buf.data());
  EXPECT_EQ(chardev_ioctl(dev, UFS_IOCTL_GETMAP, &req), -1);
  EXPECT_EQ(errno, UFS_STATUS_BMAPFAIL);
  close(fd);
  chardev_close(dev);
}

}  // namespace
