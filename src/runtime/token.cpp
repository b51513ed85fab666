// Splitting of texts at one separator character.
#include "runtime/text.h"

int token_getNumTokens(const char* str, char sep) {
  if (!str || !*str) return 0;
  int count = 0;
  const char* p = str;
  for (; *p; ++p)
    if (*p == sep) ++count;
  // A closing separator opens no empty token: "a,b" and "a,b," both count 2.
  if (p[-1] != sep) ++count;
  return count;
}

// n counts from 0. Too few separators leave dst empty, and a long token is cut to size - 1
// characters.
char* token_getToken(const char* str, char sep, int n, char* dst, int size) {
  if (!dst || size <= 0) return dst;
  dst[0] = '\0';
  if (!str || n < 0) return dst;
  const char* p = str;
  for (int seen = 0; seen < n; ++p) {
    if (!*p) return dst;
    if (*p == sep) ++seen;
  }
  int len = 0;
  for (; *p && *p != sep; ++p)
    if (len < size - 1) dst[len++] = *p;
  dst[len] = '\0';
  return dst;
}
