// Runs the perf program as a child process: arguments, standard input
// through a pipe, both outputs and the exit status; plus a temporary
// directory and the record pattern the program writes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace perftest {

inline const char* perfProgram() { return PERF_PROGRAM; }

// A child whose standard input, output and error are pipes of ours.
class Child {
 public:
  // argv[0] is the program; empty input closes the child's input at once.
  explicit Child(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      close(in[1]);
      return;
    }
    // The input fits the pipe: the answers of a set-up are a few lines.
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "input not written";
    close(in[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Collects output until standard output holds text or both pipes end;
  // false when neither happened within timeoutMs.
  bool readUntil(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.empty() || outText_.find(text) == std::string::npos) {
      if (out_ < 0 && err_ < 0) return text.empty();
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, left) < 0 && errno != EINTR) return false;
      drain(fds[0], &out_, &outText_);
      drain(fds[1], &err_, &errText_);
    }
    return true;
  }

  // Waits for the end of output and of the child: its exit status, or -1
  // (killed by a signal, or still running after timeoutMs).
  int finish(int timeoutMs = 300000) {
    if (pid_ <= 0 || !readUntil("", timeoutMs)) return -1;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Ends the child with sig; true when sig is what ended it.
  bool stop(int sig) {
    if (pid_ <= 0 || kill(pid_, sig) != 0) return false;
    int st = 0;
    bool ok = waitpid(pid_, &st, 0) == pid_ && WIFSIGNALED(st) && WTERMSIG(st) == sig;
    pid_ = -1;
    return ok;
  }

 private:
  static void drain(const pollfd& p, int* fd, std::string* text) {
    if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[65536];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
};

struct PerfResult {
  int status;
  std::string out, err;
};

// perf with args (none: the interactive set-up, answered by input).
inline PerfResult perf(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(perfProgram());
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, input);
  EXPECT_TRUE(c.started());
  PerfResult r;
  r.status = c.finish();
  r.out = c.out();
  r.err = c.err();
  return r;
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/perftest.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The tool that runs a program under resource limits (util-linux).
inline const char* kPrlimit = "/usr/bin/prlimit";

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline int64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Whether process pid holds path open.
inline bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) return true;
  }
  return false;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Overwrites one byte of a file.
inline void corrupt(const std::string& path, int64_t offset, char byte) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
  close(fd);
}

// The letter after a header of h bytes (none: 'A'); 'A' follows 'Z'.
inline char rampStartAfter(size_t h) {
  if (h == 0) return 'A';
  int c = 91 - static_cast<int>(h % 26);
  return c > 'Z' ? 'A' : static_cast<char>(c);
}

// One record as perf writes it: header, then the ramp or the byte.
inline std::string record(size_t size, const std::string& header = "", char validate = 0) {
  std::string r = header.size() < size ? header : "";
  size_t h = r.size();
  if (validate && validate != '-') return r + std::string(size - h, validate);
  int k = rampStartAfter(h) - 'A';
  while (r.size() < size) {
    r += static_cast<char>('A' + k);
    k = (k + 1) % 26;
  }
  return r;
}

inline std::string repeat(const std::string& s, size_t times) {
  std::string r;
  for (size_t i = 0; i < times; ++i) r += s;
  return r;
}

// The lines of text that match pattern (whole line, ECMAScript).
inline std::vector<std::string> linesMatching(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  std::vector<std::string> hits;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, re)) hits.push_back(line);
  return hits;
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Regex-escaped text.
inline std::string quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The result line of a pass over path: "wrote" or "read", then "MBs" or
// "Bs" with the count; the times are not looked at.
inline std::string resultLine(const std::string& verb, const std::string& path, int64_t bytes) {
  if (bytes >= 1048576)
    return "\t" + verb + "\t" + quote(path) + ":\t" + std::to_string(bytes / 1048576) +
           R"( MBs  Seconds:[ 0-9.]{4,}   MB/s:[ 0-9.a-z]{4,})";
  return "\t" + verb + "\t" + quote(path) + ":\t" + std::to_string(bytes) +
         R"( Bs  Seconds:[ 0-9.]{4,}   B/s:[ 0-9.a-z]{4,})";
}

inline const std::string& usageText() {
  static const std::string u =
      "Command line usage: perf -o [r,w,wr,a,t,e] -b [] -s [] -l [] -v [] -c [] -d filename\n"
      "\t-?\tPrint this help message and exit\n"
      "\t-o\tFile mode:   (Default \"wr\"\n"
      "\t\t\tr  - read (O_RDONLY)\n"
      "\t\t\tw  - write (O_WRONLY | O_CREAT | O_TRUNC)\n"
      "\t\t\twr - write then read.\n"
      "\t\t\ta  - append (O_WRONLY | O_APPEND)\n"
      "\t\t\tt  - trucate to size specified by -s\n"
      "\t\t\te  - read until EOF (O_RDONLY)\n"
      "\t-b\tRecord size to read or write (size[k,m,g]). (Default 1m)\n"
      "\t-s\tTotal IO to perform (size[k,m,g]). (Default 100m)\n"
      "\t-l\tNumber of loops. (Default none). (-1 loop infinitely)\n"
      "\t-d\tDo direct IO (0 or 1). (Default 1)\n"
      "\t-a\tDo aligned IO (0 or 1). (Default 1)\n"
      "\t-r\tRemove the file prior to writing (0 or 1). (Default 1)\n"
      "\t-w\tRemove after each loop (0 or 1). (Default 0)\n"
      "\t-h\tAdd a description header to the beginning of the file (0 or 1). (Default 0)\n"
      "\t-v\tValidate character ('-' for ramp). (Default none)\n"
      "\t-t\tNumber of threads. (only write, read or write_read tests) (Default none)\n"
      "\t-c\tDelay close timeout in seconds both read and write. (Default 0)\n"
      "\t EX:\t perf -o wr -b 1m -s 100m -d /nfs/test\n";
  return u;
}

}  // namespace perftest
