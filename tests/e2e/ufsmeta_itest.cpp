// The controller side end to end: brimvexd with libufsmeta over the loop-device
// rig, the block-map module in the kernel host, a client over UDP 5501.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller_stack.h"

using namespace e2e;

namespace {

using Msg = std::vector<uint8_t>;

constexpr size_t kVolInfo = 88;   // VolInfo in the GetVolume reply
constexpr size_t kMap = 160;      // FSMapInfo in the GetInitialMap reply

struct Extent {
  int64_t block, nBlocks;
};

class UfsmetaE2E : public ControllerStackTest {
 protected:
  Msg getVolume() { return udpExchange(getVolumeMsg(++id, vol.vol), 5000); }
  Msg getInitialMap(const std::string& file, uint32_t intention, int64_t alloc = -1, uint32_t lease = 0) {
    return udpExchange(getInitialMapMsg(++id, vol.vol, file, intention, -1, alloc, lease), 5000);
  }
  int32_t setSize(uint32_t key, int64_t size) { return get<int32_t>(udpExchange(setSizeMsg(++id, key, size)), 48); }
  int32_t closeFile(uint32_t key, int64_t size) { return get<int32_t>(udpExchange(closeMsg(++id, key, size)), 48); }
  static std::vector<Extent> extents(const Msg& r) {
    std::vector<Extent> out;
    int32_t n = get<int32_t>(r, kMap + 24);
    for (int32_t i = 0; i < n; ++i)
      out.push_back({get<int64_t>(r, kMap + 64 + 16 * i), get<int64_t>(r, kMap + 64 + 16 * i + 8)});
    return out;
  }
  // Disk bytes of [from, to) of the file along the map, through the whole-disk device.
  std::vector<uint8_t> diskBytes(const Msg& r, int64_t from, int64_t to) {
    std::vector<uint8_t> out;
    int64_t fileOff = get<int64_t>(r, kMap + 32);
    for (const Extent& e : extents(r)) {
      int64_t len = e.nBlocks * 512;
      int64_t a = std::max(from, fileOff), b = std::min(to, fileOff + len);
      if (a < b) {
        std::vector<uint8_t> part =
            rig::readRaw(vol.whole, vol.sliceOffset + e.block * 512 + (a - fileOff), static_cast<size_t>(b - a));
        out.insert(out.end(), part.begin(), part.end());
      }
      fileOff += len;
    }
    return out;
  }
  void writeFile(const std::string& rel, const std::vector<uint8_t>& data) {
    int fd = open((vol.vol + rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  int64_t sizeOf(const std::string& rel) {
    struct stat st {};
    stat((vol.vol + rel).c_str(), &st);
    return st.st_size;
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + i / 4096);
  return v;
}

}  // namespace

TEST_F(UfsmetaE2E, VolumeMapsGrowthAndDirectWrites) {
  Msg gv = getVolume();
  ASSERT_GE(gv.size(), 192u + 80u);
  ASSERT_EQ(get<int32_t>(gv, 48), 0);
  ASSERT_EQ(get<uint32_t>(gv, kVolInfo + 20), 1u) << "nDisks";
  EXPECT_EQ(get<uint32_t>(gv, kVolInfo + 24), 512u);
  const size_t disk = kVolInfo + 104;
  EXPECT_EQ(get<int64_t>(gv, disk + 16), 32);  // IDoffset
  EXPECT_EQ(get<uint32_t>(gv, disk + 40), 4u);
  EXPECT_EQ(get<int64_t>(gv, disk + 24), vol.sliceOffset / 512);
  std::vector<uint8_t> s0 = rig::readRaw(vol.whole, 0, 512);
  ASSERT_EQ(s0.size(), 512u);
  EXPECT_EQ(std::memcmp(&gv[disk], &s0[32], 4), 0) << "DiskID is the signature in sector 0";

  // A file written through the mount: its extents hold its bytes.
  std::vector<uint8_t> data = pattern(300 * 1024 + 123, 7);
  writeFile("/data.bin", data);
  Msg im = getInitialMap("/data.bin", 1);
  ASSERT_EQ(get<int32_t>(im, 48), 0);
  EXPECT_EQ(get<int64_t>(im, kMap), static_cast<int64_t>(data.size()));
  ASSERT_FALSE(extents(im).empty());
  EXPECT_EQ(diskBytes(im, 0, static_cast<int64_t>(data.size())), data);
  EXPECT_EQ(closeFile(get<uint32_t>(im, 56), -1), 0);

  // Write intent with an allocation beyond the size: grown, new blocks zero.
  std::vector<uint8_t> head = pattern(8192, 3);
  writeFile("/grow.bin", head);
  Msg wm = getInitialMap("/grow.bin", 2, 1 << 20);
  ASSERT_TRUE(get<int32_t>(wm, 48) == 0 || get<int32_t>(wm, 48) == 1) << get<int32_t>(wm, 48);
  EXPECT_EQ(sizeOf("/grow.bin"), 1 << 20);
  EXPECT_EQ(get<int64_t>(wm, kMap), 8192);  // the logical size
  ASSERT_GE(get<int64_t>(wm, kMap + 32) + get<int64_t>(wm, kMap + 40), 1 << 20);
  EXPECT_EQ(diskBytes(wm, 0, 8192), head);
  std::vector<uint8_t> grown = diskBytes(wm, 8192, 1 << 20);
  ASSERT_EQ(grown.size(), size_t((1 << 20) - 8192));
  EXPECT_EQ(std::count(grown.begin(), grown.end(), 0), static_cast<long>(grown.size()));

  // A client writes the disk straight at a mapped block; the controller's
  // mount reads it after SetSize and Close.
  std::vector<uint8_t> direct = pattern(4096, 99);
  int64_t fileOff = get<int64_t>(wm, kMap + 32), target = -1;
  for (const Extent& e : extents(wm)) {
    if (8192 >= fileOff && 8192 + 4096 <= fileOff + e.nBlocks * 512) target = vol.sliceOffset + e.block * 512 + (8192 - fileOff);
    fileOff += e.nBlocks * 512;
  }
  ASSERT_GE(target, 0);
  {
    int fd = open(vol.whole.c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
    std::memcpy(buf, direct.data(), 4096);
    ASSERT_EQ(pwrite(fd, buf, 4096, target), 4096);
    std::free(buf);
    close(fd);
  }
  uint32_t key = get<uint32_t>(wm, 56);
  EXPECT_EQ(setSize(key, 8192 + 4096), 0);
  EXPECT_EQ(closeFile(key, 8192 + 4096), 0);
  EXPECT_EQ(sizeOf("/grow.bin"), 8192 + 4096);  // trimmed to the logical size
  std::vector<uint8_t> back(4096);
  int fd = open((vol.vol + "/grow.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, back.data(), back.size(), 8192), 4096);
  close(fd);
  EXPECT_EQ(back, direct);
}

TEST_F(UfsmetaE2E, ExpiredLeaseTrimsOnlyWhatTheBackEndGrew) {
  ASSERT_EQ(get<int32_t>(getVolume(), 48), 0);
  writeFile("/w.bin", pattern(4096, 1));
  writeFile("/r.bin", pattern(4096, 2));
  // The reader's lease first, so it has ended by the time the writer's has.
  Msg rm = getInitialMap("/r.bin", 1, -1, 1000);
  ASSERT_EQ(get<int32_t>(rm, 48), 0);
  Msg wm = getInitialMap("/w.bin", 2, 256 * 1024, 1000);
  ASSERT_TRUE(get<int32_t>(wm, 48) == 0 || get<int32_t>(wm, 48) == 1);
  EXPECT_EQ(sizeOf("/w.bin"), 256 * 1024);
  // Someone appends to the read file while its lease runs.
  {
    int fd = open((vol.vol + "/r.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "more", 4), 4);
    close(fd);
  }
  // No Close: the purge thread ends both leases (lease, grace and one period).
  EXPECT_TRUE(waitFor([&] { return sizeOf("/w.bin") == 4096; }, 45000)) << sizeOf("/w.bin");
  EXPECT_EQ(sizeOf("/r.bin"), 4096 + 4);
}
