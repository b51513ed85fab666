// Settings and statistics records, their defaults and copies, and the
// command-text primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/fsfconfig.h"
#include "runtime/cmdtext.h"
#include "runtime/sanmem.h"

namespace {

struct ValCase {
  const char* word;
  int32_t val;
};

// Results that would be negative in 32 bits come back as 0: "-5" does, and so does "2G", which is
// 2^31. "4294967297" is 2^32 + 1 and keeps only its low 32 bits, 1. The first suffix letter
// decides, so "1kK" is 1024 and not 1048576, and text with no leading digit, such as "k5" or " 7",
// gives 0.
TEST(CommandText, ValSuffixesAndSigns) {
  const ValCase cases[] = {
      {"5K", 5120},        {"5kb", 5120},   {"1m", 1048576}, {"1G", 1073741824},
      {"2G", 0},           {"-5", 0},       {"5-", 0},       {"--3", 3},
      {"12abc", 12},       {" 7", 0},       {"", 0},         {"k5", 0},
      {"3B", 3},           {"4Mb", 4194304}, {"1kK", 1024},  {"4294967297", 1},
  };
  for (const auto& c : cases) {
    std::string w = c.word;
    EXPECT_EQ(val(w.data()), c.val) << "[" << c.word << "]";
    // The text is restored before the second parser runs, so its result cannot depend on anything
    // the first one did to the writable buffer.
    w = c.word;
    EXPECT_EQ(fsf_ival(w.data()), c.val) << "[" << c.word << "]";
  }
}

// "2G" is 2147483648 here, where the 32-bit val gives 0. Negative input still gives 0, and so does
// a suffix with no digits before it.
TEST(CommandText, LlvalKeepsSixtyFourBits) {
  const struct {
    const char* word;
    int64_t v;
  } cases[] = {{"3G", 3LL << 30}, {"100m", 104857600}, {"-1", 0}, {"8589934592", 8589934592LL},
               {"2G", 1LL << 31}, {"7", 7}, {"g", 0}};
  for (const auto& c : cases) {
    std::string w = c.word;
    EXPECT_EQ(llval(w.data()), c.v) << "[" << c.word << "]";
  }
}

// Each minus flips the sign wherever it stands and the digits carry on around it: "1-2" collects
// 12 with one flip, giving -12, while the two flips in "--7" cancel. The last case needs a result
// wider than 32 bits.
TEST(CommandText, MyatoiReadsSignsAnywhere) {
  EXPECT_EQ(myatoi("-3"), -3);
  EXPECT_EQ(myatoi("1-2"), -12);
  EXPECT_EQ(myatoi("--7"), 7);
  EXPECT_EQ(myatoi(""), 0);
  EXPECT_EQ(myatoi("99999999999"), 99999999999LL);
}

// A bar in the line takes over as separator, and spaces then belong to the words: "LEASE
// 5000|6000" is two words. Two separators in a row produce an empty word, and an empty line still
// counts as one. Twelve words return 11 with ten stored, so a caller must not use the count as an
// index limit for its ten-entry array.
TEST(CommandText, BreakCommandWords) {
  const struct {
    const char* line;
    int count;
    std::vector<std::string> words;  // the rest are ""
  } cases[] = {
      {"LEASE 5000 6000", 3, {"LEASE", "5000", "6000"}},
      {"LEASE 5000|6000", 2, {"LEASE 5000", "6000"}},
      {"LEASE  5000", 3, {"LEASE", "", "5000"}},
      {"LEASE\n", 1, {"LEASE\n"}},
      {"LEASE\t1", 1, {"LEASE\t1"}},
      {"", 1, {""}},
      {"a|b|c", 3, {"a", "b", "c"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", 11, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"a b c d e f g h i j", 10, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    line.push_back(0);
    char* w[10];
    EXPECT_EQ(fsf_breakCommand(w, line.data()), c.count) << "[" << c.line << "]";
    // All ten slots are read whatever the count was, so fsf_breakCommand has to point the unused
    // ones at an empty string. A slot left unset would be undefined behaviour here.
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(std::string(w[i]), i < c.words.size() ? c.words[i] : "")
          << "[" << c.line << "] word " << i;
    }
  }
  // A trailing newline stays in the last word, so a command word compares unequal until the
  // newline has been removed.
  char lf[] = "LEASE\n";
  char* w[10];
  fsf_breakCommand(w, lf);
  EXPECT_NE(mystrcasecmp(w[0], "LEASE"), 0);
}

// The result tells only equal from different: it is -1 in both orders for LEASE and LEASES, so it
// cannot be used for sorting.
TEST(CommandText, CaseInsensitiveEquality) {
  EXPECT_EQ(mystrcasecmp("lease", "LEASE"), 0);
  EXPECT_EQ(fsf_stricmp("LeAsE", "lease"), 0);
  EXPECT_EQ(mystrcasecmp("LEASE", "LEASES"), -1);
  EXPECT_EQ(mystrcasecmp("LEASES", "LEASE"), -1);
  EXPECT_EQ(mystrcasecmp("", ""), 0);
  EXPECT_EQ(mystrcasecmp("\xe9", "\xc9"), -1);  // only a..z fold
}

// Reads a field of a record at a byte offset, as the other side of the
// control device does.
template <typename T>
T at(const void* record, size_t offset) {
  T v;
  // Copying the bytes avoids the alignment and aliasing rules that a cast pointer would have to
  // meet.
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof(v));
  return v;
}

// Byte positions inside FsfConfig. They are a fixed layout, so moving, resizing or inserting a
// field in the record breaks the tests that read through them.
struct Offsets {
  size_t hyperFirst, readLease, logLevel, logDest, lanTimeout, pioThreads, blockLunsFile, onFail,
      mmap, excludeFuse, forceInclude, maxUnaligned, cache;
};
#if defined(__x86_64__)
// With 8-byte alignment hyperFirst starts at 8, in the other table at 4, which keeps the later
// fields 4 bytes apart as well. The cache area differs by 8: here maxUnaligned ends at 0x151c and
// is padded up to 0x1520, there it ends at 0x1518 and needs no padding.
constexpr Offsets OFF = {0x8,   0x18,  0x34,  0x38,   0xdc,   0xcc,  0x10c,
                         0x510, 0x514, 0x518, 0x1118, 0x1518, 0x1520};
#else
constexpr Offsets OFF = {0x4,   0x14,  0x30,  0x34,   0xd8,   0xc8,  0x108,
                         0x50c, 0x510, 0x514, 0x1114, 0x1514, 0x1518};
#endif

// The load values: core defaults, cache defaults, then the module's own.
FsfConfig loaded() {
  FsfConfig c{};
  fsf_fillDefaults(&c);
  fsf_fillCacheDefaults(&c.cache);
  // These assignments have to follow fsf_fillDefaults, which sets pioThreads to 5 and would
  // overwrite the 10.
  c.pioThreads = 10;
  c.logLevel = 2;
  c.mmap = MMAP_BAIL;
  return c;
}

TEST(FsfConfigRecord, LoadValuesAtTheirOffsets) {
  const FsfConfig c = loaded();
  EXPECT_EQ(at<uint32_t>(&c, 0), 1u);
  EXPECT_EQ(at<uint64_t>(&c, OFF.hyperFirst), 65536u);
  EXPECT_EQ(at<uint64_t>(&c, OFF.hyperFirst + 8), 104857600u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.readLease), 3600000u);
  EXPECT_EQ(at<int32_t>(&c, OFF.logLevel), 2);
  EXPECT_EQ(at<char>(&c, OFF.logDest), 0);
  EXPECT_EQ(at<uint32_t>(&c, OFF.lanTimeout), 15u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.lanTimeout + 8), 5501u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.pioThreads), 10u);
  EXPECT_EQ(at<char>(&c, OFF.blockLunsFile), 0);
  EXPECT_EQ(at<uint32_t>(&c, OFF.onFail), 2u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.mmap), 2u);
  // The four lists are 1024 bytes each and lie back to back, so one stride reaches them all; the
  // check after the loop confirms that the fourth is forceInclude.
  for (size_t list = 0; list < 4; ++list) {
    EXPECT_STREQ(reinterpret_cast<const char*>(&c) + OFF.excludeFuse + list * 1024, "-");
  }
  EXPECT_EQ(OFF.excludeFuse + 3 * 1024, OFF.forceInclude);
  EXPECT_EQ(at<uint32_t>(&c, OFF.maxUnaligned), 2097152u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.cache + 8), 1048576u);
  EXPECT_EQ(at<uint32_t>(&c, OFF.cache + 16), 1u);
  EXPECT_EQ(at<uint64_t>(&c, OFF.cache + 24), 31457280u);
  EXPECT_EQ(c.renew, 10000u);
  EXPECT_EQ(c.updateSize, 7000u);
  EXPECT_EQ(c.neof, 2u);
  EXPECT_EQ(c.eofDelay, 1000u);
  EXPECT_EQ(c.hsmInterval, 10000u);
  EXPECT_EQ(c.hsmRetries, 360u);
  EXPECT_EQ(c.zfill, 1u);
  EXPECT_EQ(c.getMapOnOpen, 1u);
  EXPECT_EQ(c.mapsTime, 30000u);
  EXPECT_EQ(c.ioq, 30u);
  EXPECT_EQ(c.ndma, 16u);
  EXPECT_EQ(c.lanTries, 20u);
}

// A log level that is already set survives the core defaults, and a cache area marked as
// initialised keeps its line size. The thread count and mmap mode show the plain core values,
// before loaded() puts its own over them.
TEST(FsfConfigRecord, DefaultsKeepALogLevelAndTheCacheArea) {
  FsfConfig c{};
  c.logLevel = 7;
  c.cache.initialised = 1;
  c.cache.lineSize = 4096;
  fsf_fillDefaults(&c);
  fsf_fillCacheDefaults(&c.cache);
  EXPECT_EQ(c.logLevel, 7);
  EXPECT_EQ(c.cache.lineSize, 4096u);
  EXPECT_EQ(c.pioThreads, 5u);
  EXPECT_EQ(c.mmap, 0u);
}

// Points the global record pointers at the fixture's own members. The old pointers are saved by
// the member initialisers, which run before SetUp replaces them, and TearDown restores them so
// that no later test sees a destroyed record.
struct LiveRecords : ::testing::Test {
  FsfConfig config = loaded();
  FsfStats stats{};
  FsfConfig* savedConfig = g_BrimvexConfig;
  FsfStats* savedStats = g_BrimvexStats;
  void SetUp() override {
    g_BrimvexConfig = &config;
    g_BrimvexStats = &stats;
  }
  void TearDown() override {
    g_BrimvexConfig = savedConfig;
    g_BrimvexStats = savedStats;
  }
};

TEST_F(LiveRecords, SetConfigEndsTextFieldsAndStoresTheRest) {
  FsfConfig in = loaded();
  // The fields are filled to the last byte with no terminator. fsf_setConfig must write the zero
  // itself, leaving 127 characters of 128 and 1023 of 1024, or strlen below would run past the
  // field.
  std::memset(in.logDest, 'x', sizeof(in.logDest));
  std::memset(in.blockLunsFile, 'y', sizeof(in.blockLunsFile));
  std::memset(in.excludeFuse, 'a', sizeof(in.excludeFuse));
  std::memset(in.excludeHyper, 'b', sizeof(in.excludeHyper));
  std::memset(in.excludeCache, 'c', sizeof(in.excludeCache));
  std::memset(in.forceInclude, 'd', sizeof(in.forceInclude));
  in.readLease = 5;  // stored as given
  EXPECT_EQ(fsf_setConfig(&in), 0);
  EXPECT_EQ(std::strlen(config.logDest), 127u);
  for (const char* f : {config.blockLunsFile, config.excludeFuse, config.excludeHyper,
                        config.excludeCache, config.forceInclude}) {
    EXPECT_EQ(std::strlen(f), 1023u);
  }
  EXPECT_EQ(config.readLease, 5u);
  EXPECT_EQ(in.logDest[127], 'x');  // the caller's record is untouched
  FsfConfig out{};
  EXPECT_EQ(fsf_getConfig(&out), 0);
  EXPECT_EQ(std::memcmp(&out, &config, sizeof(out)), 0);
}

// Threads may be 1 to 256. The cache line size must be nonzero and below maxMemory, so 31457279
// passes and 31457280 does not. 0x80000000 is refused although maxMemory is twice as large, so the
// line size also has a limit of its own.
TEST_F(LiveRecords, SetConfigRefusesUnsafeThreadAndCacheValues) {
  const struct {
    uint32_t threads, lineSize;
    uint64_t maxMemory;
    int result;
  } cases[] = {
      {0, 1048576, 31457280, -1},        {257, 1048576, 31457280, -1},
      {1, 1048576, 31457280, 0},         {256, 1048576, 31457280, 0},
      {10, 0, 31457280, -1},             {10, 0x80000000u, 0x100000000ull, -1},
      {10, 31457280, 31457280, -1},      {10, 31457279, 31457280, 0},
  };
  for (const auto& c : cases) {
    config = loaded();
    FsfConfig in = loaded();
    in.pioThreads = c.threads;
    in.cache.lineSize = c.lineSize;
    in.cache.maxMemory = c.maxMemory;
    // A marker: after a refusal the live record must still hold the default 10000, which shows
    // that checking comes before storing.
    in.renew = 1;
    EXPECT_EQ(fsf_setConfig(&in), c.result) << c.threads << " " << c.lineSize;
    EXPECT_EQ(config.renew, c.result == 0 ? 1u : 10000u);
  }
}

TEST_F(LiveRecords, GetStatsReportsTheAllocator) {
  FsfStats in{};
  in.directRead = 77;
  in.memoryFree = 9;
  in.memoryInUse = 9;
  EXPECT_EQ(fsf_setStats(&in), 0);
  // The block stays allocated until the end so that the in-use figure has a known lower bound.
  // Nothing may be allocated between sanmem_stats and fsf_getStats, or the two figures would
  // differ.
  void* p = sanmem_memalign(8, 1000, "test");
  ASSERT_NE(p, nullptr);
  uint32_t used = 0;
  sanmem_stats(&used, nullptr);
  FsfStats out{};
  EXPECT_EQ(fsf_getStats(&out), 0);
  EXPECT_EQ(out.directRead, 77u);
  EXPECT_EQ(out.memoryFree, 0u);
  EXPECT_EQ(out.memoryInUse, used);
  EXPECT_GE(used, 1000u);
  EXPECT_EQ(stats.memoryInUse, 9u);  // the live record keeps its own
  sanmem_free(p);
}

}  // namespace
