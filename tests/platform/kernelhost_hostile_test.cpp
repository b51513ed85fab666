// Hostile root peers of the kernel host: raw frames on the device sockets of
// the UFS block-map module and the test module. After each group the host
// still runs, serves fresh callers and holds no more threads or descriptors
// than before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "fixtures/ufs_vectors.h"
#include "khtestmod.h"
#include "lan/records.h"
#include "platform/chardev.h"
#include "platform/chardev_proto.h"
#include "ufsmap/ufsmap.h"
#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUfsDev = "/devices/pseudo/brimvexufsmod@0:character";
constexpr const char* kTestDev = "/devices/pseudo/khtestmod@0:character";

// Outcomes of a raw call that carry no driver answer.
constexpr int32_t kClosed = INT32_MIN;
// The three markers sit at the bottom of the int32 range in rising order, so one comparison, error
// > kBadAnswer, tells that the driver itself answered. A new marker has to stay below kBadAnswer,
// or that comparison must change.
constexpr int32_t kTimedOut = INT32_MIN + 1;
constexpr int32_t kBadAnswer = INT32_MIN + 2;

using testutil::eventually;

// Uses the error_code calls, since entries under /proc may vanish during the walk and the throwing
// ones would end the test. A directory that cannot be read gives -1, not 0.
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// A raw connection to a device socket speaking the frame protocol.
class Peer {
 public:
  // A failed connection leaves fd_ at -1, which ok() reports. The length check keeps room for the
  // terminating null: with the 108-byte sun_path of Linux, a path of 107 characters still fits and
  // one of 108 is refused.
  explicit Peer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof sa.sun_path) {
      drop();
      return;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) drop();
  }
  ~Peer() { drop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // send may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL turns
  // a connection closed by the host into a false result; without it SIGPIPE would end the test
  // program.
  bool sendBytes(const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      len -= size_t(n);
    }
    return true;
  }
  bool sendFrame(const ChardevRequest& r) { return sendBytes(&r, sizeof r); }

  // 1: an answer; 0: the host closed the connection; -1: nothing within ms.
  int answer(ChardevAnswer* a, int ms = 5000) {
    char* p = reinterpret_cast<char*>(a);
    // An answer may arrive in pieces: got counts its bytes so far, and one deadline covers them
    // together, so a slow trickle cannot stretch the wait.
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < sizeof *a) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      pollfd pfd{fd_, POLLIN, 0};
      // A negative timeout would make poll wait forever, so a passed deadline becomes 0: take what
      // is already there, else give up.
      int rc = poll(&pfd, 1, left > 0 ? left : 0);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return -1;
      ssize_t n = recv(fd_, p + got, sizeof *a - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      got += size_t(n);
    }
    return 1;
  }

  // True when the host closes the connection within ms (after the answer
  // of a call it was still running, if any).
  bool closedByHost(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t extra = 0;
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, left > 0 ? left : 0) <= 0) return false;
      char buf[64];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      extra += size_t(n);
      // More bytes than one answer mean the host went on serving the connection, so the check
      // fails before the deadline.
      if (extra > sizeof(ChardevAnswer)) return false;
    }
  }

  // One call; the driver's error, or kClosed / kTimedOut / kBadAnswer.
  ChardevAnswer call(uint32_t op, int64_t arg = 0, uint64_t addr = 0, uint64_t len = 0,
                     int64_t offset = 0) {
    // Calls are numbered 1, 2, 3 and so on per connection. callSeq compares the number in the
    // answer, so a leftover answer to an earlier call shows up as kBadAnswer.
    return callSeq(++seq_, op, arg, addr, len, offset);
  }
  ChardevAnswer callSeq(uint64_t seq, uint32_t op, int64_t arg = 0, uint64_t addr = 0,
                        uint64_t len = 0, int64_t offset = 0) {
    ChardevRequest r{CHARDEV_MAGIC, op, seq, arg, addr, len, offset};
    ChardevAnswer a{};
    if (!sendFrame(r)) {
      a.error = kClosed;
      return a;
    }
    int rc = answer(&a);
    if (rc == 0) a.error = kClosed;
    else if (rc < 0) a.error = kTimedOut;
    else if (a.magic != CHARDEV_MAGIC || a.seq != seq) a.error = kBadAnswer;
    return a;
  }
  int32_t open(int flags = O_RDWR) { return call(CHARDEV_OPEN, flags).error; }
  // The command travels in arg, and addr names memory of this process, which the host reads and
  // writes during the call.
  int32_t ioctl(int cmd, uint64_t addr) { return call(CHARDEV_IOCTL, cmd, addr).error; }

 private:
  int fd_ = -1;
  uint64_t seq_ = 0;
};

// Caller memory of every kind: read-write, read-only, inaccessible, and the
// last bytes before an inaccessible page.
class Memory {
 public:
  // Four pages in a row: two read-write, one inaccessible, one read-only. With 4096-byte pages the
  // hole starts at offset 8192 and the read-only page at 12288. The contents are written before
  // mprotect, as a store into either of the last two pages would fault afterwards.
  Memory() : page_(sysconf(_SC_PAGESIZE)) {
    base_ = static_cast<char*>(
        mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    for (long i = 0; i < 4 * page_; ++i) base_[i] = char(i * 31 + 7);
    std::memset(base_ + 3 * page_, 1, size_t(page_));
    mprotect(base_ + 2 * page_, page_, PROT_NONE);
    mprotect(base_ + 3 * page_, page_, PROT_READ);
  }
  ~Memory() {
    if (base_) munmap(base_, 4 * page_);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  bool ok() const { return base_ != nullptr; }
  long page() const { return page_; }
  char* rw() const { return base_; }  // two pages
  uint64_t rwAddr(size_t off = 0) const { return uint64_t(uintptr_t(base_ + off)); }
  // Leaves back usable bytes before the inaccessible page: edge(4) lies four bytes ahead of it, so
  // a longer record is cut off by the hole.
  uint64_t edge(size_t back) const { return uint64_t(uintptr_t(base_ + 2 * page_ - back)); }
  uint64_t hole() const { return uint64_t(uintptr_t(base_ + 2 * page_)); }
  uint64_t ro() const { return uint64_t(uintptr_t(base_ + 3 * page_)); }

 private:
  long page_;
  char* base_ = nullptr;
};

bool blockMappedFs(const std::string& path) {
  struct statfs sf {};
  // A failed statfs counts as not block-mapped. ext2 and ext3 share ext4's magic number, so they
  // pass too.
  if (statfs(path.c_str(), &sf) != 0) return false;
  return long(sf.f_type) == long(EXT4_SUPER_MAGIC) || long(sf.f_type) == long(XFS_SUPER_MAGIC);
}

// The statuses run downward from UFS_STATUS_OK to UFS_STATUS_BMAPFAIL, and the whole range between
// them is accepted; a status added below the latter would need a new bound here.
bool knownStatus(int s) { return s <= UFS_STATUS_OK && s >= UFS_STATUS_BMAPFAIL; }

// Gives each test its own host process, data file and caller memory. A test plays its peers,
// closes them and ends with expectServing, which compares the host's threads and descriptors with
// the baseline from SetUp; a peer still connected at that point would count against the host.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the kernel host serves root callers only: run as root";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(mem_.ok());
    file_ = tmp_.path() + "/data";
    {
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      std::vector<char> data(kFileBytes);
      // i * 13 repeats every 256 bytes, and i >> 9 shifts the pattern by one per 512-byte block:
      // byte 0 is 0, while byte 512 is (6656 + 1) mod 256 = 1. Neighbouring blocks therefore
      // differ.
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + (i >> 9));
      ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
      // ext4 and XFS may put off choosing blocks until data is written back; fsync forces that, so
      // the map requests find real extents.
      ASSERT_EQ(fsync(fd), 0);
      close(fd);
    }
    blockMapped_ = blockMappedFs(file_);
    host_ = std::make_unique<rig::KernelHost>(
        tmp_.path(), std::vector<std::string>{rig::buildDir() + "/lib/brimvexufsmod.so",
                                              rig::buildDir() + "/lib/khtestmod.so"});
    ASSERT_TRUE(host_->ok()) << host_->error();
    // Counted before the first connection. The first expectServing then runs with baseTasks_ still
    // 0 and so skips the comparison with the baseline.
    int tasks = taskCount();
    ASSERT_GT(tasks, 0);
    expectServing("start");
    // An ASSERT inside expectServing returns from that function alone, so SetUp has to ask before
    // it goes on.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return taskCount() <= tasks; }));
    baseTasks_ = tasks;
    // Taken after a first round of calls, so descriptors the host keeps from its first use belong
    // to the baseline.
    baseFds_ = fdCount();
  }

  void TearDown() override {
    if (!host_) return;
    // Every open the peers left behind was closed for them: the modules unload.
    if (!HasFailure()) {
      EXPECT_EQ(host_->stop(), 0) << host_->console();
    }
    host_.reset();
  }

  std::string dev(const char* node) const { return tmp_.path() + node; }
  std::string proc(const char* what) const {
    return "/proc/" + std::to_string(host_->pid()) + "/" + what;
  }
  int taskCount() const { return countEntries(proc("task")); }
  int fdCount() const { return countEntries(proc("fd")); }
  bool running() const {
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // ") ", so the search runs from the end. A host that has died but has not been waited for
    // still has a /proc entry, in state Z, and counts as gone.
    std::string stat = rig::KernelHost::readFile(proc("stat"));
    auto p = stat.rfind(") ");
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z' &&
           stat[p + 2] != 'X';
  }

  std::string hostLog() const { return rig::KernelHost::readFile(tmp_.path() + "/kernelhost.log"); }

  UfsVectors vectors() const { return rig::ufsVectors(*host_); }

  // A request for the whole test file, open as fd.
  UfsMapRequest request(int fd, void* buf, uint32_t room) const {
    struct stat st {};
    fstat(fd, &st);
    UfsMapRequest r{};
    r.fd = fd;
    // Keeps the low 32 bits of the inode number. It has to belong to fd, as the driver refuses a
    // request whose two values do not match.
    r.inode = int32_t(st.st_ino);
    r.startOffset = 0;
    r.bufferSize = room;
    r.endOffset = st.st_size;
    r.mapBuffer = uint64_t(uintptr_t(buf));
    return r;
  }

  static int libIoctl(int d, int cmd, const void* arg) {
    // Clears errno so that an old value cannot pass for this call's status. A failed call returns
    // errno, which also carries the block-map driver's own statuses.
    errno = 0;
    return chardev_ioctl(d, cmd, arg) == 0 ? 0 : errno;
  }

  // The host runs, both devices serve a normal call, and the threads and
  // descriptors the peers cost are given back.
  void expectServing(const std::string& after) {
    SCOPED_TRACE("after " + after);
    ASSERT_TRUE(running()) << "kernelhost is gone: " << hostLog();
    int t = chardev_open(dev(kTestDev).c_str(), O_RDWR);
    ASSERT_GE(t, 0) << strerror(errno) << host_->console();
    // The test module answers with twice the number, and echo_ rises by one per round: 1 must give
    // 2, then 2 must give 4. A stale answer from an earlier round does not match.
    KhEcho e{++echo_, 0};
    EXPECT_EQ(libIoctl(t, KHT_ECHO, &e), 0);
    EXPECT_EQ(e.out, 2 * echo_);
    EXPECT_EQ(chardev_close(t), 0);

    int u = chardev_open(dev(kUfsDev).c_str(), O_RDWR);
    ASSERT_GE(u, 0) << strerror(errno);
    UfsVectors v = vectors();
    ASSERT_NE(v.bmap_read, 0u);
    // The host's own vectors have to be accepted first, since GETMAP on an uninitialised driver
    // gives UFS_STATUS_NOTINIT.
    EXPECT_EQ(libIoctl(u, UFS_IOCTL_INIT, &v), 0);
    int f = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    std::vector<uint8_t> buf(UFS_MAP_MAX_BYTES);
    UfsMapRequest r = request(f, buf.data(), UFS_MAP_MAX_BYTES);
    int s = libIoctl(u, UFS_IOCTL_GETMAP, &r);
    close(f);
    if (blockMapped_) {
      EXPECT_EQ(s, UFS_STATUS_OK);
      FSMapInfo m{};
      std::memcpy(&m, buf.data(), sizeof m);
      EXPECT_GE(m.nExtents, 1);
      EXPECT_EQ(m.fileBytes, int64_t(kFileBytes));
    } else {
      EXPECT_EQ(s, UFS_STATUS_NOFILE);  // only ext4 and xfs files are mapped
    }
    EXPECT_EQ(chardev_close(u), 0);

    if (baseTasks_ > 0) {
      // The host may notice a closed connection a little later, so the counts get time to fall.
      // Fewer than the baseline is fine; what is held must not grow.
      EXPECT_TRUE(eventually([&] { return taskCount() <= baseTasks_ && fdCount() <= baseFds_; }))
          << "threads " << taskCount() << " (were " << baseTasks_ << "), descriptors "
          << fdCount() << " (were " << baseFds_ << ")";
    }
  }

  static constexpr size_t kFileBytes = 256 * 1024;
  rig::TempDir tmp_;
  Memory mem_;
  std::string file_;
  bool blockMapped_ = false;
  std::unique_ptr<rig::KernelHost> host_;
  int baseTasks_ = 0;
  int baseFds_ = 0;
  int32_t echo_ = 0;
};

TEST_F(HostileInput, FramesOutsideTheProtocol) {
  // A valid open frame, the base for the variants below: with another magic, cut short, and sent
  // byte by byte.
  const ChardevRequest good{CHARDEV_MAGIC, CHARDEV_OPEN, 1, O_RDWR, 0, 0, 0};
  // A wrong magic ends the connection, first frame or later.
  for (uint32_t magic : {0u, 0x42564344u, 0xffffffffu, CHARDEV_MAGIC ^ 1}) {
    Peer p(dev(kTestDev));
    ASSERT_TRUE(p.ok());
    ChardevRequest r = good;
    r.magic = magic;
    ASSERT_TRUE(p.sendFrame(r));
    EXPECT_TRUE(p.closedByHost()) << std::hex << magic;

    Peer q(dev(kUfsDev));
    ASSERT_EQ(q.open(), 0);
    ASSERT_TRUE(q.sendFrame(r));
    EXPECT_TRUE(q.closedByHost()) << std::hex << magic;
  }
  // Unknown operations, and calls before the open.
  {
    // Before the open, known and unknown operations alike give EBADF: the missing open is reported
    // ahead of the bad operation. After it, the unknown ones give EINVAL.
    Peer p(dev(kTestDev));
    for (uint32_t op : {0u, 7u, 99u, 0x80000000u, 0xffffffffu, uint32_t(CHARDEV_CLOSE),
                        uint32_t(CHARDEV_READ), uint32_t(CHARDEV_WRITE), uint32_t(CHARDEV_IOCTL)})
      EXPECT_EQ(p.call(op, 1, mem_.rwAddr(), 8).error, EBADF) << op;
    ASSERT_EQ(p.open(), 0);
    for (uint32_t op : {0u, 7u, 99u, 0x80000000u, 0xffffffffu})
      EXPECT_EQ(p.call(op, 1, mem_.rwAddr(), 8).error, EINVAL) << op;
    // One connection carries one open at a time: a second gives EBUSY, a close brings EBADF back
    // for later calls, and the same connection can then be opened again.
    EXPECT_EQ(p.open(), EBUSY);
    EXPECT_EQ(p.call(CHARDEV_CLOSE).error, 0);
    EXPECT_EQ(p.call(CHARDEV_IOCTL, KHT_ECHO, mem_.rwAddr()).error, EBADF);
    EXPECT_EQ(p.open(O_RDONLY | O_CREAT | O_TRUNC | 0x7fff0000), 0);  // stray flag bits
  }
  // Truncated frames, before and after the open, then the peer goes.
  for (size_t n : {size_t(1), size_t(4), size_t(8), size_t(23), size_t(47)}) {
    for (const char* node : {kTestDev, kUfsDev}) {
      Peer p(dev(node));
      ASSERT_TRUE(p.ok());
      // The odd lengths 1, 23 and 47 cut a frame on an opened connection; 4 and 8 cut the very
      // first frame. p is destroyed at the end of the pass, which leaves the host with an
      // unfinished frame.
      if (n % 2) {
        ASSERT_EQ(p.open(), 0);
      }
      ASSERT_TRUE(p.sendBytes(&good, n));
    }
  }
  // A frame trickling in byte by byte is still one frame.
  {
    Peer p(dev(kTestDev));
    const char* b = reinterpret_cast<const char*>(&good);
    for (size_t i = 0; i < sizeof good; ++i) {
      ASSERT_TRUE(p.sendBytes(b + i, 1));
      // The pauses give the host time to read a partial frame instead of finding it complete.
      if (i % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    ChardevAnswer a{};
    ASSERT_EQ(p.answer(&a), 1);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.seq, 1u);
  }
  expectServing("frames outside the protocol");
}

TEST_F(HostileInput, HugeLengthsAndAddressesPointingNowhere) {
  Peer p(dev(kTestDev));
  ASSERT_EQ(p.open(), 0);
  // Lengths above SSIZE_MAX turn negative when taken as signed. The buffer itself is usable, so
  // the length alone causes the refusal.
  const uint64_t huge[] = {uint64_t(SSIZE_MAX) + 1, uint64_t(SSIZE_MAX) + 5, ~uint64_t(0)};
  // Lengths no read or write can have.
  for (uint64_t len : huge) {
    EXPECT_EQ(p.call(CHARDEV_WRITE, 0, mem_.rwAddr(), len).error, EINVAL) << len;
    EXPECT_EQ(p.call(CHARDEV_READ, 0, mem_.rwAddr(), len).error, EINVAL) << len;
  }
  ASSERT_TRUE(running()) << hostLog();
  // Buffers that are not there, or cannot take what is read.
  for (uint64_t addr : {uint64_t(0), uint64_t(16), mem_.hole(), uint64_t(1) << 63, ~uint64_t(0),
                        uint64_t(0xffff800000000000)}) {
    ChardevAnswer a = p.call(CHARDEV_WRITE, 0, addr, 64);
    EXPECT_EQ(a.error, EFAULT) << std::hex << addr;
    EXPECT_EQ(p.ioctl(KHT_ECHO, addr), EFAULT) << std::hex << addr;
  }
  EXPECT_EQ(p.ioctl(KHT_ECHO, mem_.ro()), EFAULT);  // read, but not written back
  // The record begins in usable memory and ends in the hole, so a copy that checked just its first
  // bytes would miss it.
  EXPECT_EQ(p.ioctl(KHT_ECHO, mem_.edge(4)), EFAULT);
  // A range that wraps the address space.
  EXPECT_EQ(p.call(CHARDEV_WRITE, 0, ~uint64_t(0) - 8, 64).error, EFAULT);
  // A large but possible length: the driver takes what it takes.
  ChardevAnswer w = p.call(CHARDEV_WRITE, 0, mem_.rwAddr(), uint64_t(1) << 40, INT64_MIN);
  EXPECT_EQ(w.error, 0);
  // The memory has two usable pages, far less than the 2^40 bytes named. The answer's value is the
  // count the driver took, 256, and not the count asked for.
  EXPECT_EQ(w.value, 256);
  for (uint64_t addr : {mem_.ro(), mem_.hole(), uint64_t(0)}) {
    // Puts 8 bytes into the driver first, so the read has something to copy out; a read with
    // nothing to deliver might not touch the address.
    ASSERT_EQ(p.call(CHARDEV_WRITE, 0, mem_.rwAddr(), 8).error, 0);
    EXPECT_EQ(p.call(CHARDEV_READ, 0, addr, 8).error, EFAULT) << std::hex << addr;
  }
  // A record that leads to memory that is not there.
  KhSum s{mem_.hole(), 4096, 0};
  // The record itself is in usable memory, so copying it works and the failure has to come from
  // following the address inside.
  std::memcpy(mem_.rw(), &s, sizeof s);
  EXPECT_EQ(p.ioctl(KHT_SUM, mem_.rwAddr()), EFAULT);
  EXPECT_EQ(p.call(CHARDEV_CLOSE).error, 0);
  p.drop();
  expectServing("huge lengths and bad addresses");
}

TEST_F(HostileInput, RandomCommandsAndArgumentAddresses) {
  Peer p(dev(kUfsDev));
  ASSERT_EQ(p.open(), 0);
  std::mt19937_64 rng(1001);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  for (int i = 0; i < 600; ++i) {
    int cmd = i % 3 == 0 ? UFS_IOCTL_INIT : i % 3 == 1 ? UFS_IOCTL_GETMAP : any(rng);
    for (size_t j = 0; j < 2 * size_t(mem_.page()); ++j) mem_.rw()[j] = char(rng());
    uint64_t addrs[] = {0,
                        rng() & 0xfff,
                        mem_.rwAddr(rng() % size_t(mem_.page())),
                        mem_.ro(),
                        mem_.hole(),
                        mem_.edge(1 + rng() % 47),
                        uint64_t(1) << 63,
                        ~uint64_t(0),
                        rng()};
    // i / 3 keeps one address for a round of the three kinds of command: passes 0 to 2 use the
    // first entry, 3 to 5 the second. After nine rounds INIT and GETMAP have both met all nine
    // kinds of address.
    uint64_t addr = addrs[size_t(i / 3) % std::size(addrs)];
    ChardevAnswer a = p.call(CHARDEV_IOCTL, cmd, addr);
    // Above kBadAnswer means the host answered in form: not closed, not timed out, not
    // misnumbered.
    ASSERT_GT(a.error, kBadAnswer) << "command " << cmd << " at " << std::hex << addr;
    if (cmd == UFS_IOCTL_INIT || cmd == UFS_IOCTL_GETMAP)
      EXPECT_TRUE(knownStatus(a.error)) << a.error;
    else
      EXPECT_EQ(a.error, UFS_STATUS_BADCMD) << cmd;
  }
  p.drop();
  expectServing("random commands");
}

TEST_F(HostileInput, InitWithForgedVectorsOrBadAddresses) {
  int u = chardev_open(dev(kUfsDev).c_str(), O_RDWR);
  ASSERT_GE(u, 0);
  const UfsVectors good = vectors();
  ASSERT_NE(good.ufs_iget, 0u);
  // After an empty set come copies of the good one with one thing wrong each: an address one byte
  // off, two routines swapped, a null, an address at the top of memory, another kernel routine.
  // Twenty random sets follow.
  std::vector<UfsVectors> forged;
  forged.push_back(UfsVectors{});
  UfsVectors v = good;
  v.bmap_read += 1;
  forged.push_back(v);
  v = good;
  std::swap(v.bmap_read, v.bmap_write);
  forged.push_back(v);
  v = good;
  v.ufs_vfsops = 0;
  forged.push_back(v);
  v = good;
  v.ufs_itimes_nolock = ~uint64_t(0);
  forged.push_back(v);
  v = good;
  v.ufs_iget = host_->symbol("cmn_err");  // a kernel routine, but not this one
  forged.push_back(v);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; ++i) {
    UfsVectors r{};
    r.initialised = int32_t(rng());
    r.ufs_iget = rng();
    r.bmap_read = rng();
    r.bmap_write = rng();
    r.ufs_vfsops = rng();
    r.ufs_itimes_nolock = rng();
    forged.push_back(r);
  }
  int f = ::open(file_.c_str(), O_RDONLY);
  ASSERT_GE(f, 0);
  std::vector<uint8_t> buf(4096);
  UfsMapRequest req = request(f, buf.data(), uint32_t(buf.size()));
  for (size_t i = 0; i < forged.size(); ++i) {
    forged[i].initialised = 1;  // claimed, not believed
    EXPECT_EQ(libIoctl(u, UFS_IOCTL_INIT, &forged[i]), UFS_STATUS_NOVECTOR) << i;
    // A refused set leaves the driver uninitialised: no forged routine runs.
    EXPECT_EQ(libIoctl(u, UFS_IOCTL_GETMAP, &req), UFS_STATUS_NOTINIT) << i;
  }
  // Vectors that cannot be read give UFS_STATUS_NOFILE, not EFAULT. mem_.edge(sizeof(UfsVectors) -
  // 8) leaves the last 8 bytes of the set in the hole.
  for (uint64_t addr : {uint64_t(0), uint64_t(8), mem_.hole(), mem_.edge(sizeof(UfsVectors) - 8),
                        ~uint64_t(0) - 8, uint64_t(1) << 63})
    EXPECT_EQ(libIoctl(u, UFS_IOCTL_INIT, reinterpret_cast<void*>(addr)), UFS_STATUS_NOFILE)
        << std::hex << addr;
  // The right set in read-only memory is only read: accepted.
  std::memcpy(mem_.rw(), &good, sizeof good);
  ASSERT_EQ(mprotect(mem_.rw(), size_t(mem_.page()), PROT_READ), 0);
  EXPECT_EQ(libIoctl(u, UFS_IOCTL_INIT, mem_.rw()), UFS_STATUS_OK);
  ASSERT_EQ(mprotect(mem_.rw(), size_t(mem_.page()), PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(libIoctl(u, UFS_IOCTL_GETMAP, &req), blockMapped_ ? UFS_STATUS_OK : UFS_STATUS_NOFILE);
  close(f);
  EXPECT_EQ(chardev_close(u), 0);
  expectServing("forged vectors");
}

TEST_F(HostileInput, GetmapWithGarbageRequests) {
  int u = chardev_open(dev(kUfsDev).c_str(), O_RDWR);
  ASSERT_GE(u, 0);
  UfsVectors v = vectors();
  ASSERT_EQ(libIoctl(u, UFS_IOCTL_INIT, &v), 0);

  int file = ::open(file_.c_str(), O_RDONLY);
  int dir = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
  int pipes[2] = {-1, -1}, socks[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks), 0);
  int efd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(dir, 0);
  ASSERT_GE(efd, 0);
  // A file on tmpfs, where it is found (no block map there).
  int shm = -1;
  std::string shmPath = "/dev/shm/brimvex-hostile-" + std::to_string(getpid());
  struct statfs sf {};
  // shm stays -1 where /dev/shm is not tmpfs; the tmpfs row then tries descriptor -1, for which
  // the same status is expected.
  if (statfs("/dev/shm", &sf) == 0 && long(sf.f_type) == long(TMPFS_MAGIC)) {
    shm = ::open(shmPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (shm >= 0 && write(shm, "tmpfs data", 10) != 10) ADD_FAILURE() << "tmpfs write";
  }
  struct stat fst {};
  fstat(file, &fst);

  constexpr uint8_t kSentinel = 0xA5;
  // Extends 4096 bytes past the largest room a request may name, and is filled with a mark so that
  // a write beyond the room shows.
  std::vector<uint8_t> buf(UFS_MAP_MAX_BYTES + 4096, kSentinel);
  // Lies above UFS_STATUS_OK, the highest of the driver's statuses, so it cannot be mistaken for
  // an expected one.
  const int32_t anyStatus = INT32_MAX;  // any of the driver's statuses will do
  const int32_t okOrNoFile = blockMapped_ ? UFS_STATUS_OK : UFS_STATUS_NOFILE;
  const int32_t partialOrNoFile = blockMapped_ ? UFS_STATUS_PARTIAL : UFS_STATUS_NOFILE;

  struct Case {
    const char* what;
    std::function<void(UfsMapRequest&)> edit;
    int32_t want;
  };
  auto fdOf = [](int fd) {
    // Captures fd by value, as fdOf has returned by the time the row runs. The inode is set to
    // match, so the refusal comes from the kind of file and not from a mismatched number.
    return [fd](UfsMapRequest& r) {
      struct stat st {};
      fstat(fd, &st);
      r.fd = fd;
      r.inode = int32_t(st.st_ino);
    };
  };
  // The buffer rows mark the limits: 63 bytes are too few and 65537 too many, both
  // UFS_STATUS_NOMEM. On a block-mapped file system 64 and 65 give a partial map, and 65536 holds
  // all of it.
  std::vector<Case> cases = {
      {"buffer 0", [](UfsMapRequest& r) { r.bufferSize = 0; }, UFS_STATUS_NOMEM},
      {"buffer 63", [](UfsMapRequest& r) { r.bufferSize = 63; }, UFS_STATUS_NOMEM},
      {"buffer 64", [](UfsMapRequest& r) { r.bufferSize = 64; }, partialOrNoFile},
      {"buffer 65", [](UfsMapRequest& r) { r.bufferSize = 65; }, partialOrNoFile},
      {"buffer 65536", [](UfsMapRequest& r) { r.bufferSize = 65536; }, okOrNoFile},
      {"buffer 65537", [](UfsMapRequest& r) { r.bufferSize = 65537; }, UFS_STATUS_NOMEM},
      {"buffer huge", [](UfsMapRequest& r) { r.bufferSize = UINT32_MAX; }, UFS_STATUS_NOMEM},
      {"fd -1", [](UfsMapRequest& r) { r.fd = -1; }, UFS_STATUS_NOFILE},
      {"fd INT_MIN", [](UfsMapRequest& r) { r.fd = INT32_MIN; }, UFS_STATUS_NOFILE},
      {"fd not open", [](UfsMapRequest& r) { r.fd = 9999; }, UFS_STATUS_NOFILE},
      {"fd huge", [](UfsMapRequest& r) { r.fd = INT32_MAX; }, UFS_STATUS_NOFILE},
      {"fd closed", [&](UfsMapRequest& r) {
         r.fd = dup(file);
         close(r.fd);
       }, UFS_STATUS_NOFILE},
      {"directory", fdOf(dir), UFS_STATUS_NOFILE},
      {"pipe", fdOf(pipes[0]), UFS_STATUS_NOFILE},
      {"socket", fdOf(socks[0]), UFS_STATUS_NOFILE},
      {"eventfd", fdOf(efd), UFS_STATUS_NOFILE},
      {"the device connection", fdOf(u), UFS_STATUS_NOFILE},
      {"tmpfs file", shm >= 0 ? fdOf(shm) : fdOf(-1), UFS_STATUS_NOFILE},
      {"inode of another file", [&](UfsMapRequest& r) { r.inode += 12345; }, UFS_STATUS_NOFILE},
      {"inode 0", [](UfsMapRequest& r) { r.inode = 0; }, UFS_STATUS_NOFILE},
      {"inode -1", [](UfsMapRequest& r) { r.inode = -1; }, UFS_STATUS_NOFILE},
      {"start -1", [](UfsMapRequest& r) { r.startOffset = -1; }, anyStatus},
      {"start -512", [](UfsMapRequest& r) { r.startOffset = -512; }, anyStatus},
      {"start INT64_MIN", [](UfsMapRequest& r) { r.startOffset = INT64_MIN; }, anyStatus},
      {"start past the end", [](UfsMapRequest& r) { r.startOffset = int64_t(1) << 40; }, anyStatus},
      {"start and end INT64_MAX", [](UfsMapRequest& r) {
         r.startOffset = INT64_MAX;
         r.endOffset = INT64_MAX;
       }, partialOrNoFile},
      {"start INT64_MAX, allocating", [](UfsMapRequest& r) {
         r.startOffset = INT64_MAX;
         r.endOffset = INT64_MAX;
         // The same offsets without this flag give a partial map; with it the driver has to
         // provide blocks there, and the row expects that to fail.
         r.flags = UFS_MAP_ALLOCATE;
       }, blockMapped_ ? UFS_STATUS_ALLOCFAIL : UFS_STATUS_NOFILE},
      {"end -1", [](UfsMapRequest& r) { r.endOffset = -1; }, okOrNoFile},
      {"end INT64_MIN", [](UfsMapRequest& r) { r.endOffset = INT64_MIN; }, okOrNoFile},
      {"end INT64_MAX", [](UfsMapRequest& r) { r.endOffset = INT64_MAX; }, partialOrNoFile},
      {"end INT64_MAX, allocating", [](UfsMapRequest& r) {
         r.endOffset = INT64_MAX;
         r.flags = UFS_MAP_ALLOCATE;
       }, blockMapped_ ? UFS_STATUS_ALLOCFAIL : UFS_STATUS_NOFILE},
      {"stray flags", [](UfsMapRequest& r) { r.flags = int32_t(0xfffffffe); }, okOrNoFile},
      {"block size garbage", [](UfsMapRequest& r) { r.blockSize = -7; }, okOrNoFile},
      {"map buffer 0", [](UfsMapRequest& r) { r.mapBuffer = 0; }, UFS_STATUS_NOFILE},
      {"map buffer unmapped", [&](UfsMapRequest& r) { r.mapBuffer = mem_.hole(); },
       UFS_STATUS_NOFILE},
      {"map buffer read-only", [&](UfsMapRequest& r) { r.mapBuffer = mem_.ro(); },
       UFS_STATUS_NOFILE},
      {"map buffer runs off its mapping", [&](UfsMapRequest& r) { r.mapBuffer = mem_.edge(32); },
       UFS_STATUS_NOFILE},
      {"map buffer at the top", [](UfsMapRequest& r) { r.mapBuffer = ~uint64_t(0) - 16; },
       UFS_STATUS_NOFILE},
  };
  for (const Case& c : cases) {
    // Restores the marks, since an earlier row's map would look like a stray write.
    std::fill(buf.begin(), buf.end(), kSentinel);
    UfsMapRequest r = request(file, buf.data(), UFS_MAP_MAX_BYTES);
    c.edit(r);
    int s = libIoctl(u, UFS_IOCTL_GETMAP, &r);
    ASSERT_TRUE(running()) << c.what << ": " << hostLog();
    if (c.want == anyStatus)
      EXPECT_TRUE(knownStatus(s)) << c.what << ": " << s;
    else
      EXPECT_EQ(s, c.want) << c.what;
    // Nothing lands past the room the request gave.
    size_t room = std::min<size_t>(r.bufferSize, UFS_MAP_MAX_BYTES);
    // Rows that send the map elsewhere leave buf out of play. For the others the check starts at
    // the room named, held to UFS_MAP_MAX_BYTES: with 64, the bytes from index 64 on must still be
    // marks; with the huge size, the 4096 extra bytes are checked.
    if (r.mapBuffer == uint64_t(uintptr_t(buf.data())))
      for (size_t i = room; i < buf.size(); ++i)
        if (buf[i] != kSentinel) {
          ADD_FAILURE() << c.what << ": byte " << i << " written past the buffer";
          break;
        }
  }
  // The request record itself in memory that is not there, or read-only (fine).
  EXPECT_EQ(libIoctl(u, UFS_IOCTL_GETMAP, reinterpret_cast<void*>(mem_.hole())), UFS_STATUS_NOFILE);
  EXPECT_EQ(libIoctl(u, UFS_IOCTL_GETMAP, reinterpret_cast<void*>(mem_.edge(8))),
            UFS_STATUS_NOFILE);
  EXPECT_EQ(libIoctl(u, UFS_IOCTL_GETMAP, nullptr), UFS_STATUS_NOFILE);

  // Allocating requests never grew the file.
  struct stat after {};
  fstat(file, &after);
  EXPECT_EQ(after.st_size, fst.st_size);

  for (int fd : {file, dir, pipes[0], pipes[1], socks[0], socks[1], efd, shm})
    if (fd >= 0) close(fd);
  if (shm >= 0) unlink(shmPath.c_str());
  EXPECT_EQ(chardev_close(u), 0);
  expectServing("garbage map requests");
}

TEST_F(HostileInput, ConnectionsDroppedMidCall) {
  // A separate connection to the test module, kept open throughout, reads its count of interrupted
  // waits before and after.
  int watch = chardev_open(dev(kTestDev).c_str(), O_RDWR);
  ASSERT_GE(watch, 0);
  int before = chardev_ioctl(watch, KHT_INTRCOUNT);
  ASSERT_GE(before, 0);

  // Many peers at once, then all gone.
  {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 200; ++i) {
      // Alternates the two devices and opens every third connection, 67 of 200; the others go
      // without having sent a frame. The end of the block drops them together.
      peers.push_back(std::make_unique<Peer>(dev(i % 2 ? kTestDev : kUfsDev)));
      ASSERT_TRUE(peers.back()->ok());
      if (i % 3 == 0) {
        ASSERT_EQ(peers.back()->open(), 0);
      }
    }
  }

  // Counts the KHT_SEMA calls sent in full; each has to end as one interruption.
  std::atomic<int> semaCalls{0};
  std::atomic<int> failures{0};
  // A map call of a dropped connection may still be at work in the host when
  // its worker is done: what it names stays for the life of the process.
  static std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(UFS_MAP_MAX_BYTES));
  static UfsMapRequest reqs[8];
  auto worker = [&](int id) {
    std::mt19937 rng{uint32_t(id)};
    int f = ::open(file_.c_str(), O_RDONLY);
    // Worker id owns slot id of reqs and bufs, so the eight workers share none; a ninth would run
    // past both.
    UfsMapRequest& req = reqs[id];
    req = request(f, bufs[size_t(id)].data(), UFS_MAP_MAX_BYTES);
    for (int i = 0; i < 30; ++i) {
      // Kind 0 leaves before the open and kind 1 right after it; the switch below handles 2 to 5.
      int kind = int(rng() % 6);
      Peer p(dev(kind == 4 ? kUfsDev : kTestDev));
      if (!p.ok()) {
        ++failures;
        ADD_FAILURE() << "connect: " << strerror(errno);
        continue;
      }
      if (kind == 0) continue;  // connect and go
      if (int e = p.open(); e != 0) {
        ++failures;
        ADD_FAILURE() << "open: " << e;
      }
      switch (kind) {
        case 2: {  // gone while the driver waits
          // Sent by hand with number 2, as the open took 1, because call() would wait for an
          // answer that does not come.
          ChardevRequest r{CHARDEV_MAGIC, CHARDEV_IOCTL, 2, KHT_SEMA, 0, 0, 0};
          p.sendFrame(r);
          ++semaCalls;
          // Half the time the peer stays 0 to 4 ms longer, so the close can meet the call early or
          // when the driver is already waiting.
          if (rng() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
          break;
        }
        case 3: {  // a second call while the first waits: the host hangs up
          ChardevRequest r{CHARDEV_MAGIC, CHARDEV_IOCTL, 2, KHT_SEMA, 0, 0, 0};
          p.sendFrame(r);
          ++semaCalls;
          // The same frame with a new number and command. The hang-up it causes also ends the
          // first call's wait, which is why that call counts in semaCalls.
          r.seq = 3;
          r.arg = KHT_ECHO;
          p.sendFrame(r);
          if (!p.closedByHost()) ++failures;
          break;
        }
        case 4: {  // gone before the map is answered
          ChardevRequest r{CHARDEV_MAGIC, CHARDEV_IOCTL, 2, UFS_IOCTL_GETMAP,
                           uint64_t(uintptr_t(&req)), 0, 0};
          p.sendFrame(r);
          break;
        }
        case 5: {  // half a frame, then gone
          ChardevRequest r{CHARDEV_MAGIC, CHARDEV_IOCTL, 2, KHT_SEMA, 0, 0, 0};
          // Sends 1 to sizeof r - 1 bytes, so the frame stays incomplete, no wait starts and
          // semaCalls is left as it is.
          p.sendBytes(&r, 1 + rng() % (sizeof r - 1));
          break;
        }
        default:
          break;
      }
    }
    close(f);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every wait of a peer that went ended as interrupted.
  EXPECT_TRUE(eventually([&] { return chardev_ioctl(watch, KHT_INTRCOUNT) == before + semaCalls; }))
      << chardev_ioctl(watch, KHT_INTRCOUNT) - before << " of " << semaCalls.load();
  EXPECT_EQ(chardev_close(watch), 0);
  expectServing("dropped connections");
}

TEST_F(HostileInput, FloodOfCancelsForUnknownCalls) {
  std::mt19937_64 rng(66);
  // Sends n cancels with random numbers and arguments in one stretch. avoid is the number of a
  // call that must stay untouched: drawing 100 with avoid 100 gives 101.
  auto flood = [&](Peer& p, size_t n, uint64_t avoid) {
    std::vector<ChardevRequest> frames(n);
    for (auto& f : frames) {
      uint64_t seq = rng();
      if (seq == avoid) ++seq;
      f = ChardevRequest{CHARDEV_MAGIC, CHARDEV_CANCEL, seq, int64_t(rng()), rng(), rng(),
                         int64_t(rng())};
    }
    return p.sendBytes(frames.data(), frames.size() * sizeof frames[0]);
  };
  {
    Peer p(dev(kTestDev));
    // Cancels get no answer of their own, so the first answer after them belongs to the open. An
    // extra one would carry the wrong number and end as kBadAnswer.
    ASSERT_TRUE(flood(p, 5000, 0));  // before the open
    ASSERT_EQ(p.open(), 0);
    ASSERT_TRUE(flood(p, 5000, 0));
    KhEcho e{3, 0};
    std::memcpy(mem_.rw(), &e, sizeof e);
    EXPECT_EQ(p.ioctl(KHT_ECHO, mem_.rwAddr()), 0);
    std::memcpy(&e, mem_.rw(), sizeof e);
    EXPECT_EQ(e.out, 6);

    // A waiting call ends only on the cancel of its own number.
    ChardevRequest wait{CHARDEV_MAGIC, CHARDEV_IOCTL, 100, KHT_SEMA, 0, 0, 0};
    ASSERT_TRUE(p.sendFrame(wait));
    ASSERT_TRUE(flood(p, 10000, 100));
    ChardevAnswer a{};
    EXPECT_EQ(p.answer(&a, 200), -1) << "ended by a cancel of another call";
    ChardevRequest cancel{CHARDEV_MAGIC, CHARDEV_CANCEL, 100, 0, 0, 0, 0};
    ASSERT_TRUE(p.sendFrame(cancel));
    ASSERT_EQ(p.answer(&a), 1);
    EXPECT_EQ(a.seq, 100u);
    EXPECT_EQ(a.error, EINTR);
    // A late cancel of the finished call touches nothing after it.
    ASSERT_TRUE(p.sendFrame(cancel));
    ASSERT_TRUE(flood(p, 2000, 0));
    e = {21, 0};
    std::memcpy(mem_.rw(), &e, sizeof e);
    EXPECT_EQ(p.ioctl(KHT_ECHO, mem_.rwAddr()), 0);
    std::memcpy(&e, mem_.rw(), sizeof e);
    EXPECT_EQ(e.out, 42);
  }
  {
    Peer p(dev(kUfsDev));
    ASSERT_TRUE(flood(p, 20000, 0));  // and then gone
  }
  expectServing("cancel flood");
}

// Seeded random frames on the block-map device: every frame with the right
// magic gets its answer (cancels none), a wrong magic ends the connection.
TEST_F(HostileInput, SeededRandomFrames) {
  std::mt19937_64 rng(0x5eedf00dULL);
  const UfsVectors good = vectors();
  int file = ::open(file_.c_str(), O_RDONLY);
  int dir = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(dir, 0);
  const int fds[] = {file, dir, pipes[0], -1, 0, 1, 2, 12345};
  const uint32_t sizes[] = {0, 63, 64, 65, 80, 4096, 65536, 65537, UINT32_MAX};
  // Repeats set the odds: of twelve entries five are ioctls and two are opens. The 0 stands for a
  // random operation, drawn later.
  const uint32_t ops[] = {CHARDEV_OPEN, CHARDEV_OPEN, CHARDEV_CLOSE, CHARDEV_READ, CHARDEV_WRITE,
                          CHARDEV_IOCTL, CHARDEV_IOCTL, CHARDEV_IOCTL, CHARDEV_IOCTL, CHARDEV_IOCTL,
                          CHARDEV_CANCEL, 0};
  const long page = mem_.page();

  auto pick = [&](auto const& arr) { return arr[rng() % std::size(arr)]; };
  auto anyAddr = [&]() -> uint64_t {
    switch (rng() % 10) {
      case 0: return 0;
      case 1: return rng();
      case 2: return mem_.rwAddr(rng() % size_t(page));
      case 3: return mem_.ro() + rng() % 64;
      case 4: return mem_.hole() + rng() % 64;
      case 5: return mem_.edge(1 + rng() % 63);
      case 6: return uint64_t(1) << 63;
      case 7: return ~uint64_t(0) - rng() % 64;
      case 8: return rng() & 0xffff;
      default: return mem_.rwAddr();
    }
  };
  // What the argument points at: random bytes, or records with some sense in them.
  auto fillRecord = [&] {
    char* rw = mem_.rw();
    switch (rng() % 4) {
      case 0:
        for (long i = 0; i < 2 * page; ++i) rw[i] = char(rng());
        break;
      case 1: {
        // One set in three starts as the good one, and half of these get a random bmap_write, so
        // about one in six is correct.
        UfsVectors v = rng() % 3 == 0 ? good : UfsVectors{};
        if (rng() % 2) v.bmap_write = rng();
        std::memcpy(rw, &v, sizeof v);
        break;
      }
      default: {
        UfsMapRequest r{};
        r.fd = pick(fds);
        struct stat st {};
        // A request with the wrong inode is refused, so the number has to match for the offsets
        // and the buffer to matter. The next line spoils it one time in four.
        if (r.fd >= 0 && fstat(r.fd, &st) == 0) r.inode = int32_t(st.st_ino);
        if (rng() % 4 == 0) r.inode = int32_t(rng());
        int64_t offs[] = {0, 512, 4096, -1, -512, INT64_MIN, INT64_MAX, int64_t(kFileBytes),
                          int64_t(rng())};
        r.startOffset = pick(offs);
        r.endOffset = rng() % 2 ? int64_t(kFileBytes) : pick(offs);
        r.bufferSize = pick(sizes);
        r.flags = rng() % 3 == 0 ? int32_t(rng()) : int32_t(rng() % 2);
        r.blockSize = int32_t(rng());
        // Half the time the room ends exactly at the inaccessible page: with 4096-byte pages and a
        // size of 80 the address is 8192 - 80 = 8112 bytes into the memory. A size above two pages
        // starts at offset 0 and runs into the hole.
        r.mapBuffer = rng() % 2 ? mem_.rwAddr(2 * size_t(page) - std::min<size_t>(r.bufferSize, 2 * size_t(page)))
                                : anyAddr();
        std::memcpy(rw, &r, sizeof r);
      }
    }
  };

  std::unique_ptr<Peer> p;
  // Follows the state the host must hold for this connection; the expected errors below depend on
  // it.
  bool opened = false;
  int reconnects = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!p) {
      p = std::make_unique<Peer>(dev(kUfsDev));
      ASSERT_TRUE(p->ok()) << "frame " << i;
      opened = false;
      ++reconnects;
    }
    fillRecord();
    ChardevRequest r{};
    // One frame in fifty draws a random magic. The check after sending compares the value, so a
    // draw that happens to hit the right one is treated as a normal frame.
    r.magic = rng() % 50 == 0 ? uint32_t(rng()) : CHARDEV_MAGIC;
    r.op = pick(ops);
    if (r.op == 0) r.op = uint32_t(rng());
    r.seq = rng();
    const int64_t cmds[] = {UFS_IOCTL_INIT, UFS_IOCTL_GETMAP, int64_t(rng()), 0, -1};
    r.arg = r.op == CHARDEV_IOCTL ? pick(cmds) : rng() % 2 ? int64_t(rng() % 4) : int64_t(rng());
    r.addr = anyAddr();
    const uint64_t lens[] = {0, 1, 64, 4096, rng(), uint64_t(1) << 63, ~uint64_t(0)};
    r.len = pick(lens);
    r.offset = int64_t(rng());

    if (rng() % 60 == 0) {  // a cut frame, then gone
      p->sendBytes(&r, 1 + rng() % (sizeof r - 1));
      p.reset();
      continue;
    }
    ASSERT_TRUE(p->sendFrame(r)) << "frame " << i;
    if (r.magic != CHARDEV_MAGIC) {
      EXPECT_TRUE(p->closedByHost()) << "frame " << i;
      p.reset();
      continue;
    }
    if (r.op == CHARDEV_CANCEL) continue;
    ChardevAnswer a{};
    ASSERT_EQ(p->answer(&a), 1) << "no answer to frame " << i << " op " << r.op << " arg "
                                << r.arg << ": " << (running() ? "host hangs" : "host gone");
    ASSERT_EQ(a.magic, CHARDEV_MAGIC);
    ASSERT_EQ(a.seq, r.seq) << "frame " << i;
    switch (r.op) {
      case CHARDEV_OPEN:
        EXPECT_EQ(a.error, opened ? EBUSY : 0) << "frame " << i;
        opened = true;
        break;
      case CHARDEV_CLOSE:
        EXPECT_EQ(a.error, opened ? 0 : EBADF) << "frame " << i;
        opened = false;
        break;
      case CHARDEV_READ:
      case CHARDEV_WRITE:
        if (!opened) {
          EXPECT_EQ(a.error, EBADF) << "frame " << i;
        }
        EXPECT_TRUE(a.error == 0 || a.error == EBADF || a.error == EINVAL) << a.error;
        if (a.error == 0) {
          EXPECT_EQ(a.value, 0);
        }
        break;
      case CHARDEV_IOCTL:
        if (!opened)
          EXPECT_EQ(a.error, EBADF) << "frame " << i;
        else if (r.arg == UFS_IOCTL_INIT || r.arg == UFS_IOCTL_GETMAP)
          EXPECT_TRUE(knownStatus(a.error)) << "frame " << i << ": " << a.error;
        else
          EXPECT_EQ(a.error, UFS_STATUS_BADCMD) << "frame " << i;
        break;
      default:
        EXPECT_EQ(a.error, opened ? EINVAL : EBADF) << "frame " << i;
    }
    // Stops at the first failure: opened may no longer match the host, and later frames would
    // report errors that follow from it.
    if (HasFailure()) break;
  }
  // In 2000 frames about 33 are cut and 39 carry a wrong magic, so some 70 connections are
  // expected; more than 10 shows that connections were broken and replaced.
  EXPECT_GT(reconnects, 10);
  // Leaves before expectServing counts descriptors, so this connection is not taken for one the
  // host kept.
  p.reset();
  for (int fd : {file, dir, pipes[0], pipes[1]}) close(fd);
  expectServing("random frames");
}

}  // namespace
