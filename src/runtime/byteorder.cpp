// Byte-order reversal and hex text for log lines.
#include <utility>

#include "runtime/text.h"

// Swaps from both ends inwards; with an odd n the middle byte stays: 01 02 03 becomes 03 02 01.
void doendian(void* bytes, int n) {
  if (!bytes || n < 2) return;
  auto* b = static_cast<unsigned char*>(bytes);
  for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(b[i], b[j]);
}

// Swaps within each pair, so 41 00 becomes 00 41; an odd last byte is left alone.
void endianizeFsUniArray(void* bytes, int nBytes) {
  if (!bytes || nBytes < 2) return;
  auto* b = static_cast<unsigned char*>(bytes);
  for (int i = 0; i + 1 < nBytes; i += 2) std::swap(b[i], b[i + 1]);
}

// out needs 3 bytes for each input byte, and at least one. Trailing zeros and blanks are trimmed:
// 12 00 gives "12".
char* bytesToString(const void* bytes, int n, char* out) {
  if (!out) return out;
  static const char kHex[] = "0123456789ABCDEF";
  const auto* b = static_cast<const unsigned char*>(bytes);
  int len = 0;
  for (int i = 0; b && i < n; ++i) {
    out[len++] = kHex[b[i] >> 4];
    out[len++] = kHex[b[i] & 0xF];
    out[len++] = ' ';
  }
  while (len > 0 && (out[len - 1] == '0' || out[len - 1] == ' ')) --len;
  out[len] = '\0';
  return out;
}
