// The unix I/O layer's NFS transfer in kernelhost: one range through the
// file system's own read and write, into and out of the caller's buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "platform/chardev.h"
#include "unixcachetestmod.h"

namespace {

class UnixCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/brimvexucXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    host = std::make_unique<rig::KernelHost>(
        dir, std::vector<std::string>{rig::buildDir() + "/lib/unixcachetestmod.so"});
    ASSERT_TRUE(host->ok()) << host->error();
    fd = chardev_open((dir + "/devices/pseudo/unixcachetestmod@0:character").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    file = dir + "/data";
    int f = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "0123456789", 10), 10);
    close(f);
  }
  // Also runs after a skip, when dir is still empty; the check keeps the remove command from
  // running without a path.
  void TearDown() override {
    if (fd >= 0) chardev_close(fd);
    host.reset();
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  // Sends one transfer, where op 0 reads and op 1 writes. The file is opened for each call and
  // must stay open until the ioctl returns, because the module looks the descriptor up in the
  // calling process. A failed transfer shows in rc, while the ioctl itself must still succeed.
  UcIo io(int32_t op, int64_t offset, char* buffer, uint64_t count) {
    UcIo u{};
    u.fd = open(file.c_str(), O_RDWR);
    EXPECT_GE(u.fd, 0);
    u.op = op;
    u.offset = offset;
    u.count = count;
    u.buffer = reinterpret_cast<uintptr_t>(buffer);
    EXPECT_EQ(chardev_ioctl(fd, UC_IO, &u), 0) << host->console();
    close(u.fd);
    return u;
  }
  std::string dir, file;
  std::unique_ptr<rig::KernelHost> host;
  int fd = -1;
};

TEST_F(UnixCache, RangesMoveThroughTheOwnOperations) {
  char in[4] = {};
  UcIo r = io(0, 3, in, 4);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(in, 4), "3456");
  EXPECT_EQ(r.countAfter, 4u) << "the count is left as it was";
  EXPECT_EQ(r.root, 1);

  char out[5] = {'a', 'b', 'c', 'd', 'e'};
  // Five bytes at offset 8 replace the last two of the ten and add three, so the file grows to 13.
  EXPECT_EQ(io(1, 8, out, 5).rc, 0);
  char back[16] = {};
  int f = open(file.c_str(), O_RDONLY);
  ASSERT_GE(f, 0);
  EXPECT_EQ(pread(f, back, sizeof back, 0), 13);
  close(f);
  EXPECT_EQ(std::string(back, 13), "01234567abcde");

  // A read that meets the end of the file moves less than asked: a failure.
  char tail[8] = {};
  // Only 3 of the 8 bytes asked for lie between offset 10 and the end at 13.
  EXPECT_EQ(io(0, 10, tail, 8).rc, -1);
}

}  // namespace
