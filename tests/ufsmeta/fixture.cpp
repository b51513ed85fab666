/*
 * Builds a throwaway root directory and disk images for the tests. A TempRoot makes its directory
 * the path prefix for as long as it lives, and files written through it land below that. makeVtoc
 * gives a label sector, writeImage puts it at the front of an image, and readSector0 with xorWords
 * lets a test look at the result.
 */
#include "fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "ufsmeta/vtoc.h"

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/brimvex-ufsmeta-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array.
  dir_ = mkdtemp(tmpl);
  prefix_set_for_test(dir_.c_str());
}

TempRoot::~TempRoot() {
  prefix_set_for_test(nullptr);
  // With an error code, failed removals do not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempRoot::mkdirs(const std::string& rel) const { fs::create_directories(dir_ + rel); }

void TempRoot::write(const std::string& rel, const std::string& text) const {
  fs::create_directories(fs::path(dir_ + rel).parent_path());
  std::ofstream(dir_ + rel) << text;
}

std::vector<uint8_t> makeVtoc(uint32_t total) {
  std::vector<uint8_t> b(512, 0);
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); };
  put32(12, VTOC_SANITY);
  put32(16, 1);
  put16(28, 512);
  put16(30, 16);
  auto part = [&](int i, uint16_t tag, uint32_t start, uint32_t size) {
    put16(72 + 12 * i, tag);
    put32(72 + 12 * i + 4, start);
    put32(72 + 12 * i + 8, size);
  };
  part(0, 2, 2048, total - 2048);
  part(2, 5, 0, total);
  put16(508, VTOC_MAGIC);
  // Computed last, over the finished fields and while its own two bytes are still 0.
  put16(510, makeCheckSum(b.data()));
  return b;
}

void writeImage(const std::string& path, const std::vector<uint8_t>& label, uint32_t sectors) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(label.data(), 1, label.size(), f);
  std::fclose(f);
  // Extends the file without writing the sectors, which read as zeros.
  if (truncate(path.c_str(), static_cast<off_t>(sectors) * 512) != 0) std::abort();
}

std::vector<uint8_t> readSector0(const std::string& path) {
  std::vector<uint8_t> b(512, 0);
  FILE* f = std::fopen(path.c_str(), "r");
  if (f) {
    if (std::fread(b.data(), 1, 512, f) != 512) b.assign(512, 0);
    std::fclose(f);
  }
  return b;
}

uint16_t xorWords(const uint8_t* s) {
  uint16_t x = 0;
  for (int i = 0; i < 256; ++i) {
    uint16_t w;
    std::memcpy(&w, s + 2 * i, 2);
    x ^= w;
  }
  return x;
}
