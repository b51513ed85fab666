// FSUNI (UTF-16) strings and their conversion to and from UTF-8.
#include <cstring>

#include "runtime/log.h"
#include "runtime/text.h"

// Counts units, not characters, so a surrogate pair counts as 2. There is no bound: the string
// must end in a zero unit.
int fsunilength(const FSUNI* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Stops at maxUnits when no zero unit comes first, so the field need not be terminated.
size_t fsuni_strnlen(const FSUNI* s, size_t maxUnits) {
  if (!s) return 0;
  // Byte reads: fields of received messages may lie at any address.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
  size_t n = 0;
  while (n < maxUnits && (b[2 * n] | b[2 * n + 1]) != 0) ++n;
  return n;
}

// Keeps one unit for the terminator: a dstBytes of 10 takes at most 4 units, and the rest is
// dropped without notice. A null src gives an empty string.
FSUNI* fsunicpy(FSUNI* dst, const FSUNI* src, int dstBytes) {
  if (!dst || dstBytes < 2) return dst;
  size_t n = fsuni_strnlen(src, static_cast<size_t>(dstBytes / 2 - 1));
  // memmove lets the two strings overlap.
  if (n > 0) std::memmove(dst, src, n * sizeof(FSUNI));
  dst[n] = 0;
  return dst;
}

namespace {

// Encodes one code point; returns its length (1 to 4).
int encodeUtf8(uint32_t cp, unsigned char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC takes this branch and becomes E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

bool isHigh(FSUNI u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(FSUNI u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 decoding into at most `room` units; `stored` is the count of units of
// whole characters written. Returns false on malformed input or lack of room.
bool decodeUtf8(const unsigned char* s, int nBytes, FSUNI* dst, int room, int* stored) {
  int out = 0;
  int i = 0;
  *stored = 0;
  while (i < nBytes) {
    unsigned c = s[i];
    int extra;
    uint32_t cp;
    uint32_t min;
    // The lead byte fixes how many continuation bytes follow and the smallest value that needs
    // that length; min is what exposes overlong forms below.
    if (c < 0x80) {
      extra = 0, cp = c, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Checked before the loop so that a character cut off at the end of the input is not read past
    // nBytes.
    if (nBytes - i - 1 < extra) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are refused.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    int units = cp >= 0x10000 ? 2 : 1;
    // Room for both units is checked before either is written, so a pair is never half stored.
    if (out + units > room) return false;
    if (units == 1) {
      dst[out++] = static_cast<FSUNI>(cp);
    } else {
      // U+1F600 leaves v = 0xF600, stored as D83D DE00.
      uint32_t v = cp - 0x10000;
      dst[out++] = static_cast<FSUNI>(0xD800 | (v >> 10));
      dst[out++] = static_cast<FSUNI>(0xDC00 | (v & 0x3FF));
    }
    *stored = out;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Converts until the input ends or the next character does not fit whole, and returns the bytes
// written without the NUL. Bad surrogates are flagged but do not stop the conversion; lack of room
// does. Zero units are converted like others, since nUnits alone sets the length.
int utf16array_to_utf8asciz(const FSUNI* src, int nUnits, char* dst, int dstBytes,
                            unsigned* status) {
  unsigned flags = 0;
  if (status) *status = 0;
  // Nothing is written to dst here, not even a NUL, so a caller with a 1-byte buffer must
  // terminate it itself, as fsuni2mb_name does.
  if (!dst || dstBytes < 2) {
    if (status && src && nUnits > 0) *status = TEXT_CUT;
    return 0;
  }
  int count = 0;
  const int room = dstBytes - 1;
  for (int i = 0; src && i < nUnits; ++i) {
    FSUNI u = src[i];
    uint32_t cp = u;
    if (isHigh(u)) {
      if (i + 1 < nUnits && isLow(src[i + 1])) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i skips the
        // low half.
        cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
        ++i;
      } else if (i + 1 < nUnits) {
        OSL_Log(LOG_Error, "utf16array_to_utf8asciz: invalid surrogate %04x , %04x \n", u,
                src[i + 1]);
        // cp still holds the lone surrogate, which is encoded below as three bytes: D800 becomes
        // ED A0 80. decodeUtf8 refuses such bytes, so this text does not convert back.
        flags |= TEXT_INVALID;
      } else {
        OSL_Log(LOG_Error,
                "utf16array_to_utf8asciz: surrogate found with no data left in source string\n");
        flags |= TEXT_INVALID;
      }
    } else if (isLow(u)) {
      flags |= TEXT_INVALID;
    }
    unsigned char seq[4];
    int len = encodeUtf8(cp, seq);
    if (count + len > room) {
      flags |= TEXT_CUT;
      break;
    }
    std::memcpy(dst + count, seq, static_cast<size_t>(len));
    count += len;
  }
  dst[count] = '\0';
  if (status) *status = flags;
  return count;
}

// Writes no terminator; the limit leaves one unit free for the caller to add it. On -1, dst may
// already hold the characters decoded before the failure.
int utf8array_to_utf16asciz(const char* src, int nBytes, FSUNI* dst, int dstBytes) {
  if (!src || nBytes <= 0 || !dst || dstBytes < 2) return 0;
  int stored = 0;
  if (!decodeUtf8(reinterpret_cast<const unsigned char*>(src), nBytes, dst, dstBytes / 2 - 1,
                  &stored))
    return -1;
  return stored;
}

char* fsuni2mb(char* dst, const FSUNI* src, int dstBytes) {
  // No status is asked for, so cut or invalid text goes unreported; callers that must know use
  // fsuni2mb_name.
  utf16array_to_utf8asciz(src, fsunilength(src), dst, dstBytes);
  return dst;
}

// Keeps the whole characters decoded before malformed input or lack of room, and terminates after
// them. mb2fsuni_name instead gives an empty string and -1 in those cases.
FSUNI* mb2fsuni(FSUNI* dst, const char* src, int dstBytes) {
  if (!dst || dstBytes < 2) return dst;
  int stored = 0;
  if (src)
    decodeUtf8(reinterpret_cast<const unsigned char*>(src), static_cast<int>(std::strlen(src)),
               dst, dstBytes / 2 - 1, &stored);
  dst[stored] = 0;
  return dst;
}

// All or nothing: a name that is cut or holds a bad surrogate gives "" and -1, so a caller never
// gets a shortened name that could match another one. An empty or null src is a success with "".
int fsuni2mb_name(char* dst, const FSUNI* src, int dstBytes) {
  if (!dst || dstBytes < 1) return -1;
  dst[0] = '\0';
  unsigned status = 0;
  int n = fsunilength(src);
  if (n == 0) return 0;
  utf16array_to_utf8asciz(src, n, dst, dstBytes, &status);
  if (status != 0) {
    dst[0] = '\0';
    return -1;
  }
  return 0;
}

// The counterpart of fsuni2mb_name: dst is left empty on failure, although decodeUtf8 may have
// stored units in it. A null src gives an empty name and 0.
int mb2fsuni_name(FSUNI* dst, const char* src, int dstBytes) {
  if (!dst || dstBytes < 2) return -1;
  int stored = 0;
  bool ok = true;
  if (src)
    ok = decodeUtf8(reinterpret_cast<const unsigned char*>(src),
                    static_cast<int>(std::strlen(src)), dst, dstBytes / 2 - 1, &stored);
  if (!ok) {
    dst[0] = 0;
    return -1;
  }
  dst[stored] = 0;
  return 0;
}
