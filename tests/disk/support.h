// Shared pieces of the disk library tests: a temporary prefix, image files,
// loop devices and a pass-through over an in-memory disk.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures/rig.h"
#include "platform/prefix_testing.h"

namespace disktest {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A prefix root without "c0" in its path (INQUIRY refuses such paths).
class TempRoot {
 public:
  TempRoot() {
    do {
      if (!dir_.empty()) rmdir(dir_.c_str());
      char tmpl[] = "/tmp/brimvex-dsk-XXXXXX";
      dir_ = mkdtemp(tmpl);
    } while (dir_.find("c0") != std::string::npos);
    chmod(dir_.c_str(), 0755);
    prefix_set_for_test(dir_.c_str());
  }
  ~TempRoot() {
    prefix_set_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
};

// Reads or writes 512-byte sectors of a file or device (buffered).
inline std::vector<uint8_t> readAt(const std::string& path, off_t off, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t r = fd >= 0 ? pread(fd, b.data(), n, off) : -1;
  if (fd >= 0) close(fd);
  if (r != static_cast<ssize_t>(n)) b.clear();
  return b;
}
inline bool writeAt(const std::string& path, off_t off, const void* data, size_t n) {
  int fd = open(path.c_str(), O_WRONLY);
  bool ok = fd >= 0 && pwrite(fd, data, n, off) == static_cast<ssize_t>(n) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// An image file of size bytes, zero-filled.
inline void makeImage(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    if (ftruncate(fd, size) != 0) std::perror("ftruncate");
    close(fd);
  }
}

using rig::run;

// Why loop devices cannot be used here, or empty.
inline std::string loopUnavailable() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
  if (run("command -v losetup >/dev/null 2>&1") != 0) return "losetup not installed";
  return "";
}

// Loop devices over image files, detached at the end.
class Loops {
 public:
  ~Loops() {
    for (auto& d : devs_) run("losetup -d " + d + " 2>/dev/null");
  }
  std::string attach(const std::string& image) {
    std::string out;
    if (run("losetup --find --show '" + image + "' 2>&1", &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    devs_.push_back(out);
    return out;
  }

 private:
  std::vector<std::string> devs_;
};

inline int openDescriptors() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace disktest
