// A client host for the helper tests: the test module in a kernel host under
// a temporary root, the configuration tool installed where the helper looks
// for it, and brimvexfs and Brimvexconfig started against that root.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kernelhost.h"
#include "helpertestmod.h"
#include "platform/chardev.h"
#include "common/eventually.h"

namespace helpertest {

inline std::string bin(const std::string& name) { return rig::buildDir() + "/bin/" + name; }

inline std::string slurp(const std::string& path) { return rig::KernelHost::readFile(path); }

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

using testutil::eventually;

// A program in its own process group under the root; output to a file.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& root, const std::string& out,
          const std::string& in = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setenv("BRIMVEX_ROOT", root.c_str(), 1);
      int i = open(in.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (i < 0 || o < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(o, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Spawned() { stop(SIGKILL); }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal), or -1 when it did not end in time.
  int wait(int seconds = 120) {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(seconds))) return -1;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Signals the whole group and waits for the leader.
  int stop(int sig) {
    if (pid_ <= 0) return status_;
    kill(-pid_, sig);
    const int rc = wait(30);
    if (rc < 0) {
      kill(-pid_, SIGKILL);
      return wait(30);
    }
    return rc;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Run {
  int status;
  std::string out;
};

class Client {
 public:
  explicit Client(const std::string& root) : root_(root) {}
  ~Client() { stop(); }

  bool start(std::string* error) {
    host_ = std::make_unique<rig::KernelHost>(
        root_, std::vector<std::string>{rig::buildDir() + "/tests/helper/module/brimvexfsmod.so"});
    if (!host_->ok()) {
      *error = host_->error();
      return false;
    }
    fd_ = chardev_open(device().c_str(), O_RDWR);
    if (fd_ < 0) {
      *error = std::string("open: ") + std::strerror(errno);
      return false;
    }
    // The tool where the helper runs it: root's, closed to others.
    const std::string tool = root_ + "/opt/Brimvex/Brimvexconfig";
    std::filesystem::create_directories(root_ + "/opt/Brimvex");
    std::filesystem::copy_file(bin("Brimvexconfig"), tool,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(tool.c_str(), 0755);
    return true;
  }
  void stop() {
    if (daemon_) daemon_->stop(SIGTERM);
    daemon_.reset();
    if (fd_ >= 0) chardev_close(fd_);
    fd_ = -1;
    host_.reset();
  }
  std::string device() const { return root_ + "/devices/pseudo/brimvexfsmod@0:character"; }
  const std::string& root() const { return root_; }
  int fd() const { return fd_; }

  // brimvexfs in the foreground, serving once all its processes wait for items.
  bool startDaemon(std::vector<std::string> options = {}, int servers = 3) {
    std::vector<std::string> argv = {bin("brimvexfs"), "-d", "-f", root_ + "/brimvexfs.log", "-t",
                                     std::to_string(servers)};
    argv.insert(argv.end(), options.begin(), options.end());
    daemon_ = std::make_unique<Spawned>(argv, root_, root_ + "/brimvexfs.out");
    return eventually([&] { return readers() == servers; });
  }
  Spawned* daemon() { return daemon_.get(); }
  int readers() { return chardev_ioctl(fd_, HT_READERS); }
  HtState state() {
    HtState s{};
    EXPECT_EQ(chardev_ioctl(fd_, HT_STATE, &s), 0);
    return s;
  }
  // One work item through the helper; payload in and out (resized to nalloc).
  HtItem item(int32_t function, std::vector<char>& payload, uint32_t nvalid, uint32_t nalloc,
              int32_t level = 2) {
    payload.resize(nalloc + 1);
    HtItem h{function, nalloc, nvalid, level, reinterpret_cast<uint64_t>(payload.data()), 0, 0, 0, 0};
    const int fd = chardev_open(device().c_str(), O_RDWR);
    EXPECT_EQ(chardev_ioctl(fd, HT_ITEM, &h), 0) << std::strerror(errno);
    chardev_close(fd);
    return h;
  }
  Run config(const std::vector<std::string>& words, const std::string& input = "/dev/null") {
    std::vector<std::string> argv = {bin("Brimvexconfig")};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string out = root_ + "/config.out";
    Spawned p(argv, root_, out, input);
    const int status = p.wait();
    return {status, slurp(out)};
  }

 private:
  std::string root_;
  std::unique_ptr<rig::KernelHost> host_;
  std::unique_ptr<Spawned> daemon_;
  int fd_ = -1;
};

}  // namespace helpertest
