// The controller side end to end: brimvexd with libufsmeta over the loop-device
// rig, the block-map module in the kernel host, a client over UDP 5501.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "controller_stack.h"
#include "lan/header.h"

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
  // Room for a busy machine: a healthy daemon answers in milliseconds.
  static constexpr int kReplyMs = 30000;
  Msg getVolume() { return udpExchange(getVolumeMsg(++id, vol.vol), kReplyMs); }
  Msg getInitialMap(const std::string& file, uint32_t intention, int64_t alloc = -1, uint32_t lease = 0) {
    return udpExchange(getInitialMapMsg(++id, vol.vol, file, intention, -1, alloc, lease), kReplyMs);
  }
  Msg extendedMap(uint32_t key, int64_t start, int64_t length, int64_t size = -1, int64_t alloc = -1) {
    return udpExchange(extendedMapMsg(++id, key, start, length, size, alloc), kReplyMs);
  }
  // The result field of a reply; INT32_MIN when there was none.
  static int32_t result(const Msg& r) { return r.size() >= 52 ? get<int32_t>(r, 48) : INT32_MIN; }
  int32_t setSize(uint32_t key, int64_t size) { return result(udpExchange(setSizeMsg(++id, key, size), kReplyMs)); }
  int32_t closeFile(uint32_t key, int64_t size) { return result(udpExchange(closeMsg(++id, key, size), kReplyMs)); }
  // Bytes free on the volume, as the file system counts them.
  int64_t freeBytes() {
    struct statvfs sv {};
    EXPECT_EQ(statvfs(vol.vol.c_str(), &sv), 0);
    return static_cast<int64_t>(sv.f_bfree) * static_cast<int64_t>(sv.f_frsize);
  }
  // Writes data straight at file offset `at` on the disk, along the map r.
  void writeDirect(const Msg& r, int64_t at, const std::vector<uint8_t>& data) {
    int64_t fileOff = get<int64_t>(r, kMap + 32);
    int fd = open(vol.whole.c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, data.size()), 0);
    std::memcpy(buf, data.data(), data.size());
    size_t done = 0;
    for (const Extent& e : extents(r)) {
      const int64_t len = e.nBlocks * 512;
      while (done < data.size() && at + static_cast<int64_t>(done) >= fileOff &&
             at + static_cast<int64_t>(done) < fileOff + len) {
        const int64_t off = at + static_cast<int64_t>(done) - fileOff;
        const size_t n = static_cast<size_t>(std::min<int64_t>(len - off, static_cast<int64_t>(data.size() - done)));
        ASSERT_EQ(pwrite(fd, static_cast<uint8_t*>(buf) + done, n, vol.sliceOffset + e.block * 512 + off),
                  static_cast<ssize_t>(n));
        done += n;
      }
      fileOff += len;
    }
    std::free(buf);
    close(fd);
    ASSERT_EQ(done, data.size()) << "the map does not cover the range";
  }
  std::vector<uint8_t> readThroughMount(const std::string& rel, int64_t at, size_t n) {
    std::vector<uint8_t> back(n);
    int fd = open((vol.vol + rel).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    EXPECT_EQ(pread(fd, back.data(), n, at), static_cast<ssize_t>(n));
    close(fd);
    return back;
  }
  // The daemon again, with extra environment variables.
  void restartDaemon(const std::map<std::string, std::string>& env) {
    daemon.stop();
    ASSERT_TRUE(daemon.start({}, env, 60000)) << readFile(daemon.errPath());
  }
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
  // The last block's bytes past the size are zeroed when the size grows: the
  // allocation offered ends at the size.
  EXPECT_EQ(get<int64_t>(im, kMap + 8), static_cast<int64_t>(data.size()));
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
  // Expected after about 36 s; the rest is room for a busy machine.
  EXPECT_TRUE(waitFor([&] { return sizeOf("/w.bin") == 4096; }, 180000)) << sizeOf("/w.bin");
  EXPECT_EQ(sizeOf("/r.bin"), 4096 + 4);
}

TEST_F(UfsmetaE2E, LastCloseNeverTrimsBelowTheLargestSizeReported) {
  constexpr int64_t MiB = 1 << 20;
  ASSERT_EQ(result(getVolume()), 0);
  writeFile("/two.bin", pattern(MiB, 5));
  // Writer A preallocates to 1.5 MiB, writer B to 3 MiB: the back end grew the file.
  Msg a = getInitialMap("/two.bin", 2, 3 * MiB / 2);
  ASSERT_TRUE(result(a) == 0 || result(a) == 1) << result(a);
  Msg b = getInitialMap("/two.bin", 2, 3 * MiB);
  ASSERT_TRUE(result(b) == 0 || result(b) == 1) << result(b);
  ASSERT_EQ(sizeOf("/two.bin"), 3 * MiB);
  // B writes 1.5 to 2.5 MiB straight on the disk and closes there.
  std::vector<uint8_t> mine = pattern(MiB, 77);
  writeDirect(b, 3 * MiB / 2, mine);
  ASSERT_EQ(closeFile(get<uint32_t>(b, 56), 5 * MiB / 2), 0);
  // A, which knows only its own 1.5 MiB, closes last: the file keeps B's bytes.
  ASSERT_EQ(closeFile(get<uint32_t>(a, 56), 3 * MiB / 2), 0);
  EXPECT_EQ(sizeOf("/two.bin"), 5 * MiB / 2);
  EXPECT_EQ(readThroughMount("/two.bin", 3 * MiB / 2, static_cast<size_t>(MiB)), mine);
}

TEST_F(UfsmetaE2E, SetSizeOfAFileGoneOrReplacedReportsIt) {
  ASSERT_EQ(result(getVolume()), 0);
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced by rename" : "unlinked");
    writeFile("/gone.bin", pattern(8192, 9));
    Msg im = getInitialMap("/gone.bin", 2);
    ASSERT_EQ(result(im), 0);
    const uint32_t key = get<uint32_t>(im, 56);
    EXPECT_EQ(setSize(key, 8192), 0);
    if (replace) {
      writeFile("/new.bin", pattern(100, 1));
      ASSERT_EQ(rename((vol.vol + "/new.bin").c_str(), (vol.vol + "/gone.bin").c_str()), 0);
    } else {
      ASSERT_EQ(unlink((vol.vol + "/gone.bin").c_str()), 0);
    }
    EXPECT_EQ(setSize(key, 12288), 101);
    EXPECT_EQ(setSize(key, -1), 101) << "a renewal alone";
    EXPECT_NE(closeFile(key, 12288), 0);
    if (replace) {
      EXPECT_EQ(sizeOf("/gone.bin"), 100) << "the new file was sized";
      unlink((vol.vol + "/gone.bin").c_str());
    }
  }
}

// A file renamed under a lease (a temporary file renamed over the one it
// replaces, a log renamed while written) is followed: maps, sizes and the
// trim at the last close reach it under its new name.
TEST_F(UfsmetaE2E, FileRenamedUnderALeaseIsFollowed) {
  ASSERT_EQ(result(getVolume()), 0);
  writeFile("/tmp.bin", pattern(8192, 5));
  writeFile("/target.bin", pattern(100, 6));
  Msg im = getInitialMap("/tmp.bin", 2, 1 << 20);
  ASSERT_EQ(result(im), 0);
  const uint32_t key = get<uint32_t>(im, 56);
  ASSERT_EQ(sizeOf("/tmp.bin"), 1 << 20);
  ASSERT_EQ(rename((vol.vol + "/tmp.bin").c_str(), (vol.vol + "/target.bin").c_str()), 0);
  EXPECT_EQ(setSize(key, 10000), 0);
  Msg em = extendedMap(key, 0, -1, 10000, 2 << 20);
  ASSERT_TRUE(result(em) == 0 || result(em) == 1) << result(em);
  EXPECT_EQ(sizeOf("/target.bin"), 2 << 20) << "grown under its new name";
  EXPECT_EQ(closeFile(key, 12345), 0);
  EXPECT_EQ(sizeOf("/target.bin"), 12345) << "trimmed under its new name";
  std::vector<uint8_t> head(8192);
  int fd = open((vol.vol + "/target.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, head.data(), head.size(), 0), 8192);
  close(fd);
  EXPECT_EQ(head, pattern(8192, 5));
}

TEST_F(UfsmetaE2E, WritefillRefusesAllocationsBeyondTheFileSystem) {
  restartDaemon({{"WRITEFILL", "1"}});
  ASSERT_EQ(result(getVolume()), 0);
  writeFile("/wf.bin", pattern(8192, 4));
  const int64_t beyondFree = freeBytes() + (8 << 20);
  for (int64_t alloc : {INT64_MAX, int64_t{1} << 62, int64_t{1} << 43, beyondFree}) {
    SCOPED_TRACE("allocation " + std::to_string(alloc));
    // At the first map of a file, and under a lease.
    Msg im = getInitialMap("/wf.bin", 2, alloc);
    ASSERT_GE(im.size(), 52u) << "no reply";
    EXPECT_EQ(result(im), -1);
    ASSERT_EQ(result(getVolume()), 0) << "the daemon answers the next request";
    EXPECT_EQ(sizeOf("/wf.bin"), 8192);
    Msg lease = getInitialMap("/wf.bin", 2);
    ASSERT_EQ(result(lease), 0);
    const uint32_t key = get<uint32_t>(lease, 56);
    Msg em = extendedMap(key, 0, -1, -1, alloc);
    ASSERT_GE(em.size(), 52u) << "no reply";
    EXPECT_EQ(result(em), -1);
    EXPECT_EQ(sizeOf("/wf.bin"), 8192);
    EXPECT_EQ(closeFile(key, -1), 0);
  }
  ASSERT_EQ(daemon.process().wait(0), -1) << "daemon ended\n" << readFile(daemon.errPath());
}

TEST_F(UfsmetaE2E, FailedAllocationOfAFullVolumeIsGivenBack) {
  constexpr int64_t MiB = 1 << 20;
  for (bool writefill : {false, true}) {
    SCOPED_TRACE(writefill ? "growth by zeros" : "sparse growth");
    if (writefill) restartDaemon({{"WRITEFILL", "1"}});
    ASSERT_EQ(result(getVolume()), 0);
    writeFile("/full.bin", pattern(4096, 3));
    Msg im = getInitialMap("/full.bin", 2);
    ASSERT_EQ(result(im), 0);
    const uint32_t key = get<uint32_t>(im, 56);
    // Fill the volume up to a few MiB.
    {
      int fd = open((vol.vol + "/filler").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fallocate(fd, 0, 0, freeBytes() - 4 * MiB), 0) << std::strerror(errno);
      ASSERT_EQ(fsync(fd), 0);
      close(fd);
    }
    // All that is free, as the file system counts it: some of it is kept
    // back for the file system's own use, so the allocation runs out.
    const int64_t before = freeBytes();
    Msg em = extendedMap(key, 0, -1, -1, 4096 + before / 4096 * 4096);
    ASSERT_GE(em.size(), 52u) << "no reply";
    // Both forms: the file could not grow, which clients take for a full volume.
    EXPECT_EQ(result(em), FS_E_NOGROWTH);
    EXPECT_EQ(sizeOf("/full.bin"), 4096) << "the failed request's growth stays";
    EXPECT_GE(freeBytes(), before - MiB / 4) << "the volume stays full";
    EXPECT_EQ(closeFile(key, -1), 0);
    EXPECT_EQ(sizeOf("/full.bin"), 4096);
    ASSERT_EQ(unlink((vol.vol + "/filler").c_str()), 0);
    ASSERT_EQ(unlink((vol.vol + "/full.bin").c_str()), 0);
    sync();
  }
}

TEST_F(UfsmetaE2E, MapsAgainAfterTheKernelHostRestarts) {
  ASSERT_EQ(result(getVolume()), 0);
  std::vector<uint8_t> data = pattern(64 * 1024 + 17, 11);
  writeFile("/k.bin", data);
  Msg first = getInitialMap("/k.bin", 1);
  ASSERT_EQ(result(first), 0);
  EXPECT_EQ(closeFile(get<uint32_t>(first, 56), -1), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    // The device is held open by the daemon, so the module refuses to unload:
    // the administrator kills the host and starts it again.
    kh.kill(SIGKILL);
    if (round == 1) {
      // While no host serves the module, maps fail and the daemon goes on.
      Msg down = getInitialMap("/k.bin", 1);
      ASSERT_GE(down.size(), 52u) << "no reply";
      EXPECT_EQ(result(down), 408);
    }
    const std::string ready = root / "kernelhost.ready";
    unlink(ready.c_str());
    ASSERT_TRUE(kh.start({binPath("kernelhost"), "--ready", ready, libPath("brimvexufsmod.so")},
                         {{"BRIMVEX_ROOT", root.path()}}, root / "kernelhost.out", root / "kernelhost.err"));
    ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 60000))
        << readFile(root / "kernelhost.err");
    Msg again = getInitialMap("/k.bin", 1);
    ASSERT_EQ(result(again), 0) << readFile(daemon.logPath()).substr(0, 4000);
    EXPECT_EQ(diskBytes(again, 0, static_cast<int64_t>(data.size())), data);
    EXPECT_EQ(closeFile(get<uint32_t>(again, 56), -1), 0);
  }
}

TEST_F(UfsmetaE2E, MapsWriteTheFileWithoutFlushingTheDisk) {
  // Flush requests completed by the slice's device (field 16 of its block statistics).
  const std::string stat = "/sys/block/" + vol.slice.substr(vol.slice.rfind('/') + 1) + "/stat";
  auto flushes = [&]() -> int64_t {
    std::istringstream in(readFile(stat));
    std::vector<int64_t> f;
    for (int64_t v; in >> v;) f.push_back(v);
    return f.size() >= 16 ? f[15] : -1;
  };
  if (flushes() < 0) GTEST_SKIP() << "skipped: " << stat << " counts no flush requests";
  ASSERT_EQ(result(getVolume()), 0);
  std::vector<uint8_t> data = pattern(256 * 1024, 21);
  writeFile("/flush.bin", data);
  auto map = [&]() {
    Msg m = getInitialMapMsg(++id, vol.vol, "/flush.bin", 1);
    put<uint32_t>(m, 72, 8);  // the lease ends with the reply
    return udpExchange(m, kReplyMs);
  };
  constexpr int kMaps = 40;
  // Pages written through the mount and not yet on the disk reach it with each map.
  for (int i = 0; i < kMaps; ++i) {
    int fd = open((vol.vol + "/flush.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &i, sizeof i, 4096 * (i % 64)), static_cast<ssize_t>(sizeof i));
    close(fd);
    std::memcpy(&data[4096 * (i % 64)], &i, sizeof i);
    Msg r = map();
    ASSERT_EQ(result(r), 0);
    ASSERT_EQ(diskBytes(r, 0, static_cast<int64_t>(data.size())), data) << "map " << i;
  }
  // Nothing left to write: maps of the file make the disk flush nothing.
  sync();
  const int64_t before = flushes();
  for (int i = 0; i < kMaps; ++i) ASSERT_EQ(result(map()), 0);
  EXPECT_LT(flushes() - before, kMaps / 2);
}

// A page of the file's last block cached on the controller (a reader of its
// mount) before a client wrote that block straight on the disk: the size
// changes the controller makes (the growth of an allocation, the trim at the
// last close) keep the client's bytes. The controller is started afresh
// first, so it knows nothing of the file.
TEST_F(UfsmetaE2E, SizeChangesKeepDirectWritesUnderACachedPage) {
  for (bool writefill : {false, true}) {
    SCOPED_TRACE(writefill ? "growth by zeros" : "sparse growth");
    restartDaemon(writefill ? std::map<std::string, std::string>{{"WRITEFILL", "1"}}
                            : std::map<std::string, std::string>{});
    ASSERT_EQ(result(getVolume()), 0);
    writeFile("/eof.bin", pattern(5000, 1));
    Msg im = getInitialMap("/eof.bin", 2);
    ASSERT_EQ(result(im), 0);
    const uint32_t key = get<uint32_t>(im, 56);
    ASSERT_EQ(readThroughMount("/eof.bin", 0, 5000), pattern(5000, 1));
    // Whole sectors, as a client writes them; the file keeps its first 904.
    // (Another seed than the file's: pattern() repeats every 4096 bytes.)
    const std::vector<uint8_t> sectors = pattern(1024, 77);
    const std::vector<uint8_t> direct(sectors.begin(), sectors.begin() + 904);
    writeDirect(im, 4096, sectors);
    if (HasFatalFailure()) return;

    Msg em = extendedMap(key, 0, -1, 5000, 1 << 20);
    ASSERT_TRUE(result(em) == 0 || result(em) == 1) << result(em);
    ASSERT_EQ(sizeOf("/eof.bin"), 1 << 20);
    EXPECT_EQ(diskBytes(im, 4096, 5000), direct) << "after the growth";
    EXPECT_EQ(closeFile(key, 5000), 0);
    EXPECT_EQ(sizeOf("/eof.bin"), 5000);
    Msg after = getInitialMap("/eof.bin", 1);
    ASSERT_EQ(result(after), 0);
    EXPECT_EQ(diskBytes(after, 4096, 5000), direct) << "after the trim";
    EXPECT_EQ(readThroughMount("/eof.bin", 4096, 904), direct);
    EXPECT_EQ(closeFile(get<uint32_t>(after, 56), -1), 0);
    ASSERT_EQ(unlink((vol.vol + "/eof.bin").c_str()), 0);
  }
}

// The controller killed while a file holds more on disk than its size (an
// allocation under a lease): started again, it maps the file with the last
// size a client set. It gives nothing of the allocation back (the writer of
// the earlier run may still write there); the writer's size set over NFS
// settles the file.
TEST_F(UfsmetaE2E, SizeSetBeforeARestartIsTheFileSizeAfterIt) {
  ASSERT_EQ(result(getVolume()), 0);
  // Each file: 5000 bytes, grown to 1 MiB under a lease, its size set to 9000.
  for (const char* rel : {"/kept.bin", "/cut.bin"}) {
    SCOPED_TRACE(rel);
    writeFile(rel, pattern(5000, 1));
    Msg wm = getInitialMap(rel, 2, 1 << 20);
    ASSERT_TRUE(result(wm) == 0 || result(wm) == 1) << result(wm);
    ASSERT_EQ(sizeOf(rel), 1 << 20);
    EXPECT_EQ(get<int64_t>(wm, kMap), 5000);
    EXPECT_EQ(setSize(get<uint32_t>(wm, 56), 9000), 0);
  }
  // Started again, the controller maps the file with its size; a reader's
  // close leaves the size on disk.
  auto afterRestart = [&](const std::string& rel, int64_t size, int64_t onDisk, const char* what) {
    SCOPED_TRACE(what);
    restartDaemon({});
    ASSERT_EQ(result(getVolume()), 0);
    Msg r = getInitialMap(rel, 1);
    ASSERT_EQ(result(r), 0);
    EXPECT_EQ(get<int64_t>(r, kMap), size);
    EXPECT_EQ(closeFile(get<uint32_t>(r, 56), -1), 0);
    EXPECT_EQ(sizeOf(rel), onDisk);
  };
  // Someone else (a writer's size over NFS) sets the size of the second file
  // while the controller is away: what was kept for it no longer holds.
  daemon.stop();
  ASSERT_EQ(truncate((vol.vol + "/cut.bin").c_str(), 25000), 0);
  afterRestart("/cut.bin", 25000, 25000, "size set while the controller was away");
  afterRestart("/kept.bin", 9000, 1 << 20, "size set before the restart");
  afterRestart("/kept.bin", 9000, 1 << 20, "and again after another restart");
  EXPECT_EQ(readThroughMount("/kept.bin", 0, 5000), pattern(5000, 1));
  // The writer's size over NFS settles it.
  ASSERT_EQ(truncate((vol.vol + "/kept.bin").c_str(), 9000), 0);
  afterRestart("/kept.bin", 9000, 9000, "settled");
}
