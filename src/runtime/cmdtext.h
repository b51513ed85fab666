// Command-text primitives shared by every command parser: the word splitter,
// the case-insensitive compare and the number readers.
#pragma once
#include <cstdint>

// Splits line in place into exactly 10 words. Each word ends at the first '|'
// of the rest of the line, or, when the rest holds none, at its first blank;
// the separator becomes NUL. When the rest holds neither, the word runs to the
// end and every later word is "". Text after the tenth word's separator is
// dropped. Returns 1 plus the separators consumed (at most 11).
int fsf_breakCommand(char* words[10], char* line);

// 0 when equal with only 'a'..'z' folded to upper case, else -1.
int mystrcasecmp(const char* a, const char* b);
int fsf_stricmp(const char* a, const char* b);

// Decimal digits from the first character; every '-' flips the sign; any
// other character ends the scan. Wraps in 64 bits.
int64_t myatoi(const char* word);

// Unit suffixes B (ignored), K, M, G (powers of 1024), cut in place, then
// myatoi. val: the low 32 bits of the product read as signed, negative gives
// 0. llval: the 64-bit product, negative gives 0.
int32_t val(char* word);
int32_t fsf_ival(char* word);
int64_t llval(char* word);
// What llval reads (negative gives 0), without wrapping: -1 when the digits
// or the suffix product need more than 63 bits.
int64_t cmd_checkedValue(char* word);
