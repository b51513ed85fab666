/*
 * Reads and re-signs a disk label held in a caller's 512-byte sector buffer, and derives slice
 * numbers and whole-disk paths from device names. The two halves share no state, and nothing here
 * opens a device. Label code goes through word16 and word32 in host byte order; name code first
 * tries the cXtYdZsN form and then vpathNx, using the position of the slice part both to read it
 * and to replace it.
 */
#include "ufsmeta/vtoc.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies instead of casting, so the address needs no alignment.
uint16_t word16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t word32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Parses digits at s[i]; advances i; false when there are none.
bool digits(const char* s, size_t& i, unsigned* value) {
  size_t start = i;
  unsigned long v = 0;
  while (std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // The cap keeps long digit runs from overflowing v: 1234567 is refused at its seventh digit.
    if (v > 1000000) return false;
    ++i;
  }
  if (value) *value = static_cast<unsigned>(v);
  return i > start;
}

// Position of the slice part of a cXtYdZsN base name (the 's'), or npos.
size_t ctdsSlicePos(const char* base) {
  size_t i = 0;
  if (base[i++] != 'c' || !digits(base, i, nullptr)) return std::string::npos;
  if (base[i++] != 't' || !digits(base, i, nullptr)) return std::string::npos;
  if (base[i++] != 'd' || !digits(base, i, nullptr)) return std::string::npos;
  size_t s = i;
  unsigned n = 0;
  // The length test allows "s" and at most two digits, so s15 passes, s16 fails on its value and
  // s007 on its length.
  if (base[i++] != 's' || !digits(base, i, &n) || base[i] != '\0' || n >= VTOC_NPARTS || i - s > 3)
    return std::string::npos;
  return s;
}

// Position of the slice letter of a vpathNx base name, or npos.
size_t vpathLetterPos(const char* base) {
  if (std::strncmp(base, "vpath", 5) != 0) return std::string::npos;
  size_t i = 5;
  if (!digits(base, i, nullptr)) return std::string::npos;
  if (base[i] < 'a' || base[i] > 'p' || base[i + 1] != '\0') return std::string::npos;
  return i;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

uint16_t makeCheckSum(const uint8_t* sector) {
  uint16_t sum = 0;
  // Stops after byte 509, leaving out the checksum word itself at 510.
  for (int i = 0; i < 255; ++i) sum ^= word16(sector + 2 * i);
  return sum;
}

bool vtoc_isValid(const uint8_t* sector) {
  return word32(sector + 12) == VTOC_SANITY && word16(sector + 508) == VTOC_MAGIC &&
         makeCheckSum(sector) == word16(sector + VTOC_CKSUM_OFFSET);
}

void vtoc_putSignature(uint8_t* sector, uint32_t value) {
  std::memcpy(sector + VTOC_SIG_OFFSET, &value, 4);
  // Must follow the store above, since bytes 32..35 are part of the sum.
  uint16_t sum = makeCheckSum(sector);
  std::memcpy(sector + VTOC_CKSUM_OFFSET, &sum, 2);
}

int vtoc_slice(const uint8_t* sector, int n, uint32_t* start, uint32_t* size) {
  if (n < 0 || n >= static_cast<int>(VTOC_NPARTS)) return -1;
  // Entries are 12 bytes: slice 2 begins at 72 + 24 = 96, with its start at 100 and its size at
  // 104.
  const uint8_t* part = sector + VTOC_PART_OFFSET + 12 * n;
  *start = word32(part + 4);
  *size = word32(part + 8);
  return *size == 0 ? -1 : 0;
}

int vol_sliceOfName(const char* path) {
  const char* base = baseName(path);
  size_t pos = ctdsSlicePos(base);
  if (pos != std::string::npos) return std::atoi(base + pos + 1);
  pos = vpathLetterPos(base);
  if (pos != std::string::npos) return base[pos] - 'a';
  return -1;
}

int vol_wholeDiskPath(const char* component, char* out, size_t outBytes) {
  const char* base = baseName(component);
  size_t prefixLen = static_cast<size_t>(base - component);
  std::string whole;
  size_t pos = ctdsSlicePos(base);
  if (pos != std::string::npos) {
    // For /dev/rdsk/c0t1d0s7 this keeps 10 + 6 characters, up to but not including the "s".
    whole.assign(component, prefixLen + pos);
    whole += "s2";
  } else if ((pos = vpathLetterPos(base)) != std::string::npos) {
    whole.assign(component, prefixLen + pos);
    whole += 'c';
  } else {
    return -1;
  }
  if (whole.size() + 1 > outBytes) return -1;
  std::memcpy(out, whole.c_str(), whole.size() + 1);
  return 0;
}
