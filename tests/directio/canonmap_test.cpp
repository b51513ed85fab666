// Canonical maps of single disks, concatenations and stripes; volumes and
// maps that must be refused.
#include "testmaps.h"

namespace {

using namespace testmaps;

// The unit is 16 KiB and the range starts at volume byte 80 * 512 = 40960. That is stripe 2, 8192
// bytes in, so disk 2 supplies the remaining 8192 bytes. Stripe 3 is a full unit on disk 0 at
// 16384, and stripe 4 gives the last 8192 bytes from disk 1.
TEST(CanonMap, StripeExampleOnBothStripeLayouts) {
  for (FSULONG glom : {FS_GLOM_NTSTRIPE, FS_GLOM_UFSSTRIPE}) {
    SCOPED_TRACE(glom);
    Vol v = makeVol(glom, 16, 512, {1000, 1000, 1000});
    Map m = compactMap(512, {{80, 64}});
    expectExtents(convert(v, m, 0, 32768),
                  {{0, 8192, 8192, 2, 0}, {8192, 16384, 16384, 0, 0}, {24576, 16384, 8192, 1, 0}}, 0);
  }
}

// A disk is 8192 bytes, so a request at 6192 has 2000 bytes left on disk 0 and takes the other
// 6192 from the start of disk 1.
TEST(CanonMap, ConcatenationExampleAndDiskEnds) {
  // 16 blocks on disk 0: a piece from 2000 bytes before its end.
  Vol v = makeVol(FS_GLOM_CONCAT, 0, 512, {16, 16, 16});
  Map m = compactMap(512, {{0, 48}});
  expectExtents(convert(v, m, 6192, 8192), {{6192, 6192, 2000, 0, 0}, {8192, 0, 6192, 1, 0}}, 6192);
  // Ending exactly at a disk's end is not split.
  expectExtents(convert(v, m, 4096, 4096), {{4096, 4096, 4096, 0, 0}}, 4096);
  // Spanning more than one boundary is split at each.
  expectExtents(convert(v, m, 4096, 20480),
                {{4096, 4096, 4096, 0, 0}, {8192, 0, 8192, 1, 0}, {16384, 0, 8192, 2, 0}}, 4096);
}

TEST(CanonMap, ConcatenationPastTheLastDiskIsInvalid) {
  Vol v = makeVol(FS_GLOM_CONCAT, 0, 512, {16, 16});
  // The volume has 32 blocks. The first extent starts inside and runs to block 36, the second
  // starts exactly at the end, and the third is far beyond it.
  for (auto ext : {std::pair<int64_t, int64_t>{20, 16}, {32, 4}, {1LL << 40, 4}}) {
    Map m = compactMap(512, {ext});
    EXPECT_EQ(convert(v, m, 0, ext.second * 512).rc, FS_E_INVALID_MAP) << ext.first;
  }
}

// The extents are 2048, 1024 and 4096 bytes long, and the request covers file bytes 1000 to 5000.
// It takes 1048 bytes from the first, the whole second and 5000 - 3072 = 1928 from the third. The
// result keeps file order even though the second extent lies lower on the disk.
TEST(CanonMap, SingleDiskConvertsExtentForExtentCutAtTheEnds) {
  Vol v = makeVol(FS_GLOM_SINGLE, 0, 512, {1000});
  Map m = compactMap(512, {{100, 4}, {10, 2}, {500, 8}});
  // From the middle of the first extent to the middle of the last.
  expectExtents(convert(v, m, 1000, 4000),
                {{1000, 51200 + 1000, 1048, 0, 0}, {2048, 5120, 1024, 0, 0}, {3072, 256000, 1928, 0, 0}}, 1000);
}

TEST(CanonMap, RangeMustLieInsideTheMap) {
  Vol v = makeVol(FS_GLOM_SINGLE, 0, 512, {1000});
  Map m = compactMap(512, {{0, 8}});
  EXPECT_EQ(convert(v, m, 0, 4096).rc, 0);
  struct Case {
    int64_t offset, length;
  } cases[] = {{0, 4097}, {-1, 10}, {1, 0}, {1, -5}, {INT64_MAX - 2, 10}, {4096, 1}};
  // The map covers 4096 bytes. The cases go one byte too far, start before it or at its end, have
  // no positive length, or overflow when offset and length are added. All are refused before an
  // output map exists, hence the null.
  for (const Case& c : cases) {
    Canon r = convert(v, m, c.offset, c.length);
    EXPECT_EQ(r.rc, CANONMAP_E_RANGE) << c.offset << " " << c.length;
    EXPECT_EQ(r.map, nullptr);
  }
}

// The header takes 64 bytes and an extent 32, so 64 + 1022 * 32 fills the buffer exactly. One more
// unit yields FS_E_PARTIAL, but the map comes back with the 1022 extents that fit, so a caller can
// use them and go on from there.
TEST(CanonMap, FullMapAtExactlyTheCapacity) {
  for (FSULONG glom : {FS_GLOM_NTSTRIPE, FS_GLOM_UFSSTRIPE}) {
    SCOPED_TRACE(glom);
    Vol v = makeVol(glom, 16, 512, {1 << 20, 1 << 20});
    // A 16 KiB unit is 32 blocks, so the map spans 2000 units and the range check cannot be what
    // limits either conversion.
    Map m = compactMap(512, {{0, 32 * 2000}});
    Canon full = convert(v, m, 0, 16384LL * CANONMAP_MAX_EXTENTS);
    ASSERT_EQ(full.rc, 0);
    EXPECT_EQ(full.map->msgLen, CANONMAP_BUFFER_SIZE);
    EXPECT_EQ(full.map->nExtents, 1022);
    Canon over = convert(v, m, 0, 16384LL * (CANONMAP_MAX_EXTENTS + 1));
    EXPECT_EQ(over.rc, FS_E_PARTIAL);
    ASSERT_NE(over.map, nullptr);
    EXPECT_EQ(over.map->nExtents, 1022);
  }
}

// Verbose and simple extents already name a disk and an address on it, so they must not be striped
// again: 65024 bytes stay one extent although the unit is 16 KiB. Cutting 512 bytes off the front
// moves the disk offset from 1024 to 1536, and the validity is carried over.
TEST(CanonMap, VerboseAndSimpleMapsPassThroughStripes) {
  Vol v = makeVol(FS_GLOM_NTSTRIPE, 16, 512, {1000, 1000, 1000});
  Map verbose = verboseMap(FS_EXTENT_VERBOSE, {{0, 1024, 65536, 2, 0}, {65536, 0, 4096, 1, 1}});
  expectExtents(convert(v, verbose, 512, 65536 + 1024), {{512, 1536, 65024, 2, 0}, {65536, 0, 1536, 1, 1}}, 512);

  Map simple;
  simple.words.assign((sizeof(FSMapInfo) + sizeof(SimpleExtent)) / 8, 0);
  // This map is laid out by hand. Block 10 becomes disk offset 5120, and 64 blocks become 32768
  // bytes.
  FSMapInfo* h = simple.get();
  h->msgLen = sizeof(FSMapInfo) + sizeof(SimpleExtent);
  h->nExtents = 1;
  h->extentType = FS_EXTENT_SIMPLE;
  h->fileBytes = 64 * 512;
  auto* s = reinterpret_cast<SimpleExtent*>(FSMapInfoExtents(h));
  *s = {(7LL << 32) | 1, 10, 64};  // readers take the low 32 bits of VolOrd
  expectExtents(convert(v, simple, 0, 32768), {{0, 5120, 32768, 1, 0}}, 0);
}

// A small NT value counts KiB and a large one bytes: 64 and 65536 both give 65536. The UFS rows
// count KiB throughout, so 4096 gives 4 MiB.
TEST(CanonMap, StripeUnits) {
  struct Case {
    FSULONG glom, glomInfo, blockSize;
    int64_t unit;
  } cases[] = {
      {FS_GLOM_NTSTRIPE, 64, 512, 65536},
      {FS_GLOM_NTSTRIPE, 65536, 512, 65536},
      {FS_GLOM_UFSSTRIPE, 64, 512, 65536},
      {FS_GLOM_NTSTRIPE, 3, 512, 3072},             // not a power of two
      {FS_GLOM_NTSTRIPE, 1 << 20, 512, 1 << 20},    // above 64 KiB
      {FS_GLOM_UFSSTRIPE, 3, 1024, 3072},
      {FS_GLOM_UFSSTRIPE, 4096, 8192, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glomInfo);
    Vol v = makeVol(c.glom, c.glomInfo, c.blockSize, {1LL << 30, 1LL << 30});
    // Three units on two disks must land on disks 0, 1 and 0 again, the last one unit further in.
    // A wrong unit size would change the extent lengths as well as the offsets.
    const int64_t blocks = 3 * c.unit / c.blockSize;
    Map m = compactMap(c.blockSize, {{0, blocks}});
    expectExtents(convert(v, m, 0, 3 * c.unit),
                  {{0, 0, c.unit, 0, 0}, {c.unit, 0, c.unit, 1, 0}, {2 * c.unit, c.unit, c.unit, 0, 0}}, 0);
  }
}

TEST(CanonMap, StripeAddressesBeyond4GiB) {
  // 16 GiB into the volume over three disks of 64 KiB units.
  Vol v = makeVol(FS_GLOM_NTSTRIPE, 64, 512, {1LL << 32, 1LL << 32, 1LL << 32});
  const int64_t at = 16LL << 30;
  Map m = compactMap(512, {{at / 512, 256}});
  // This is stripe 262144, which is 3 * 87381 + 1: disk 1 at 87381 * 65536 = 5726601216, itself
  // above 4 GiB. Arithmetic cut to 32 bits would give a different address.
  const int64_t stripe = at / 65536;
  expectExtents(convert(v, m, 0, 131072),
                {{0, (stripe / 3) * 65536, 65536, static_cast<FSULONG>(stripe % 3), 0},
                 {65536, ((stripe + 1) / 3) * 65536, 65536, static_cast<FSULONG>((stripe + 1) % 3), 0}},
                0);
}

// Two kinds of refusal are told apart: a layout or stripe unit that cannot be used, and a volume
// record whose numbers make no sense. A UFS value of 3 is 3072 bytes, which is not a whole number
// of 2048-byte blocks.
TEST(CanonMap, UnusableVolumesAreRefusedWithoutABuffer) {
  struct Case {
    const char* what;
    Vol vol;
    int32_t rc;
  } cases[] = {
      {"NT stripe unit 0", makeVol(FS_GLOM_NTSTRIPE, 0, 512, {100, 100}), CANONMAP_E_LAYOUT},
      {"UFS stripe unit 0", makeVol(FS_GLOM_UFSSTRIPE, 0, 512, {100, 100}), CANONMAP_E_LAYOUT},
      {"UFS unit below a block", makeVol(FS_GLOM_UFSSTRIPE, 1, 4096, {100, 100}), CANONMAP_E_LAYOUT},
      {"UFS unit not whole blocks", makeVol(FS_GLOM_UFSSTRIPE, 3, 2048, {100, 100}), CANONMAP_E_LAYOUT},
      {"layout 6", makeVol(6, 0, 512, {100}), CANONMAP_E_LAYOUT},
      {"layout above 5", makeVol(0xFFFFFFFF, 0, 512, {100}), CANONMAP_E_LAYOUT},
      {"no disks", makeVol(FS_GLOM_SINGLE, 0, 512, {}), FS_E_INVALID_MAP},
      {"block size 0", makeVol(FS_GLOM_SINGLE, 0, 0, {100}), FS_E_INVALID_MAP},
      {"empty disk", makeVol(FS_GLOM_CONCAT, 0, 512, {100, 0}), FS_E_INVALID_MAP},
      {"negative disk", makeVol(FS_GLOM_CONCAT, 0, 512, {100, -4}), FS_E_INVALID_MAP},
      {"disk size overflows", makeVol(FS_GLOM_CONCAT, 0, 512, {100, INT64_MAX / 256}), FS_E_INVALID_MAP},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check and the conversion must agree on the code, and a refused volume must not leave an
    // output map behind.
    EXPECT_EQ(directio_CheckVolInfo(c.vol.get()), c.rc);
    Map m = compactMap(512, {{0, 8}});
    Canon r = convert(c.vol, m, 0, 4096);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.map, nullptr);
  }
  Vol shortRecord = makeVol(FS_GLOM_CONCAT, 0, 512, {100, 100});
  // The record was sized for two disks, so a third would be read from beyond its end.
  shortRecord.get()->nDisks = 3;
  EXPECT_EQ(directio_CheckVolInfo(shortRecord.get()), FS_E_INVALID_MAP);
}

// These are found while extents are being converted, so unlike a refused volume or range they
// leave an output map that is not null. The disk offset overflow case starts the request 100 bytes
// in, because INT64_MAX - 10 passes the limit once that skip is added.
TEST(CanonMap, HostileMapsAreInvalid) {
  Vol v = makeVol(FS_GLOM_NTSTRIPE, 16, 512, {64, 64, 64});  // 32 KiB a disk
  struct Case {
    const char* what;
    Map map;
    int64_t offset, length;
  } cases[] = {
      {"ordinal past nDisks", verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 4096, 3, 0}}), 0, 4096},
      {"huge ordinal", verboseMap(FS_EXTENT_CANONICAL, {{0, 0, 4096, 0xFFFFFFFF, 0}}), 0, 4096},
      {"past the disk's end", verboseMap(FS_EXTENT_VERBOSE, {{0, 32768 - 512, 4096, 0, 0}}), 0, 4096},
      {"negative disk offset", verboseMap(FS_EXTENT_VERBOSE, {{0, -4096, 4096, 0, 0}}), 0, 4096},
      {"disk offset overflows", verboseMap(FS_EXTENT_VERBOSE, {{0, INT64_MAX - 10, 4096, 0, 0}}), 100, 4096 - 100},
      {"unwritten past the end", verboseMap(FS_EXTENT_VERBOSE, {{0, 1LL << 40, 4096, 0, 6}}), 0, 4096},
      {"compact past the stripes", compactMap(512, {{3 * 64, 8}}), 0, 4096},
      {"compact block overflows", compactMap(512, {{INT64_MAX / 8, 8}}), 0, 4096},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Canon r = convert(v, c.map, c.offset, c.length);
    EXPECT_EQ(r.rc, FS_E_INVALID_MAP);
    EXPECT_NE(r.map, nullptr);
  }
}

TEST(CanonMap, MalformedSourceMaps) {
  Vol v = makeVol(FS_GLOM_SINGLE, 0, 512, {1000});
  // Each call edits a fresh copy of a good map of two 2048-byte extents, so one bad field is
  // tested at a time and the edits do not add up.
  auto rcOf = [&](auto edit, int64_t offset = 0, int64_t length = 4096) {
    Map m = compactMap(512, {{0, 4}, {8, 4}});
    edit(m.get());
    return convert(v, m, offset, length).rc;
  };
  EXPECT_EQ(rcOf([](FSMapInfo*) {}), 0);
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->nExtents = -1; }), FS_E_INVALID_MAP);
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->nExtents = 1 << 30; }), FS_E_INVALID_MAP);
  // A length of 70 leaves 6 bytes after the 64-byte header, too few for the extents claimed, and 8
  // does not even cover the header.
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->msgLen = 70; }), FS_E_INVALID_MAP);
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->msgLen = 8; }), FS_E_INVALID_MAP);
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->extentType = 9; }), FS_E_INVALID_MAP);
  auto e = [](FSMapInfo* h) { return reinterpret_cast<CompactExtent*>(FSMapInfoExtents(h)); };
  EXPECT_EQ(rcOf([&](FSMapInfo* h) { e(h)[1].nBlocks = 0; }), FS_E_INVALID_MAP);
  EXPECT_EQ(rcOf([&](FSMapInfo* h) { e(h)[0].nBlocks = -4; }), FS_E_INVALID_MAP);
  EXPECT_EQ(rcOf([&](FSMapInfo* h) { e(h)[0].nBlocks = INT64_MAX / 4; }), FS_E_INVALID_MAP);
  // The map's extents end before its fileBytes say.
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->fileBytes = 8192; }, 0, 8192), FS_E_UNKNOWN_OFFSET);
  // With fileBytes raised to 8192 the request passes the range check, but it starts exactly where
  // the two extents end, so no extent describes it.
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->fileBytes = 8192; }, 4096, 4096), FS_E_UNKNOWN_OFFSET);
  EXPECT_EQ(rcOf([](FSMapInfo* h) { h->nExtents = 0; }), FS_E_UNKNOWN_OFFSET);
}

}  // namespace
