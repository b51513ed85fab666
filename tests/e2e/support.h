// Shared helpers of the end-to-end tests: a private network namespace, a
// temporary prefix, child processes (daemons) and a raw UDP client.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "common/eventually.h"

namespace e2e {

inline std::string buildDir() {
  const char* b = std::getenv("BRIMVEX_BUILD");
  return b ? b : ".";
}
inline std::string sourceDir() {
  const char* s = std::getenv("BRIMVEX_SOURCE");
  return s ? s : ".";
}
inline std::string binPath(const std::string& name) { return buildDir() + "/bin/" + name; }
inline std::string libPath(const std::string& name) { return buildDir() + "/lib/" + name; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls cond every 20 ms until it holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
  return testutil::eventually(cond, std::chrono::milliseconds(timeoutMs));
}

inline bool fileContains(const std::string& path, const std::string& text, int timeoutMs = 0) {
  return waitFor([&] { return readFile(path).find(text) != std::string::npos; }, timeoutMs);
}

// The calling thread (and every process it starts) in a network namespace of
// its own with the loopback up; the previous namespace is restored at the end.
class NetNamespace {
 public:
  NetNamespace() {
    oldNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (oldNs_ < 0 || unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) error_ = std::string("loopback up: ") + std::strerror(errno);
  }
  ~NetNamespace() {
    if (oldNs_ >= 0) {
      if (setns(oldNs_, CLONE_NEWNET) != 0) std::perror("setns");
      close(oldNs_);
    }
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Adds an IPv4 address (an alias "lo:<n>" of the loopback); false on failure.
  static bool addLoopbackAlias(const char* address, int n = 1) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo:%d", n);
    auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    bool ok = inet_pton(AF_INET, address, &in->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &ifr) == 0;
    close(s);
    return ok;
  }

 private:
  int oldNs_ = -1;
  std::string error_;
};

// A temporary directory used as BRIMVEX_ROOT; removed at the end.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/brimvexe2eXXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty() && std::getenv("BRIMVEX_KEEP_TMP") == nullptr) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the root, making its directories.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Copies a file below the root with the given mode.
  void install(const std::string& from, const std::string& rel, mode_t mode = 0755) const {
    std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
    chmod(p.c_str(), mode);
  }

 private:
  std::string path_;
};

// Orphaned grandchildren (a daemon's forked child) become children of this
// process, so tests can wait for and kill them.
inline void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// A child process running a program with extra environment variables;
// standard output and error go to files. Killed (SIGKILL) at the end unless
// it was waited for, and when this process dies.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(SIGKILL); }

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outFile, const std::string& errFile) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (env.count(kv.substr(0, kv.find('='))) == 0) envText.push_back(kv);
    }
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (out >= 0) dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Exit status (or 128 + signal), or -1 when it did not end within timeoutMs.
  int wait(int timeoutMs) {
    if (pid_ <= 0) return status_;
    int st = 0;
    bool done = waitFor(
        [&] {
          pid_t r = waitpid(pid_, &st, WNOHANG);
          return r == pid_ || r < 0;
        },
        timeoutMs);
    if (!done) return -1;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    wait(5000);
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// One UDP exchange from a fresh socket (optionally bound to a local address):
// the reply, or an empty vector after timeoutMs.
inline std::vector<uint8_t> udpExchange(const std::vector<uint8_t>& request, int timeoutMs = 2000,
                                        uint16_t port = 5501, const char* host = "127.0.0.1",
                                        const char* local = nullptr) {
  std::vector<uint8_t> reply;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return reply;
  if (local != nullptr) {
    sockaddr_in la = {};
    la.sin_family = AF_INET;
    inet_pton(AF_INET, local, &la.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
      close(s);
      return reply;
    }
  }
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host, &to.sin_addr);
  if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(request.size())) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) == 1) {
      reply.resize(65536);
      ssize_t n = recv(s, reply.data(), reply.size(), 0);
      reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  close(s);
  return reply;
}

// Sends without waiting for a reply.
inline void udpSend(const std::vector<uint8_t>& datagram, uint16_t port = 5501,
                    const char* host = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host, &to.sin_addr);
  sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

// Little-endian field access of a message buffer (this host's order).
template <typename T>
T get(const std::vector<uint8_t>& m, size_t off) {
  T v{};
  if (off + sizeof v <= m.size()) std::memcpy(&v, m.data() + off, sizeof v);
  return v;
}
template <typename T>
void put(std::vector<uint8_t>& m, size_t off, T v) {
  if (m.size() < off + sizeof v) m.resize(off + sizeof v);
  std::memcpy(m.data() + off, &v, sizeof v);
}
// ASCII text as FSUNI units at off, zero-terminated; returns the offset after it.
inline size_t putFsuni(std::vector<uint8_t>& m, size_t off, const std::string& s) {
  for (char c : s) {
    put<uint16_t>(m, off, static_cast<uint8_t>(c));
    off += 2;
  }
  put<uint16_t>(m, off, 0);
  return off + 2;
}

// A LAN request of the given size: header with marker 1, revision 230,
// message ID from id, function code, length and flags 1.
inline std::vector<uint8_t> lanRequest(int32_t function, uint32_t size, uint64_t id) {
  std::vector<uint8_t> m(size, 0);
  put<uint32_t>(m, 0, 1);
  put<uint32_t>(m, 4, 230);
  put<uint64_t>(m, 8, id);
  put<uint64_t>(m, 16, 0x62726d76u);  // client start time
  put<int32_t>(m, 24, function);
  put<uint32_t>(m, 28, size);
  put<uint32_t>(m, 32, 1);
  return m;
}

// The requests of the controller's functions, laid out field by field.
// GetVolume: the share at 180.
inline std::vector<uint8_t> getVolumeMsg(uint64_t id, const std::string& share) {
  std::vector<uint8_t> m = lanRequest(1, 2228, id);
  putFsuni(m, 180, share);
  return m;
}
// GetInitialMap: sizes at 48/56, lease and intention at 64/68, share then file at 112.
inline std::vector<uint8_t> getInitialMapMsg(uint64_t id, const std::string& share, const std::string& file,
                                             uint32_t intention, int64_t size = -1, int64_t alloc = -1,
                                             uint32_t lease = 0) {
  std::vector<uint8_t> m = lanRequest(2, 2160, id);
  put<int64_t>(m, 48, size);
  put<int64_t>(m, 56, alloc);
  put<uint32_t>(m, 64, lease);
  put<uint32_t>(m, 68, intention);
  putFsuni(m, putFsuni(m, 112, share), file);
  return m;
}
// GetExtendedMap: sizes at 48/56, the range at 64/72, the key at 84.
inline std::vector<uint8_t> extendedMapMsg(uint64_t id, uint32_t key, int64_t start, int64_t length,
                                           int64_t size = -1, int64_t alloc = -1) {
  std::vector<uint8_t> m = lanRequest(3, 128, id);
  put<int64_t>(m, 48, size);
  put<int64_t>(m, 56, alloc);
  put<int64_t>(m, 64, start);
  put<int64_t>(m, 72, length);
  put<uint32_t>(m, 84, key);
  return m;
}
// SetSize: the size at 48, the key at 60.
inline std::vector<uint8_t> setSizeMsg(uint64_t id, uint32_t key, int64_t size) {
  std::vector<uint8_t> m = lanRequest(4, 80, id);
  put<int64_t>(m, 48, size);
  put<uint32_t>(m, 60, key);
  return m;
}
// Close: the size at 48, the key at 56.
inline std::vector<uint8_t> closeMsg(uint64_t id, uint32_t key, int64_t size) {
  std::vector<uint8_t> m = lanRequest(5, 96, id);
  put<int64_t>(m, 48, size);
  put<uint32_t>(m, 56, key);
  return m;
}

// brimvexd started in the foreground in the current namespace with the prefix
// root, logging to root/brimvexd.log; ready once it answers a probe.
class Brimvexd {
 public:
  explicit Brimvexd(const TempRoot& root) : root_(root.path()) {}
  explicit Brimvexd(const std::string& root) : root_(root) {}
  std::string logPath() const { return root_ + "/brimvexd.log"; }
  std::string errPath() const { return root_ + "/brimvexd.err"; }
  bool start(std::vector<std::string> options = {}, std::map<std::string, std::string> env = {},
             int readyMs = 60000) {
    std::vector<std::string> argv = {binPath("brimvexd"), "-d", "-f", logPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    env["BRIMVEX_ROOT"] = root_;
    if (!proc_.start(argv, env, root_ + "/brimvexd.out", errPath())) return false;
    return waitReady(readyMs);
  }
  bool waitReady(int timeoutMs) {
    return waitFor(
        [&] {
          if (proc_.wait(0) >= 0) return true;  // ended: not ready
          return !udpExchange(lanRequest(99, 48, probeId_++), 100).empty();
        },
        timeoutMs) &&
           proc_.running();
  }
  Process& process() { return proc_; }
  void stop() { proc_.kill(SIGKILL); }

 private:
  std::string root_;
  Process proc_;
  uint64_t probeId_ = 0xFFFF0000;
};

}  // namespace e2e
