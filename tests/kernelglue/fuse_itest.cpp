// Fusing a mount of the rig's volume end to end: the client module in its
// own kernel host asks the real controller (brimvexd with libufsmeta) for
// the volume and the maps through a helper process that relays datagrams
// and hands over the loop device, then opens and closes files on it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "controller_stack.h"
#include "fixtures/kernelhost.h"
#include "fusetestmod.h"
#include "kernelglue/workitem.h"
#include "filter/sanq.h"
#include "lan/dgram.h"
#include "platform/chardev.h"

namespace {

// Serves the channel as the helper daemon would: SP items become UDP
// exchanges with the controller, a GETFDS item opens the whole-disk device
// for every disk and hands it over.
void serveChannel(const std::string& device, const std::string& disk) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = chardev_open(device.c_str(), O_RDWR);
  if (fd < 0) _exit(1);
  DGRAM_Init();
  std::vector<char> item(1 << 20);
  auto* record = static_cast<RawDiskRecord*>(calloc(1, sizeof(RawDiskRecord)));
  for (;;) {
    const ssize_t n = chardev_read(fd, item.data(), item.size());
    if (n < static_cast<ssize_t>(SANQ_HEADER)) _exit(0);  // the queue is gone
    SanqItem h;
    std::memcpy(&h, item.data(), sizeof h);
    char* payload = item.data() + SANQ_HEADER;
    int32_t result = -1;
    uint32_t nvalid = 0;
    if (h.function == FSF_COMMAND_SP) {
      char host[SP_HOST_BYTES];
      std::memcpy(host, payload, sizeof host);
      host[sizeof host - 1] = 0;
      uint32_t port = 0, timeout = 0;
      std::memcpy(&port, payload + SP_PORT_OFFSET, 4);
      std::memcpy(&timeout, payload + SP_TIMEOUT_OFFSET, 4);
      std::vector<char> reply(h.nalloc - SP_MESSAGE_OFFSET);
      int32_t length = static_cast<int32_t>(reply.size());
      result = DGRAM_SendAndReceive(host, port & 0xFFFF, payload + SP_MESSAGE_OFFSET,
                                    static_cast<int32_t>(h.nvalid - SP_MESSAGE_OFFSET),
                                    reply.data(), &length, static_cast<int32_t>(timeout));
      if (result != 0 || length < 0) length = 0;
      std::memcpy(payload + SP_MESSAGE_OFFSET, reply.data(), static_cast<size_t>(length));
      nvalid = SP_MESSAGE_OFFSET + static_cast<uint32_t>(length);
    } else if (h.function == FSF_COMMAND_GETFDS) {
      VolInfo v;
      std::memcpy(&v, payload, sizeof v);
      std::vector<int> fds;
      std::memset(record, 0, sizeof(RawDiskRecord));
      record->count = static_cast<int32_t>(v.nDisks);
      for (uint32_t i = 0; i < v.nDisks && i < 16; ++i) {
        const int d = open(disk.c_str(), O_RDWR | O_CLOEXEC);
        fds.push_back(d);
        record->fd[i] = d;
        std::strncpy(record->name[i], disk.c_str(), RAWDISK_NAME_BYTES - 1);
      }
      result = chardev_ioctl(fd, FSF_IOCTL_SETUPFDS, record);
      for (int d : fds) close(d);
    }
    std::memcpy(item.data() + offsetof(SanqItem, nvalid), &nvalid, 4);
    std::memcpy(item.data() + offsetof(SanqItem, result), &result, 4);
    if (chardev_write(fd, item.data(), nvalid + SANQ_OVERHEAD) < 0) _exit(0);
  }
}

class FusedMount : public e2e::ControllerStackTest {
 protected:
  void populate() override {
    data.resize(64 * 1024 + 77);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    int fd = open((vol.vol + "/data.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  void SetUp() override {
    ControllerStackTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    clientRoot = std::make_unique<e2e::TempRoot>();
    client = std::make_unique<rig::KernelHost>(
        clientRoot->path(), std::vector<std::string>{rig::buildDir() + "/lib/fusetestmod.so"});
    ASSERT_TRUE(client->ok()) << client->error();
    device = clientRoot->path() + "/devices/pseudo/fusetestmod@0:character";
    startHelper();
    fd = chardev_open(device.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) chardev_close(fd);
    stopHelper();
    client.reset();
    ControllerStackTest::TearDown();
  }
  void startHelper() {
    helper = fork();
    if (helper == 0) serveChannel(device, vol.whole);
  }
  void stopHelper() {
    if (helper > 0) {
      kill(helper, SIGKILL);
      waitpid(helper, nullptr, 0);
      helper = -1;
    }
  }
  FtFuse fuse() {
    FtFuse f{};
    std::strcpy(f.fuse.name, "/client/mnt");
    std::strcpy(f.fuse.host, "127.0.0.1");
    std::strncpy(f.fuse.share, vol.vol.c_str(), sizeof(f.fuse.share) - 1);
    EXPECT_EQ(chardev_ioctl(fd, FT_FUSE, &f), 0);
    return f;
  }
  FtOpen openFile(const char* rel, uint64_t inode, uint32_t mode) {
    FtOpen o{};
    std::snprintf(o.path, sizeof o.path, "/client/mnt%s", rel);
    o.inode = inode;
    o.mode = mode;
    EXPECT_EQ(chardev_ioctl(fd, FT_OPEN, &o), 0);
    return o;
  }
  FtClose closeFile(uint64_t inode, int64_t size = -1) {
    FtClose c{};
    c.inode = inode;
    c.size = size;
    EXPECT_EQ(chardev_ioctl(fd, FT_CLOSE, &c), 0);
    return c;
  }
  FtState state() {
    FtState s{};
    EXPECT_EQ(chardev_ioctl(fd, FT_STATE, &s), 0);
    return s;
  }

  std::vector<uint8_t> data;
  std::unique_ptr<e2e::TempRoot> clientRoot;
  std::unique_ptr<rig::KernelHost> client;
  std::string device;
  pid_t helper = -1;
  int fd = -1;
};

TEST_F(FusedMount, FuseOpenWithItsMapAndClose) {
  FtFuse f = fuse();
  ASSERT_EQ(f.rc, 0) << client->console();
  EXPECT_EQ(f.nDisks, 1u);
  EXPECT_EQ(f.held, 1) << "the loop device handed over by the helper";
  FtState s = state();
  EXPECT_EQ(s.mounts, 1);
  EXPECT_STREQ(s.name0, "/client/mnt");

  FtOpen o = openFile("/data.bin", 11, 1u);
  ASSERT_EQ(o.rc, 0) << client->console();
  ASSERT_EQ(o.recorded, 1);
  EXPECT_EQ(o.lazy, 0u);
  EXPECT_EQ(o.fileSize, static_cast<int64_t>(data.size()));
  ASSERT_GE(o.nExtents, 1);
  EXPECT_EQ(o.refCount, 1);
  // The first extent holds the file's first bytes on the disk.
  const size_t n = std::min<size_t>(static_cast<size_t>(o.nBlocks0) * 512, data.size());
  std::vector<uint8_t> raw = rig::readRaw(vol.whole, vol.sliceOffset + o.block0 * 512, n);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), data.begin())) << "the map points at the file's blocks";

  FtClose c = closeFile(11);
  EXPECT_EQ(c.last, 1);
  EXPECT_EQ(c.rc, 0) << "the controller knew the lease";
  s = state();
  EXPECT_EQ(s.refCount0, 0);
  // Unfused: the disks are let go.
  FtState name{};
  std::strcpy(name.name0, "/client/mnt");
  EXPECT_EQ(chardev_ioctl(fd, FT_UNFUSE, &name), 0);
  EXPECT_EQ(state().mounts, 0);
}

// A writer's open gets its first allocation beyond the size (HYPER); the
// size it closes with, inside that allocation, is the file's.
TEST_F(FusedMount, WriterClosesWithItsSize) {
  ASSERT_EQ(fuse().rc, 0) << client->console();
  std::ofstream(vol.vol + "/small.bin", std::ios::binary) << std::string(1000, 's');
  FtOpen o = openFile("/small.bin", 12, 2u);
  ASSERT_EQ(o.rc, 0) << client->console();
  ASSERT_EQ(o.lazy, 0u);
  const int64_t grown = 3000;
  FtClose c = closeFile(12, grown);
  EXPECT_EQ(c.rc, 0) << client->console();
  struct stat st {};
  ASSERT_EQ(stat((vol.vol + "/small.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, grown) << "the final size reached the controller";
}

// The controller restarted: its leases are gone and the volume is described
// anew; opens go on, and a lease the new controller never granted is
// refused at close without failing anything else.
TEST_F(FusedMount, ControllerRestartedAndLeaseForgotten) {
  ASSERT_EQ(fuse().rc, 0) << client->console();
  FtOpen before = openFile("/data.bin", 13, 1u);
  ASSERT_EQ(before.rc, 0) << client->console();
  daemon.stop();
  ASSERT_TRUE(daemon.start()) << e2e::readFile(daemon.errPath());
  FtOpen after = openFile("/data.bin", 14, 1u);
  ASSERT_EQ(after.rc, 0) << client->console();
  // The new controller had not described the volume: the mount was fused
  // again under its name while the first file kept the old one.
  EXPECT_NE(client->console().find("Redo vol "), std::string::npos) << client->console();
  EXPECT_STREQ(after.mountName, "/client/mnt");
  EXPECT_EQ(after.refCount, 1);
  EXPECT_EQ(state().mounts, 1);
  EXPECT_EQ(after.lazy, 0u);
  EXPECT_EQ(after.fileSize, static_cast<int64_t>(data.size()));
  FtClose c = closeFile(14);
  EXPECT_EQ(c.rc, 0);
  FtClose old = closeFile(13);
  EXPECT_EQ(old.last, 1);
  EXPECT_EQ(old.rc, FS_E_BADKEY) << "the old lease died with the controller";
  FtState s = state();
  EXPECT_GE(s.mounts, 1);
  EXPECT_EQ(s.refCount0, 0);
}

// A writer's lease runs out on the controller while the file is open: the
// purge gives back the speculative allocation, and the late Close is refused
// as a key the controller no longer knows.
TEST_F(FusedMount, WritersLeaseExpiresOnTheController) {
  {
    int w = open((vol.vol + "/w.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(w, 0);
    std::vector<char> bytes(4096, 'w');
    ASSERT_EQ(write(w, bytes.data(), bytes.size()), 4096);
    ASSERT_EQ(fsync(w), 0);
    close(w);
  }
  FtLease lease{5000, 5000};
  ASSERT_EQ(chardev_ioctl(fd, FT_LEASE, &lease), 0);
  ASSERT_EQ(fuse().rc, 0) << client->console();
  FtOpen o = openFile("/w.bin", 15, 2u);
  ASSERT_EQ(o.rc, 0) << client->console();
  auto sizeOf = [&] {
    struct stat st {};
    stat((vol.vol + "/w.bin").c_str(), &st);
    return static_cast<int64_t>(st.st_size);
  };
  EXPECT_GT(sizeOf(), 4096) << "the write open allocated ahead";
  // Lease, grace and a purge period: about 40 s; the rest is room.
  ASSERT_TRUE(e2e::waitFor([&] { return sizeOf() == 4096; }, 180000)) << sizeOf();
  FtClose c = closeFile(15, 4096 + 100);
  EXPECT_EQ(c.last, 1);
  EXPECT_EQ(c.rc, FS_E_BADKEY);
  EXPECT_EQ(sizeOf(), 4096) << "a dead lease changes no size";
  EXPECT_NE(client->console().find("fsf_close failed, invalid key"), std::string::npos);
  EXPECT_EQ(state().refCount0, 0);
}

}  // namespace
