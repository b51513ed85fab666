/*
 * Splits command lines and reads their numbers, working in the caller's buffer without allocating.
 * The number readers that accept units first cut the suffix off the word, then scan digits and
 * multiply. Words passed to them must therefore be writable, and a second read of the same word no
 * longer sees its unit.
 */
#include "runtime/cmdtext.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int WORDS = 10;

// Cuts word at the first upper, else the first lower; true when cut.
bool cutAt(char* word, char upper, char lower) {
  char* p = std::strchr(word, upper);
  if (p == nullptr) p = std::strchr(word, lower);
  if (p == nullptr) return false;
  *p = 0;
  return true;
}

// Cuts the unit suffixes off word; the multiplier they name.
uint64_t cutSuffixes(char* word) {
  // "10KB" loses B, then K, leaving "10" and 1024. When several units are cut, the largest wins.
  cutAt(word, 'B', 'b');
  const bool k = cutAt(word, 'K', 'k');
  const bool m = cutAt(word, 'M', 'm');
  const bool g = cutAt(word, 'G', 'g');
  return g ? (1ull << 30) : m ? (1ull << 20) : k ? (1ull << 10) : 1ull;
}

// The suffix product of word in 64 bits (wrapping).
uint64_t suffixProduct(char* word) {
  const uint64_t mult = cutSuffixes(word);
  return mult * static_cast<uint64_t>(myatoi(word));
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

int fsf_breakCommand(char* words[WORDS], char* line) {
  char* p = line;
  char* const end = line + std::strlen(line);
  int count = 1;
  // Words never reached stay "" because they point at the line's final NUL.
  for (int i = 0; i < WORDS; ++i) words[i] = end;
  for (int i = 0; i < WORDS; ++i) {
    words[i] = p;
    // A '|' anywhere ahead outranks a nearer blank: "set a|b c" gives "set a", "b", "c" and
    // returns 3.
    char* sep = std::strchr(p, '|');
    if (sep == nullptr) sep = std::strchr(p, ' ');
    if (sep == nullptr) break;
    *sep = 0;
    p = sep + 1;
    ++count;
  }
  return count;
}

int mystrcasecmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (upper(*a) != upper(*b)) return -1;
    if (*a == 0) return 0;
  }
}

int fsf_stricmp(const char* a, const char* b) { return mystrcasecmp(a, b); }

int64_t myatoi(const char* word) {
  // Unsigned arithmetic makes overflow wrap instead of being undefined.
  uint64_t value = 0;
  bool negative = false;
  for (; *word != 0; ++word) {
    if (*word == '-') {
      negative = !negative;
    } else if (*word >= '0' && *word <= '9') {
      value = value * 10u + static_cast<uint64_t>(*word - '0');
    } else {
      break;
    }
  }
  return static_cast<int64_t>(negative ? 0u - value : value);
}

int32_t val(char* word) {
  // "3G" has bit 31 set and gives 0; "5G" keeps 1073741824.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(suffixProduct(word)));
  return low < 0 ? 0 : low;
}

int32_t fsf_ival(char* word) { return val(word); }

int64_t llval(char* word) {
  const auto v = static_cast<int64_t>(suffixProduct(word));
  return v < 0 ? 0 : v;
}

int64_t cmd_checkedValue(char* word) {
  const uint64_t mult = cutSuffixes(word);
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  bool negative = false;
  for (const char* p = word; *p != 0; ++p) {
    if (*p == '-') {
      negative = !negative;
    } else if (*p >= '0' && *p <= '9') {
      const auto digit = static_cast<uint64_t>(*p - '0');
      // Tested before multiplying, so value never exceeds kMax.
      if (value > (kMax - digit) / 10u) return -1;
      value = value * 10u + digit;
    } else {
      break;
    }
  }
  // "8589934592G" would be 2^63, one past kMax, so it gives -1, even with a minus sign.
  if (value > kMax / mult) return -1;
  return negative ? 0 : static_cast<int64_t>(value * mult);
}
