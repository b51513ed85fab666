// The kernel host with the test module, reached through the device socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "khtestmod.h"
#include "platform/chardev.h"
#include "platform/chardev_proto.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"

namespace {

using namespace std::chrono_literals;

// Runs real kernelhost processes under throwaway roots in /tmp and drives the loaded test module
// through chardev_open, chardev_ioctl, chardev_read and chardev_write. The fixture starts one host
// per test, waits for its ready file and only then opens the device; the KernelHostStart tests
// start their hosts through run_host_until_ready to control standard output, the module file or
// several hosts under one root. Results come back as return values and errno, as records in the
// test's own memory, and as lines in the host's console log, which is polled where the host acts
// on its own time. Tests that need a host are skipped unless run as root.
std::string build_dir() {
  const char* b = getenv("BRIMVEX_BUILD");
  return b ? b : ".";
}

// A file that cannot be opened gives an empty string, so a caller polling for log text simply
// finds no match until the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls every 10 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. Once the condition has returned true it is not called again;
// callers whose condition reaps a child with waitpid depend on that, as a second call would fail.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A kernelhost process with the test module, under a temporary prefix.
class Host {
 public:
  // second: also load a copy of the test module under that name.
  bool start(const std::string& second = "") {
    char tmpl[] = "/tmp/khtest.XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array, and makes the directory with
    // mode 0700, which NonRootPeerIsRefused has to loosen.
    if (!mkdtemp(tmpl)) return false;
    root_ = tmpl;
    ready_ = root_ + "/ready";
    std::string host = build_dir() + "/bin/kernelhost";
    std::vector<std::string> args = {host, "--ready", ready_, build_dir() + "/lib/khtestmod.so"};
    if (!second.empty()) {
      // The file name decides the device name: khtestmod2.so is reached as khtestmod2@0:character,
      // so the copy does not collide with the first module.
      args.push_back(root_ + "/" + second + ".so");
      std::string cp = "cp '" + args[3] + "' '" + args.back() + "'";
      if (std::system(cp.c_str()) != 0) return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      setenv("BRIMVEX_ROOT", root_.c_str(), 1);
      // The host's output is dropped here; tests read its messages from the console log under the
      // root instead.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // execv needs a null-terminated array of writable pointers. They point into args, which must
      // not change after this.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(host.c_str(), argv.data());
      // Ends the child without running the test program's exit handlers. The parent sees the exit
      // through alive() and start() returns false.
      _exit(127);
    }
    // Gives this process the same prefix that the child received in BRIMVEX_ROOT; the destructor
    // takes it back.
    prefix_set_for_test(root_.c_str());
    // A host that dies during startup ends the wait early instead of using up the 5 s. The second
    // alive() then turns that case into a failure, even if the ready file had already appeared.
    return wait_for([this] { return access(ready_.c_str(), F_OK) == 0 || !alive(); }) && alive();
  }

  // More than a query: when the host has ended, this reaps it, keeps its wait status and sets pid_
  // to -1. Later calls then return false at once, and no signal is sent to a pid that may have
  // been given to another process.
  bool alive() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then waits up to 5 s for the exit status (-1: still running).
  int terminate() {
    // A host already reaped by alive() is not signalled again; its saved status is returned.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    wait_for([this] { return !alive(); });
    return pid_ <= 0 ? status_ : -1;
  }

  // SIGKILL is used because a SIGTERM is put off while a device is open. The host is reaped before
  // its tree is removed, so it cannot write new files into a directory being deleted.
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    prefix_set_for_test(nullptr);
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }
  // The path the host builds from the module's file name without .so, under the temporary root.
  std::string device(const std::string& mod = "khtestmod") const {
    return root_ + "/devices/pseudo/" + mod + "@0:character";
  }
  // Reads the log afresh on each call, so a string kept from an earlier call does not show later
  // messages.
  std::string console() const { return slurp(root_ + "/var/adm/messages"); }

 private:
  std::string root_, ready_;
  pid_t pid_ = -1;
  // A raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; -1 until the host has
  // been reaped.
  int status_ = -1;
};

// Does nothing on purpose: a handler must exist for the signal to interrupt a blocked call, since
// the default action would end the process and an ignored signal would interrupt nothing.
void on_usr1(int) {}

// TearDown closes the descriptor before host_ is destroyed, so the device is released while the
// host still runs.
class KernelHost : public ::testing::Test {
 protected:
  // Name of an extra module copy to load, empty for none. It is called from SetUp, not a
  // constructor, so an override in a derived fixture takes effect.
  virtual std::string second() const { return ""; }
  void SetUp() override {
    // Skipping here leaves the test body unrun, but TearDown still runs, which is why it checks
    // fd_ first.
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    ASSERT_TRUE(host_.start(second())) << "kernelhost did not come up";
    fd_ = chardev_open(host_.device().c_str(), O_RDWR);
    ASSERT_GE(fd_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) chardev_close(fd_);
  }
  Host host_;
  int fd_ = -1;
};

// Access is limited twice: by the socket's own mode 0600 and by the 0700 directory around it, both
// owned by root.
TEST_F(KernelHost, DeviceIsRootOnlySocket) {
  struct stat st{};
  ASSERT_EQ(stat(host_.device().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((host_.root() + "/devices/pseudo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(KernelHost, CopyInAndOutOfCallerMemory) {
  // The module doubles the input, so 21 must come back as 42 in the same record, proving a copy in
  // both directions.
  KhEcho e{21, 0};
  ASSERT_EQ(chardev_ioctl(fd_, KHT_ECHO, &e), 0);
  EXPECT_EQ(e.out, 42);

  errno = 0;
  // Address 16 is in the unmapped lowest page, so the record itself cannot be read. The failure
  // must reach the caller as EFAULT and not harm the host.
  EXPECT_EQ(chardev_ioctl(fd_, KHT_ECHO, reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, EFAULT);

  // A record the size of a disk hand-over, and one running off its mapping.
  std::vector<unsigned char> big(1584016);
  uint64_t want = 0;
  // Each byte is i * 7 cut to 8 bits, and the sum adds the stored byte, not the full product: i =
  // 37 gives 259, stored and added as 3.
  for (size_t i = 0; i < big.size(); ++i) want += big[i] = static_cast<unsigned char>(i * 7);
  KhSum s{reinterpret_cast<uintptr_t>(big.data()), big.size(), 0};
  ASSERT_EQ(chardev_ioctl(fd_, KHT_SUM, &s), 0);
  EXPECT_EQ(s.sum, want);

  long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  munmap(map + page, page);  // the second page is a hole
  // Starts half a page in and is one page long. With 4096-byte pages the first 2048 bytes are
  // readable and the next 2048 lie in the hole, so a copy that begins well must still fail as a
  // whole.
  KhSum edge{reinterpret_cast<uintptr_t>(map) + page / 2, static_cast<uint64_t>(page), 0};
  EXPECT_EQ(chardev_ioctl(fd_, KHT_SUM, &edge), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(map, page);
}

TEST_F(KernelHost, ErrnoCarriesTheDriversValue) {
  // Negative values and values far above the system's errno range must arrive unchanged, with -1
  // as the return value in each case; nothing may be clamped or negated on the way.
  for (int v : {-124, -6, -1, 1106, 1554, EINVAL, 100000}) {
    errno = 0;
    EXPECT_EQ(chardev_ioctl(fd_, KHT_ERR, v), -1) << v;
    EXPECT_EQ(errno, v);
  }
  // Command 999 is expected to fail with -4 in errno, while KHT_ERR with 0 is plain success.
  EXPECT_EQ(chardev_ioctl(fd_, 999, 0), -1);
  EXPECT_EQ(errno, -4);
  EXPECT_EQ(chardev_ioctl(fd_, KHT_ERR, 0), 0);
}

TEST_F(KernelHost, GetfGivesTheCallersOpenFile) {
  std::string path = host_.root() + "/file";
  int f = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  // The write leaves the file offset at 19, yet the head is expected to hold the first 16 bytes,
  // so the driver's read must not start at the current offset.
  ASSERT_EQ(write(f, "0123456789abcdefXYZ", 19), 19);
  struct stat st{};
  fstat(f, &st);
  KhGetf g{f, 0, 0, {}};
  ASSERT_EQ(chardev_ioctl(fd_, KHT_GETF, &g), 0);
  // The inode number shows that the driver reached the very file behind the caller's descriptor.
  EXPECT_EQ(g.ino, st.st_ino);
  EXPECT_EQ(g.flags, 3);  // FREAD | FWRITE
  EXPECT_EQ(std::string(g.head, 16), "0123456789abcdef");
  close(f);

  // The number f is free again after the close, so looking it up in the caller must give EBADF
  // rather than a file kept from the earlier call.
  KhGetf bad{f, 0, 0, {}};
  EXPECT_EQ(chardev_ioctl(fd_, KHT_GETF, &bad), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(KernelHost, CallerCredentialsAndThreads) {
  // Starts at -1 so that a uid of 0 can only come from the driver having written the record.
  KhCred c{-1, -1};
  ASSERT_EQ(chardev_ioctl(fd_, KHT_CRED, &c), 0);
  EXPECT_EQ(c.uid, 0);
  EXPECT_EQ(c.pid, getpid());
  EXPECT_EQ(chardev_ioctl(fd_, KHT_OSLSEM), 0);
  // A non-negative return value carries a result here; a failed call would give -1 and fail the
  // comparison too.
  int waited = chardev_ioctl(fd_, KHT_THREAD);
  EXPECT_GE(waited, 90);  // the kernel thread released the caller after its sleep
}

TEST_F(KernelHost, BlockingReadGetsWhatAnotherOpenerWrites) {
  char buf[64] = {};
  // -2 is neither an error return nor a byte count, so it stands for a read that has not returned.
  ssize_t got = -2;
  std::thread reader([&] { got = chardev_read(fd_, buf, sizeof buf); });
  // Gives the reader time to block before the data is written through a second, separate open.
  std::this_thread::sleep_for(100ms);
  int w = chardev_open(host_.device().c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  EXPECT_EQ(chardev_write(w, "hello", 5), 5);
  // The join must come before got and buf are looked at, since neither is protected against the
  // reader thread.
  reader.join();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf), "hello");
  // A write-only open cannot read.
  EXPECT_EQ(chardev_read(w, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  chardev_close(w);
}

TEST_F(KernelHost, InterruptedCallerEndsTheDriversWait) {
  struct sigaction sa{};
  sa.sa_handler = on_usr1;
  sa.sa_flags = SA_RESTART;  // even a restarting handler interrupts the wait
  sigaction(SIGUSR1, &sa, nullptr);

  struct Case {
    const char* what;
    std::function<long()> call;
  };
  char buf[16];
  std::vector<Case> cases = {
      {"read in cv_wait_sig", [&] { return static_cast<long>(chardev_read(fd_, buf, sizeof buf)); }},
      {"ioctl in sema_p_sig", [&] { return static_cast<long>(chardev_ioctl(fd_, KHT_SEMA)); }},
      {"ioctl polling OSL_CheckSignal",
       [&] { return static_cast<long>(chardev_ioctl(fd_, KHT_SPIN)); }},
      {"ioctl in OSL_SemDownInterruptible",
       [&] { return static_cast<long>(chardev_ioctl(fd_, KHT_OSLSEMINTR)); }},
  };
  for (auto& c : cases) {
    // -2 again means not returned yet. It is atomic because this thread checks it while the call
    // is still blocked.
    std::atomic<long> rc{-2};
    std::atomic<int> err{0};
    std::thread t([&] {
      rc = c.call();
      // errno belongs to each thread, so it has to be saved here; the main thread's errno would
      // say nothing about this call.
      err = errno;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rc.load(), -2) << c.what << " did not block";
    // Aimed at the one blocked thread. A signal sent to the whole process could be taken by the
    // main thread and leave the call waiting.
    pthread_kill(t.native_handle(), SIGUSR1);
    t.join();
    EXPECT_EQ(rc.load(), -1) << c.what;
    EXPECT_EQ(err.load(), EINTR) << c.what;
  }
  std::string log = host_.console();
  // The log is expected to name signal 2 although the caller got SIGUSR1: the driver learns that
  // there was an interruption, not which signal caused it.
  EXPECT_NE(log.find("\nLog: Print  osl_solaris_kernel: OSL_CheckSignal: signal 2 caught.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nLog: Print  OSL_SemDownInterruptible: sema_p_sig caught a signal. res:1\n"),
            std::string::npos)
      << log;
  // The descriptor still works afterwards.
  KhEcho e{2, 0};
  EXPECT_EQ(chardev_ioctl(fd_, KHT_ECHO, &e), 0);
  EXPECT_EQ(e.out, 4);
  signal(SIGUSR1, SIG_DFL);
}

TEST_F(KernelHost, CallerThatDiesIsSeenAsInterrupted) {
  // The count is compared with its earlier value, so the check does not depend on it starting at
  // zero.
  int before = chardev_ioctl(fd_, KHT_INTRCOUNT);
  ASSERT_GE(before, 0);
  std::string dev = host_.device();
  pid_t child = fork();
  if (child == 0) {
    int d = chardev_open(dev.c_str(), O_RDWR);
    if (d >= 0) chardev_ioctl(d, KHT_SEMA);
    // Keeps the child from running on into the rest of the test and the fixture's teardown, which
    // would kill the host it shares with the parent.
    _exit(0);
  }
  std::this_thread::sleep_for(300ms);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Polled, because the host notices the caller's death in its own time, after waitpid has already
  // returned here.
  EXPECT_TRUE(wait_for([&] { return chardev_ioctl(fd_, KHT_INTRCOUNT) == before + 1; }));
}

TEST_F(KernelHost, ForkedChildCannotUseItsParentsConnection) {
  // The parent's record, at the same address in the child (a copy there).
  static KhEcho e;
  // Set before the fork so parent and child hold 21 at the same address. A host that took the
  // child's call for the parent's would write 42 into the parent's copy, which the check after the
  // child's exit would reveal.
  e = {21, 0};
  pid_t child = fork();
  if (child == 0) {
    // The library refuses the inherited descriptor ...
    if (chardev_ioctl(fd_, KHT_ECHO, &e) != -1 || errno != EBADF) _exit(2);
    // ... and the host refuses the call sent on the socket itself.
    ChardevRequest r{CHARDEV_MAGIC, CHARDEV_IOCTL, 99, KHT_ECHO,
                     reinterpret_cast<uintptr_t>(&e), 0, 0};
    if (send(fd_, &r, sizeof r, MSG_NOSIGNAL) != ssize_t(sizeof r)) _exit(3);
    ChardevAnswer a{};
    // The child must take the whole answer off the shared socket. Bytes left there would be read
    // by the parent's next call as its own answer.
    if (recv(fd_, &a, sizeof a, MSG_WAITALL) != ssize_t(sizeof a)) _exit(4);
    // The sequence number 99 ties the answer to the child's request. Exit codes 2 to 5 tell which
    // step went wrong.
    _exit(a.seq == 99 && a.error == EPERM ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(e.out, 0) << "the host wrote the parent's memory for the child";
  // The parent's own calls go on.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_ECHO, &e), 0);
  EXPECT_EQ(e.out, 42);
  EXPECT_NE(host_.console().find("refused a call from pid " + std::to_string(child)),
            std::string::npos);
}

TEST_F(KernelHost, OpenerThatEndsWhileAChildHoldsItsConnection) {
  // The opener blocks in a read; a child of it keeps the socket. When the
  // opener dies its call is interrupted (nothing is copied to a pid that
  // may be another process's by now) and its open is closed.
  int before = chardev_ioctl(fd_, KHT_INTRCOUNT);
  ASSERT_GE(before, 0);
  std::string dev = host_.device();
  // Carries the holder's pid from the opener to this process, which could not learn a grandchild's
  // pid otherwise.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t opener = fork();
  if (opener == 0) {
    close(ready[0]);
    int d = chardev_open(dev.c_str(), O_RDWR);
    if (d < 0) _exit(1);
    pid_t holder = fork();
    if (holder == 0) {  // holds the inherited socket until killed
      close(ready[1]);
      for (;;) pause();
    }
    if (write(ready[1], &holder, sizeof holder) != ssize_t(sizeof holder)) _exit(1);
    char buf[16];
    chardev_read(d, buf, sizeof buf);
    _exit(0);
  }
  // With the write end closed here and in the holder, the read below returns 0 if the opener dies
  // before writing, instead of blocking forever.
  close(ready[1]);
  pid_t holder = -1;
  ASSERT_EQ(read(ready[0], &holder, sizeof holder), ssize_t(sizeof holder));
  close(ready[0]);
  std::this_thread::sleep_for(200ms);  // the read is under way
  kill(opener, SIGKILL);
  waitpid(opener, nullptr, 0);
  // The holder keeps the socket open, so no hang-up reaches the host; it has to notice the
  // opener's death itself.
  EXPECT_TRUE(wait_for([&] { return chardev_ioctl(fd_, KHT_INTRCOUNT) == before + 1; }));
  kill(holder, SIGKILL);
}

TEST_F(KernelHost, NonRootPeerIsRefused) {
  std::string dev = host_.device();
  std::string dir = host_.root() + "/devices/pseudo";
  auto child_open = [&] {
    pid_t child = fork();
    if (child == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int d = chardev_open(dev.c_str(), O_RDWR);
      _exit(d < 0 && errno == EACCES ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // The modes keep it out; with them opened up, the host itself refuses.
  ASSERT_EQ(chmod(host_.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod((host_.root() + "/devices").c_str(), 0755), 0);
  EXPECT_EQ(child_open(), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dev.c_str(), 0666), 0);
  EXPECT_EQ(child_open(), 0);
  chmod(dev.c_str(), 0600);
  chmod(dir.c_str(), 0700);
  // Both attempts fail with EACCES, so only this log line proves that the second one reached the
  // host and was refused there.
  EXPECT_TRUE(wait_for([&] {
    return host_.console().find("refused a caller with uid 65534") != std::string::npos;
  }));
}

TEST_F(KernelHost, SymbolTableListingInNmFormat) {
  std::string listing = slurp(host_.root() + "/dev/ksyms");
  KhSym s{};
  std::snprintf(s.name, sizeof s.name, "cmn_err");
  // Asks the running host for its own address of the routine, to compare with the value in the
  // listing.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_SYM, &s), 0);
  ASSERT_NE(s.value, 0u);

  bool found = false;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Lines without bars are headings, not symbols.
    if (line.find('|') == std::string::npos) continue;
    std::vector<std::string> f;
    std::stringstream ls(line);
    // A symbol line splits into eight fields: the second is the address in hex, the fourth the
    // type padded to five characters, and the last the name.
    for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
    ASSERT_EQ(f.size(), 8u) << line;
    EXPECT_EQ(f[1].substr(0, 2), "0x") << line;
    if (f.back() == "cmn_err") {
      found = true;
      EXPECT_EQ(std::stoull(f[1], nullptr, 16), s.value);
      EXPECT_EQ(f[3], "FUNC ");
    }
  }
  EXPECT_TRUE(found) << listing;

  std::snprintf(s.name, sizeof s.name, "no_such_routine");
  // An unknown name is not an error: the call succeeds and reports address 0.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_SYM, &s), 0);
  EXPECT_EQ(s.value, 0u);

  // The lister prints the same listing.
  std::string cmd = "BRIMVEX_ROOT='" + host_.root() + "' " + build_dir() + "/bin/ksyms_nm -x";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A zero status means the lister itself succeeded, so the comparison below is with complete
  // output.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, listing);
}

TEST_F(KernelHost, KernelLogGoesToTheConsole) {
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 2), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 3), 0);  // above the threshold 2
  std::string log = host_.console();
  EXPECT_NE(log.find("\nLog: Error  khtestmod level 2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("khtestmod level 3"), std::string::npos);
  EXPECT_EQ(log.find("second line"), std::string::npos);

  // A long message is cut at 1023 characters.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOGLONG), 0);
  log = host_.console();
  EXPECT_NE(log.find("\nLog: Print  " + std::string(1023, 'x') + "\n"), std::string::npos);

  // OSL_SetLog caps the caller's integer at 11 and follows it from then on.
  EXPECT_EQ(chardev_ioctl(fd_, KHT_SETLOG, 15), 11);
  EXPECT_EQ(chardev_ioctl(fd_, KHT_SETLOG, 2), 2);
  // Dropped at threshold 2. Once KHT_LEVEL has raised the integer to 10 the same message is
  // printed, so level 10 must appear exactly once. Level 12 follows the same pattern: dropped at
  // 10, printed at 12, since the cap of 11 applies in OSL_SetLog and not to later changes of the
  // integer.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 10), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LEVEL, 10), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 10), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 12), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LEVEL, 12), 0);
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LOG, 12), 0);
  log = host_.console();
  size_t first = log.find("khtestmod level 10");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("khtestmod level 10", first + 1), std::string::npos) << "printed above the threshold";
  EXPECT_NE(log.find("\nLog: Debug1 khtestmod level 10\n"), std::string::npos) << log;
  // Level 12 appears as its number, where level 10 has the name Debug1.
  EXPECT_NE(log.find("\nLog: 12 khtestmod level 12\n"), std::string::npos) << log;
  // First and last match being the same position means exactly one occurrence.
  EXPECT_EQ(log.find("khtestmod level 12"), log.rfind("khtestmod level 12"));
}

TEST_F(KernelHost, FiniRefusedWhileOpenThenUnloads) {
  // Sent while fd_ is open: the module must refuse to unload, and the host must stay up and keep
  // serving.
  ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return host_.console().find("_fini refused") != std::string::npos; }));
  EXPECT_TRUE(host_.alive());
  KhEcho e{5, 0};
  EXPECT_EQ(chardev_ioctl(fd_, KHT_ECHO, &e), 0);
  EXPECT_EQ(e.out, 10);
  EXPECT_EQ(chardev_close(fd_), 0);
  // Keeps TearDown from closing the descriptor a second time.
  fd_ = -1;
  int st = host_.terminate();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // A clean exit takes the device node and the symbol table away with it.
  EXPECT_NE(access(host_.device().c_str(), F_OK), 0);
  EXPECT_NE(access((host_.root() + "/dev/ksyms").c_str(), F_OK), 0);
  EXPECT_NE(host_.console().find("unloaded khtestmod"), std::string::npos);
}

TEST_F(KernelHost, UnloadWaitsForTheModulesThreads) {
  // A thread is started and the module unloaded at once: its code stays
  // mapped until the thread is done.
  ASSERT_EQ(chardev_ioctl(fd_, KHT_LATETHREAD), 0);
  // The device has to be closed first, or the unload would be refused for the open and never get
  // as far as waiting for the thread.
  EXPECT_EQ(chardev_close(fd_), 0);
  fd_ = -1;
  int st = host_.terminate();
  ASSERT_TRUE(WIFEXITED(st)) << st << host_.console();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string log = host_.console();
  size_t done = log.find("khtestmod: late thread done");
  ASSERT_NE(done, std::string::npos) << log;
  // Log order stands for event order: the thread's last message must come before the unload note.
  EXPECT_LT(done, log.find("unloaded khtestmod")) << log;
}

// The fixture's fd_ is open on the first module only, so a SIGTERM can unload the second while the
// first holds on.
class KernelHostTwoModules : public KernelHost {
 protected:
  std::string second() const override { return "khtestmod2"; }
};

TEST_F(KernelHostTwoModules, PeerOfAnUnloadedModuleIsRefusedNotServed) {
  // A peer connected to the second module's device, not yet opened.
  int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string dev2 = host_.device("khtestmod2");
  // Strictly less, so that the terminating zero copied below fits as well.
  ASSERT_LT(dev2.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, dev2.c_str(), dev2.size() + 1);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);

  // SIGTERM: the second module goes, the first (held open) stays.
  ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return host_.console().find("unloaded khtestmod2") != std::string::npos; }))
      << host_.console();
  EXPECT_NE(host_.console().find("khtestmod: _fini refused"), std::string::npos);

  // Refused either way: an ENXIO answer, or the connection closed (when the
  // listener went before the host had accepted it).
  ChardevRequest open_req{CHARDEV_MAGIC, CHARDEV_OPEN, 1, O_RDWR, 0, 0, 0};
  ssize_t sent = send(raw, &open_req, sizeof open_req, MSG_NOSIGNAL);
  // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a SIGPIPE that
  // would end the test program.
  if (sent < 0) {
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
  } else {
    ASSERT_EQ(sent, ssize_t(sizeof open_req));
    ChardevAnswer a{};
    ssize_t got = recv(raw, &a, sizeof a, MSG_WAITALL);
    // Zero bytes means the host closed the connection, which is accepted as a refusal; otherwise a
    // whole answer must arrive.
    if (got != 0) {
      ASSERT_EQ(got, ssize_t(sizeof a)) << strerror(errno);
      EXPECT_EQ(a.error, ENXIO);
    }
  }
  close(raw);

  EXPECT_TRUE(host_.alive());
  KhEcho e{4, 0};
  EXPECT_EQ(chardev_ioctl(fd_, KHT_ECHO, &e), 0);
  EXPECT_EQ(e.out, 8);
}

// Standard output and error of a host started by run_host_until_ready.
enum class Stdio {
  Log,         // <root>/host.log
  BrokenPipe,  // a pipe nobody reads
  Closed,
};

// Runs kernelhost with the test module under root until it is ready (true)
// or ends.
// module: another module file; tag: told apart from other hosts under root.
bool run_host_until_ready(const std::string& root, pid_t* pid, Stdio io = Stdio::Log,
                          const std::string& module = "", const std::string& tag = "") {
  std::string host = build_dir() + "/bin/kernelhost";
  // The tag keeps ready files and logs apart. With a shared ready file, a second host would seem
  // ready because of the first one's file.
  std::string ready = root + "/ready" + tag;
  std::string mod = module.empty() ? build_dir() + "/lib/khtestmod.so" : module;
  int p[2];
  if (pipe(p) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    setenv("BRIMVEX_ROOT", root.c_str(), 1);
    int log = open((root + "/host" + tag + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = io == Stdio::BrokenPipe ? p[1] : log;
    dup2(out, 1);
    dup2(out, 2);
    // The read end is closed here and in the parent, so nobody can read the pipe and the host's
    // writes to it fail.
    close(p[0]);
    close(p[1]);
    close(log);
    // Closed last, so the host starts with descriptors 1 and 2 free, and files it opens could land
    // on those numbers.
    if (io == Stdio::Closed) {
      close(1);
      close(2);
    }
    execl(host.c_str(), host.c_str(), "--ready", ready.c_str(), mod.c_str(), nullptr);
    _exit(127);
  }
  close(p[0]);
  close(p[1]);
  // This wait may itself reap a host that ended early. *pid keeps its value then, so only the
  // return value tells the caller whether the host came up.
  bool up = wait_for([&] {
    return access(ready.c_str(), F_OK) == 0 || waitpid(*pid, nullptr, WNOHANG) == *pid;
  });
  return up && access(ready.c_str(), F_OK) == 0;
}

TEST(KernelHostStart, LinkAtTheDeviceDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
  char tmpl[] = "/tmp/khlink.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Someone's directory outside the device tree, and a link to it where the
  // devices would go.
  const std::string victim = root + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  // An owner other than root, so that a host taking the directory over through the link would show
  // up in st_uid.
  ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir((root + "/devices").c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (root + "/devices/pseudo").c_str()), 0);
  pid_t pid = -1;
  // The result is ignored: whether the host gives up or runs on without the device, only what
  // happened to the linked directory counts.
  run_host_until_ready(root, &pid);
  if (pid > 0) {
    kill(pid, SIGTERM);
    wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    // For a host that did not end within the 5 s after SIGTERM.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  struct stat st{};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link was followed";
  EXPECT_EQ(st.st_uid, 65534u) << "the link was followed";
  EXPECT_NE(access((victim + "/khtestmod@0:character").c_str(), F_OK), 0)
      << "a socket was made through the link";
  std::string log = slurp(root + "/host.log");
  EXPECT_NE(log.find("cannot use the directory of " + root +
                     "/devices/pseudo/khtestmod@0:character: a symbolic link"),
            std::string::npos)
      << log;
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(KernelHostStart, ConsoleOnABrokenOrClosedStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
  for (Stdio io : {Stdio::BrokenPipe, Stdio::Closed}) {
    const char* what = io == Stdio::BrokenPipe ? "broken pipe" : "closed";
    char tmpl[] = "/tmp/khio.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    pid_t pid = -1;
    ASSERT_TRUE(run_host_until_ready(root, &pid, io)) << what;
    std::string dev = root + "/devices/pseudo/khtestmod@0:character";
    int fd = chardev_open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << what << ": " << strerror(errno);
    // Console notes go to standard error as well as to the log.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chardev_ioctl(fd, KHT_LOG, 2), 0) << what;
    KhEcho e{3, 0};
    EXPECT_EQ(chardev_ioctl(fd, KHT_ECHO, &e), 0) << what;
    EXPECT_EQ(e.out, 6) << what;
    // waitpid returns 0 while the child is still running, so the failing writes to standard error
    // did not end the host.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << what << ": the host ended";
    // Standard error is none of the host's own files or sockets.
    char link[256] = {};
    // readlink must succeed even in the closed case, so the host has to have something on
    // descriptor 2. A link text with socket: would mean that console notes go into one of its
    // connections.
    std::string fd2 = "/proc/" + std::to_string(pid) + "/fd/2";
    // readlink adds no terminating zero; the zeroed buffer with one byte held back supplies it.
    ASSERT_GT(readlink(fd2.c_str(), link, sizeof link - 1), 0) << what;
    EXPECT_EQ(std::string(link).find("socket:"), std::string::npos) << what << ": " << link;
    std::string log = slurp(root + "/var/adm/messages");
    size_t first = log.find("Log: Error  khtestmod level 2");
    EXPECT_NE(first, std::string::npos) << what;
    // Closed before SIGTERM, because an open device would make the module refuse to unload.
    chardev_close(fd);
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) << what;
    std::system(("rm -rf '" + root + "'").c_str());
  }
}

// Collects standard output only. *status stays untouched if the command cannot be started, so
// callers set it to -1 beforehand.
std::string run_output(const std::string& cmd, int* status) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Address of name in an nm -x listing, 0 when absent.
uint64_t listed(const std::string& listing, const std::string& name) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    size_t last = line.rfind('|');
    // The name must match the whole last field, so a longer name ending in the same letters does
    // not count. The address is read from after the first bar and stops at the next:
    // [5]|0x1f40|... gives 8000.
    if (last != std::string::npos && line.substr(last + 1) == name)
      return std::stoull(line.substr(line.find('|') + 1), nullptr, 16);
  }
  return 0;
}

TEST(KernelHostStart, TwoHostsUnderOnePrefixKeepTheirOwnTables) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
  char tmpl[] = "/tmp/khtwo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string second = root + "/khtestmod2.so";
  ASSERT_EQ(std::system(("cp '" + build_dir() + "/lib/khtestmod.so' '" + second + "'").c_str()), 0);
  pid_t a = -1, b = -1;
  // The first host must be ready before the second starts, as the test relies on it having made
  // the dev/ksyms link.
  ASSERT_TRUE(run_host_until_ready(root, &a, Stdio::Log, "", "a"));
  ASSERT_TRUE(run_host_until_ready(root, &b, Stdio::Log, second, "b"));
  const std::string devA = root + "/devices/pseudo/khtestmod@0:character";
  const std::string devB = root + "/devices/pseudo/khtestmod2@0:character";
  const std::string nm = "BRIMVEX_ROOT='" + root + "' " + build_dir() + "/bin/ksyms_nm -x";

  // Each host's own address of a routine, asked through its device.
  auto address = [](const std::string& dev) -> uint64_t {
    // Each call opens and closes the device, so no open is left to hold up the SIGTERMs further
    // down. A failure gives 0, which the checks on inA and inB reject.
    int fd = chardev_open(dev.c_str(), O_RDWR);
    if (fd < 0) return 0;
    KhSym s{};
    std::snprintf(s.name, sizeof s.name, "cmn_err");
    uint64_t v = chardev_ioctl(fd, KHT_SYM, &s) == 0 ? s.value : 0;
    chardev_close(fd);
    return v;
  };
  const uint64_t inA = address(devA), inB = address(devB);
  ASSERT_NE(inA, 0u);
  ASSERT_NE(inB, 0u);
  int st = -1;
  // With -d the lister takes the table of the host serving that device, so each result must equal
  // the address that host reported itself.
  EXPECT_EQ(listed(run_output(nm + " -d '" + devA + "'", &st), "cmn_err"), inA);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(listed(run_output(nm + " -d '" + devB + "'", &st), "cmn_err"), inB);
  EXPECT_EQ(st, 0);
  // Without arguments: the first host's, which the later one left alone.
  EXPECT_EQ(listed(run_output(nm, &st), "cmn_err"), inA);

  // The first host's end takes only what was its own.
  kill(a, SIGTERM);
  ASSERT_TRUE(wait_for([&] { return waitpid(a, nullptr, WNOHANG) == a; }));
  EXPECT_EQ(listed(run_output(nm + " -d '" + devB + "'", &st), "cmn_err"), inB);
  EXPECT_EQ(st, 0) << "the second host's table went with the first host";
  // A later host finds the link missing and takes it.
  pid_t c = -1;
  ASSERT_TRUE(run_host_until_ready(root, &c, Stdio::Log, "", "c"));
  // The new host serves the same device path as the ended one, so devA now leads to it.
  const uint64_t inC = address(devA);
  EXPECT_EQ(listed(run_output(nm, &st), "cmn_err"), inC);
  EXPECT_EQ(listed(run_output(nm + " -d '" + devB + "'", &st), "cmn_err"), inB);
  for (pid_t p : {b, c}) {
    kill(p, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return waitpid(p, nullptr, WNOHANG) == p; }));
  }
  // The text ksyms matches the link as well as the per-host tables such as ksyms.123, so neither
  // kind may remain.
  std::string left = run_output("ls -a '" + root + "/dev'", &st);
  EXPECT_EQ(left.find("ksyms"), std::string::npos) << left;
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(KernelHostStart, LinkToAKilledHostsTableIsTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
  char tmpl[] = "/tmp/khstale.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  pid_t a = -1, b = -1;
  ASSERT_TRUE(run_host_until_ready(root, &a, Stdio::Log, "", "a"));
  kill(a, SIGKILL);  // leaves its table and the link behind
  // Reaped before the next start, since a zombie still occupies its pid and the old host would not
  // be fully gone.
  waitpid(a, nullptr, 0);
  ASSERT_TRUE(run_host_until_ready(root, &b, Stdio::Log, "", "b"));
  int st = -1;
  const std::string nm = "BRIMVEX_ROOT='" + root + "' " + build_dir() + "/bin/ksyms_nm -x";
  // Reads the new host's table directly by its pid-based name; the plain listing must then be
  // identical, which shows that the link was moved to it.
  const std::string mine = run_output(nm + " '" + root + "/dev/ksyms." + std::to_string(b) + "'", &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(run_output(nm, &st), mine);
  kill(b, SIGTERM);
  EXPECT_TRUE(wait_for([&] { return waitpid(b, nullptr, WNOHANG) == b; }));
  EXPECT_NE(access((root + "/dev/ksyms").c_str(), F_OK), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(Chardev, OpenOfANodeNobodyServes) {
  char tmpl[] = "/tmp/khnode.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string missing = std::string(tmpl) + "/none";
  EXPECT_EQ(chardev_open(missing.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A number that chardev_open did not return is rejected with EBADF. This test starts no host and
  // needs no root.
  EXPECT_EQ(chardev_ioctl(12345, 1), -1);
  EXPECT_EQ(errno, EBADF);
  rmdir(tmpl);
}

}  // namespace
