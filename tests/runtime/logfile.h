// Test helpers: a temporary directory and a log captured in a file there.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/log.h"

// Owns a fresh directory and removes it with its content on destruction. Copying is barred because
// two owners would delete the same tree.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable array.
    char tmpl[] = "/tmp/brimvex-rt-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir() {
    // The error_code form reports failure without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A missing file reads as an empty string, just like an empty one.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the process log to a fresh file at the given threshold.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = LOG_Debug2) : level_(level), path_(dir_.file("log.txt")) {
    OSL_SetLog(&level_, path_.c_str(), "rttest");
  }
  ~LogCapture() {
    // The log must let go of level_ before that member dies, hence a static replacement.
    static int32_t quiet = LOG_Error;
    OSL_SetLog(&quiet, "SCREEN", "rttest");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return readFile(path_); }
  void clear() const { std::filesystem::remove(path_); }
  int32_t& level() { return level_; }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int32_t level_;
  std::string path_;
};

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}
