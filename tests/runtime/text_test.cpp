/*
 * Checks the conversions between 16-bit FSUNI text and UTF-8, along with the length, copy,
 * byte-order, hex and token helpers and the size self-check. Most tests walk a table of cases, and
 * many prefill the destination with a marker such as 0x7E or 0x55, so a missing terminator or a
 * write past the capacity shows up. The array converters report a count, mb2fsuni keeps the whole
 * characters it managed to convert, and the _name calls turn the same faults into -1 and an empty
 * name. Destination capacities are given in bytes, also for FSUNI buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logfile.h"
#include "runtime/text.h"

namespace {

using Units = std::vector<FSUNI>;

// Returns the text up to the first zero byte. The buffer is filled with 0x7E and is eight bytes
// longer than the stated capacity, so a converter that left out the terminator would return extra
// 0x7E characters and fail the comparison.
std::string utf8Of(const Units& u, int dstBytes, unsigned* status, int* count) {
  std::string buf(static_cast<size_t>(dstBytes) + 8, '\x7E');
  *count = utf16array_to_utf8asciz(u.data(), static_cast<int>(u.size()), buf.data(), dstBytes, status);
  return buf.c_str();
}

// One text in both encodings, without terminators, so the two sizes are also the counts the
// converters must return.
struct RoundTrip {
  Units units;
  std::string utf8;
};

// The rows sit on the edges where the UTF-8 length changes: 0x7F/0x80, 0x07FF/0x0800, and the
// lowest and highest surrogate pairs. For D83D DE00 the code point is 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, which gives F0 9F 98 80.
TEST(FsuniConversion, ValidTextConvertsBothWays) {
  const std::vector<RoundTrip> cases = {
      {{}, ""},
      {{'a', 'B', '/'}, "aB/"},
      {{0x7F, 0x80}, "\x7F\xC2\x80"},
      {{0x00E9}, "\xC3\xA9"},
      {{0x07FF, 0x0800}, "\xDF\xBF\xE0\xA0\x80"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xFFFD, 0xFFFF}, "\xEF\xBF\xBD\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD83D, 0xDE00, 0xD83D, 0xDE00}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {{0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    // Starting values that no row expects, so a result the converter failed to store cannot pass.
    unsigned status = 99;
    int count = -1;
    EXPECT_EQ(utf8Of(c.units, 64, &status, &count), c.utf8);
    EXPECT_EQ(count, static_cast<int>(c.utf8.size()));
    EXPECT_EQ(status, 0u);

    FSUNI out[32];
    std::memset(out, 0x55, sizeof out);
    int n = utf8array_to_utf16asciz(c.utf8.data(), static_cast<int>(c.utf8.size()), out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(c.units.size()));
    EXPECT_EQ(Units(out, out + n), c.units);
    EXPECT_EQ(out[n], 0x5555) << "the converter itself writes no terminator";

    // Unlike the array converter above, mb2fsuni must add the zero unit itself; fsunilength
    // depends on it.
    FSUNI field[32];
    mb2fsuni(field, c.utf8.c_str(), sizeof field);
    EXPECT_EQ(fsunilength(field), n);
    char back[64];
    EXPECT_EQ(std::string(fsuni2mb(back, field, sizeof back)), c.utf8);
    char name[64];
    EXPECT_EQ(fsuni2mb_name(name, field, sizeof name), 0);
    EXPECT_EQ(std::string(name), c.utf8);
    FSUNI nameField[32];
    EXPECT_EQ(mb2fsuni_name(nameField, c.utf8.c_str(), sizeof nameField), 0);
    EXPECT_EQ(Units(nameField, nameField + fsunilength(nameField)), c.units);
  }
}

// A surrogate without its partner becomes its own three-byte sequence (D83D gives ED A0 BD) and
// the text after it is still converted, but the status is TEXT_INVALID. A lone low surrogate is
// flagged without a log line, so its empty search text matches trivially and only the zero count
// tests the log.
TEST(FsuniConversion, LoneSurrogatesAreConvertedAndFlagged) {
  struct Case {
    Units units;
    std::string utf8;
    int logLines;
    const char* line;
  } cases[] = {
      {{0xD83D, 'A'}, "\xED\xA0\xBD" "A", 1, "invalid surrogate d83d , 0041"},
      {{0xDE00}, "\xED\xB8\x80", 0, ""},
      {{'x', 0xDBFF}, "x\xED\xAF\xBF", 1, "surrogate found with no data left in source string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    // Created anew for each row and before the conversion, so the count covers this row's messages
    // only.
    LogCapture log(LOG_Error);
    unsigned status = 0;
    int count = 0;
    EXPECT_EQ(utf8Of(c.units, 64, &status, &count), c.utf8);
    EXPECT_EQ(status, static_cast<unsigned>(TEXT_INVALID));
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "Error utf16array_to_utf8asciz: "), c.logLines) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;

    // Names never carry such text.
    Units z = c.units;
    // fsuni2mb_name takes no source length, so the units need a zero unit at the end.
    z.push_back(0);
    char name[64] = "junk";
    EXPECT_EQ(fsuni2mb_name(name, z.data(), sizeof name), -1);
    EXPECT_STREQ(name, "");
  }
}

// The capacity includes the terminator. The euro sign and 'a' take 3 + 1 bytes, so 5 is enough, 4
// leaves only the euro sign, and 3 holds nothing because the sign alone would leave no room for
// the zero byte.
TEST(FsuniConversion, Utf8OutputIsCutOnlyAtCharacterBoundaries) {
  const Units euroA = {0x20AC, 'a'};
  const Units smile = {'a', 0xD83D, 0xDE00};
  struct Case {
    const Units* units;
    int dstBytes;
    std::string text;
    int count;
    unsigned status;
  } cases[] = {
      {&euroA, 6, "\xE2\x82\xAC" "a", 4, 0},
      {&euroA, 5, "\xE2\x82\xAC" "a", 4, 0},
      {&euroA, 4, "\xE2\x82\xAC", 3, TEXT_CUT},
      {&euroA, 3, "", 0, TEXT_CUT},
      {&smile, 6, "a\xF0\x9F\x98\x80", 5, 0},
      {&smile, 5, "a", 1, TEXT_CUT},
      {&smile, 2, "a", 1, TEXT_CUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dstBytes);
    unsigned status = 99;
    int count = -1;
    std::string buf(32, '\x7E');
    count = utf16array_to_utf8asciz(c.units->data(), static_cast<int>(c.units->size()), buf.data(),
                                    c.dstBytes, &status);
    EXPECT_EQ(std::string(buf.c_str()), c.text);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(buf[static_cast<size_t>(c.dstBytes)], '\x7E') << "wrote past the capacity";

    Units z = *c.units;
    z.push_back(0);
    char name[32] = "junk";
    // A name is not shortened: where the plain converter reports TEXT_CUT, this call fails and
    // leaves an empty string.
    EXPECT_EQ(fsuni2mb_name(name, z.data(), c.dstBytes), c.status ? -1 : 0);
    if (c.status) {
      EXPECT_STREQ(name, "");
    }
  }
}

// The limit counts units, not bytes. In 0x0100, 0x0001, 0 two zero bytes lie side by side across a
// unit boundary in either byte order, so only a whole zero unit may end the count.
TEST(FsuniLength, BoundedAndAtAnyAddress) {
  struct Case {
    Units units;
    size_t max;
    size_t want;
  } cases[] = {
      {{0}, 4, 0},           {{'a', 'b', 0}, 8, 2}, {{'a', 'b', 0}, 2, 2},
      {{'a', 'b', 0}, 1, 1}, {{'a', 'b', 0}, 0, 0}, {{0x0100, 0x0001, 0}, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units.size() * 100 + c.max);
    EXPECT_EQ(fsuni_strnlen(c.units.data(), c.max), c.want);
    // The same units one byte off their alignment; none read past max.
    std::vector<unsigned char> bytes(1 + 2 * c.max, 0xEE);
    std::memcpy(bytes.data() + 1, c.units.data(), 2 * std::min(c.max, c.units.size()));
    EXPECT_EQ(fsuni_strnlen(reinterpret_cast<const FSUNI*>(bytes.data() + 1), c.max), c.want);
  }
  EXPECT_EQ(fsuni_strnlen(nullptr, 10), 0u);

  // A field without a zero unit counts whole, and no further.
  std::vector<FSUNI> full(1024, 'x');
  EXPECT_EQ(fsuni_strnlen(full.data(), full.size()), 1024u);
  // Six bytes hold three units: two characters and the terminator. The source has no zero unit, so
  // the capacity alone must stop the copy, and the fourth unit stays 9.
  FSUNI out[4] = {9, 9, 9, 9};
  EXPECT_EQ(fsunicpy(out, full.data(), 6), out);
  EXPECT_EQ(Units(out, out + 4), (Units{'x', 'x', 0, 9}));
}

// One byte cannot hold even a zero unit, and the UTF-8 side does not write a lone terminator
// either. The destinations start one element in, so writes on either side would show too.
TEST(FsuniConversion, CapacityBelowTwoWritesNothing) {
  const FSUNI src[] = {'a', 'b', 0};
  for (int cap : {0, 1}) {
    SCOPED_TRACE(cap);
    char out[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(utf16array_to_utf8asciz(src, 2, out + 1, cap), 0);
    EXPECT_EQ(fsuni2mb(out + 1, src, cap), out + 1);
    FSUNI wide[3] = {7, 7, 7};
    EXPECT_EQ(utf8array_to_utf16asciz("ab", 2, wide + 1, cap), 0);
    EXPECT_EQ(mb2fsuni(wide + 1, "ab", cap), wide + 1);
    EXPECT_EQ(fsunicpy(wide + 1, src, cap), wide + 1);
    EXPECT_EQ(std::string(out, 4), "xyzw");
    EXPECT_EQ(wide[0], 7);
    EXPECT_EQ(wide[1], 7);
    EXPECT_EQ(wide[2], 7);
    EXPECT_EQ(mb2fsuni_name(wide + 1, "ab", cap), -1);
  }
}

// The result is the number of units or -1, and the capacity includes the zero unit: "abc" needs 8
// bytes, so with 6 it is refused and mb2fsuni keeps "ab".
TEST(FsuniConversion, MalformedOrOversizedUtf8IsRefused) {
  struct Case {
    std::string bytes;
    int dstBytes;
    int result;
    Units kept;  // what mb2fsuni leaves: the whole characters before the fault
  } cases[] = {
      {"\xC3\x28", 64, -1, {}},
      {"ab\xC3\x28", 64, -1, {'a', 'b'}},
      {"\x80", 64, -1, {}},
      {"a\xF8\x88\x80\x80\x80", 64, -1, {'a'}},
      {"\xE2\x82", 64, -1, {}},
      {"\xF0\x9F\x98", 64, -1, {}},
      {"\xC0\xAF", 64, -1, {}},          // overlong '/'
      {"\xE0\x80\xAF", 64, -1, {}},      // overlong '/'
      {"\xF0\x80\x80\xAF", 64, -1, {}},  // overlong '/'
      {"\xED\xA0\x80", 64, -1, {}},      // encoded surrogate
      {"\xF4\x90\x80\x80", 64, -1, {}},  // past U+10FFFF
      {"abc", 8, 3, {'a', 'b', 'c'}},
      {"abc", 6, -1, {'a', 'b'}},
      {"a\xF0\x9F\x98\x80", 8, 3, {'a', 0xD83D, 0xDE00}},
      {"a\xF0\x9F\x98\x80", 6, -1, {'a'}},  // both units of a pair must fit
      {"a", 2, -1, {}},
      {"", 2, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " in " + std::to_string(c.dstBytes));
    FSUNI out[40];
    EXPECT_EQ(utf8array_to_utf16asciz(c.bytes.data(), static_cast<int>(c.bytes.size()), out, c.dstBytes),
              c.result);
    FSUNI field[40];
    std::memset(field, 0x55, sizeof field);
    mb2fsuni(field, c.bytes.c_str(), c.dstBytes);
    EXPECT_EQ(Units(field, field + fsunilength(field)), c.kept);
    EXPECT_EQ(field[c.dstBytes / 2], 0x5555) << "wrote past the capacity";
    FSUNI name[40] = {'j', 'u', 'n', 'k', 0};
    EXPECT_EQ(mb2fsuni_name(name, c.bytes.c_str(), c.dstBytes), c.result < 0 ? -1 : 0);
    if (c.result < 0) {
      EXPECT_EQ(name[0], 0);
    }
  }
}

TEST(FsuniConversion, LongTextFillsAFieldAndIsTerminated) {
  std::string text(3000, 'q');
  std::vector<FSUNI> field(1024, 0x5555);
  // 2048 bytes are 1024 units, so 1023 characters and the terminator fit out of 3000.
  mb2fsuni(field.data(), text.c_str(), 2048);
  EXPECT_EQ(fsunilength(field.data()), 1023);
  EXPECT_EQ(field[1023], 0);
  EXPECT_EQ(mb2fsuni_name(field.data(), text.c_str(), 2048), -1);
  EXPECT_EQ(field[0], 0);

  const FSUNI src[] = {'a', 'b', 'c', 'd', 0};
  FSUNI dst[8];
  std::memset(dst, 0x55, sizeof dst);
  fsunicpy(dst, src, 6);
  EXPECT_EQ(Units(dst, dst + 3), (Units{'a', 'b', 0}));
  EXPECT_EQ(dst[3], 0x5555);
  fsunicpy(dst, src, 16);
  EXPECT_EQ(fsunilength(dst), 4);
  EXPECT_EQ(fsunilength(src + 4), 0);
}

// doendian reverses the first n bytes as one field, while endianizeFsUniArray swaps the two bytes
// of each unit. Both count in bytes, and an odd last byte stays: 1 2 3 4 5 becomes 2 1 4 3 5.
TEST(ByteOrder, ReversesFieldsAndUnits) {
  struct Case {
    std::vector<unsigned char> in;
    int n;
    std::vector<unsigned char> out;
  } endian[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{1, 2, 3}, 3, {3, 2, 1}},
      {{1, 2, 3, 4}, 2, {2, 1, 3, 4}},
      {{9}, 1, {9}},
      {{1, 2}, 0, {1, 2}},
  };
  for (auto& c : endian) {
    doendian(c.in.data(), c.n);
    EXPECT_EQ(c.in, c.out);
  }
  struct Case unis[] = {
      {{0x41, 0, 0x42, 0, 0, 0}, 6, {0, 0x41, 0, 0x42, 0, 0}},
      {{1, 2, 3, 4, 5}, 5, {2, 1, 4, 3, 5}},
      {{1, 2}, 1, {1, 2}},
  };
  for (auto& c : unis) {
    endianizeFsUniArray(c.in.data(), c.n);
    EXPECT_EQ(c.in, c.out);
  }
}

// Trimming works on characters, not on whole bytes: "01 20 00" loses its last zeros and blanks and
// ends as "01 2". Leading zeros stay.
TEST(HexText, TrailingZerosAndBlanksAreRemoved) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  } cases[] = {
      {{0x01, 0x20, 0x00}, "01 2"},
      {std::vector<unsigned char>(16, 0), ""},
      {{0xAB, 0xcd, 0xEF}, "AB CD EF"},
      {{0x10}, "1"},
      {{0x00, 0x07}, "00 07"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Two digits and a blank for each byte, plus the terminator.
    std::string out(3 * c.bytes.size() + 1, '\x7E');
    EXPECT_EQ(bytesToString(c.bytes.data(), static_cast<int>(c.bytes.size()), out.data()), out.data());
    EXPECT_EQ(std::string(out.c_str()), c.text);
  }
}

// A separator at the very end opens no further token, so "a,b," has two, yet a leading or doubled
// separator does produce an empty one.
TEST(Tokens, CountAndExtract) {
  struct Count {
    const char* text;
    int n;
  } counts[] = {{"", 0}, {"a", 1}, {"a,b", 2}, {"a,b,", 2}, {"a,,b", 3}, {",", 1}, {",a", 2}};
  for (const auto& c : counts) EXPECT_EQ(token_getNumTokens(c.text, ','), c.n) << c.text;

  // Tokens are numbered from 0. The size includes the terminator, so size 4 cuts "abcdef" to
  // "abc", and a number past the last token gives an empty string, just like an empty token.
  struct Get {
    const char* text;
    char sep;
    int n;
    int size;
    const char* token;
  } gets[] = {
      {"host:share", ':', 0, 64, "host"},
      {"host:share", ':', 1, 64, "share"},
      {"host:share", ':', 2, 64, ""},
      {"a,,b", ',', 1, 64, ""},
      {"a,,b", ',', 2, 64, "b"},
      {"", ',', 0, 64, ""},
      {"abcdef,g", ',', 0, 4, "abc"},
      {"abcdef,g", ',', 1, 1, ""},
  };
  for (const auto& g : gets) {
    char dst[64];
    std::memset(dst, '\x7E', sizeof dst);
    EXPECT_EQ(token_getToken(g.text, g.sep, g.n, dst, g.size), dst);
    EXPECT_STREQ(dst, g.token) << g.text << " #" << g.n;
  }
  char untouched[2] = {'x', 'y'};
  token_getToken("a,b", ',', 0, untouched, 0);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(Types, SelfCheckLogsEachSize) {
  // Must exist before checkDataSizes runs, since the lines are read back from it.
  LogCapture log(LOG_SP);
  EXPECT_EQ(checkDataSizes(), 0);
  std::string text = log.text();
  for (const char* line : {"SP size of FSLONG should be 4, is 4\n", "SP size of FSULONG should be 4, is 4\n",
                           "SP size of FS64LONG should be 8, is 8\n", "SP size of FSUNI should be 2, is 2\n",
                           "SP size of FS128LONG should be 16, is 16\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
