// Temporary prefix roots with disk images carrying a VTOC label.
#pragma once
#include <string>
#include <vector>
#include <cstdint>

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + rel; }
  void mkdirs(const std::string& rel) const;
  void write(const std::string& rel, const std::string& text) const;

 private:
  std::string dir_;
};

// A 512-byte VTOC sector: slice 0 from 2048 for total-2048, slice 2 the whole disk.
std::vector<uint8_t> makeVtoc(uint32_t totalSectors);
// An image file of `sectors` sectors whose sector 0 is `label`.
void writeImage(const std::string& path, const std::vector<uint8_t>& label, uint32_t sectors);
std::vector<uint8_t> readSector0(const std::string& path);
// XOR of the 256 16-bit words of a sector.
uint16_t xorWords(const uint8_t* sector);
