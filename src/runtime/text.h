// Byte order, hex text, FSUNI (UTF-16) strings and their UTF-8 conversion, tokens.
#pragma once
#include <cstddef>

#include "runtime/types.h"

// Reverses n bytes in place; n < 2 changes nothing.
void doendian(void* bytes, int n);
// Swaps the two bytes of each of the nBytes/2 units of an FSUNI array.
void endianizeFsUniArray(void* bytes, int nBytes);

// Two upper-case hex digits and a blank per byte, trailing '0's and blanks
// removed; out needs 3n + 1 bytes. Returns out.
char* bytesToString(const void* bytes, int n, char* out);

int fsunilength(const FSUNI* s);
// Units before the first zero unit among the first maxUnits units of s, or
// maxUnits when none is zero; 0 for a null s. s need not be 2-byte aligned.
size_t fsuni_strnlen(const FSUNI* s, size_t maxUnits);
// Copies at most dstBytes/2 - 1 units and a zero unit; returns dst.
FSUNI* fsunicpy(FSUNI* dst, const FSUNI* src, int dstBytes);
// UTF-16 -> UTF-8 / UTF-8 -> UTF-16 of whole strings; return dst.
char* fsuni2mb(char* dst, const FSUNI* src, int dstBytes);
FSUNI* mb2fsuni(FSUNI* dst, const char* src, int dstBytes);

// Flags a conversion reports through its optional status argument.
enum : unsigned {
  TEXT_CUT = 1u,      // the text did not fit and was cut at a character boundary
  TEXT_INVALID = 2u,  // the source held a lone surrogate / malformed sequence
};

// UTF-16 -> UTF-8 with a NUL; returns the bytes stored (without the NUL).
// A character that does not fit is dropped whole (never half a sequence).
int utf16array_to_utf8asciz(const FSUNI* src, int nUnits, char* dst, int dstBytes,
                            unsigned* status = nullptr);
// UTF-8 -> UTF-16 without terminator; units stored, or -1 (malformed, overlong,
// encoded surrogate or past U+10FFFF, or no room).
int utf8array_to_utf16asciz(const char* src, int nBytes, FSUNI* dst, int dstBytes);

// Strict conversions for file and share names: 0, or -1 when the text is
// invalid or does not fit whole (dst then holds the empty text).
int fsuni2mb_name(char* dst, const FSUNI* src, int dstBytes);
int mb2fsuni_name(FSUNI* dst, const char* src, int dstBytes);

int token_getNumTokens(const char* str, char sep);
char* token_getToken(const char* str, char sep, int n, char* dst, int size);
