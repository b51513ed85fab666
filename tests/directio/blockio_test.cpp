// Block I/O dispatch: extent states, hostile maps, full canonical maps.
#include "directio/blockio.h"

#include <gtest/gtest.h>

#include <numeric>

#include "dioreq.h"
#include "directio/canonmap.h"
#include "filter/maputils.h"
#include "runtime/sanmem.h"

using namespace testmaps;
using dioreq::Buffer;
using dioreq::Core;
using fakedisks::Rig;

namespace {

// The arguments are file address, disk address, length, disk ordinal and extent state, in that
// order.
VerboseExtent ext(int64_t logical, int64_t physical, int64_t bytes, FSULONG ordinal, FSULONG validity) {
  return VerboseExtent{logical, physical, bytes, ordinal, validity};
}

// Counts what reached the fake disks; tests expect 0 to show that a request was refused before any
// data moved.
size_t transfers() {
  std::lock_guard lk(fakedisks::state().m);
  return fakedisks::state().log.size();
}

}  // namespace

TEST(BlockIo, ExtentStatesDecideBeforeAnyByteMoves) {
  struct Case {
    const char* what;
    uint32_t flg;
    // States of two 4096-byte extents that one request spans. When both would be refused, the one
    // that comes first in the file decides the code, as the two cases with a hole and an unwritten
    // extent show.
    FSULONG first, second;
    int32_t rc;
  } cases[] = {
      {"write hole then unwritten", BLOCKIO_WRITE, FS_EXTENT_HOLE, FS_EXTENT_UNWRITTEN, BLKIO_WRITE_HOLE},
      {"write unwritten then hole", BLOCKIO_WRITE, FS_EXTENT_UNWRITTEN, FS_EXTENT_HOLE, BLKIO_WRITE_UNWRITTEN},
      {"read data then hole", BLOCKIO_READ, FS_EXTENT_DATA, FS_EXTENT_HOLE, BLKIO_READ_HOLE},
      {"read offline", BLOCKIO_READ, FS_EXTENT_DATA, FS_EXTENT_OFFLINE, BLKIO_OFFLINE},
      {"write offline", BLOCKIO_WRITE, FS_EXTENT_OFFLINE, FS_EXTENT_DATA, BLKIO_OFFLINE},
      {"read state 7", BLOCKIO_READ, FS_EXTENT_DATA, FS_EXTENT_SAMSTATE7, BLKIO_BAD_STATE},
      {"write state 7", BLOCKIO_WRITE, FS_EXTENT_DATA, FS_EXTENT_SAMSTATE7, BLKIO_BAD_STATE},
      {"read unwritten", BLOCKIO_READ, FS_EXTENT_DATA, FS_EXTENT_UNWRITTEN, 0},
      {"write data", BLOCKIO_WRITE, FS_EXTENT_DATA, FS_EXTENT_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    Vol v = makeVol(FS_GLOM_SINGLE, 0, 512, {64});
    Rig rig({64 * 512});
    // Disk, buffer and expected zeros all differ (0xEE, 0x55, 0), so each byte tells where it came
    // from.
    std::fill(rig.disks[0].bytes.begin(), rig.disks[0].bytes.end(), 0xEE);
    // The second extent starts at disk byte 8192, not at 4096 where the first one ends, so the two
    // cannot be joined into one transfer.
    Map m = verboseMap(FS_EXTENT_VERBOSE, {ext(0, 0, 4096, 0, c.first), ext(4096, 8192, 4096, 0, c.second)});
    Buffer b(8192, 0);
    std::memset(b.data, 0x55, 8192);
    BlockIoRequest r = dioreq::request(v, m, rig, c.flg, 0, b.data, 8192);
    EXPECT_EQ(blockio_parallelBlockIO(&r), c.rc);
    // Even where the first extent holds good data, a refusal of the second must keep it from being
    // transferred.
    if (c.rc != 0) {
      EXPECT_EQ(transfers(), 0u);
      continue;
    }
    if (c.flg == BLOCKIO_READ) {
      // Allocated but unwritten space reads as zeros, not as the disk's bytes.
      EXPECT_EQ(b.data[0], 0xEE);
      EXPECT_EQ(std::count(b.data + 4096, b.data + 8192, 0), 4096);
      // Only the data extent goes to the disk; the unwritten one is filled with zeros in memory.
      EXPECT_EQ(transfers(), 1u);
    } else {
      // The last byte of the second extent on the disk, which shows that the write reached its far
      // end.
      EXPECT_EQ(rig.disks[0].bytes[8192 + 4095], 0x55);
      EXPECT_EQ(transfers(), 2u);
    }
  }
}

TEST(BlockIo, HostileMapsAreInvalidAndMoveNothing) {
  Core core;
  Vol v = makeVol(FS_GLOM_CONCAT, 0, 512, {64, 64});
  struct Case {
    const char* what;
    std::vector<VerboseExtent> extents;
    // Takes away the handle of disk 1 although the volume still describes that disk.
    bool dropDisk1 = false;
  } cases[] = {
      {"ordinal beyond the disks", {ext(0, 0, 4096, 2, 0)}},
      {"huge ordinal", {ext(0, 0, 4096, 0xFFFFFFFF, 0)}},
      {"disk not held", {ext(0, 0, 4096, 0, 0), ext(4096, 0, 4096, 1, 0)}, true},
      {"disk offset past the disk", {ext(0, 64 * 512, 4096, 0, 0)}},
      {"length past the disk", {ext(0, 60 * 512, 4096, 0, 0)}},
      {"negative disk offset", {ext(0, -512, 4096, 0, 0)}},
      {"offset near overflow", {ext(0, INT64_MAX - 1023, 4096, 1, 0)}},
      {"zero bytes", {ext(0, 0, 0, 0, 0), ext(0, 0, 4096, 0, 0)}},
      {"negative bytes", {ext(0, 0, -4096, 0, 0), ext(-4096, 0, 8192, 0, 0)}},
  };
  // Each disk has 64 * 512 = 32768 bytes. The length case starts inside at 60 * 512 = 30720 but
  // ends at 34816, and adding 4096 to INT64_MAX - 1023 exceeds a signed 64-bit value, so a bounds
  // check must not form that sum.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Core is built once outside the loop, so the fake disks have to be reset for each case here.
    fakedisks::reset();
    Rig rig({64 * 512, 64 * 512});
    if (c.dropDisk1) rig.handles[1] = nullptr;
    Map m;
    // The map is laid out by hand so that impossible extents go in exactly as listed.
    m.words.assign((sizeof(FSMapInfo) + c.extents.size() * sizeof(VerboseExtent)) / 8, 0);
    FSMapInfo* h = m.get();
    h->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + c.extents.size() * sizeof(VerboseExtent));
    h->nExtents = static_cast<FSLONG>(c.extents.size());
    h->extentType = FS_EXTENT_VERBOSE;
    h->fileOffset = c.extents[0].LogicalByteAddr;
    for (size_t i = 0; i < c.extents.size(); ++i)
      canonExtents(h)[i] = c.extents[i];
    // The length is claimed from the number of extents, not from their own lengths. The case with
    // negative bytes claims 8192 although its extents add up to 4096.
    h->fileBytes = 4096 * static_cast<int64_t>(c.extents.size());
    h->fileSize = h->fileBytes;
    Buffer b(8192, 0);
    for (uint32_t flg : {BLOCKIO_READ, BLOCKIO_WRITE}) {
      BlockIoRequest r = dioreq::request(v, m, rig, flg, 0, b.data, static_cast<uint64_t>(h->fileBytes));
      const int32_t rc = blockio_parallelBlockIO(&r);
      // Which of the codes comes back depends on the check that meets the bad extent first; the
      // test only demands that one of them does.
      EXPECT_TRUE(rc == FS_E_INVALID_MAP || rc == FS_E_UNKNOWN_OFFSET || rc == CANONMAP_E_RANGE) << rc;
      EXPECT_EQ(transfers(), 0u);
    }
  }
}

TEST(BlockIo, UnusableVolumesAreInvalid) {
  Core core;
  Rig rig({64 * 512});
  Map m = compactMap(512, {{0, 8}});
  Buffer b(4096, 0);
  struct Case {
    const char* what;
    Vol vol;
  } cases[] = {
      {"block size not a power of two", makeVol(FS_GLOM_SINGLE, 0, 1536, {64})},
      {"block size below a sector", makeVol(FS_GLOM_SINGLE, 0, 256, {64})},
      {"block size above 1 MiB", makeVol(FS_GLOM_SINGLE, 0, 1u << 21, {64})},
      {"disk end overflows", makeVol(FS_GLOM_SINGLE, 0, 512, {64})},
  };
  // (INT64_MAX / 512) * 512 is just 511 below the maximum, so adding the 64 blocks of the disk
  // takes its end in bytes past the range.
  cases[3].vol.disk(0)->BlockOffset = INT64_MAX / 512;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The volume check must refuse by itself, and the request below must refuse the same volume
    // with the same code.
    EXPECT_EQ(directio_CheckVolInfo(c.vol.get()), FS_E_INVALID_MAP);
    BlockIoRequest r = dioreq::request(c.vol, m, rig, BLOCKIO_READ, 0, b.data, 4096);
    EXPECT_EQ(blockio_parallelBlockIO(&r), FS_E_INVALID_MAP);
  }
  // The transfer count is not reset between the cases, so one look at the end covers them all.
  EXPECT_EQ(transfers(), 0u);
}

TEST(BlockIo, FullCanonicalMapIsTransferredInBlockAlignedPieces) {
  Core core;
  // NT stripe of 1024-byte units on two disks: 1200 units need more than
  // one canonical map.
  Vol v = makeVol(FS_GLOM_NTSTRIPE, 1024, 512, {4096, 4096});
  Rig rig({4096 * 512, 4096 * 512});
  Map m = compactMap(512, {{0, 4096}});
  const int64_t n = 1200 * 1024;
  Buffer b(static_cast<size_t>(n), 0);
  // i * 7 alone repeats every 256 bytes and would make all units look alike; adding the unit
  // number makes neighbouring units differ, so swapped units are noticed.
  for (int64_t i = 0; i < n; ++i) b.data[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  BlockIoRequest w = dioreq::request(v, m, rig, BLOCKIO_WRITE, 0, b.data, static_cast<uint64_t>(n));
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  // Units alternate between the disks: unit 5 lies on disk 1 at byte 2 * 1024. Checking the disks
  // directly keeps a mapping error shared by write and read from cancelling out.
  for (int64_t unit = 0; unit < 1200; ++unit) {
    const auto& d = rig.disks[static_cast<size_t>(unit % 2)].bytes;
    ASSERT_EQ(0, std::memcmp(d.data() + (unit / 2) * 1024, b.data + unit * 1024, 1024)) << unit;
  }
  Buffer back(static_cast<size_t>(n), 0);
  BlockIoRequest r = dioreq::request(v, m, rig, BLOCKIO_READ, 0, back.data, static_cast<uint64_t>(n));
  ASSERT_EQ(blockio_parallelBlockIO(&r), 0);
  EXPECT_EQ(0, std::memcmp(back.data, b.data, static_cast<size_t>(n)));
  // One count in the PhysIO histogram per extent, written and read.
  const uint32_t counted = std::accumulate(std::begin(core.stats.physIO), std::end(core.stats.physIO), 0u);
  // 1200 units written and 1200 read back, each an extent of its own.
  EXPECT_EQ(counted, 2400u);
}

TEST(BlockIo, StripedGroupNeedingSeveralMapsFromInsideAUnit) {
  Core core;
  constexpr int64_t W = 1024;
  Vol v = samGroupsVol(W, 1024);
  Rig rig({1024 * 512, 1024 * 512, 1024 * 512, 1024 * 512, 1024 * 512});
  // One extent of 1200 units whose ordinal 2 names the first disk of a group of three, disks 2 to
  // 4.
  Map m = verboseMap(FS_EXTENT_VERBOSE, {{0, 0, 1200 * W, 2, 0}});
  // Starts in the middle of unit 5, which lies on disk 4 at unit 1, so the first byte belongs at
  // disk byte 1024 + 512. The range ends in the middle of unit 1105, still inside the extent.
  const int64_t offset = 5 * W + 512;
  const int64_t n = 1100 * W;
  Buffer b(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) b.data[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  BlockIoRequest w = dioreq::request(v, m, rig, BLOCKIO_WRITE, offset, b.data, static_cast<uint64_t>(n));
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  // Unit u lies on disk 2 + u % 3 at (u / 3) units.
  for (int64_t at = offset; at < offset + n; at += 512) {
    // Offset and step are multiples of 512, half a unit, so each comparison stays within one unit
    // and therefore on one disk.
    const int64_t unit = at / W;
    const auto& d = rig.disks[static_cast<size_t>(2 + unit % 3)].bytes;
    ASSERT_EQ(0, std::memcmp(d.data() + (unit / 3) * W + at % W, b.data + (at - offset), 512)) << at;
  }
  Buffer back(static_cast<size_t>(n), 0);
  BlockIoRequest r = dioreq::request(v, m, rig, BLOCKIO_READ, offset, back.data, static_cast<uint64_t>(n));
  ASSERT_EQ(blockio_parallelBlockIO(&r), 0);
  EXPECT_EQ(0, std::memcmp(back.data, b.data, static_cast<size_t>(n)));
}

TEST(BlockIo, RefusedStateInALaterPieceMovesNothing) {
  Core core;
  Vol v = makeVol(FS_GLOM_SINGLE, 0, 512, {4096});
  Rig rig({4096 * 512});
  // 1100 one-block extents, the last a hole.
  std::vector<VerboseExtent> e;
  // The blocks follow each other on the disk, yet each is an extent of its own. The hole sits at
  // index 1099, far enough back that the request takes more than one canonical map to reach it.
  for (int64_t i = 0; i < 1100; ++i) e.push_back(ext(i * 512, i * 512, 512, 0, i == 1099 ? FS_EXTENT_HOLE : FS_EXTENT_DATA));
  Map m;
  m.words.assign((sizeof(FSMapInfo) + e.size() * sizeof(VerboseExtent)) / 8, 0);
  m.get()->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + e.size() * sizeof(VerboseExtent));
  m.get()->nExtents = static_cast<FSLONG>(e.size());
  m.get()->extentType = FS_EXTENT_VERBOSE;
  m.get()->fileBytes = m.get()->fileSize = 1100 * 512;
  std::memcpy(FSMapInfoExtents(m.get()), e.data(), e.size() * sizeof(VerboseExtent));
  Buffer b(1100 * 512, 0);
  BlockIoRequest w = dioreq::request(v, m, rig, BLOCKIO_WRITE, 0, b.data, 1100 * 512);
  // The states of the whole range must be checked before the first piece is written, otherwise the
  // data blocks ahead of the hole would already be on the disk.
  EXPECT_EQ(blockio_parallelBlockIO(&w), BLKIO_WRITE_HOLE);
  EXPECT_EQ(transfers(), 0u);
  // Stops one block short of the hole, so the read succeeds; 1099 transfers show that adjoining
  // extents are not merged.
  BlockIoRequest r = dioreq::request(v, m, rig, BLOCKIO_READ, 0, b.data, 1099 * 512);
  EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
  EXPECT_EQ(transfers(), 1099u);
}

TEST(BlockIo, FailedTransferFailsTheRequest) {
  Core core;
  Vol v = makeVol(FS_GLOM_CONCAT, 0, 512, {16, 16});
  Rig rig({16 * 512, 16 * 512});
  Map m = compactMap(512, {{0, 32}});
  Buffer b(16384, 0);
  // Fails the first transfer. The map covers both 16-block disks, so the request needs one on
  // each, and a single failure must fail it as a whole.
  fakedisks::state().failTransfer = 0;
  BlockIoRequest r = dioreq::request(v, m, rig, BLOCKIO_READ, 0, b.data, 16384);
  EXPECT_EQ(blockio_parallelBlockIO(&r), BLKIO_PHYSIO_ERROR);
}

TEST(BlockIo, HoleOnADiskNotHeldIsStillAHole) {
  // Holes name no disk to transfer on: the write meets the hole (and the
  // filter core allocates it), the read meets the hole, whatever the ordinal.
  Core core;
  Vol v = makeVol(FS_GLOM_CONCAT, 0, 512, {64, 64});
  Rig rig({64 * 512, 64 * 512});
  rig.handles[1] = nullptr;
  Map m = verboseMap(FS_EXTENT_VERBOSE, {ext(0, 0, 4096, 1, FS_EXTENT_HOLE)});
  Buffer b(4096, 0);
  BlockIoRequest w = dioreq::request(v, m, rig, BLOCKIO_WRITE, 0, b.data, 4096);
  EXPECT_EQ(blockio_parallelBlockIO(&w), BLKIO_WRITE_HOLE);
  BlockIoRequest r = dioreq::request(v, m, rig, BLOCKIO_READ, 0, b.data, 4096);
  EXPECT_EQ(blockio_parallelBlockIO(&r), BLKIO_READ_HOLE);
  // Unwritten space on the disk without a handle can be read as well, since its zeros need no
  // transfer.
  Map u = verboseMap(FS_EXTENT_VERBOSE, {ext(0, 0, 4096, 1, FS_EXTENT_UNWRITTEN)});
  std::memset(b.data, 0x66, 4096);
  BlockIoRequest ru = dioreq::request(v, u, rig, BLOCKIO_READ, 0, b.data, 4096);
  EXPECT_EQ(blockio_parallelBlockIO(&ru), 0);
  EXPECT_EQ(std::count(b.data, b.data + 4096, 0), 4096);
  // Covers all three requests: neither the refused ones nor the successful read of zeros touched a
  // disk.
  EXPECT_EQ(transfers(), 0u);
}
