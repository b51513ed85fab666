// Test helpers: byte buffers written field by field in either byte order,
// and a capture of the log lines written at level 11 or below.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace wirefix {

// An 8-byte aligned buffer of n zero bytes.
struct Bytes {
  std::vector<uint64_t> words;
  size_t n;
  explicit Bytes(size_t size) : words((size + 7) / 8 + 1, 0), n(size) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  template <typename T>
  T* as() { return reinterpret_cast<T*>(data()); }
  std::vector<uint8_t> vec() const { return std::vector<uint8_t>(data(), data() + n); }

  // Big-endian (the other order on this host) and little-endian writers.
  void be(size_t off, uint64_t v, int size) {
    for (int i = 0; i < size; i++) data()[off + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  }
  void le(size_t off, uint64_t v, int size) {
    for (int i = 0; i < size; i++) data()[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void put(size_t off, const void* p, size_t size) { std::memcpy(data() + off, p, size); }
  // ASCII text as FSUNI units in big- or little-endian order, with a zero unit.
  void textBE(size_t off, const char* s) {
    for (; *s; s++, off += 2) be(off, static_cast<uint8_t>(*s), 2);
  }
  void textLE(size_t off, const char* s) {
    for (; *s; s++, off += 2) le(off, static_cast<uint8_t>(*s), 2);
  }
  uint64_t readLE(size_t off, int size) const {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) v = (v << 8) | data()[off + i];
    return v;
  }
};

// Sends the log to a temporary file at threshold 11 while alive.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/lanlogXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    OSL_SetLog(&level_, path_.c_str(), "lan_tests");
  }
  ~LogCapture() {
    OSL_SetLog(nullptr, "SCREEN", "lan_tests");
    unlink(path_.c_str());
  }
  // Lines written so far, without their level names and newlines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      size_t blank = line.find(' ');
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }
  // Lines with their level names.
  std::vector<std::string> raw() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  int32_t level_ = LOG_Debug2;
  std::string path_;
};

}  // namespace wirefix
