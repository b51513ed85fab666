// Read, write and close of fused files against a scripted controller and
// engine: sizes told to the controller, zero fill, end of file, leases,
// closes and the ghost file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "filter/callbacks.h"
#include "filter/fsfrw.h"
#include "lan/header.h"
#include "runtime/sanmem.h"

namespace {

VmemDesc desc(std::vector<uint8_t>& b) { return VmemDesc{reinterpret_cast<uintptr_t>(b.data()), b.size(), VMEM_ADDR_KERNEL, 0}; }
VmemDesc desc(std::string& s) { return VmemDesc{reinterpret_cast<uintptr_t>(s.data()), s.size(), VMEM_ADDR_KERNEL, 0}; }
VmemDesc userDesc(void* p, size_t n) { return VmemDesc{reinterpret_cast<uintptr_t>(p), n, VMEM_ADDR_USER, 1}; }

struct ReadWrite : ::testing::Test {
  FusedFile f;
  void SetUp() override { f.setUp(512); }
  void TearDown() override { f.tearDown(); }

  // The offset is passed by value, so the advanced position is lost and each call must name its
  // own offset. The byte count is handed back only if the caller asks for it.
  int32_t write(IR* ir, int64_t at, size_t n, uint8_t fill, int64_t* moved = nullptr) {
    std::vector<uint8_t> b(n, fill);
    VmemDesc d = desc(b);
    int64_t m = 0;
    const int32_t r = fsf_write(ir, &at, &d, &m);
    if (moved) *moved = m;
    return r;
  }
  // A writer's open of a file of size bytes of 'o', with 1 MiB allocated.
  IR* openWritten(int64_t size) {
    // The controller's size and allocation must be set before the open, which takes its map from
    // them. The 1 MiB allocation leaves room for the writes of these tests.
    g_mdc.fileSize = size;
    g_mdc.allocation = 1 << 20;
    IR* ir = f.open(IR_MODE_WRITE, false, size);
    g_engine.image.assign(static_cast<size_t>(size), 'o');
    return ir;
  }
  int32_t read(IR* ir, int64_t at, size_t n, int64_t* moved, std::vector<uint8_t>* out = nullptr) {
    // The 0xEE fill lets a byte the read never delivered be told from a zero it did deliver.
    std::vector<uint8_t> b(n, 0xEE);
    VmemDesc d = desc(b);
    const int32_t r = fsf_read(ir, &at, &d, moved);
    if (out) *out = b;
    return r;
  }
};

TEST_F(ReadWrite, WrittenFileIsClosedWithItsNewSize) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  int64_t moved = 0;
  ASSERT_EQ(write(ir, 0, 10000, 'a', &moved), 0);
  EXPECT_EQ(moved, 10000);
  // 10000 is 19 * 512 + 272, so this write begins inside the last block of the first one. The
  // check of byte 9999 shows that the earlier data in that block survives.
  ASSERT_EQ(write(ir, 10000, 5000, 'b', &moved), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 15000);
  EXPECT_EQ(g_engine.image[9999], 'a');
  EXPECT_EQ(g_engine.image[14999], 'b');
  ASSERT_EQ(fsf_close(ir), 0);
  const auto closes = g_mdc.of(LAN_FN_Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].size, 15000);
  EXPECT_EQ(closes[0].key, 0x77u);
  EXPECT_EQ(g_mdc.fileSize, 15000);
  EXPECT_EQ(g_stripeCloses, 1);
  EXPECT_EQ(f.stats.closedNoDirect, 0u);
}

TEST_F(ReadWrite, SizeIsToldEveryUpdateIntervalWhileItDiffers) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 4096, 'a'), 0);
  ASSERT_EQ(write(ir, 4096, 4096, 'a'), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_SetSize), 0);  // within UPDATESIZE
  // The size is told before the transfer itself, so the request carries 8192, the end of the
  // second write, and not the 12288 that this write reaches.
  g_clock += 7001;
  ASSERT_EQ(write(ir, 8192, 4096, 'a'), 0);
  auto ss = g_mdc.of(LAN_FN_SetSize);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].size, 8192);  // the size before this write
  EXPECT_EQ(ir->mdcSize, 8192);

  // A flush makes the next transfer tell the size at once.
  ASSERT_EQ(fsf_flush(ir), 0);
  int64_t moved = 0;
  // A read is enough to carry the update: the flush does not wait for another write. The size told
  // is now 3 * 4096 = 12288.
  ASSERT_EQ(read(ir, 0, 100, &moved), 0);
  ss = g_mdc.of(LAN_FN_SetSize);
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss[1].size, 12288);

  // Nothing is sent while the controller already has the size.
  g_clock += 7001;
  ASSERT_EQ(read(ir, 0, 100, &moved), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_SetSize), 2);
}

TEST_F(ReadWrite, WritePastTheEndZeroFillsTheGapInChunks) {
  g_mdc.fileSize = 1000;
  IR* ir = f.open(IR_MODE_WRITE, false, 1000);
  ASSERT_NE(ir, nullptr);
  g_engine.image.assign(1000, 'o');
  // The gap from 1000 to 200000 is 199000 bytes: three chunks of 65536 and a last one of 2392 that
  // starts at 197608. The fill begins inside the block that holds the old byte 999, which must
  // keep its value.
  ASSERT_EQ(write(ir, 200000, 100, 'd'), 0);
  std::vector<int64_t> zeroWrites;
  for (const auto& c : g_engine.calls)
    if (c.offset < 200000) zeroWrites.push_back(c.offset);
  EXPECT_EQ(zeroWrites.front(), 1000);
  EXPECT_EQ(zeroWrites[1], 1000 + 65536);
  EXPECT_EQ(zeroWrites[2], 1000 + 2 * 65536);
  EXPECT_EQ(zeroWrites[3], 1000 + 3 * 65536);
  ASSERT_GE(g_engine.image.size(), 200100u);
  EXPECT_EQ(g_engine.image[999], 'o');
  for (size_t i = 1000; i < 200000; ++i) ASSERT_EQ(g_engine.image[i], 0) << i;
  EXPECT_EQ(g_engine.image[200000], 'd');
  EXPECT_EQ(fsf_getFileSize_cb(ir), 200100);
  EXPECT_EQ(ir->sizeHighWater, 200100);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.of(LAN_FN_Close).at(0).size, 200100);
}

// A file grown by truncation has bytes of its size never written: writes
// inside it zero-fill only what lies below them and nothing written, and
// leave the size alone.
TEST_F(ReadWrite, WritesInsideAFileGrownByTruncationKeepTheSizeAndTheData) {
  IR* ir = openWritten(1000);
  ASSERT_NE(ir, nullptr);
  // Only the size moves to 300000; sizeHighWater still marks where written data ends. The first
  // write therefore zeroes 1000 to 100000 and the second only 100100 to 200000, leaving the first
  // one's data in place. Bytes from 200100 on remain unwritten although they are inside the size.
  fsf_setFileSize_cb(ir, 300000);
  ASSERT_EQ(write(ir, 100000, 100, 'a'), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 300000);
  ASSERT_EQ(write(ir, 200000, 100, 'b'), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 300000);
  ASSERT_GE(g_engine.image.size(), 200100u);
  EXPECT_EQ(g_engine.image[999], 'o');
  EXPECT_EQ(g_engine.image[1000], 0);
  EXPECT_EQ(g_engine.image[100000], 'a');
  EXPECT_EQ(g_engine.image[100099], 'a');
  EXPECT_EQ(g_engine.image[100100], 0);
  EXPECT_EQ(g_engine.image[200099], 'b');
  EXPECT_EQ(ir->sizeHighWater, 200100);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.of(LAN_FN_Close).at(0).size, 300000);
}

// A truncation that lengthens the file after one that shortened it: the
// bytes past the shorter size become zeros on the disk, not what it held.
TEST_F(ReadWrite, TruncationThatLengthensZeroFillsFromWhatWasWritten) {
  IR* ir = openWritten(5000);
  ASSERT_NE(ir, nullptr);
  fsf_setFileSize_cb(ir, 500);  // shortened, as the truncation hook does
  // Size and high-water mark have to come down together. The fill starts from the mark, so a mark
  // left at 5000 would present the old bytes from 500 on as valid data.
  ir->sizeHighWater = 500;
  ASSERT_EQ(fsf_extendZeroed(ir, 3000), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 3000);
  EXPECT_EQ(ir->sizeHighWater, 3000);
  EXPECT_EQ(g_engine.image[499], 'o');
  for (size_t i = 500; i < 3000; ++i) ASSERT_EQ(g_engine.image[i], 0) << i;
  // 3000 lies in the block from 2560 to 3072, so the zeros may run to 3071 but must not reach
  // 3072.
  EXPECT_EQ(g_engine.image[3072], 'o') << "nothing past the new end's block is touched";
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.of(LAN_FN_Close).at(0).size, 3000);
}

TEST_F(ReadWrite, WithoutZeroFillOnlyTheDataIsWritten) {
  f.config.zfill = 0;
  g_mdc.fileSize = 1000;
  IR* ir = f.open(IR_MODE_WRITE, false, 1000);
  ASSERT_NE(ir, nullptr);
  // With zfill off, the 199000 bytes between the old end and the data get no engine call, so the
  // only call is the one for the data.
  ASSERT_EQ(write(ir, 200000, 512, 'd'), 0);
  ASSERT_EQ(g_engine.calls.size(), 1u);
  EXPECT_EQ(g_engine.calls[0].offset, 200000);
}

TEST_F(ReadWrite, FailedZeroFillUnderOnfailLanMovesTheOpenToNfs) {
  f.config.onFail = ONFAIL_LAN;
  g_mdc.fileSize = 1000;
  IR* ir = f.open(IR_MODE_WRITE, false, 1000);
  ASSERT_NE(ir, nullptr);
  g_engine.script = {0, -2};  // the first chunk goes, the second fails
  EXPECT_EQ(fsf_appriseZ(ir, 200000), -2);  // as the cached write path calls it
  EXPECT_EQ(ir->forceLAN, 1u);
  // The reason tells the cases apart: 3 for a failed zero fill, 2 for a failed write and 1 for the
  // end of file, as the other tests here check.
  EXPECT_EQ(ir->forceLANReason, 3u);
  // The size follows the fill chunk by chunk, so one good chunk leaves it at 66536 rather than at
  // 1000 or 200000.
  EXPECT_EQ(fsf_getFileSize_cb(ir), 1000 + 65536);  // as far as the zeros reached
}

// A gap the volume has no room for is refused before any zeros go to the
// disk: the write fails with the full volume's error and the file keeps its
// size; a later write inside the file still works.
TEST_F(ReadWrite, WriteFarPastTheEndWithoutRoomChangesNothing) {
  IR* ir = openWritten(1000);
  ASSERT_NE(ir, nullptr);
  g_engine.calls.clear();
  // No room for the preallocation, then none for the gap itself.
  g_mdc.statusScript[LAN_FN_GetExtendedMap] = {FS_E_NOGROWTH, FS_E_NOGROWTH};
  int64_t moved = 0;
  EXPECT_EQ(write(ir, 4 << 20, 1, 'x', &moved), -332);
  EXPECT_TRUE(g_engine.calls.empty()) << g_engine.calls.size() << " transfers";
  EXPECT_EQ(fsf_getFileSize_cb(ir), 1000);
  EXPECT_EQ(ir->sizeHighWater, 1000);
  ASSERT_EQ(write(ir, 10, 100, 'a', &moved), 0);
  EXPECT_EQ(g_engine.image[10], 'a');
  EXPECT_EQ(fsf_getFileSize_cb(ir), 1000);
  ASSERT_EQ(fsf_close(ir), 0);
}

TEST_F(ReadWrite, EndOfFileReadsAskForAFreshMapAndStayEndOfFile) {
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  // Starting from -5 shows that the read itself sets the count to 0.
  int64_t moved = -5;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
    EXPECT_EQ(moved, 0);
  }
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 0);
  // The third waits EOFDelay, asks again, and is still a plain end of file.
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1000});
  const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 1u);
  EXPECT_EQ(gem[0].start, 0);
  EXPECT_EQ(gem[0].alloc, -1);
  // Start 0, alloc -1 and flags 6 are the same whole-map request that the direct path sends when
  // it refreshes after a bad engine result.
  EXPECT_EQ(gem[0].flags, 6u);
  EXPECT_EQ(ir->forceLAN, 0u);
}

TEST_F(ReadWrite, EndOfFileUnderOnfailLanGoesToNfs) {
  f.config.onFail = ONFAIL_LAN;
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  int64_t moved = 0;
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  // The first two reads are plain ends of file. Only the third, which would otherwise stay an end
  // of file after the fresh map, gives -1 and turns the open over to NFS.
  EXPECT_EQ(read(ir, 4096, 100, &moved), -1);
  EXPECT_EQ(ir->forceLAN, 1u);
  EXPECT_EQ(ir->forceLANReason, 1u);
  // The open stays on NFS.
  g_engine.calls.clear();
  // Offset 0 holds data, yet the read is turned away before the engine is called: forceLAN applies
  // to the whole open, not just to the range that caused it.
  EXPECT_EQ(read(ir, 0, 100, &moved), -1);
  EXPECT_TRUE(g_engine.calls.empty());
}

TEST_F(ReadWrite, EndOfFileReadsOfAWriterKeepItsSize) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 10000, 'a'), 0);
  int64_t moved = 0;
  // The third read is the one that asks for a fresh map. A reader takes over the size that comes
  // with it, but a writer may have grown the file beyond what the controller knows, so its own
  // 10000 must win or the close would shorten the file.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(ir, 10000, 100, &moved), 0);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 10000);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.fileSize, 10000);
}

TEST_F(ReadWrite, FileGrownElsewhereIsReadAfterTheFreshMap) {
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 8192;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  int64_t moved = 0;
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  // Two ends of file are already counted, so the next read is the one that fetches a new map. It
  // finds the size at 8192 and delivers the data within the same call, and eofCount goes back to
  // 0.
  g_mdc.fileSize = 8192;  // another host wrote on
  g_engine.image.assign(8192, 'n');
  std::vector<uint8_t> got;
  ASSERT_EQ(read(ir, 4096, 100, &moved, &got), 0);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(got[0], 'n');
  EXPECT_EQ(ir->eofCount, 0);
}

TEST_F(ReadWrite, DataBetweenEndOfFileReadsResetsTheCount) {
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  int64_t moved = 0;
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  ASSERT_EQ(read(ir, 0, 100, &moved), 0);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(ir->eofCount, 0);
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  ASSERT_EQ(read(ir, 4096, 100, &moved), 0);
  // Four reads met the end of file, but never three in a row, so the delay and the fresh map are
  // not due.
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(ReadWrite, LeaseIsRenewedBeforeItRunsOut) {
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  ir->leaseStart = g_clock;
  ir->leaseMs = 9000;  // below RENEW
  int64_t moved = 0;
  ASSERT_EQ(read(ir, 0, 100, &moved), 0);
  auto ss = g_mdc.of(LAN_FN_SetSize);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].size, -1);
  EXPECT_EQ(ir->leaseMs, g_mdc.lease);
  // A renewal that fails otherwise is the transfer's result.
  ir->leaseMs = 9000;
  ir->leaseStart = g_clock;
  g_mdc.statusScript[LAN_FN_SetSize] = {FS_E_NOFILE};
  EXPECT_EQ(read(ir, 0, 100, &moved), FS_E_NOFILE);
}

// A lease the controller ended (unknown key) or no longer renews: the map
// may name blocks the file gave up, so the transfer asks for a new map, and
// goes over NFS when none comes.
TEST_F(ReadWrite, EndedLeaseAsksForTheMapAgain) {
  struct Case {
    uint32_t mode;
    FSLONG renewal, map;
    int32_t result;
    bool overNfs;
    size_t maps;  // initial maps asked for
  } cases[] = {
      {IR_MODE_READ, FS_E_BADKEY, 0, 0, false, 1},
      {IR_MODE_READ, FS_E_LEASEGONE, 0, 0, false, 1},
      {IR_MODE_READ, FS_E_LEASEGONE, FS_E_FAILED, -359, true, 1},
      // A writer's lease that ran out stays lost; one not renewed asks again.
      {IR_MODE_READ | IR_MODE_WRITE, FS_E_LEASEGONE, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renewal);
    g_mdc.fileSize = 4096;
    g_mdc.allocation = 4096;
    IR* ir = f.open(c.mode, false, 4096);
    ASSERT_NE(ir, nullptr);
    ir->leaseStart = g_clock;
    ir->leaseMs = 9000;
    const size_t maps = g_mdc.of(LAN_FN_GetInitialMap).size();
    g_mdc.statusScript[LAN_FN_SetSize] = {c.renewal};
    g_mdc.statusScript[LAN_FN_GetInitialMap] = {c.map};
    int64_t moved = 0;
    EXPECT_EQ(read(ir, 0, 100, &moved), c.result);
    EXPECT_EQ(g_mdc.of(LAN_FN_GetInitialMap).size(), maps + c.maps);
    EXPECT_EQ(ir->forceLAN != 0, c.overNfs);
    if (!c.overNfs) {
      EXPECT_EQ(moved, 100);
    }
  }
}

TEST_F(ReadWrite, LazyRecordFetchesItsMapWithTheWrittenRangeAllocated) {
  IR* ir = f.open(IR_MODE_WRITE, true, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 200000, 'z'), 0);
  const auto gim = g_mdc.of(LAN_FN_GetInitialMap);
  ASSERT_EQ(gim.size(), 1u);
  // The written range and as much again: a next write within it asks
  // nothing more.
  EXPECT_EQ(gim[0].alloc, 400000);
  EXPECT_EQ(ir->lazyMap, 0u);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 200000);
  ASSERT_EQ(write(ir, 200000, 150000, 'y'), 0);
  EXPECT_EQ(g_mdc.of(LAN_FN_GetInitialMap).size() + g_mdc.of(LAN_FN_GetExtendedMap).size(), 1u);
}

TEST_F(ReadWrite, OnfailRules) {
  struct Case {
    uint32_t mode;
    uint32_t forceLAN;
  } cases[] = {{ONFAIL_LAN, 1}, {ONFAIL_RETRY, 0}, {ONFAIL_ERROR, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    f.tearDown();
    f.setUp(512);
    f.config.onFail = c.mode;
    IR* ir = f.open(IR_MODE_WRITE, false, 0);
    ASSERT_NE(ir, nullptr);
    // One scripted failure only: the engine works again afterwards, so a second write succeeds
    // exactly when the record still uses the direct path.
    g_engine.script = {-2};
    EXPECT_EQ(write(ir, 0, 4096, 'a'), -2);
    EXPECT_EQ(ir->forceLAN, c.forceLAN);
    if (c.forceLAN) {
      EXPECT_EQ(ir->forceLANError, -2);
      EXPECT_EQ(ir->forceLANReason, 2u);
    } else {
      EXPECT_EQ(write(ir, 0, 4096, 'a'), 0);  // the next one tries the direct path again
    }
  }
}

TEST_F(ReadWrite, CloseSendsNothingForCachedMapsInfiniteLeasesOrTacitCloses) {
  // Read-only with the map cached.
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  // The requests counted below add up over all four closes of this test, so the zeros hold for
  // every step so far and the single Close at the end belongs to the last record.
  g_mapCacheTakes = 1;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mapCacheOffers, 1);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_SetSize), 0);
  EXPECT_EQ(f.stats.closedNoDirect, 1u);
  // Left on, the cache would take the later maps as well and hide the rules that the next steps
  // check.
  g_mapCacheTakes = 0;

  // An infinite lease.
  f.config.readLease = 0xFFFFFFFFu;
  // The open reads the lease setting, so it has to be changed before the record is made;
  // infiniteLease is then fixed in the record.
  ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->infiniteLease, 1u);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 0);
  f.config.readLease = 3600000;

  // Less lease left than TACITCLOSE and the size unchanged.
  f.config.tacitClose = 60000;
  ir = f.open(IR_MODE_WRITE, false, 4096);
  ASSERT_NE(ir, nullptr);
  ir->leaseStart = g_clock;
  // 30000 ms remain, fewer than the 60000 of tacitClose, so the lease is left to run out instead
  // of being given back by a request.
  ir->leaseMs = 30000;
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 0);

  // The same with a changed size is closed with the size.
  ir = f.open(IR_MODE_WRITE, false, 4096);
  ASSERT_NE(ir, nullptr);
  ir->leaseStart = g_clock;
  ir->leaseMs = 30000;
  // The write ends at 4096 + 4096 = 8192, which differs from the size at the open. Leaving the
  // lease to expire would lose that size, so the Close is sent.
  ASSERT_EQ(write(ir, 4096, 4096, 'q'), 0);
  ASSERT_EQ(fsf_close(ir), 0);
  const auto closes = g_mdc.of(LAN_FN_Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].size, 8192);
}

TEST_F(ReadWrite, CachedMapWithChangedSizeSendsTheSize) {
  g_mdc.fileSize = 4096;
  g_mdc.allocation = 4096;
  g_mapCacheTakes = 1;
  IR* ir = f.open(IR_MODE_READ, false, 4096);
  ASSERT_NE(ir, nullptr);
  // Handing the map to the cache suppresses the Close, which would have carried the size, so the
  // change has to travel in a SetSize of its own.
  fsf_setFileSize(ir, 2048);  // as the glue would after a truncate
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 0);
  const auto ss = g_mdc.of(LAN_FN_SetSize);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].size, 2048);
}

TEST_F(ReadWrite, OnlyTheLastCloseTellsTheController) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  // Both the count and the opener entry are added by hand, so that each of the two closes below
  // has an open to match.
  ++ir->openCount;  // a second open of the file
  fsf_addOpener(ir, static_cast<uint64_t>(OSL_GetProcessId()));
  ASSERT_EQ(write(ir, 0, 4096, 'a'), 0);
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 0);
  EXPECT_EQ(ir->lastSizeUpdate, 0u);  // the flush asks for the size with the next transfer
  ASSERT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 1);
  // The stripe close is called for each close of the file, while the controller hears of the last
  // one only.
  EXPECT_EQ(g_stripeCloses, 2);
}

TEST_F(ReadWrite, FailedCloseIsReturnedAndTheRecordStillGoes) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 4096, 'a'), 0);
  g_mdc.statusScript[LAN_FN_Close] = {101};
  const uint64_t inode = ir->inode;
  EXPECT_EQ(fsf_close(ir), 101);
  EXPECT_EQ(fsf_findIR(inode, 0), nullptr);
}

// A controller that restarted while the lease still runs here refuses its
// key: the close takes a new lease and closes that one with the size.
TEST_F(ReadWrite, CloseRefusedForAKeyARestartLostGoesUnderANewLease) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 6000, 'a'), 0);
  const int maps = g_mdc.count(LAN_FN_GetInitialMap);
  g_mdc.statusScript[LAN_FN_Close] = {FS_E_BADKEY};
  EXPECT_EQ(fsf_close(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetInitialMap), maps + 1);
  const auto closes = g_mdc.of(LAN_FN_Close);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].size, 6000);
}

// A close(2) gives the lease back while the record lives on (a dup of the
// descriptor may still write): a Close with the size now, nothing at a second
// give-back, and the next transfer takes a new lease from an empty map.
TEST_F(ReadWrite, LeaseGivenBackWhileOpenIsClosedWithTheSizeAndTakenAgain) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 10000, 'a'), 0);
  ASSERT_EQ(fsf_giveBackLease(ir), 0);
  auto closes = g_mdc.of(LAN_FN_Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].size, 10000);
  EXPECT_EQ(g_mdc.fileSize, 10000);
  EXPECT_EQ(ir->lazyMap, 1u);
  EXPECT_EQ(fsf_findIR(ir->inode, 0), ir);
  EXPECT_EQ(fsf_giveBackLease(ir), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_Close), 1);

  const int maps = g_mdc.count(LAN_FN_GetInitialMap);
  ASSERT_EQ(write(ir, 10000, 5000, 'b'), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetInitialMap), maps + 1);
  EXPECT_EQ(ir->lazyMap, 0u);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 15000);
  EXPECT_EQ(g_engine.image[0], 'a');
  EXPECT_EQ(g_engine.image[14999], 'b');
  ASSERT_EQ(fsf_close(ir), 0);
  closes = g_mdc.of(LAN_FN_Close);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].size, 15000);

  // A refused Close is the give-back's result; the record still waits for a
  // new lease.
  ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(write(ir, 0, 4096, 'c'), 0);
  g_mdc.statusScript[LAN_FN_Close] = {101};
  EXPECT_EQ(fsf_giveBackLease(ir), 101);
  EXPECT_EQ(ir->lazyMap, 1u);
  EXPECT_EQ(fsf_close(ir), 0);
}

// One open of the ghost file: its own reply slot.
struct Ghost : ReadWrite {
  char* reply = nullptr;
  void TearDown() override {
    if (reply) sanmem_free(reply);
    ReadWrite::TearDown();
  }
  std::string readAll(char** slot = nullptr) {
    std::vector<uint8_t> b(4096);
    VmemDesc d = desc(b);
    int64_t moved = 0;
    EXPECT_EQ(ghost_read(slot ? slot : &reply, &d, &moved), 0);
    return std::string(reinterpret_cast<char*>(b.data()), static_cast<size_t>(moved));
  }
  int64_t writeText(std::string s, char** slot = nullptr) {
    VmemDesc d = desc(s);
    int64_t moved = 0;
    EXPECT_EQ(ghost_write(slot ? slot : &reply, &d, &moved), 0);
    return moved;
  }
};

TEST_F(Ghost, CommandIsAnsweredByTheNextReadOnce) {
  EXPECT_EQ(readAll(), "");
  // All 7 bytes count as written, the line end included, although the handler sees only 6.
  EXPECT_EQ(writeText("VSTATS\n"), 7);
  ASSERT_EQ(g_configLines.size(), 1u);
  EXPECT_EQ(g_configLines[0], "VSTATS");  // one trailing line end dropped
  EXPECT_EQ(readAll(), "OK VSTATS");
  EXPECT_EQ(readAll(), "");
  // A carriage return with its newline counts as one line end, so both are dropped together.
  writeText("LEASE 5000\r\n");
  EXPECT_EQ(g_configLines.back(), "LEASE 5000");
  writeText("LOG 3\n\n");
  EXPECT_EQ(g_configLines.back(), "LOG 3\n");  // only one is dropped
}

TEST_F(Ghost, OverlongCommandIsRefusedNotRunCut) {
  std::string longest(GHOST_COMMAND_MAX, 'A');
  // The limit applies to the command without its line end: GHOST_COMMAND_MAX characters plus a
  // newline are still accepted.
  EXPECT_EQ(writeText(longest + "\n"), GHOST_COMMAND_MAX + 1);
  ASSERT_EQ(g_configLines.size(), 1u);
  EXPECT_EQ(g_configLines[0].size(), static_cast<size_t>(GHOST_COMMAND_MAX));
  // Takes away the reply to the accepted command, so that the first answer read in the loop
  // belongs to a refused one.
  readAll();
  for (size_t n : {static_cast<size_t>(GHOST_COMMAND_MAX + 1), size_t{1500}, size_t{100000}}) {
    SCOPED_TRACE(n);
    // A refused command still counts as fully written, so the writer gets no error from the call.
    // The refusal shows only in the next reply.
    EXPECT_EQ(writeText(std::string(n, 'B')), static_cast<int64_t>(n));
    EXPECT_EQ(g_configLines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(readAll().rfind("ERROR|", 0), 0u);
  }
}

TEST_F(Ghost, ReadShorterThanTheReplyDropsTheRest) {
  writeText("VER");
  std::vector<uint8_t> b(4);
  VmemDesc d = desc(b);
  int64_t moved = 0;
  ASSERT_EQ(ghost_read(&reply, &d, &moved), 0);
  EXPECT_EQ(moved, 4);
  EXPECT_EQ(std::string(b.begin(), b.end()), "OK V");
  EXPECT_EQ(readAll(), "");
}

TEST_F(Ghost, CommandThatCannotBeCopiedIsNotRunAndAReplyIsKept) {
  std::string command = "LEASE 5000 8000\n";
  VmemDesc w = userDesc(command.data(), command.size());
  int64_t moved = 0;
  g_failUserCopies = 1;
  EXPECT_EQ(ghost_write(&reply, &w, &moved), BLKIO_E_COPY);
  EXPECT_TRUE(g_configLines.empty());  // "LEASE 5" was never run
  g_failUserCopies = 0;
  ASSERT_EQ(ghost_write(&reply, &w, &moved), 0);
  ASSERT_EQ(g_configLines.size(), 1u);
  std::vector<char> b(256);
  VmemDesc r = userDesc(b.data(), b.size());
  g_failUserCopies = 1;
  EXPECT_EQ(ghost_read(&reply, &r, &moved), BLKIO_E_COPY);
  g_failUserCopies = 0;
  ASSERT_EQ(ghost_read(&reply, &r, &moved), 0);
  EXPECT_EQ(std::string(b.data(), static_cast<size_t>(moved)), "OK LEASE 5000 8000");
}

TEST_F(Ghost, EachOpenGetsItsOwnReply) {
  char* other = nullptr;
  writeText("VER");
  writeText("VSTATS", &other);
  EXPECT_EQ(readAll(&other), "OK VSTATS");
  EXPECT_EQ(readAll(), "OK VER");
  EXPECT_EQ(other, nullptr);
}

TEST_F(Ghost, OnlyRootCommands) {
  writeText("VER");
  g_callerIsRoot = 0;
  std::string text = "LOG 11\n";
  VmemDesc w = desc(text);
  std::vector<uint8_t> b(64);
  VmemDesc r = desc(b);
  int64_t moved = 7;
  EXPECT_NE(ghost_write(&reply, &w, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_NE(ghost_read(&reply, &r, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(g_configLines.size(), 1u);  // VER only
  // A ghost record's transfers never run through the file's data path.
  IR* ghost = static_cast<IR*>(std::calloc(1, sizeof(IR)));
  ghost->ghost = 1;
  int64_t pos = 0;
  g_callerIsRoot = 1;
  EXPECT_NE(fsf_write(ghost, &pos, &w, &moved), 0);
  EXPECT_NE(fsf_read(ghost, &pos, &r, &moved), 0);
  std::free(ghost);
  EXPECT_EQ(g_configLines.size(), 1u);
  EXPECT_EQ(readAll(), "OK VER");  // root's reply waited
}

}  // namespace
