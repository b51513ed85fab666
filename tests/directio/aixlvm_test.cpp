// Canonical maps of AIX LVM RAID0 volumes.
#include "directio/aixlvm.h"
#include "testmaps.h"

namespace {

using namespace testmaps;

constexpr int64_t kS = 512;

// U = 128 sectors, P = 1024 sectors; one entry per listed region, named by ids.
Vol aixVol(const char* ids) {
  const size_t n = std::strlen(ids);
  Vol v = makeVol(FS_GLOM_AIXLVM_RAID0, 128 * 512, 512, {});
  // Replaces the storage made by makeVol with zeroes, sized for n disk records, which is why the
  // header fields are all set again below.
  v.words.assign((sizeof(VolInfo) + n * sizeof(FSDisk)) / 8, 0);
  VolInfo* h = v.get();
  h->msgLen = static_cast<FSULONG>(sizeof(VolInfo) + n * sizeof(FSDisk));
  h->GlomType = FS_GLOM_AIXLVM_RAID0;
  h->GlomInfo = 128 * 512;
  h->BlockSize = 512;
  h->nDisks = static_cast<FSULONG>(n);
  // A row ends where the first id comes round again: "ABAB" and "ABA" give 2 columns, while "AB"
  // has no repeat and gives n. Entry 3 of "ABAB" is then in row 3 / 2 = 1, at block offset 1024.
  const size_t columns = std::strchr(ids + 1, ids[0]) ? std::strchr(ids + 1, ids[0]) - ids : n;
  for (size_t k = 0; k < n; ++k) {
    FSDisk* d = v.disk(static_cast<int>(k));
    d->DiskID[0] = static_cast<uint8_t>(ids[k]);
    d->IDlength = 4;
    d->nBlocks = 1024;
    d->BlockOffset = static_cast<int64_t>(k / columns) * 1024;
  }
  return v;
}

TEST(AixLvmMap, TranslationExample) {
  Vol v = aixVol("AB");
  Map m = compactMap(512, {{300, 200}});
  // Block 300 is 2 * 128 + 44: the third unit, so disk 0 in its second unit, at 128 + 44 = 172
  // with 84 sectors left. The other 116 start disk 1's second unit at 128.
  expectExtents(convert(v, m, 0, 200 * kS), {{0, 172 * kS, 84 * kS, 0, 0}, {84 * kS, 128 * kS, 116 * kS, 1, 0}}, 0);
  // Inside one unit: one extent, cut at the request's end.
  expectExtents(convert(v, m, 100 * kS, 10 * kS), {{100 * kS, 144 * kS, 10 * kS, 1, 0}}, 100 * kS);
}

TEST(AixLvmMap, RowsAndColumns) {
  // Each of two disks listed twice: K = 2, the second row on entries 2 and 3.
  Vol rows = aixVol("ABAB");
  EXPECT_EQ(countStripes(rows.get(), 0), 2u);
  // The stripe count is never taken from the record's spare bytes.
  rows.get()->System.reserved[33] = 5;
  // One row of regions holds 2 * 1024 blocks, so block 2148 is 100 into the second row. The
  // expected disk offsets count from the region's start and leave out its BlockOffset of 1024.
  Map m = compactMap(512, {{2148, 100}});
  expectExtents(convert(rows, m, 0, 100 * kS), {{0, 100 * kS, 28 * kS, 2, 0}, {28 * kS, 0, 72 * kS, 3, 0}}, 0);

  Vol distinct = aixVol("ABC");
  EXPECT_EQ(countStripes(distinct.get(), 0), 3u);
  Map three = compactMap(512, {{0, 384}});
  expectExtents(convert(distinct, three, 0, 384 * kS),
                {{0, 0, 128 * kS, 0, 0}, {128 * kS, 0, 128 * kS, 1, 0}, {256 * kS, 0, 128 * kS, 2, 0}}, 0);
}

// Each row changes one thing in a setup that converts. For example, "AB" holds 2 * 1024 blocks, so
// block 2048 is the first one past the last row.
TEST(AixLvmMap, RefusedVolumesAndMaps) {
  struct Case {
    const char* what;
    const char* ids;
    void (*edit)(Vol&);
    int64_t blockOffset, nBlocks, fileBytes;
    int32_t rc;
  } cases[] = {
      {"valid", "AB", [](Vol&) {}, 0, 256, 0, 0},
      {"block size not 512", "AB", [](Vol& v) { v.get()->BlockSize = 1024; }, 0, 256, 0, CANONMAP_E_LAYOUT},
      {"unit below a sector", "AB", [](Vol& v) { v.get()->GlomInfo = 256; }, 0, 256, 0, CANONMAP_E_LAYOUT},
      {"no sectors per region", "AB", [](Vol& v) { v.disk(0)->nBlocks = 1LL << 32; }, 0, 256, 0, FS_E_INVALID_MAP},
      {"not whole rows", "ABA", [](Vol&) {}, 0, 256, 0, FS_E_INVALID_MAP},
      {"past the last row", "AB", [](Vol&) {}, 2048, 8, 0, FS_E_INVALID_MAP},
      {"block offset overflows", "AB", [](Vol&) {}, INT64_MAX / 256, 8, 0, FS_E_INVALID_MAP},
      {"region offset overflows", "AB", [](Vol& v) { v.disk(0)->BlockOffset = INT64_MAX - 10; }, 0, 256, 0,
       FS_E_INVALID_MAP},
      {"extents end early", "AB", [](Vol&) {}, 0, 256, 300 * kS, FS_E_UNKNOWN_OFFSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vol v = aixVol(c.ids);
    c.edit(v);
    Map m = compactMap(512, {{c.blockOffset, c.nBlocks}});
    // Zero keeps the size compactMap gave. The last case claims 300 sectors where the extent
    // covers 256.
    if (c.fileBytes != 0) m.get()->fileBytes = c.fileBytes;
    EXPECT_EQ(convert(v, m, 0, m.get()->fileBytes).rc, c.rc);
  }
  Vol v = aixVol("AB");
  Map verbose = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 4096, 0, 0}});
  EXPECT_EQ(convert(v, verbose, 0, 4096).rc, -54);
}

// Neighbouring units lie on different disks, so each 128-sector unit becomes an extent of its own.
// 1022 of them fill the output buffer exactly; one more gives FS_E_PARTIAL with the first 1022
// kept.
TEST(AixLvmMap, FullOutput) {
  Vol v = aixVol("AB");
  // Enlarged regions keep the 1100 units inside the volume, so only the output limit can stop the
  // conversion.
  for (int k = 0; k < 2; ++k) v.disk(k)->nBlocks = 1 << 20;
  Map m = compactMap(512, {{0, 128 * 1100}});
  Canon full = convert(v, m, 0, 1022 * 128 * kS);
  ASSERT_EQ(full.rc, 0);
  EXPECT_EQ(full.map->msgLen, CANONMAP_BUFFER_SIZE);
  Canon over = convert(v, m, 0, 1023 * 128 * kS);
  ASSERT_EQ(over.rc, FS_E_PARTIAL);
  EXPECT_EQ(over.map->nExtents, 1022);
}

}  // namespace
