// The module's own byte routines; hidden, so they never leave the module.
#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)
extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto b = static_cast<unsigned char>(c);
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7) != 0; ++i) d[i] = b;
  // Whole words in the middle: freed blocks are filled this way, some of them large.
  const uint64_t w = 0x0101010101010101ull * b;
  for (; i + 8 <= n; i += 8) *reinterpret_cast<uint64_t*>(d + i) = w;
  for (; i < n; ++i) d[i] = b;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const signed char*>(a);
  auto* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
