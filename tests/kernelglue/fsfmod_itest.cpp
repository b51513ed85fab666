// brimvexfsmod.so in a real kernelhost: its ioctls, command mode and queue
// mode through the control device, and its unload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/fsfconfig.h"
#include "filter/sanq.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "kernelglue/ioctl.h"
#include "platform/chardev.h"
#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* VERSION = "brimvexfsf_3.3.6.14 Fri Aug 19 14:52:35 EDT 2011";

using testutil::eventually;

class FsfModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    ASSERT_FALSE(dir_.path().empty());
    host_ = std::make_unique<rig::KernelHost>(
        dir_.path(), std::vector<std::string>{rig::buildDir() + "/lib/brimvexfsmod.so"});
    ASSERT_TRUE(host_->ok()) << host_->error();
    device_ = dir_.path() + FSF_CONTROL_DEVICE;
    fd_ = chardev_open(device_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) chardev_close(fd_);
    host_.reset();
  }

  // An ioctl's answer as the module gave it: 0, or the error number.
  int ctl(int cmd, const void* arg = nullptr) {
    const int rc = chardev_ioctl(fd_, cmd, arg);
    return rc == 0 ? 0 : errno;
  }
  // FSF_IOCTL_COMMAND: the reply text and the interpreter's result.
  std::string command(const std::string& text, int* result = nullptr, int fd = -1) {
    std::vector<char> buf(FSF_IOCTL_REPLY_BYTES, 0);
    std::memcpy(buf.data(), text.c_str(), text.size() + 1);
    const int rc = chardev_ioctl(fd < 0 ? fd_ : fd, FSF_IOCTL_COMMAND, buf.data());
    if (result) *result = rc == 0 ? 0 : errno;
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
  }
  FsfConfig config() {
    FsfConfig c{};
    EXPECT_EQ(ctl(FSF_IOCTL_GETCONFIG, &c), 0);
    return c;
  }

  rig::TempDir dir_;
  std::unique_ptr<rig::KernelHost> host_;
  std::string device_;
  int fd_ = -1;
};

TEST_F(FsfModule, LoadsWithTheLoadValues) {
  EXPECT_NE(host_->console().find(std::string("Brimvex version ") + VERSION), std::string::npos);
  const FsfConfig c = config();
  EXPECT_EQ(c.initialised, 1u);
  EXPECT_EQ(c.pioThreads, 10u);
  EXPECT_EQ(c.logLevel, 2);
  EXPECT_EQ(c.mmap, uint32_t{MMAP_BAIL});
  EXPECT_EQ(c.readLease, 3600000u);
  EXPECT_EQ(c.lanPort, 5501u);
  EXPECT_STREQ(c.excludeFuse, "-");
  EXPECT_EQ(c.cache.lineSize, 1048576u);
  EXPECT_EQ(c.cache.maxMemory, 31457280u);
  FsfStats s{};
  ASSERT_EQ(ctl(FSF_IOCTL_GETSTATS, &s), 0);
  EXPECT_GT(s.memoryInUse, 0u);  // the work queue at least
  EXPECT_EQ(s.memoryFree, 0u);
}

TEST_F(FsfModule, RecordsGoInAndOutWhole) {
  FsfConfig c = config();
  c.logLevel = 15;
  c.readLease = 7777;
  ASSERT_EQ(ctl(FSF_IOCTL_SETCONFIG, &c), 0);
  EXPECT_EQ(config().logLevel, 11);  // the log clamps its own level
  // The module's log follows the new level at once.
  EXPECT_TRUE(eventually([&] {
    return host_->console().find("Log: Debug1 brimvex_ioclt: cmd 7") != std::string::npos;
  }));
  EXPECT_EQ(config().readLease, 7777u);

  // A record the module cannot run with is refused and changes nothing.
  FsfConfig bad = config();
  bad.pioThreads = 0;
  bad.readLease = 1;
  EXPECT_EQ(ctl(FSF_IOCTL_SETCONFIG, &bad), EINVAL);
  EXPECT_EQ(config().readLease, 7777u);

  FsfStats s{};
  s.directRead = 123;
  s.mapCacheHits = 9;
  s.memoryInUse = 1;
  ASSERT_EQ(ctl(FSF_IOCTL_SETSTATS, &s), 0);
  FsfStats out{};
  ASSERT_EQ(ctl(FSF_IOCTL_GETSTATS, &out), 0);
  EXPECT_EQ(out.directRead, 123u);
  EXPECT_EQ(out.mapCacheHits, 9u);
  EXPECT_GT(out.memoryInUse, 1u);  // filled from the allocator on the way out
  EXPECT_EQ(command("STATS"), "0|123|0|0|0|0");
}

TEST_F(FsfModule, CommandIoctlRunsTheInterpreter) {
  const struct {
    const char* text;
    const char* reply;
    int result;
  } cases[] = {
      {"VER", VERSION, 0},
      {"version", VERSION, 0},
      {"LEASE 500", "LEASE 1000 3600000", 0},
      {"LEASE", "LEASE 1000 3600000", 0},
      {"CACHE RW 64m 0 32m", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1},
      {"PIO ON 300", "PIO ON 10\n", 0},
      {"LOG 3 ../x", nullptr, 1},
  };
  for (const auto& k : cases) {
    int result = -99;
    const std::string reply = command(k.text, &result);
    if (k.reply) {
      EXPECT_EQ(reply, k.reply) << k.text;
    }
    EXPECT_EQ(result, k.result) << k.text;
  }
  EXPECT_EQ(config().readLease, 1000u);
  EXPECT_EQ(config().pio, 1u);
  EXPECT_EQ(config().logLevel, 2);
}

TEST_F(FsfModule, VerboseReportIsCutAtTheReplyBlock) {
  // Four long lists make the report longer than the 4096-byte reply block.
  const std::string lists[4] = {std::string(1000, 'a'), std::string(1000, 'b'),
                                std::string(1000, 'c'), std::string(1000, 'd')};
  std::string plus;
  for (const auto& l : lists) {
    ASSERT_NE(command("EXCLUDE " + plus + l).find("FuseExcl:"), std::string::npos);
    plus += "+ ";
  }
  EXPECT_EQ(std::string(config().forceInclude), lists[3]);
  // Guard bytes behind the block stay untouched.
  std::vector<char> buf(FSF_IOCTL_REPLY_BYTES + 64, 'G');
  std::strcpy(buf.data(), "VSTATS");
  ASSERT_EQ(chardev_ioctl(fd_, FSF_IOCTL_COMMAND, buf.data()), 0);
  const size_t n = strnlen(buf.data(), FSF_IOCTL_REPLY_BYTES);
  EXPECT_LT(n, FSF_IOCTL_REPLY_BYTES);
  EXPECT_EQ(buf[FSF_IOCTL_REPLY_BYTES - 1], 0);
  for (size_t i = FSF_IOCTL_REPLY_BYTES; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'G') << i;
  const std::string report(buf.data(), n);
  EXPECT_EQ(report.rfind("------------- Verbose Statistics -------------\n", 0), 0u);
  EXPECT_NE(report.find("------------- Settings -------------\n"), std::string::npos);
  EXPECT_EQ(report.back(), '\n');  // whole lines only
}

TEST_F(FsfModule, EveryIoctlAnswers) {
  for (int cmd : {0, -3, 17, 100, 101, 9999}) EXPECT_EQ(ctl(cmd), FSF_IOCTL_E_INVALID) << cmd;

  const std::string file = dir_.path() + "/plain";
  const int reg = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  const int dir = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(reg, 0);
  ASSERT_GE(dir, 0);
  const int32_t regFd = reg, dirFd = dir, noFd = 9999;
  EXPECT_EQ(ctl(FSF_IOCTL_HOOK, &regFd), EINVAL);
  EXPECT_EQ(ctl(FSF_IOCTL_HOOK, &noFd), EINVAL);
  EXPECT_EQ(ctl(FSF_IOCTL_HOOK, &dirFd), 0);  // neither NFS nor /dev: nothing hooked
  EXPECT_EQ(ctl(FSF_IOCTL_HOOKALL, &dirFd), 0);
  EXPECT_EQ(ctl(FSF_IOCTL_HOOKALL, &regFd), EINVAL);
  EXPECT_EQ(ctl(FSF_IOCTL_UNHOOKALL), 0);
  EXPECT_EQ(ctl(FSF_IOCTL_DAEMONSTARTED), 0);
  EXPECT_EQ(ctl(FSF_IOCTL_DAEMONHALTED), 0);
  close(reg);
  close(dir);

  // No mount is fused: the list ends at once and the record stays.
  FuseRecord list{};
  list.index = 0;
  std::strcpy(list.name, "untouched");
  EXPECT_EQ(ctl(FSF_IOCTL_LISTFUSED, &list), -1);
  EXPECT_STREQ(list.name, "untouched");
  // No fusing waits for its disks.
  auto disks = std::make_unique<RawDiskRecord>();
  disks->count = 1;
  disks->fd[0] = -1;
  EXPECT_EQ(ctl(FSF_IOCTL_SETUPFDS, disks.get()), -1);

  // Records that are not there.
  const void* nowhere = reinterpret_cast<const void*>(8);
  for (int cmd : {FSF_IOCTL_HOOK, FSF_IOCTL_ADDFUSED, FSF_IOCTL_REMOVEFUSED, FSF_IOCTL_GETSTATS,
                  FSF_IOCTL_SETSTATS, FSF_IOCTL_GETCONFIG, FSF_IOCTL_SETCONFIG,
                  FSF_IOCTL_LISTFUSED, FSF_IOCTL_COMMAND})
    EXPECT_EQ(ctl(cmd, nowhere), EFAULT) << cmd;

  // SEMCLEAR kills the work queue: a command that needs the helper returns
  // at once, and a helper's read is told the queue is dead.
  EXPECT_EQ(ctl(FSF_IOCTL_SEMCLEAR), 0);
  EXPECT_EQ(command("EXPORT"), "EXPORT /opt/Brimvex/Brimvexconfig.txt\n");
  std::vector<char> item(4096);
  EXPECT_EQ(chardev_read(fd_, item.data(), item.size()), -1);
  EXPECT_EQ(errno, FS_E_SANQ_QKILLED);
}

TEST_F(FsfModule, CommandModeThroughTheDevice) {
  const std::string ver = "VER";
  ASSERT_EQ(chardev_write(fd_, ver.data(), ver.size()), static_cast<ssize_t>(ver.size()));
  char buf[4096];
  ssize_t n = chardev_read(fd_, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), VERSION);
  EXPECT_EQ(chardev_read(fd_, buf, sizeof buf), 0);  // once

  const std::string lease = "LEASE 5000 6000";
  ASSERT_EQ(chardev_write(fd_, lease.data(), lease.size()), static_cast<ssize_t>(lease.size()));
  n = chardev_read(fd_, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "LEASE 5000 6000");
  EXPECT_EQ(config().writeLease, 6000u);

  // No helper can take work in command mode: EXPORT answers at once.
  const std::string exp = "EXPORT";
  ASSERT_EQ(chardev_write(fd_, exp.data(), exp.size()), static_cast<ssize_t>(exp.size()));
  n = chardev_read(fd_, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "EXPORT /opt/Brimvex/Brimvexconfig.txt\n");
}

// A helper process serving items until the queue dies; it reports the
// functions it saw (and the LOG item's level and destination) on a pipe.
struct SeenItems {
  int32_t functions[16];
  int32_t count;
  int32_t logLevel;
  char logDest[32];
  int32_t exportMatched;  // the EXPORT payload is the module's record
};

pid_t startHelper(const std::string& device, int out) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  SeenItems seen{};
  const int fd = chardev_open(device.c_str(), O_RDWR);
  if (fd < 0) _exit(1);
  FsfConfig live{};
  chardev_ioctl(fd, FSF_IOCTL_GETCONFIG, &live);
  std::vector<char> item(1 << 17);
  for (;;) {
    const ssize_t n = chardev_read(fd, item.data(), item.size());
    if (n < static_cast<ssize_t>(SANQ_HEADER)) break;
    SanqItem h;
    std::memcpy(&h, item.data(), sizeof h);
    if (seen.count < 16) seen.functions[seen.count++] = h.function;
    char* payload = item.data() + SANQ_HEADER;
    uint32_t nvalid = 0;
    int32_t result = 0;
    if (h.function == FSF_COMMAND_SETLOGLEVEL) {
      std::memcpy(&seen.logLevel, payload, 4);
      std::snprintf(seen.logDest, sizeof seen.logDest, "%s", payload + 4);
    } else if (h.function == FSF_COMMAND_EXPORT) {
      seen.exportMatched = h.nvalid == sizeof(FsfConfig) &&
                           std::memcmp(payload, &live, offsetof(FsfConfig, cache)) == 0;
    } else if (h.function == FSF_COMMAND_IMPORT) {
      result = -1;  // no settings file
    } else if (h.function == FSF_COMMAND_SP) {
      result = 1106;  // no controller answers
      nvalid = SP_MESSAGE_OFFSET;
    }
    std::memcpy(item.data() + offsetof(SanqItem, nvalid), &nvalid, 4);
    std::memcpy(item.data() + offsetof(SanqItem, result), &result, 4);
    if (chardev_write(fd, item.data(), nvalid + SANQ_OVERHEAD) < 0) break;
  }
  if (write(out, &seen, sizeof seen) != sizeof seen) _exit(2);
  _exit(0);
}

TEST_F(FsfModule, QueueModeCommandsAreServedByTheHelper) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t helper = startHelper(device_, p[1]);
  ASSERT_GT(helper, 0);
  close(p[1]);
  EXPECT_EQ(command("EXPORT"), "EXPORT /opt/Brimvex/Brimvexconfig.txt\n");
  EXPECT_EQ(command("IMPORT"), "FAILED|IMPORT|/opt/Brimvex/Brimvexconfig.txt\n");
  EXPECT_EQ(command("LOG DEBUG1 fsf.log"), "LOG 10 fsf.log");
  EXPECT_EQ(config().logLevel, 10);
  // A fuse that cannot reach its controller fails and leaves no registry entry.
  FuseRecord fuse{};
  std::strcpy(fuse.name, "/mnt/unreachable");
  std::strcpy(fuse.host, "mdc");
  std::strcpy(fuse.share, "/vol");
  EXPECT_NE(ctl(FSF_IOCTL_ADDFUSED, &fuse), 0);
  EXPECT_EQ(command("VOL /mnt/unreachable"), "VOL /mnt/unreachable: Not a fused volume\n");
  char path[FSF_IOCTL_PATH_BYTES] = "/mnt/unreachable";
  ctl(FSF_IOCTL_REMOVEFUSED, path);  // answers; nothing was fused
  EXPECT_EQ(command("VOL /mnt/unreachable"), "VOL /mnt/unreachable: Not a fused volume\n");
  EXPECT_EQ(ctl(FSF_IOCTL_SEMCLEAR), 0);  // ends the helper's loop
  SeenItems seen{};
  EXPECT_EQ(read(p[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  close(p[0]);
  int st = 0;
  waitpid(helper, &st, 0);
  ASSERT_GE(seen.count, 4);
  EXPECT_EQ(seen.functions[0], FSF_COMMAND_EXPORT);
  EXPECT_EQ(seen.functions[1], FSF_COMMAND_IMPORT);
  EXPECT_EQ(seen.functions[2], FSF_COMMAND_SETLOGLEVEL);
  EXPECT_EQ(seen.functions[3], FSF_COMMAND_SP);  // the local controller's probe
  EXPECT_EQ(seen.exportMatched, 1);
  EXPECT_EQ(seen.logLevel, 10);
  EXPECT_STREQ(seen.logDest, "fsf.log");
}

TEST_F(FsfModule, UnloadRefusedWhileTheDeviceIsOpen) {
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return host_->console().find("_fini refused") != std::string::npos;
  })) << host_->console();
  EXPECT_EQ(command("VER"), VERSION);  // still loaded and serving
  ASSERT_EQ(chardev_close(fd_), 0);
  fd_ = -1;
  EXPECT_EQ(host_->stop(), 0);
  EXPECT_NE(host_->console().find("kernelhost: unloaded brimvexfsmod"), std::string::npos);
}

}  // namespace
