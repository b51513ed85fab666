// The control device's work-item channel in kernelhost: requests started in
// the module, served by helper processes on the real device socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chantestmod.h"
#include "filter/sanq.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "kernelglue/workitem.h"
#include "platform/chardev.h"
#include "common/eventually.h"

namespace {

using testutil::eventually;

using namespace std::chrono_literals;

// What a helper process saw, sent back through a pipe.
struct Seen {
  // A script that issues no read or write leaves these at zero. The record crosses the pipe as raw
  // bytes, so its fields must stay plain values without pointers.
  int64_t readRc = 0;
  int32_t readErrno = 0;
  uint32_t nalloc = 0;
  uint32_t nvalid = 0;
  int32_t function = 0;
  // Taken from the item's result field, which carries the level on the way to the helper and the
  // result on the way back.
  int32_t level = 0;
  uint32_t port = 0;
  uint32_t timeout = 0;
  int32_t hostOk = 0;
  int32_t requestOk = 0;
  int64_t writeRc = 0;
  int32_t writeErrno = 0;
  // Outcome of a further call in the same script, kept apart because writeBack() overwrites
  // writeRc and writeErrno each time.
  int64_t extraRc = 0;
  int32_t extraErrno = 0;
};

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. The
// caller must make sure that offset + sizeof(T) lies within the item.
template <typename T>
T field(const std::vector<char>& item, size_t offset) {
  T v;
  std::memcpy(&v, item.data() + offset, sizeof v);
  return v;
}

// A helper process: opens the device and runs its script with the
// descriptor; the parent gets its Seen record.
class Helper {
 public:
  // Forks at once: the child runs the script and leaves through _exit, so no test teardown or
  // destructor of the parent's objects runs in it. The record is sent even when the open failed,
  // with its defaults, so join() still has something to read.
  Helper(const std::string& device, std::function<void(int fd, Seen&, int go)> script) {
    int out[2], go[2];
    if (pipe(out) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      close(go[1]);
      Seen seen;
      int fd = chardev_open(device.c_str(), O_RDWR);
      if (fd >= 0) script(fd, seen, go[0]);
      if (write(out[1], &seen, sizeof seen) != sizeof seen) _exit(2);
      _exit(fd >= 0 ? 0 : 1);
    }
    // The parent drops its copy of the write end; otherwise a child that died without reporting
    // would leave join() blocked in read instead of at end of file.
    close(out[1]);
    close(go[0]);
    out_ = out[0];
    go_ = go[1];
  }
  ~Helper() { join(); }
  pid_t pid() const { return pid_; }
  // Tells a script waiting on its go descriptor to go on.
  void go() {
    char c = 1;
    if (write(go_, &c, 1) != 1) ADD_FAILURE() << "go";
  }
  // Blocks until the script has ended and its record has arrived, then reaps the child. Setting
  // pid_ to -1 makes later calls, such as the one from the destructor, return the stored record
  // without touching the closed descriptors.
  Seen join() {
    if (pid_ > 0) {
      if (read(out_, &seen_, sizeof seen_) != sizeof seen_) ADD_FAILURE() << "helper said nothing";
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      close(out_);
      close(go_);
    }
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, go_ = -1;
  Seen seen_;
};

// Runs in the child. End of file, when the parent is gone, ends the child with status 3 instead of
// letting the script carry on.
void waitGo(int go) {
  char c;
  if (read(go, &c, 1) != 1) _exit(3);
}

// Reads one item into item; records what it saw.
void readItem(int fd, Seen& s, std::vector<char>& item, size_t room) {
  item.assign(room, 0);
  // errno is taken right after the call, before anything else can change it. A result shorter than
  // the header, including -1 and 0, returns before any field is decoded, so those fields of Seen
  // stay zero.
  const ssize_t n = chardev_read(fd, item.data(), room);
  s.readRc = n;
  s.readErrno = n < 0 ? errno : 0;
  if (n < static_cast<ssize_t>(SANQ_HEADER)) return;
  s.nalloc = field<uint32_t>(item, offsetof(SanqItem, nalloc));
  s.nvalid = field<uint32_t>(item, offsetof(SanqItem, nvalid));
  s.function = field<int32_t>(item, offsetof(SanqItem, function));
  s.level = field<int32_t>(item, offsetof(SanqItem, result));
}

// Writes back an answer of nvalid payload bytes (the payload as given).
void writeBack(int fd, Seen& s, std::vector<char> item, uint32_t nvalid, int32_t result,
               size_t count) {
  // Grows the private copy so that a write of the full stated payload stays inside the buffer:
  // nvalid 572 gives at least 572 + 79 + 16 = 667 bytes. count is passed separately, so a test can
  // state more payload than it sends.
  item.resize(std::max(item.size(), static_cast<size_t>(nvalid) + SANQ_OVERHEAD + 16), 0);
  std::memcpy(item.data() + offsetof(SanqItem, nvalid), &nvalid, 4);
  std::memcpy(item.data() + offsetof(SanqItem, result), &result, 4);
  const ssize_t n = chardev_write(fd, item.data(), count);
  s.writeRc = n;
  s.writeErrno = n < 0 ? errno : 0;
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    ASSERT_FALSE(dir_.path().empty());
    host_ = std::make_unique<rig::KernelHost>(dir_.path(),
                                              std::vector<std::string>{rig::buildDir() + "/lib/chantestmod.so"});
    ASSERT_TRUE(host_->ok()) << host_->error();
    device_ = dir_.path() + "/devices/pseudo/chantestmod@0:character";
    fd_ = chardev_open(device_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0) << strerror(errno);
  }
  // Closes the device while the kernel host still runs, then stops the host. After a skipped SetUp
  // fd_ is still -1 and host_ is null, so neither step has anything to do.
  void TearDown() override {
    if (fd_ >= 0) chardev_close(fd_);
    host_.reset();
  }
  // Returns the value that the module stored through rval, such as a reader count or the device
  // mode.
  int ctl(int cmd) { return chardev_ioctl(fd_, cmd); }
  // A request from the module on its own connection (it blocks there).
  struct Request {
    int fd;
    ChtSend send{};
    ChtGetFds fds{};
    int rc = 0;
    std::thread t;
    // The thread's ioctl uses fd and writes into this object, so it has to finish before the
    // descriptor is closed and the members go away. Tests likewise join t before they look at rc,
    // send or fds.
    ~Request() {
      if (t.joinable()) t.join();
      chardev_close(fd);
    }
  };
  // Starts the ioctl on a thread of its own, since it returns only when a helper has answered or
  // the queue has failed the item. The thread holds a plain pointer to the Request, which stays
  // valid when the unique_ptr is moved to the caller.
  std::unique_ptr<Request> sendRequest(int32_t length, int32_t capacity) {
    auto r = std::make_unique<Request>();
    r->fd = chardev_open(device_.c_str(), O_RDWR);
    r->send = ChtSend{length, capacity, 0, 0, 0};
    Request* p = r.get();
    r->t = std::thread([p] { p->rc = chardev_ioctl(p->fd, CHT_SEND, &p->send); });
    return r;
  }
  std::unique_ptr<Request> getFdsRequest(int32_t nDisks) {
    auto r = std::make_unique<Request>();
    r->fd = chardev_open(device_.c_str(), O_RDWR);
    r->fds.nDisks = nDisks;
    Request* p = r.get();
    r->t = std::thread([p] { p->rc = chardev_ioctl(p->fd, CHT_GETFDS, &p->fds); });
    return r;
  }

  rig::TempDir dir_;
  std::unique_ptr<rig::KernelHost> host_;
  std::string device_;
  int fd_ = -1;
};

TEST_F(Channel, DatagramRelayedThroughTheHelper) {
  const struct {
    int32_t request, capacity;
    uint32_t replyBytes;
    uint32_t nalloc;
    int32_t replyLength;
  } cases[] = {
      {100, 65536, 50, 65608, 50},
      {2228, 1024, 1500, 2300, 1024},  // the reply is cut to the capacity
  };
  for (const auto& c : cases) {
    Helper h(device_, [&](int fd, Seen& s, int) {
      std::vector<char> item;
      readItem(fd, s, item, 73728);
      const char* p = item.data() + SANQ_HEADER;
      s.hostOk = std::strcmp(p, "mdchost") == 0;
      std::memcpy(&s.port, p + 64, 4);
      std::memcpy(&s.timeout, p + 68, 4);
      s.requestOk = 1;
      for (int32_t i = 0; i < c.request; ++i)
        if (static_cast<uint8_t>(p[72 + i]) != static_cast<uint8_t>(i)) s.requestOk = 0;
      item.resize(SANQ_OVERHEAD + 72 + c.replyBytes + 16);
      std::memset(item.data() + SANQ_HEADER + 72, 2, c.replyBytes);
      writeBack(fd, s, item, 72 + c.replyBytes, 0, SANQ_OVERHEAD + 72 + c.replyBytes);
    });
    // After the last helper left, only a helper that reads serves.
    ASSERT_TRUE(eventually([&] { return ctl(CHT_READERS) == 1; }));
    auto req = sendRequest(c.request, c.capacity);
    const Seen s = h.join();
    req->t.join();
    EXPECT_EQ(s.readRc, static_cast<int64_t>(c.request) + 72 + SANQ_OVERHEAD) << c.request;
    EXPECT_EQ(s.nalloc, c.nalloc);
    EXPECT_EQ(s.nvalid, static_cast<uint32_t>(c.request) + 72);
    EXPECT_EQ(s.function, FSF_COMMAND_SP);
    EXPECT_EQ(s.level, 2);
    EXPECT_EQ(s.port, 5501u);
    EXPECT_EQ(s.timeout, 15u);
    EXPECT_TRUE(s.hostOk);
    EXPECT_TRUE(s.requestOk);
    EXPECT_EQ(s.writeRc, static_cast<int64_t>(72 + c.replyBytes + SANQ_OVERHEAD));
    EXPECT_EQ(req->rc, 0);
    EXPECT_EQ(req->send.result, 0);
    EXPECT_EQ(req->send.replyLength, c.replyLength);
    EXPECT_EQ(req->send.replySum, 2u * c.replyLength);
  }
  EXPECT_EQ(SANQ_OVERHEAD, 79u);
}

TEST_F(Channel, ReaderTooSmallFailsTheRequestAndAnswerWithoutPayloadIsTaken) {
  const struct {
    int32_t disks;
    int64_t readRc;
    int32_t result;
  } cases[] = {{920, -1, FSF_E_READER_TOO_SMALL}, {919, 104 + 80 * 919 + SANQ_OVERHEAD, 0}};
  for (const auto& c : cases) {
    Helper h(device_, [&](int fd, Seen& s, int) {
      std::vector<char> item;
      readItem(fd, s, item, 73728);
      if (s.readRc > 0) writeBack(fd, s, item, 0, 0, SANQ_OVERHEAD);  // 79 bytes, no payload
    });
    ASSERT_TRUE(eventually([&] { return ctl(CHT_READERS) == 1; }));
    auto req = getFdsRequest(c.disks);
    const Seen s = h.join();
    req->t.join();
    EXPECT_EQ(s.readRc, c.readRc) << c.disks;
    if (c.readRc < 0) {
      EXPECT_EQ(s.readErrno, FSF_E_READER_TOO_SMALL);
    } else {
      EXPECT_EQ(s.function, FSF_COMMAND_GETFDS);
      EXPECT_EQ(s.writeRc, static_cast<int64_t>(SANQ_OVERHEAD));
    }
    EXPECT_EQ(req->fds.result, c.result) << c.disks;
  }
}

// An item is recognised by the self pointer in its header. Writes refused for naming no item must
// leave the real one pending, because the last write of the script still has to reach it and end
// the request.
TEST_F(Channel, WriteBacksThatNameNoItemOrFallShort) {
  auto req = sendRequest(100, 1000);
  Helper h(device_, [&](int fd, Seen& s, int) {
    std::vector<char> item;
    readItem(fd, s, item, 73728);
    std::vector<char> forged = item;
    SanqItem* self;
    std::memcpy(&self, item.data() + offsetof(SanqItem, self), sizeof self);
    // Moves the pointer by 8 bytes, so it is close to a real item but equal to none.
    SanqItem* wrong = reinterpret_cast<SanqItem*>(reinterpret_cast<char*>(self) + 8);
    std::memcpy(forged.data() + offsetof(SanqItem, self), &wrong, sizeof wrong);
    writeBack(fd, s, forged, 0, 0, SANQ_OVERHEAD);
    s.extraRc = s.writeRc;
    s.extraErrno = s.writeErrno;
    // Shorter than any header: refused as well.
    const ssize_t tiny = chardev_write(fd, item.data(), 50);
    // 999 is a marker that makes the parent's check for -1 fail if this second refusal did not
    // happen as expected.
    if (tiny != -1 || errno != FSF_E_NO_SUCH_ITEM) s.extraRc = 999;
    // States 500 bytes of reply, sends 20: the item fails without payload.
    writeBack(fd, s, item, 72 + 500, 0, SANQ_OVERHEAD + 72 + 20);
  });
  const Seen s = h.join();
  req->t.join();
  EXPECT_EQ(s.extraRc, -1);
  EXPECT_EQ(s.extraErrno, FSF_E_NO_SUCH_ITEM);
  EXPECT_EQ(s.writeRc, static_cast<int64_t>(SANQ_OVERHEAD + 72 + 20));
  EXPECT_EQ(req->send.result, FSF_E_BAD_WRITEBACK);
  EXPECT_EQ(req->send.replyLength, 0);
}

TEST_F(Channel, HelperThatDiesFailsOnlyItsItems) {
  {
    auto req = sendRequest(10, 100);
    Helper h(device_, [&](int fd, Seen& s, int) {
      std::vector<char> item;
      readItem(fd, s, item, 73728);  // and goes away without answering
    });
    const Seen s = h.join();
    req->t.join();
    EXPECT_GT(s.readRc, 0);
    EXPECT_EQ(req->send.result, FS_E_SANQ_QKILLED);
  }
  // With no helper left a request fails at once, not waiting without end.
  {
    auto none = sendRequest(10, 100);
    none->t.join();
    EXPECT_EQ(none->send.result, FS_E_SANQ_QKILLED);
  }
  // The queue lives on: a helper that reads again serves the next request.
  Helper h(device_, [&](int fd, Seen& s, int) {
    std::vector<char> item;
    readItem(fd, s, item, 73728);
    writeBack(fd, s, item, 72 + 5, 7, SANQ_OVERHEAD + 72 + 5);
  });
  ASSERT_TRUE(eventually([&] { return ctl(CHT_READERS) == 1; }));
  auto req = sendRequest(10, 100);
  h.join();
  req->t.join();
  EXPECT_EQ(req->send.result, 7);
  EXPECT_EQ(req->send.replyLength, 5);
}

void onUsr1(int) {}

// A helper reading with a handler for SIGUSR1, so that the signal
// interrupts its read; it answers its first item when told to go.
void interruptibleReads(int fd, Seen& s, int go, bool answerFirst) {
  struct sigaction sa {};
  sa.sa_handler = onUsr1;
  sigaction(SIGUSR1, &sa, nullptr);
  std::vector<char> item;
  readItem(fd, s, item, 73728);
  s.extraRc = s.readRc;
  if (answerFirst) {
    waitGo(go);
    writeBack(fd, s, item, 72 + 20, 0, 72 + 20 + SANQ_OVERHEAD);
  }
  readItem(fd, s, item, 73728);
}

// A helper stopped by a signal while it waits: its read ends with EINTR, the
// item it took and left fails, items other helpers hold do not, and the queue
// serves on.
TEST_F(Channel, InterruptedReaderFailsOnlyWhatItHolds) {
  const int64_t itemBytes = 10 + 72 + static_cast<int64_t>(SANQ_OVERHEAD);
  auto answered = sendRequest(10, 100);
  ASSERT_TRUE(eventually([&] { return ctl(CHT_QUEUED) == 1; }));
  Helper server(device_, [&](int fd, Seen& s, int go) { interruptibleReads(fd, s, go, true); });
  ASSERT_TRUE(eventually([&] { return ctl(CHT_QUEUED) == 0; }));
  auto held = sendRequest(10, 100);
  ASSERT_TRUE(eventually([&] { return ctl(CHT_QUEUED) == 1; }));
  Helper leaver(device_, [&](int fd, Seen& s, int go) { interruptibleReads(fd, s, go, false); });
  ASSERT_TRUE(eventually([&] { return ctl(CHT_QUEUED) == 0 && ctl(CHT_READERS) == 1; }));

  kill(leaver.pid(), SIGUSR1);
  const Seen left = leaver.join();
  EXPECT_EQ(left.extraRc, itemBytes);
  EXPECT_EQ(left.readRc, -1);
  EXPECT_EQ(left.readErrno, EINTR);
  held->t.join();
  EXPECT_EQ(held->send.result, FS_E_SANQ_QKILLED);

  server.go();
  answered->t.join();
  EXPECT_EQ(answered->send.result, 0);
  EXPECT_EQ(answered->send.replyLength, 20);
  ASSERT_TRUE(eventually([&] { return ctl(CHT_READERS) == 1; }));
  kill(server.pid(), SIGUSR1);
  const Seen served = server.join();
  EXPECT_EQ(served.extraRc, itemBytes);
  EXPECT_EQ(served.writeRc, 72 + 20 + static_cast<int64_t>(SANQ_OVERHEAD));
  EXPECT_EQ(served.readErrno, EINTR);
  EXPECT_EQ(ctl(CHT_READERS), 0);

  // A helper started afterwards serves.
  Helper next(device_, [&](int fd, Seen& s, int) {
    std::vector<char> item;
    readItem(fd, s, item, 73728);
    if (s.readRc > 0) writeBack(fd, s, item, 72 + 5, 0, 72 + 5 + SANQ_OVERHEAD);
  });
  ASSERT_TRUE(eventually([&] { return ctl(CHT_READERS) == 1; }));
  auto later = sendRequest(10, 100);
  later->t.join();
  EXPECT_EQ(later->send.result, 0);
  EXPECT_EQ(later->send.replyLength, 5);
}

// A write before any helper read puts the device in mode 1, where a write is a command and the
// next read fetches its reply once; a further read gives 0. Of the 300 byte command 127 bytes are
// taken, so its reply would be 6 + 127 = 133 bytes, of which the short read keeps 10.
TEST_F(Channel, FirstWriteFixesCommandMode) {
  EXPECT_EQ(chardev_write(fd_, "VER", 3), 3);
  EXPECT_EQ(ctl(CHT_MODE), 1);
  char buf[4096] = {};
  EXPECT_EQ(chardev_read(fd_, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "reply:VER");
  EXPECT_EQ(chardev_read(fd_, buf, sizeof buf), 0);
  std::string longer(300, 'x');
  EXPECT_EQ(chardev_write(fd_, longer.data(), longer.size()), 127);
  EXPECT_EQ(chardev_read(fd_, buf, 10), 10);  // the rest of that reply is lost
  EXPECT_EQ(chardev_read(fd_, buf, sizeof buf), 0);
  // A helper's read gets command-mode answers; work cannot be queued.
  Helper h(device_, [&](int fd, Seen& s, int) {
    std::vector<char> item;
    readItem(fd, s, item, 73728);
  });
  EXPECT_EQ(h.join().readRc, 0);
  auto req = sendRequest(10, 100);
  req->t.join();
  EXPECT_EQ(req->send.result, FS_E_SANQ_QKILLED);
  EXPECT_EQ(ctl(CHT_MODE), 1);
}

// A helper passes open disks to the module by ioctl while it is serving a hand-over item, then
// answers that item. The refused calls cover the times before and after this, the wrong process
// and a bad count.
TEST_F(Channel, DiskHandOverPassesTheHelpersOpenDevices) {
  RIG_SKIP_UNLESS_AVAILABLE();
  rig::Rig r(dir_.path() + "/rig", 16);
  ASSERT_TRUE(r.ok()) << r.error();
  const rig::Volume& v = r.volume();
  auto record = std::make_unique<RawDiskRecord>();
  // Nothing to hand over to yet.
  record->count = 0;
  EXPECT_EQ(chardev_ioctl(fd_, FSF_IOCTL_SETUPFDS, record.get()), -1);

  ChtVol vol{};
  std::strcpy(vol.name, "/mnt/fused");
  // The name is registered before the hand-over, so that the disk names sent with it show up under
  // this mount in the registry line checked at the end.
  ASSERT_EQ(chardev_ioctl(fd_, CHT_ADDFUSED, &vol), 0);
  auto req = getFdsRequest(3);
  Helper h(device_, [&](int fd, Seen& s, int go) {
    std::vector<char> item;
    readItem(fd, s, item, 73728);
    auto rec = std::make_unique<RawDiskRecord>();
    // Keeps the item unanswered and the disks not yet handed over while the parent makes its own
    // attempt.
    waitGo(go);
    const int whole = open(v.whole.c_str(), O_RDWR);
    const int slice = open(v.slice.c_str(), O_RDWR);
    rec->count = 3;
    rec->fd[0] = -1;  // a metadata-only device
    rec->fd[1] = whole;
    rec->fd[2] = slice;
    std::strcpy(rec->name[0], "meta");
    std::strcpy(rec->name[1], v.whole.c_str());
    std::strcpy(rec->name[2], v.slice.c_str());
    const int rc = chardev_ioctl(fd, FSF_IOCTL_SETUPFDS, rec.get());
    // Once handed over, the disks are not taken a second time.
    s.extraErrno = chardev_ioctl(fd, FSF_IOCTL_SETUPFDS, rec.get());
    rec->count = -1;
    s.extraRc = chardev_ioctl(fd, FSF_IOCTL_SETUPFDS, rec.get());
    // Closing before the answer matters: the module inspects its handles after the request
    // returns, so they can only work if it holds references of its own.
    close(whole);
    close(slice);
    writeBack(fd, s, item, 0, rc, SANQ_OVERHEAD);
  });
  // Another process than the one that took the request is refused.
  ASSERT_TRUE(eventually([&] { return ctl(CHT_QUEUED) == 0; }));
  record->count = 0;
  EXPECT_EQ(chardev_ioctl(fd_, FSF_IOCTL_SETUPFDS, record.get()), -1);
  h.go();
  const Seen s = h.join();
  req->t.join();
  EXPECT_EQ(s.extraRc, -1);
  EXPECT_EQ(s.extraErrno, -1);
  EXPECT_EQ(s.function, FSF_COMMAND_GETFDS);
  // The 104 byte fixed part plus 80 bytes for each of 3 disks gives 344.
  EXPECT_EQ(s.nvalid, 104u + 3 * 80);
  EXPECT_EQ(req->fds.result, 0);
  // The descriptor of -1 becomes a null handle: it keeps its place as disk 0 but is not counted.
  // The device numbers skip it, so rdev[0] belongs to disk 1.
  EXPECT_EQ(req->fds.held, 2);
  EXPECT_EQ(req->fds.nullFirst, 1);
  struct stat whole {}, slice {};
  ASSERT_EQ(stat(v.whole.c_str(), &whole), 0);
  ASSERT_EQ(stat(v.slice.c_str(), &slice), 0);
  EXPECT_EQ(req->fds.rdev[0], whole.st_rdev);
  EXPECT_EQ(req->fds.rdev[1], slice.st_rdev);
  ASSERT_EQ(chardev_ioctl(fd_, CHT_VOL, &vol), 0);
  EXPECT_EQ(vol.rc, 0);
  EXPECT_EQ(std::string(vol.reply), "/mnt/fused:3|meta|" + v.whole + "|" + v.slice + "|\n");
}

}  // namespace
