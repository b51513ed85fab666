// Field access at byte offsets of wire records, independent of alignment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/text.h"

namespace lanwire {

inline uint32_t load32(const void* base, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 4);
  return v;
}
inline uint64_t load64(const void* base, size_t off) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 8);
  return v;
}
inline uint32_t load32swapped(const void* base, size_t off) {
  return __builtin_bswap32(load32(base, off));
}
inline void store32(void* base, size_t off, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, 4);
}
inline void swap(void* base, size_t off, int n) {
  doendian(static_cast<uint8_t*>(base) + off, n);
}
inline void swap4(void* base, size_t off) { swap(base, off, 4); }
inline void swap8(void* base, size_t off) { swap(base, off, 8); }

// Zeroes the last unit of a fixed FSUNI field of fieldBytes at off.
inline void terminateField(void* base, size_t off, size_t fieldBytes) {
  std::memset(static_cast<uint8_t*>(base) + off + fieldBytes - 2, 0, 2);
}

}  // namespace lanwire
