// Canonical maps of SAM striped groups.
#include "directio/sam.h"
#include "testmaps.h"

namespace {

using namespace testmaps;

// The stripe unit: 65536 bytes, or 128 blocks of 512.
constexpr int64_t W = 65536;

// Each disk has 4096 blocks of 512 bytes, room for 32 units, so the three-disk group holds 96
// units. Tests with longer extents must enlarge the disks first.
Vol samVol(int extraDisks = 0) { return samGroupsVol(W, 4096, extraDisks); }

// Units 0 to 2 land on disks 2, 3 and 4 at physical 0. Unit 3 wraps to disk 2, one unit further
// in, at W.
TEST(SamMap, StripedGroupExample) {
  Vol v = samVol();
  Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 4 * W, 2, 0}});
  expectExtents(convert(v, m, 0, 4 * W), {{0, 0, W, 2, 0}, {W, 0, W, 3, 0}, {2 * W, 0, W, 4, 0}, {3 * W, W, W, 2, 0}},
                0);
}

TEST(SamMap, RequestsInsideUnitsAndExtents) {
  Vol v = samVol();
  Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 4 * W, 2, 0}, {4 * W, 8192, 100000, 1, 0}, {4 * W + 100000, 0, 4 * W, 2, 7}});
  // Starts in the middle of the second unit, ends in the third.
  expectExtents(convert(v, m, 70000, 100000), {{70000, 4464, W - 4464, 3, 0}, {2 * W, 0, 170000 - 2 * W, 4, 0}},
                70000);
  // Into the unstriped extent by an exact skip, on to the next striped one.
  expectExtents(convert(v, m, 4 * W + 1000, 100000),
                {{4 * W + 1000, 9192, 99000, 1, 0}, {4 * W + 100000, 0, 1000, 2, 7}}, 4 * W + 1000);
  // The second pass over the group of the last extent.
  expectExtents(convert(v, m, 4 * W + 100000 + 3 * W, W),
                {{4 * W + 100000 + 3 * W, W, W, 2, 7}}, 4 * W + 100000 + 3 * W);
}

TEST(SamMap, SimpleExtentsAndTheTrailingHole) {
  Vol v = samVol();
  Map m;
  // Built by hand because simple extents have their own layout. The one below starts at block 128
  // of disk 2 and runs for 384 blocks, which is physical W and 3 * W bytes.
  m.words.assign((sizeof(FSMapInfo) + sizeof(SimpleExtent)) / 8, 0);
  FSMapInfo* h = m.get();
  h->msgLen = sizeof(FSMapInfo) + sizeof(SimpleExtent);
  h->nExtents = 1;
  h->extentType = FS_EXTENT_SIMPLE;
  h->fileBytes = 3 * W + 5000;  // past the extents: a hole
  *reinterpret_cast<SimpleExtent*>(FSMapInfoExtents(h)) = {2, 128, 384};
  expectExtents(convert(v, m, 0, 3 * W), {{0, W, W, 2, 0}, {W, W, W, 3, 0}, {2 * W, W, W, 4, 0}}, 0);
  // W - 100 bytes finish the unit on disk 4, and the other 4000 fall in the hole, reported with
  // ordinal 0 and validity 1.
  expectExtents(convert(v, m, 2 * W + 100, W + 3900), {{2 * W + 100, W + 100, W - 100, 4, 0}, {3 * W, 0, 4000, 0, 1}},
                2 * W + 100);
  // Inside the hole the physical address is the distance from the hole's start, here 10.
  expectExtents(convert(v, m, 3 * W + 10, 4990), {{3 * W + 10, 10, 4990, 0, 1}}, 3 * W + 10);
}

TEST(SamMap, FullOutput) {
  Vol v = samVol();
  // 1200 units over three disks take 400 units, or 51200 blocks, on each; the default 4096 would
  // make the map run past the disks.
  for (int k = 2; k < 5; ++k) v.disk(k)->nBlocks = 1 << 20;
  Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 1200 * W, 2, 0}});
  // Each unit becomes one extent, and 1022 of them fill the buffer exactly: 64 + 32 * 1022 = 32768
  // bytes.
  Canon full = convert(v, m, 0, 1022 * W);
  ASSERT_EQ(full.rc, 0);
  EXPECT_EQ(full.map->msgLen, CANONMAP_BUFFER_SIZE);
  // One unit too many still yields a usable map: the call reports a partial result, and fileBytes
  // covers just the 1022 extents that fit.
  Canon over = convert(v, m, 0, 1023 * W);
  ASSERT_EQ(over.rc, FS_E_PARTIAL);
  EXPECT_EQ(over.map->nExtents, 1022);
  EXPECT_EQ(over.map->fileBytes, 1022 * W);

  // Room for a header and two extents, while the request needs three. The call must raise capacity
  // to the 160 bytes that the whole result takes.
  uint32_t capacity = 64 + 32 * 2;
  std::vector<uint64_t> small(capacity / 8);
  EXPECT_EQ(FS_SamConvertMap(v.get(), m.get(), reinterpret_cast<FSMapInfo*>(small.data()), &capacity, 0, 3 * W),
            FS_E_PARTIAL);
  EXPECT_EQ(capacity, 64u + 32 * 3);
}

TEST(SamMap, FullOutputFromInsideAUnitStartsAtTheOffset) {
  // What a caller takes as covered from the offset is what the map covers.
  Vol v = samVol();
  for (int k = 2; k < 5; ++k) v.disk(k)->nBlocks = 1 << 20;
  Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 1200 * W, 2, 0}});
  const int64_t offset = 5 * W + 1000;
  Canon over = convert(v, m, offset, 1100 * W);
  ASSERT_EQ(over.rc, FS_E_PARTIAL);
  // Stops the test here on a wrong count, since the extents are indexed below.
  ASSERT_EQ(over.map->nExtents, 1022);
  EXPECT_EQ(over.map->fileOffset, offset);
  // The first extent lacks the 1000 bytes before the offset, so 1022 extents cover that much less
  // than 1022 units.
  EXPECT_EQ(over.map->fileBytes, 1022 * W - 1000);
  const auto* e = canonExtents(over.map.get());
  EXPECT_EQ(e[0].LogicalByteAddr, offset);
  EXPECT_EQ(e[0].PhysicalByteAddr, W + 1000);  // unit 5: disk 4, second pass
  EXPECT_EQ(e[0].VolumeOrdinal, 4u);
  EXPECT_EQ(e[0].nBytes, W - 1000);
  EXPECT_EQ(e[1].LogicalByteAddr, 6 * W);
  EXPECT_EQ(e[1].nBytes, W);
}

TEST(SamMap, InvalidVolumesAndMaps) {
  // Each case changes one thing in a valid setup. For example, ordinal 3 names a disk that
  // continues a group instead of starting one, and an offset of INT64_MAX - W / 2 overflows once
  // the second pass adds W.
  struct Case {
    const char* what;
    void (*editVol)(Vol&);
    // Logical address, physical address, bytes, ordinal and validity, in that order.
    VerboseExtent extent;
    int32_t rc;
  } cases[] = {
      {"valid", [](Vol&) {}, {0, 0, 3 * W, 2, 0}, 0},
      {"validity 7 passes", [](Vol&) {}, {0, 0, 3 * W, 2, 7}, 0},
      {"width not whole", [](Vol&) {}, {0, 0, 3 * W - 512, 2, 0}, FS_E_INVALID_MAP},
      {"metadata continues a group", [](Vol& v) { v.disk(1)->flags = FS_DISK_CONTINUES_GROUP | FS_DISK_METADATA; },
       {0, 0, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"data continues the metadata disk", [](Vol& v) { v.disk(1)->flags = FS_DISK_CONTINUES_GROUP; },
       {0, 0, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"first disk continues", [](Vol& v) { v.disk(0)->flags = FS_DISK_CONTINUES_GROUP; }, {0, 0, 3 * W, 2, 0},
       FS_E_INVALID_MAP},
      {"ordinal past nDisks", [](Vol&) {}, {0, 0, 3 * W, 5, 0}, FS_E_INVALID_MAP},
      {"huge ordinal", [](Vol&) {}, {0, 0, 3 * W, 0xFFFFFFFF, 0}, FS_E_INVALID_MAP},
      {"group without data disks", [](Vol&) {}, {0, 0, 3 * W, 3, 0}, FS_E_INVALID_MAP},
      {"unknown validity", [](Vol&) {}, {0, 0, 3 * W, 2, 3}, FS_E_INVALID_MAP},
      {"past the disks", [](Vol&) {}, {0, 1LL << 40, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"negative disk offset", [](Vol&) {}, {0, -W, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"disk offset overflows", [](Vol&) {}, {0, INT64_MAX - W / 2, 6 * W, 2, 0}, FS_E_INVALID_MAP},
      {"unstriped offset overflows", [](Vol&) {}, {0, INT64_MAX - 512, 3 * W, 1, 0}, FS_E_INVALID_MAP},
      {"not a SAM volume", [](Vol& v) { v.get()->FStype = FS_TYPE_UFS; }, {0, 0, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"volume error", [](Vol& v) { v.get()->vendorStatus = 3; }, {0, 0, 3 * W, 2, 0}, FS_E_INVALID_MAP},
      {"width 0", [](Vol& v) { v.get()->GlomInfo = 0; }, {0, 0, 3 * W, 2, 0}, CANONMAP_E_LAYOUT},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new volume for each case keeps one edit from reaching the next.
    Vol v = samVol();
    c.editVol(v);
    Map m = verboseMap(FS_EXTENT_VERBOSE, {c.extent});
    EXPECT_EQ(convert(v, m, 0, m.get()->fileBytes).rc, c.rc);
  }
  Vol v = samVol();
  // The second extent starts 512 bytes after the first ends, and the request from 2 * W to 4 * W
  // crosses that gap.
  Map shifted = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 3 * W, 2, 0}, {3 * W + 512, 0, W, 1, 0}});
  shifted.get()->fileBytes = 4 * W;
  EXPECT_EQ(convert(v, shifted, 2 * W, 2 * W).rc, FS_E_INVALID_MAP);
  Map failed = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 3 * W, 2, 0}});
  failed.get()->vendorStatus = 7;
  EXPECT_EQ(convert(v, failed, 0, W).rc, FS_E_INVALID_MAP);
}

TEST(SamMap, DiskCountLimit) {
  // With samVol's own five disks these make 252, which is accepted, and 253, which is refused. The
  // extent uses disks 2 to 4 in both, so the count alone decides.
  for (int extra : {252 - 5, 253 - 5}) {
    Vol v = samVol(extra);
    Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 3 * W, 2, 0}});
    EXPECT_EQ(convert(v, m, 0, 3 * W).rc, extra == 247 ? 0 : FS_E_INVALID_MAP) << v.get()->nDisks;
  }
}

}  // namespace
