// Map joins and resets, extent lengths, histograms and the arithmetic helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "runtime/sanmem.h"

namespace {

// A map in an 8-aligned buffer: n verbose (or compact) extents of `each`
// bytes starting at byte `offset`.
struct Map {
  std::vector<uint64_t> words;
  // The vector owns the bytes, so the pointer holds only while the Map lives and its words are not
  // reassigned.
  FSMapInfo* get() { return reinterpret_cast<FSMapInfo*>(words.data()); }
};

// For compact and simple extents `each` has to be a multiple of 512: their length is kept in
// blocks, and each / 512 drops the rest while fileBytes still counts it.
Map makeMap(FSULONG type, int n, int64_t offset, int64_t each, int64_t allocation) {
  Map m;
  const FSULONG size = type == FS_EXTENT_COMPACT ? 16 : type == FS_EXTENT_SIMPLE ? 24 : 32;
  // A 64-byte header plus n extents of 16, 24 or 32 bytes is a multiple of 8, so the division
  // loses nothing: two simple extents need 112 bytes, or 14 words.
  m.words.assign((64 + n * size) / 8, 0);
  FSMapInfo* h = m.get();
  h->msgLen = 64 + n * size;
  h->nExtents = n;
  h->extentType = type;
  h->fileOffset = offset;
  h->fileBytes = n * each;
  h->allocation = allocation;
  h->fileSize = offset + n * each;
  char* e = reinterpret_cast<char*>(h) + 64;
  for (int i = 0; i < n; ++i) {
    if (type == FS_EXTENT_VERBOSE) {
      VerboseExtent v{offset + i * each, 1000000 + offset + i * each, each, 0, 0};
      std::memcpy(e + i * size, &v, sizeof(v));
    } else if (type == FS_EXTENT_COMPACT) {
      CompactExtent c{i * 100, each / 512};
      std::memcpy(e + i * size, &c, sizeof(c));
    } else {
      SimpleExtent s{0, i * 100, each / 512};
      std::memcpy(e + i * size, &s, sizeof(s));
    }
  }
  return m;
}

// Steps by 32 bytes from the header's end, so it fits verbose maps only, and it does not check i
// against nExtents.
VerboseExtent verbose(const FSMapInfo* m, int i) {
  VerboseExtent v;
  std::memcpy(&v, reinterpret_cast<const char*>(m) + 64 + i * 32, sizeof(v));
  return v;
}

// A record with no map yet. Maps built by makeMap belong to their vectors, while the one left in
// ir.map is a sanmem block that TearDown frees.
struct MapRecord : ::testing::Test {
  IR ir{};
  void SetUp() override { ir.mapLock = sharedsem_CreateWithTag(1, "mapsem2"); }
  void TearDown() override {
    sharedsem_Destroy(ir.mapLock);
    if (ir.map != nullptr) sanmem_free(ir.map);
  }
};

TEST_F(MapRecord, PieceThatContinuesTheMapIsJoined) {
  constexpr int64_t MiB = 1 << 20;
  Map first = makeMap(FS_EXTENT_VERBOSE, 10, 0, MiB / 10 / 512 * 512, 0);
  // Ten extents of 104448 bytes cover 1044480, which is 4096 short of 1 MiB. Setting fileBytes to
  // 1 MiB makes the piece at that offset continue the map exactly.
  first.get()->fileBytes = MiB;
  first.get()->allocation = 2 * MiB;
  ASSERT_EQ(maputils_ResetMap(&ir, first.get()), 0);
  Map piece = makeMap(FS_EXTENT_VERBOSE, 5, MiB, 65536, 3 * MiB);
  ASSERT_EQ(maputils_ResetMap(&ir, piece.get()), 0);
  ASSERT_NE(ir.map, nullptr);
  EXPECT_EQ(ir.map->nExtents, 15);
  EXPECT_EQ(ir.map->fileOffset, 0);
  EXPECT_EQ(ir.map->fileBytes, MiB + 5 * 65536);
  EXPECT_EQ(ir.map->allocation, 3 * MiB);
  EXPECT_EQ(ir.map->msgLen, 64u + 15 * 32);
  // The tenth extent still starts at 940032 and the eleventh at 1 MiB: joining appends the piece's
  // extents and leaves the first map's as they were.
  EXPECT_EQ(verbose(ir.map, 9).LogicalByteAddr, 9 * (MiB / 10 / 512 * 512));
  EXPECT_EQ(verbose(ir.map, 10).LogicalByteAddr, MiB);
  EXPECT_EQ(verbose(ir.map, 14).nBytes, 65536);
}

TEST_F(MapRecord, PieceAtZeroReplacesAndAStrayPieceIsRefused) {
  Map first = makeMap(FS_EXTENT_VERBOSE, 4, 0, 262144, 1 << 20);
  ASSERT_EQ(maputils_ResetMap(&ir, first.get()), 0);
  FSMapInfo* kept = ir.map;
  // The kept map covers 0 to 1 MiB and this piece starts at 2 MiB, so a hole would lie between
  // them.
  Map stray = makeMap(FS_EXTENT_VERBOSE, 2, 2 << 20, 4096, 4 << 20);
  EXPECT_EQ(maputils_ResetMap(&ir, stray.get()), -52);
  EXPECT_EQ(ir.map, kept);
  EXPECT_EQ(ir.map->nExtents, 4);
  // This piece starts exactly at 1 MiB, where the kept map ends, so its differing extent type is
  // what gets it refused.
  Map other = makeMap(FS_EXTENT_COMPACT, 2, 1 << 20, 4096, 4 << 20);
  EXPECT_EQ(maputils_ResetMap(&ir, other.get()), -53);
  EXPECT_EQ(ir.map, kept);
  Map restart = makeMap(FS_EXTENT_VERBOSE, 1, 0, 8192, 8192);
  EXPECT_EQ(maputils_ResetMap(&ir, restart.get()), 0);
  EXPECT_EQ(ir.map->nExtents, 1);
  EXPECT_EQ(ir.map->fileBytes, 8192);
}

TEST_F(MapRecord, JoinRaisesTheFileSizeToTheGluesSize) {
  const struct {
    int64_t glue, expect;
  } cases[] = {{100, 8192 + 4096}, {20000, 20000}, {1 << 30, 65536}};
  for (const auto& c : cases) {
    // The map of the previous case goes first, so that the size set below meets a freshly reset
    // record.
    if (ir.map != nullptr) sanmem_free(ir.map);
    ir.map = nullptr;
    Map first = makeMap(FS_EXTENT_VERBOSE, 2, 0, 4096, 65536);
    ASSERT_EQ(maputils_ResetMap(&ir, first.get()), 0);
    fsf_setFileSize_cb(&ir, c.glue);
    Map piece = makeMap(FS_EXTENT_VERBOSE, 1, 8192, 4096, 65536);
    ASSERT_EQ(maputils_ResetMap(&ir, piece.get()), 0);
    EXPECT_EQ(ir.map->fileSize, c.expect) << c.glue;
  }
}

TEST(MapHelpers, ConcatChecksItsArguments) {
  Map a = makeMap(FS_EXTENT_VERBOSE, 2, 4096, 4096, 65536);  // does not start at 0
  // Starts at 12288, just where `a` ends, so the refusal comes from `a` not starting at 0.
  Map b = makeMap(FS_EXTENT_VERBOSE, 1, 4096 + 8192, 4096, 65536);
  std::vector<uint64_t> out(64);
  auto* o = reinterpret_cast<FSMapInfo*>(out.data());
  EXPECT_EQ(maputils_ConcatMaps(o, a.get(), b.get()), -55);
  EXPECT_EQ(maputils_ConcatMaps(nullptr, a.get(), b.get()), MAPUTILS_E_ARGUMENT);
  EXPECT_EQ(maputils_ConcatMaps(o, nullptr, b.get()), MAPUTILS_E_ARGUMENT);
  EXPECT_EQ(maputils_ConcatMaps(o, a.get(), nullptr), MAPUTILS_E_ARGUMENT);
  Map lying = makeMap(FS_EXTENT_VERBOSE, 1, 0, 4096, 65536);
  lying.get()->nExtents = 1000;  // more extents than its length holds
  // Continues the lying map at 4096, which leaves the extent count as the reason: 1000 extents
  // would need 32064 bytes and msgLen says 96.
  Map c = makeMap(FS_EXTENT_VERBOSE, 1, 4096, 4096, 65536);
  EXPECT_EQ(maputils_ConcatMaps(o, lying.get(), c.get()), MAPUTILS_E_ARGUMENT);
}

TEST(MapHelpers, FixupNormalisesEmptyMaps) {
  // With no extents at offset 0 the map covers its allocation rounded up to whole 512-byte blocks:
  // 8193 becomes 17 * 512 = 8704.
  Map m = makeMap(FS_EXTENT_VERBOSE, 0, 0, 0, 8193);
  EXPECT_EQ(maputils_FixupMap(m.get()), 0);
  EXPECT_EQ(m.get()->fileBytes, 8704);
  EXPECT_EQ(m.get()->nExtents, 0);
  // An allocation of 0 overrides the two extents: count, offset and covered bytes go to 0 and the
  // length shrinks to the bare header.
  Map none = makeMap(FS_EXTENT_VERBOSE, 2, 4096, 4096, 0);
  maputils_FixupMap(none.get());
  EXPECT_EQ(none.get()->nExtents, 0);
  EXPECT_EQ(none.get()->fileOffset, 0);
  EXPECT_EQ(none.get()->fileBytes, 0);
  EXPECT_EQ(none.get()->msgLen, 64u);
  // Further on, a piece without extents covers nothing: its allocation ends
  // where the map it continues already reaches.
  Map further = makeMap(FS_EXTENT_COMPACT, 0, 211812352, 0, 211812352);
  maputils_FixupMap(further.get());
  EXPECT_EQ(further.get()->fileBytes, 0);
  EXPECT_EQ(further.get()->fileOffset, 211812352);
}

TEST(MapHelpers, ExtentSizesAndLengths) {
  VolInfo vol{};
  vol.BlockSize = 512;
  Map c = makeMap(FS_EXTENT_COMPACT, 2, 0, 8192, 65536);
  Map s = makeMap(FS_EXTENT_SIMPLE, 2, 0, 4096, 65536);
  // Verbose extents count bytes, so a length of 1000 comes back as it is. The other two count
  // blocks, which are multiplied by BlockSize: 16 * 512 = 8192.
  Map v = makeMap(FS_EXTENT_VERBOSE, 2, 0, 1000, 65536);
  EXPECT_EQ(maputils_getExtentSize(c.get()), 16);
  EXPECT_EQ(maputils_getExtentSize(s.get()), 24);
  EXPECT_EQ(maputils_getExtentSize(v.get()), 32);
  EXPECT_EQ(maputils_getLength(&vol, c.get(), 1), 8192);
  EXPECT_EQ(maputils_getLength(&vol, s.get(), 1), 4096);
  EXPECT_EQ(maputils_getLength(&vol, v.get(), 1), 1000);
}

TEST(IOStats, PowerOfTwoBuckets) {
  const struct {
    int64_t n;
    int bucket;  // -1: not counted
  } cases[] = {{1, 0},        {2, 1},         {3, 1},         {1023, 9},       {1024, 10},
               {4194303, 21}, {4194304, 22},  {100000000, 22}, {0, -1},        {-5, -1},
               {1LL << 40, 22}, {65536, 16}};
  for (const auto& c : cases) {
    uint32_t h[32] = {};
    IncIOStats(c.n, h);
    for (int b = 0; b < 32; ++b) EXPECT_EQ(h[b], b == c.bucket ? 1u : 0u) << c.n << " bucket " << b;
  }
}

TEST(IOStats, PrintListsNonzeroBucketsWithinTheBuffer) {
  uint32_t h[32] = {};
  IncIOStats(1, h);
  IncIOStats(1, h);
  IncIOStats(4096, h);
  IncIOStats(5 << 20, h);
  char buf[128];
  std::memset(buf, 'x', sizeof(buf));
  PrintIOStats(buf, h, sizeof(buf));
  EXPECT_STREQ(buf, " 1b:2  4k:1  4+m:1 ");
  // Twelve characters and the terminator: the first two entries of six characters fit exactly, and
  // the third is left out whole rather than cut.
  char small[13];
  std::memset(small, 'x', sizeof(small));
  PrintIOStats(small, h, sizeof(small));
  EXPECT_STREQ(small, " 1b:2  4k:1 ");
  // The first entry alone needs six characters, so the result is an empty, terminated string.
  char tiny[5];
  PrintIOStats(tiny, h, sizeof(tiny));
  EXPECT_STREQ(tiny, "");
}

TEST(Arithmetic, DivisionAndPowerOfTwoRemainder) {
  // Division rounds toward zero, giving -3 and not -4, and the remainder below takes the
  // dividend's sign.
  EXPECT_EQ(l_div_ll_l(-7, 2), -3);
  EXPECT_EQ(l_div_ll_l(1LL << 40, 3), (1LL << 40) / 3);
  EXPECT_EQ(l_mod_ll_l(-5, 4), -1);
  EXPECT_EQ(l_mod_ll_l(12345, 1), 0);
  EXPECT_EQ(l_mod_ll_l(70000, 65536), 70000 - 65536);
  EXPECT_EQ(l_mod_ll_l(12345, 3), 0);
  // A divisor of 131072 gives 0 although the true remainder is 12345, and a zero divisor gives 0
  // instead of a division fault.
  EXPECT_EQ(l_mod_ll_l(12345, 131072), 0);
  EXPECT_EQ(l_mod_ll_l(12345, 0), 0);
}

}  // namespace
