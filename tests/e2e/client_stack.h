// The whole system for the client's end-to-end tests (tests/fixtures/clientstack.sh):
// the volume rig, controller and client hosts with the NFS server, the
// controller's kernel host and brimvexd, the client's kernel host with the
// client module, its NFS mount and the helper daemon. Brought up with a guard
// of this process, so a crashed test still tears it down.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/nfsrig.h"
#include "fixtures/rig.h"

namespace e2e {

using rig::run;
using rig::shellQuote;

inline std::string stackScript() {
  if (const char* src = std::getenv("BRIMVEX_SOURCE"); src && *src) {
    std::string p = std::string(src) + "/tests/fixtures/clientstack.sh";
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return (std::filesystem::path(__FILE__).parent_path() / "../fixtures/clientstack.sh").string();
}

inline std::string stackBuild() {
  const char* b = std::getenv("BRIMVEX_BUILD");
  return b != nullptr ? b : ".";
}

// Empty when the stack can run here; otherwise why not.
inline std::string stackUnavailable() {
  if (geteuid() != 0) return "needs root";
  std::string why = rig::unavailable();
  if (why.empty()) why = rig::nfsUnavailable();
  if (why.empty() && access("/dev/fuse", R_OK | W_OK) != 0) why = "no /dev/fuse";
  return why;
}

// One extent of a file as the controller maps it.
struct MappedExtent {
  int64_t fileStart = 0, fileEnd = 0;  // bytes of the file, inclusive
  int64_t diskByte = 0;                // where fileStart lies on the whole disk
};

// The counters of VSTATS that the tests look at.
struct Stats {
  int64_t fusedRead = -1, fusedWrite = -1, unfusedRead = -1, unfusedWrite = -1;
  int64_t initialMaps = -1, extendedMaps = -1, closes = -1, askedAhead = -1;
  std::string text;
};

class ClientStack {
 public:
  explicit ClientStack(int sizeMiB = 1024, int clients = 1) {
    rig::TempDir* t = &tmp_;
    dir_ = t->path() + "/stack";
    std::string out;
    const int rc = run("bash " + shellQuote(stackScript()) + " up " + shellQuote(dir_) + " --build " +
                           shellQuote(stackBuild()) + " --size " + std::to_string(sizeMiB) +
                           " --clients " + std::to_string(clients) + " --guard " +
                           std::to_string(getpid()) + " 2>&1",
                       &out);
    if (rc != 0) {
      error_ = "clientstack up failed (" + std::to_string(rc) + "): " + out;
      return;
    }
    std::ifstream st(dir_ + "/stack.state");
    std::string line;
    while (std::getline(st, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) state_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ok_ = !state_["MNT"].empty() && !state_["CLI_HELPER"].empty();
    if (!ok_) error_ = "clientstack state incomplete: " + out;
  }
  ~ClientStack() { down(); }
  ClientStack(const ClientStack&) = delete;
  ClientStack& operator=(const ClientStack&) = delete;

  int down() {
    if (dir_.empty() || access((dir_ + "/stack.state").c_str(), F_OK) != 0) return 0;
    return run("bash " + shellQuote(stackScript()) + " down " + shellQuote(dir_) + " >/dev/null 2>&1");
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string state(const std::string& key) { return state_[key]; }

  const std::string& dir() const { return dir_; }
  std::string mnt() { return state_["MNT"]; }
  // The second client host (a stack made with clients 2).
  std::string mnt2() { return state_["MNT2"]; }
  int client2(const std::string& cmd, std::string* out = nullptr) { return on("run-client2", cmd, out); }
  int config2(const std::string& args, std::string* out = nullptr) {
    return client2(shellQuote(state_["CLI2_ROOT"] + "/opt/Brimvex/bin/Brimvexconfig") + " " + args, out);
  }
  std::string vol() const { return dir_ + "/vol"; }
  std::string clientRoot() { return state_["CLI_ROOT"]; }
  std::string whole() { return state_["WHOLE"]; }
  std::string scratch() const { return tmp_.path(); }

  // A shell command on the client (or controller) host; its exit status,
  // standard output and error in out (replacing what it held).
  int client(const std::string& cmd, std::string* out = nullptr) { return on("run-client", cmd, out); }
  int controller(const std::string& cmd, std::string* out = nullptr) { return on("run-controller", cmd, out); }

  // The configuration tool on the client host.
  int config(const std::string& args, std::string* out = nullptr) {
    return client(shellQuote(clientRoot() + "/opt/Brimvex/bin/Brimvexconfig") + " " + args, out);
  }
  int fuse(std::string* out = nullptr) { return config("FUSE " + shellQuote(mnt()), out); }

  Stats stats(int host = 1) {
    Stats s;
    if (host == 2)
      config2("VSTATS", &s.text);
    else
      config("VSTATS", &s.text);
    std::smatch m;
    if (std::regex_search(s.text, m, std::regex(R"(Fused:\s+Read:\s*(\d+)\s+Write:\s*(\d+))"))) {
      s.fusedRead = std::stoll(m[1]);
      s.fusedWrite = std::stoll(m[2]);
    }
    if (std::regex_search(s.text, m, std::regex(R"(Unfused:\s+Read:\s*(\d+)\s+Write:\s*(\d+))"))) {
      s.unfusedRead = std::stoll(m[1]);
      s.unfusedWrite = std::stoll(m[2]);
    }
    if (std::regex_search(s.text, m, std::regex(R"(InitialMap\s+Sent:\s*(\d+))"))) s.initialMaps = std::stoll(m[1]);
    if (std::regex_search(s.text, m, std::regex(R"(Close\s+Sent:\s*(\d+))"))) s.closes = std::stoll(m[1]);
    if (std::regex_search(s.text, m, std::regex(R"(ExtendedMap\s+Sent:\s*(\d+))"))) s.extendedMaps = std::stoll(m[1]);
    if (std::regex_search(s.text, m, std::regex(R"(AskedAhead:\s*(\d+))"))) s.askedAhead = std::stoll(m[1]);
    return s;
  }

  // The controller's map of a file of the volume (path relative to it).
  std::vector<MappedExtent> map(const std::string& rel, std::string* out = nullptr) {
    std::string text;
    controller(shellQuote(stackBuild() + "/bin/mdcquery") + " map " + shellQuote(vol()) + " " +
                   shellQuote("/" + rel),
               &text);
    if (out != nullptr) *out = text;
    std::vector<MappedExtent> v;
    std::regex re(R"(extent \d+: file bytes (\d+)\.\.(\d+) .* disk byte (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      v.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    }
    return v;
  }

  // The bytes of the file as they lie on the whole disk at the mapped blocks
  // (O_DIRECT, so no cache of the device answers); size bytes in all.
  bool diskBytes(const std::string& rel, int64_t size, std::vector<uint8_t>* got, std::string* why) {
    std::string text;
    auto ext = map(rel, &text);
    got->assign(static_cast<size_t>(size), 0);
    int fd = open(whole().c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
      *why = "open " + whole();
      return false;
    }
    int64_t covered = 0;
    for (const MappedExtent& e : ext) {
      if (e.fileStart >= size) continue;
      const int64_t len = std::min(e.fileEnd + 1, size) - e.fileStart;
      const int64_t aligned = (len + 4095) / 4096 * 4096;
      void* buf = nullptr;
      if (posix_memalign(&buf, 4096, static_cast<size_t>(aligned)) != 0) break;
      const ssize_t n = pread(fd, buf, static_cast<size_t>(aligned), e.diskByte);
      if (n >= len) {
        std::memcpy(got->data() + e.fileStart, buf, static_cast<size_t>(len));
        covered += len;
      }
      free(buf);
    }
    close(fd);
    if (size > 0 && covered != size) {
      *why = "the map covers " + std::to_string(covered) + " of " + std::to_string(size) + " bytes:\n" + text;
      return false;
    }
    return true;
  }

  pid_t pid(const std::string& key) { return static_cast<pid_t>(std::atoi(state_[key].c_str())); }

  // SIGKILL to the process of a state key through a pidfd, then waits until
  // it has ended (a minute at most).
  bool killAndWait(const std::string& key) {
    const pid_t p = pid(key);
    const int fd = p > 0 ? static_cast<int>(syscall(SYS_pidfd_open, p, 0)) : -1;
    if (fd < 0) return false;
    bool ended = false;
    if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
      pollfd pf{fd, POLLIN, 0};
      ended = poll(&pf, 1, 60000) == 1;
    }
    close(fd);
    return ended;
  }
  // SIGKILL to brimvexd, then waits until it is gone.
  bool killMdc() { return killAndWait("CTL_MDC"); }
  bool startMdc(std::string* out = nullptr) {
    const int rc = run("bash " + shellQuote(stackScript()) + " start-mdc " + shellQuote(dir_) + " 2>&1", out);
    rereadState();
    return rc == 0;
  }
  // The client (host 1 or 2) back after its kernel host died, its mount fused.
  bool recoverClient(int host = 1, std::string* out = nullptr) {
    const std::string sub = host == 2 ? " recover-client2 " : " recover-client ";
    const int rc = run("bash " + shellQuote(stackScript()) + sub + shellQuote(dir_) + " 2>&1", out);
    rereadState();
    return rc == 0;
  }

  // SIGTERM to every serving process of a client's helper (the session of
  // the first), then waits until all are gone.
  bool stopHelper(int host = 1) {
    const std::string sid = std::to_string(pid(host == 2 ? "CLI2_HELPER" : "CLI_HELPER"));
    if (sid == "0" || run("pkill -TERM -s " + sid) != 0) return false;
    for (int i = 0; i < 3000; ++i) {
      if (run("pgrep -s " + sid + " >/dev/null") != 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Starts it again; waits until it serves.
  bool startHelper(int host = 1, std::string* out = nullptr) {
    const int rc = run("bash " + shellQuote(stackScript()) + " start-helper " + shellQuote(dir_) +
                           (host == 2 ? " 2" : "") + " 2>&1",
                       out);
    rereadState();
    return rc == 0;
  }

 private:
  int on(const char* where, const std::string& cmd, std::string* out) {
    if (out != nullptr) out->clear();
    return run("bash " + shellQuote(stackScript()) + " " + where + " " + shellQuote(dir_) + " bash -c " +
                   shellQuote(cmd) + " 2>&1",
               out);
  }
  void rereadState() {
    std::ifstream st(dir_ + "/stack.state");
    std::string line;
    while (std::getline(st, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) state_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }

  rig::TempDir tmp_;
  std::string dir_;
  std::map<std::string, std::string> state_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace e2e
