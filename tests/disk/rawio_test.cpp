/*
 * Checks the raw disk calls from outside: how a disk name becomes a node path, how a block
 * transfer runs as an ordinary read or write and falls back to a six-byte SCSI command, and how
 * INQUIRY text is fetched. Cases build a temporary prefix root first, so that names resolve inside
 * a private directory. Where the commands themselves matter, a fake pass-through serves an
 * in-memory disk and records each command with its descriptor. The result shows the path taken:
 * 512 for an ordinary one-block transfer, 0 for the fallback, -1 when neither worked.
 */
#include "disk/rawio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "platform/scsi.h"

namespace fs = std::filesystem;

namespace {

class TempRoot {
 public:
  TempRoot() {
    // No "c0" in the root: the INQUIRY refuses such paths.
    do {
      if (!dir_.empty()) rmdir(dir_.c_str());
      char tmpl[] = "/tmp/brimvex-disk-XXXXXX";
      dir_ = mkdtemp(tmpl);
    } while (dir_.find("c0") != std::string::npos);
    prefix_set_for_test(dir_.c_str());
    fs::create_directories(dir_ + "/dev/rdsk");
    fs::create_directories(dir_ + "/dev/BrimvexCDev");
  }
  ~TempRoot() {
    prefix_set_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  // rel is appended to the root as it stands, so it must begin with a slash, and its directory
  // must exist already. An existing file is truncated first.
  std::string touch(const std::string& rel, size_t bytes = 0) const {
    std::string p = dir_ + rel;
    FILE* f = std::fopen(p.c_str(), "w");
    if (bytes) {
      std::vector<char> zero(bytes, 0);
      std::fwrite(zero.data(), 1, bytes, f);
    }
    std::fclose(f);
    return p;
  }

 private:
  std::string dir_;
};

std::string resolve(const char* name) {
  char out[DISK_PATH_MAX];
  utils_devName2FullName(name, out);
  return out;
}

struct AlignedBlock {
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 512
  // becomes 4096, while 256 * 512 = 131072 is already 32 * 4096. The contents start out undefined.
  AlignedBlock(size_t n = 512) : size(n) { p = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096 * ((n + 4095) / 4096))); }
  ~AlignedBlock() { std::free(p); }
  uint8_t* p;
  size_t size;
};

// A pass-through that answers READ(6) from, and stores WRITE(6) into, an
// in-memory disk, recording every command.
struct FakeScsi {
  // The hook is a plain function without a context argument, so its state is static and outlives
  // each instance; the constructor has to reset it.
  static inline std::vector<std::vector<uint8_t>> cdbs;
  static inline std::vector<int> fds;
  static inline std::vector<uint8_t> disk = std::vector<uint8_t>(4 * 512);
  static inline int status = 0;
  static inline int rc = 0;
  static int call(int fd, const uint8_t* cdb, int cdbLen, void* data, uint32_t len, bool dataIn, int* st) {
    cdbs.emplace_back(cdb, cdb + cdbLen);
    fds.push_back(fd);
    *st = status;
    // The command is recorded before this return, so one that fails still counts in cdbs. A
    // nonzero status alone does not stop the copy below: the caller gets 0 and has to look at
    // status.
    if (rc != 0) return rc;
    if (cdb[0] == 0x12) {
      const char answer[48] = "\0\0\0\0\0\0\0\0ACME    Shared LUN 7    ";
      std::memcpy(data, answer, len < 48 ? len : 48);
      return 0;
    }
    // The address has 21 bits: the low five of byte 1, then bytes 2 and 3. Bytes 0, 0, 2 give
    // block 2, hence offset 1024, which is where FallbackCarriesBlockAndCount looks for its 0x33.
    size_t block = (static_cast<size_t>(cdb[1] & 0x1F) << 16) | (cdb[2] << 8) | cdb[3];
    size_t off = block * 512;
    if (off + len > disk.size()) disk.resize(off + len);
    if (dataIn) {
      EXPECT_EQ(cdb[0], 0x08);
      std::memcpy(data, disk.data() + off, len);
    } else {
      EXPECT_EQ(cdb[0], 0x0A);
      std::memcpy(disk.data() + off, data, len);
    }
    return 0;
  }
  FakeScsi() {
    cdbs.clear();
    fds.clear();
    status = 0;
    rc = 0;
    // Only the contents are cleared: a size grown by an earlier case stays.
    std::fill(disk.begin(), disk.end(), 0);
    utils_setScsiForTest(&FakeScsi::call);
  }
  ~FakeScsi() { utils_setScsiForTest(nullptr); }
};

}  // namespace

TEST(DiskNames, Resolution) {
  TempRoot root;
  const std::string rdsk = root.dir() + "/dev/rdsk/";
  const std::string cdev = root.dir() + "/dev/BrimvexCDev/";
  // No node yet: the candidate directory with the name as given.
  EXPECT_EQ(resolve("c2t1d0s0"), cdev + "c2t1d0s0");
  root.touch("/dev/rdsk/c2t1d0s2");
  // With the s2 node present, slices 0 and 5 both resolve to it: the last digit gives way to 2. An
  // absolute path below comes back unchanged, without the prefix.
  EXPECT_EQ(resolve("c2t1d0s0"), rdsk + "c2t1d0s2");
  EXPECT_EQ(resolve("c2t1d0s5"), rdsk + "c2t1d0s2");
  EXPECT_EQ(resolve("/dev/dsk/c2t1d0s2"), "/dev/dsk/c2t1d0s2");
  root.touch("/dev/rdsk/c2t1d0p0");
  EXPECT_EQ(resolve("c2t1d0p0"), rdsk + "c2t1d0p0");
  // Two-digit slices keep their name (the second-to-last character is no 's').
  root.touch("/dev/rdsk/c2t1d0s10");
  EXPECT_EQ(resolve("c2t1d0s10"), rdsk + "c2t1d0s10");
  EXPECT_EQ(fused_getRawAlignment(), 4096);
}

TEST(DiskNames, TooLongIsNeverCut) {
  TempRoot root;
  FakeScsi fake;
  // The name alone would fit, but not behind the candidate directory. With a leading slash it has
  // DISK_PATH_MAX - 4 characters and passes; four more make DISK_PATH_MAX, which leaves no room
  // for the terminator.
  const std::string name(DISK_PATH_MAX - 5, 'c');
  EXPECT_EQ(resolve(name.c_str()), "");
  EXPECT_EQ(resolve(("/" + name).c_str()), "/" + name);
  EXPECT_EQ(resolve(("/" + name + "xxxx").c_str()), "");
  AlignedBlock buf;
  EXPECT_EQ(utils_accessDevice(0, name.c_str(), buf.p, 0, 1), -1);
  EXPECT_TRUE(FakeScsi::cdbs.empty());  // nothing sent to some other node
}

TEST(DiskAccess, OrdinaryTransferOnImage) {
  TempRoot root;
  std::string img = root.touch("/dev/rdsk/c3t0d0s2", 8 * 512);
  AlignedBlock buf;
  std::memset(buf.p, 0xA5, 512);
  EXPECT_EQ(utils_accessDevice(1, "c3t0d0s0", buf.p, 1, 1), 512);
  std::memset(buf.p, 0, 512);
  EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf.p, 1, 1), 512);
  EXPECT_EQ(buf.p[0], 0xA5);
  EXPECT_EQ(buf.p[511], 0xA5);
  // Block 0 untouched.
  EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf.p, 0, 1), 512);
  EXPECT_EQ(buf.p[0], 0);
  // Beyond the end: the ordinary read moves nothing and the real pass-through
  // refuses a plain file.
  EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf.p, 100, 1), -1);
}

TEST(DiskAccess, FallbackCarriesBlockAndCount) {
  TempRoot root;
  FakeScsi fake;
  AlignedBlock buf;
  FakeScsi::disk[512] = 0x5A;
  // The node cannot be opened: the fallback goes out on an invalid descriptor.
  EXPECT_EQ(utils_accessDevice(0, "/nonexistent/disk", buf.p, 1, 1), 0);
  ASSERT_EQ(FakeScsi::cdbs.size(), 1u);
  EXPECT_EQ(FakeScsi::fds[0], -1);
  EXPECT_EQ(FakeScsi::cdbs[0], (std::vector<uint8_t>{0x08, 0, 0, 1, 1, 0}));
  EXPECT_EQ(buf.p[0], 0x5A);

  std::memset(buf.p, 0x33, 512);
  EXPECT_EQ(utils_accessDevice(1, "/nonexistent/disk", buf.p, 2, 1), 0);
  EXPECT_EQ(FakeScsi::cdbs.back(), (std::vector<uint8_t>{0x0A, 0, 0, 2, 1, 0}));
  EXPECT_EQ(FakeScsi::disk[1024], 0x33);

  uint8_t cdb[16];
  // The largest values that fit: 21 address bits and a one-byte count. The next call has a
  // different value in each address byte, so a swapped order would show.
  ASSERT_EQ(utils_buildRw6(0, 0x1FFFFF, 255, cdb), 0);
  EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 6), (std::vector<uint8_t>{0x08, 0x1F, 0xFF, 0xFF, 0xFF, 0}));
  ASSERT_EQ(utils_buildRw6(1, 0x012345, 7, cdb), 0);
  EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 6), (std::vector<uint8_t>{0x0A, 0x01, 0x23, 0x45, 7, 0}));
}

TEST(DiskAccess, FallbackRefusesWhatSixBytesCannotCarry) {
  TempRoot root;
  FakeScsi fake;
  AlignedBlock buf(256 * 512);
  // 0x200000 needs a 22nd address bit. A count of 256 cut to one byte would be 0, and READ(6)
  // takes 0 as 256 blocks, so both counts are refused; the buffer is large enough for 256 all the
  // same.
  struct Case {
    unsigned long block, count;
  } cases[] = {{0x200000, 1}, {0, 0}, {0, 256}, {~0ul, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(utils_accessDevice(0, "/nonexistent/disk", buf.p, c.block, c.count), -1)
        << c.block << " " << c.count;
  }
  EXPECT_TRUE(FakeScsi::cdbs.empty());
}

TEST(DiskAccess, FallbackFailures) {
  TempRoot root;
  FakeScsi fake;
  AlignedBlock buf;
  FakeScsi::status = 2;  // CHECK CONDITION
  EXPECT_EQ(utils_accessDevice(0, "/nonexistent/disk", buf.p, 1, 1), -1);
  FakeScsi::status = 0;
  FakeScsi::rc = -1;
  EXPECT_EQ(utils_accessDevice(0, "/nonexistent/disk", buf.p, 1, 1), -1);
}

TEST(DiskAccess, ShortOrdinaryTransferTriesFallback) {
  TempRoot root;
  FakeScsi fake;
  std::string img = root.touch("/dev/rdsk/c4t0d0s2", 512 + 256);  // block 1 is half there
  AlignedBlock buf;
  // Only the fake disk holds 0x77, so finding it in the buffer proves that the fallback supplied
  // the block after the file gave just 256 of 512 bytes.
  FakeScsi::disk[512] = 0x77;
  EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf.p, 1, 1), 0);
  ASSERT_EQ(FakeScsi::cdbs.size(), 1u);
  EXPECT_GE(FakeScsi::fds[0], 0);  // the same, opened descriptor
  EXPECT_EQ(buf.p[0], 0x77);
  FakeScsi::rc = -1;
  EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf.p, 1, 1), -1);
}

TEST(DiskScsiInfo, VendorAndProduct) {
  TempRoot root;
  FakeScsi fake;
  std::string disk = root.touch("/dev/rdsk/c5t1d0s2", 512);
  char out[64] = "";
  ASSERT_EQ(utils_getScsiInfo(disk.c_str(), out), 0);
  EXPECT_STREQ(out, "ACME    Shared LUN 7    ");
  EXPECT_EQ(FakeScsi::cdbs.back(), (std::vector<uint8_t>{0x12, 0, 0, 0, 48, 0}));
  // Paths holding "c0" get no command.
  size_t sent = FakeScsi::cdbs.size();
  char keep[64] = "x";
  std::string c0 = root.touch("/dev/rdsk/c0t0d0s2", 512);
  EXPECT_EQ(utils_getScsiInfo(c0.c_str(), keep), -1);
  EXPECT_STREQ(keep, "x");
  EXPECT_EQ(FakeScsi::cdbs.size(), sent);
  FakeScsi::status = 2;
  char none[64] = "";
  EXPECT_EQ(utils_getScsiInfo(disk.c_str(), none), -1);
  EXPECT_STREQ(none, "");
}

// A real loop device: direct I/O works, SG_IO is refused as on a disk without SCSI.
TEST(DiskLoop, RawIoAndSgIoRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  TempRoot root;
  std::string img = root.touch("/disk.img", 64 * 512);
  std::string cmd = "losetup --find --show " + img + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char dev[128] = "";
  if (!p || !std::fgets(dev, sizeof dev, p)) {
    if (p) pclose(p);
    GTEST_SKIP() << "no loop device available";
  }
  pclose(p);
  dev[std::strcspn(dev, "\n")] = '\0';
  // Declared after root and therefore destroyed before it: the loop device is detached before the
  // image is deleted, also when an assertion returns early.
  struct Detach {
    std::string d;
    ~Detach() { std::system(("losetup -d " + d).c_str()); }
  } detach{dev};

  AlignedBlock buf;
  std::memset(buf.p, 0xC3, 512);
  EXPECT_EQ(utils_accessDevice(1, dev, buf.p, 3, 1), 512);
  std::memset(buf.p, 0, 512);
  EXPECT_EQ(utils_accessDevice(0, dev, buf.p, 3, 1), 512);
  EXPECT_EQ(buf.p[100], 0xC3);
  // Past the device's end the ordinary read is short and SG_IO refuses the loop device.
  EXPECT_EQ(utils_accessDevice(0, dev, buf.p, 64, 1), -1);

  int fd = open(dev, O_RDWR);
  ASSERT_GE(fd, 0);
  const uint8_t cdb[6] = {0x08, 0, 0, 0, 1, 0};
  int status = -7;
  EXPECT_EQ(scsi_passthrough(fd, cdb, 6, buf.p, 512, true, &status), -1);
  close(fd);
  char out[64] = "";
  EXPECT_EQ(utils_getScsiInfo(dev, out), -1);
  EXPECT_STREQ(out, "");
}
