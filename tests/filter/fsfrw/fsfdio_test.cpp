// The direct transfer's coverage checks and retry table, against a scripted
// engine, a scripted controller and a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "filter/callbacks.h"
#include "filter/fsfdio.h"
#include "filter/mdcclient.h"
#include "lan/header.h"
#include "runtime/sanmem.h"

namespace {

// Each test starts with one fused mount on 512-byte blocks. Tests that need the rounding to whole
// blocks to show call f.setUp(4096) before they open a record, since the open builds on that
// mount.
struct DirectIO : ::testing::Test {
  FusedFile f;
  void SetUp() override { f.setUp(512); }
  void TearDown() override { f.tearDown(); }

  // The descriptor only points into the vector, so the vector must outlive it and must not be
  // resized while a transfer uses it.
  static VmemDesc desc(std::vector<uint8_t>& b) {
    return VmemDesc{reinterpret_cast<uintptr_t>(b.data()), b.size(), VMEM_ADDR_KERNEL, 0};
  }
};

TEST_F(DirectIO, WriteAtEndOfFileSendsWholeLastBlockButReportsTheCallersBytes) {
  f.setUp(4096);
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  std::vector<uint8_t> data(100, 'x');
  VmemDesc d = desc(data);
  int64_t pos = 0, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_WRITE, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(pos, 100);
  // The disk takes whole blocks, so 100 bytes at offset 0 go out as one transfer of 4096. moved,
  // pos and directWritten still count the caller's 100.
  ASSERT_EQ(g_engine.calls.size(), 1u);
  EXPECT_EQ(g_engine.calls[0].nBytes, 4096u);
  EXPECT_EQ(g_engine.calls[0].offset, 0);
  ASSERT_EQ(g_engine.image.size(), 4096u);
  EXPECT_EQ(g_engine.image[99], 'x');
  EXPECT_EQ(g_engine.image[100], 0);  // padded with zeros, not the bytes after the buffer
  EXPECT_EQ(f.stats.directWritten, 100u);
  EXPECT_EQ(ir->didFusedIO, 1u);
}

TEST_F(DirectIO, ReadsStopAtTheEndOfFile) {
  g_mdc.fileSize = 6000;
  g_mdc.allocation = 8192;
  IR* ir = f.open(IR_MODE_READ, false, 6000);
  ASSERT_NE(ir, nullptr);
  g_engine.image.assign(6000, 'r');
  std::vector<uint8_t> buf(10000, 0);
  VmemDesc d = desc(buf);
  // Of the 10000 bytes asked for, only 6000 - 5000 = 1000 lie inside the file.
  int64_t pos = 5000, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(moved, 1000);
  EXPECT_EQ(pos, 6000);
  EXPECT_EQ(buf[999], 'r');
  // pos is now 6000, the end of the file. The second read succeeds with 0 bytes and the engine's
  // call count stays at 1, so end of file is settled without any I/O.
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(g_engine.calls.size(), 1u);
}

TEST_F(DirectIO, WritePastTheAllocationAsksForSpaceFirst) {
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(ir->map->allocation, 65536);
  std::vector<uint8_t> data(4096, 'w');
  VmemDesc d = desc(data);
  // The write ends at 100000 + 4096 = 104096, beyond the 65536 bytes that the open left allocated.
  // The request is therefore for 104096 + 65536 = 169632 bytes and starts where the present map
  // ends.
  int64_t pos = 100000, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_WRITE, ir, &pos, &d, &moved), 0);
  const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 1u);
  EXPECT_EQ(gem[0].alloc, 104096 + 65536) << "what is needed and as much as the allocation so far";
  EXPECT_EQ(gem[0].start, 65536);
  EXPECT_EQ(gem[0].flags, 6u);
  EXPECT_GE(ir->map->allocation, 104096);
  // A single engine call shows that fsf_directIO leaves the gap below 100000 alone. Zero fill
  // belongs to the callers above it, such as fsf_write.
  ASSERT_EQ(g_engine.calls.size(), 1u);
  EXPECT_EQ(g_engine.calls[0].offset, 100000);
}

// A reservation asks for what the write will take on the disk (its last
// block whole at the end of file) and moves no bytes; inside the allocation
// it asks nothing; a volume without room for even the write's bytes is full.
TEST_F(DirectIO, ReservationCoversTheWriteAsTheDiskWillTakeIt) {
  f.setUp(4096);
  IR* ir = f.open(IR_MODE_WRITE, false, 0);
  ASSERT_NE(ir, nullptr);
  ASSERT_EQ(ir->map->allocation, 65536);
  // Bytes 1000 to 1100 end in the first 4096-byte block, well inside the 65536 allocated, so the
  // controller hears nothing.
  EXPECT_EQ(fsf_reserve(ir, 1000, 100), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 0);
  // The write would end at 65636, which rounds up to 69632 = 65536 + 4096. With the 65536
  // allocated so far on top, the request is for 135168.
  EXPECT_EQ(fsf_reserve(ir, 65536, 100), 0);
  auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 1u);
  EXPECT_EQ(gem[0].alloc, 65536 + 4096 + 65536) << "what is needed and as much as the allocation so far";
  EXPECT_EQ(gem[0].flags, 6u);
  EXPECT_GE(ir->map->allocation, 65536 + 4096);
  EXPECT_TRUE(g_engine.calls.empty());
  EXPECT_EQ(fsf_getFileSize_cb(ir), 0) << "a reservation is no write";

  // One byte past the allocation, so that even the smallest request needs growth. If the
  // allocation is 135168, the write ends at 135269 and the bare need rounds up to 139264.
  const int64_t beyond = ir->map->allocation + 1;
  // Two refusals are needed to reach -332: the first answers the generous request, the second the
  // one cut down to the write. With the earlier successful request that makes three in all.
  g_mdc.statusScript[LAN_FN_GetExtendedMap] = {FS_E_NOGROWTH, FS_E_NOGROWTH};
  EXPECT_EQ(fsf_reserve(ir, beyond, 100), -332);
  gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 3u);
  EXPECT_EQ(gem[2].alloc, (beyond + 100 + 4095) / 4096 * 4096) << "the second ask is for the write alone";
}

TEST_F(DirectIO, MapShorterThanTheFileIsExtendedBeforeTheRead) {
  g_mdc.fileSize = 1 << 20;
  g_mdc.allocation = 1 << 20;
  g_mdc.mapLimit = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 1 << 20);
  ASSERT_NE(ir, nullptr);
  // The limit holds only while the file is opened, which leaves a map of 65536 bytes for a 1 MiB
  // file. Were it still set, the extension would come back just as short, as in the next test.
  g_mdc.mapLimit = -1;
  std::vector<uint8_t> buf(8192);
  VmemDesc d = desc(buf);
  int64_t pos = 500000, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 1u);
  // An extension continues at the end of the map it has, not at the read's position of 500000. A
  // read wants no new space, hence -1 for the allocation.
  EXPECT_EQ(gem[0].start, 65536);
  EXPECT_EQ(gem[0].flags, 2u);
  EXPECT_EQ(gem[0].alloc, -1);
}

TEST_F(DirectIO, MapThatNeverGrowsEndsTheTransferInsteadOfLooping) {
  g_mdc.fileSize = 1 << 20;
  g_mdc.allocation = 1 << 20;
  // The limit stays on after the open, so each reply again ends at 65536 and offset 500000 remains
  // uncovered.
  g_mdc.mapLimit = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 1 << 20);
  ASSERT_NE(ir, nullptr);
  std::vector<uint8_t> buf(8192);
  VmemDesc d = desc(buf);
  int64_t pos = 500000, moved = 0;
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), FSF_E_NOEXTEND);
  // A failed transfer sets moved to -1, which tells it apart from end of file, where the result is
  // 0 and moved is 0.
  EXPECT_EQ(moved, -1);
  EXPECT_TRUE(g_engine.calls.empty());
}

// The first map of a lazily opened file cannot be asked for under its name:
// the transfer ends with that, not as if the controller could not grow it.
TEST_F(DirectIO, NameTooLongForTheFirstMapIsNotTakenForAMapThatCannotGrow) {
  g_mdc.fileSize = 1 << 20;
  g_mdc.allocation = 1 << 20;
  // A lazy open fetches no map, so the transfer itself has to ask for the first one, and that
  // request carries the path replaced below.
  IR* ir = f.open(IR_MODE_WRITE, true, 1 << 20);
  ASSERT_NE(ir, nullptr);
  const size_t n = 1200;
  auto* longPath = static_cast<char*>(sanmem_memalign(-8, n, "FILN"));
  std::memset(longPath, 'x', n - 1);
  std::memcpy(longPath, "/mnt/a/", 7);
  longPath[n - 1] = 0;
  // The record owns its path: the old one is freed here and the new one, from the same allocator,
  // takes its place.
  sanmem_free(ir->path);
  ir->path = longPath;
  std::vector<uint8_t> buf(8192);
  VmemDesc d = desc(buf);
  int64_t pos = 500000, moved = 0;
  const int32_t r = fsf_directIO(FSF_OP_WRITE, ir, &pos, &d, &moved);
  EXPECT_EQ(r, MDC_E_NAMETOOLONG);
  EXPECT_NE(r, FSF_E_NOEXTEND);
  EXPECT_EQ(moved, -1);
  EXPECT_TRUE(g_engine.calls.empty());
}

TEST_F(DirectIO, MapPieceThatCannotBeJoinedIsAskedForFiveTimes) {
  g_mdc.fileSize = 1 << 20;
  g_mdc.allocation = 1 << 20;
  g_mdc.mapLimit = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 1 << 20);
  ASSERT_NE(ir, nullptr);
  g_mdc.mapLimit = -1;
  // The map in hand ends at 65536, so a piece starting at 131072 would leave a hole of 65536 bytes
  // between them.
  g_mdc.extendedAt = 131072;  // neither continues the map nor starts at 0
  std::vector<uint8_t> buf(8192);
  VmemDesc d = desc(buf);
  int64_t pos = 500000, moved = 0;
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), -52);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 5);
  EXPECT_EQ(ir->map->fileBytes, 65536);  // the old map stays
  EXPECT_TRUE(g_engine.calls.empty());
}

// One engine result returned for ever: what the primitive ends with.
TEST_F(DirectIO, RetryTable) {
  // Calls, sleeps and refreshes are counted apart because the rows differ in how they are paired.
  // Hole errors refresh at once between calls, so there is one refresh fewer than calls (102 and
  // 101). The -63 row asks for two maps with its two calls.
  struct Case {
    const char* what;
    int32_t op;
    int32_t engine;
    int32_t result;
    size_t engineCalls;
    size_t sleeps;
    int refreshes;  // map requests after the first attempt
  } cases[] = {
      {"write into holes: volume full after the fourth", FSF_OP_WRITE, -3, FSF_E_VOLFULL, 4, 0, 3},
      {"read of holes: given up after the 102nd", FSF_OP_READ, -9, FSF_E_READHOLES, 102, 0, 101},
      {"offline file: four waits of a second, then the timeout", FSF_OP_READ, -5, -5, 4, 4, 3},
      {"unwritten space: the same waits", FSF_OP_WRITE, -4, -4, 4, 4, 3},
      {"physical failure without MULTIPATH: at once", FSF_OP_READ, -1, -1, 1, 0, 0},
      {"forbidden extent state", FSF_OP_READ, -2, -2, 1, 0, 0},
      {"engine's internal failure", FSF_OP_WRITE, -6, -6, 1, 0, 0},
      {"converter's positive result", FSF_OP_READ, 204, 204, 1, 0, 0},
      {"unknown layout: a second one after a fresh map", FSF_OP_READ, -63, -63, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp has already run and earlier rows leave calls, sleeps and requests behind. Each row
    // needs a fresh fixture, or its exact counts would include those of the rows before it.
    f.tearDown();
    f.setUp(512);
    f.config.hsmInterval = 1000;
    // With 2 here the offline rows wait four times. The fourth wait is followed by the timeout,
    // not by another map and call, which gives 4 calls, 4 sleeps and 3 refreshes.
    f.config.hsmRetries = 2;
    g_mdc.fileSize = 65536;
    g_mdc.allocation = 65536;
    // One writable open serves both the read and the write rows.
    IR* ir = f.open(IR_MODE_WRITE, false, 65536);
    ASSERT_NE(ir, nullptr);
    g_engine.repeat = c.engine;
    std::vector<uint8_t> buf(4096, 'a');
    VmemDesc d = desc(buf);
    int64_t pos = 0, moved = 0;
    const uint32_t t0 = g_clock;
    EXPECT_EQ(fsf_directIO(c.op, ir, &pos, &d, &moved), c.result);
    EXPECT_EQ(moved, -1);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(g_engine.calls.size(), c.engineCalls);
    EXPECT_EQ(g_sleeps.size(), c.sleeps);
    for (uint32_t s : g_sleeps) EXPECT_EQ(s, 1000u);
    EXPECT_EQ(g_clock - t0, 1000u * c.sleeps);
    EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), c.refreshes);
    // The missed bytes count once for the transfer, not for each attempt: the row with 102 engine
    // calls still adds just 4096.
    if (c.op == FSF_OP_READ) EXPECT_EQ(f.stats.missedRead, 4096u);
    else EXPECT_EQ(f.stats.missedWritten, 4096u);
    // An unknown layout is remembered in the record, and its refreshes carry the 16 bit, which the
    // ordinary refresh flags of 6 do not contain.
    if (c.engine == -63) {
      EXPECT_EQ(ir->layoutError, 1u);
      for (const auto& q : g_mdc.of(LAN_FN_GetExtendedMap)) EXPECT_EQ(q.flags & 16u, 16u);
    }
  }
}

TEST_F(DirectIO, RefreshesUseWholeMapRequests) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  // Two failures and then real I/O: three engine calls with a refresh after each of the first two.
  g_engine.script = {-9, -9};
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 4096, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(moved, 4096);
  EXPECT_EQ(pos, 8192);
  EXPECT_EQ(g_engine.calls.size(), 3u);
  for (const auto& q : g_mdc.of(LAN_FN_GetExtendedMap)) {
    // A refresh starts at 0 even though the read is at 4096, because it replaces the map. An
    // extension would start at the old map's end.
    EXPECT_EQ(q.start, 0);
    EXPECT_EQ(q.alloc, -1);
    EXPECT_EQ(q.flags, 6u);
  }
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 2);
}

TEST_F(DirectIO, OfflineFileThatComesBackIsRead) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  g_engine.script = {-5, -5};
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 0, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(moved, 4096);
  // Each -5 costs one wait of the fixture's default interval, 10000 ms, and the third call reads
  // the data.
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{10000, 10000}));
}

TEST_F(DirectIO, PendingSignalEndsTheWait) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  g_engine.repeat = -5;
  // The signal does not cut off the attempt that follows the wait: the engine is called once more,
  // and only then is the second wait refused. That makes two calls and one sleep.
  g_onSleep = [](uint32_t) { g_signalPending = 1; };  // a signal arrives during the first wait
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 0, moved = 0;
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), -5);
  EXPECT_EQ(g_engine.calls.size(), 2u);
  EXPECT_EQ(g_sleeps.size(), 1u);

  // g_signalPending is still 1 from the first transfer; only the counters are cleared.
  g_engine.calls.clear();
  g_sleeps.clear();
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), -5);  // already pending: no wait at all
  EXPECT_EQ(g_engine.calls.size(), 1u);
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(DirectIO, LeaseRunningOutDuringTheWaitIsRenewedFirst) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  // The coming wait of 10000 ms plus the 5000 ms margin is 15000, more than the 12000 left. The
  // lease is renewed before sleeping, since it could otherwise end while the transfer waits.
  ir->leaseMs = 12000;  // less than HSMDELAY + 5 s left
  ir->leaseStart = g_clock;
  g_engine.script = {-5};
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 0, moved = 0;
  ASSERT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  const auto ss = g_mdc.of(LAN_FN_SetSize);
  ASSERT_EQ(ss.size(), 1u);
  // A renewal is a SetSize with -1 in place of a size, so the controller's size stays as it is.
  EXPECT_EQ(ss[0].size, -1);

  // A renewal that fails ends the transfer with the engine's result.
  ir->leaseMs = 12000;
  // The successful renewal above replaced the lease time, so it is shortened again to force a
  // second renewal.
  ir->leaseStart = g_clock;
  g_engine.script = {-5};
  g_mdc.statusScript[LAN_FN_SetSize] = {FS_E_NOFILE};
  g_sleeps.clear();
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), -5);
  // The renewal comes before the wait, so its failure leaves no sleep behind.
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(DirectIO, InvalidRefreshEndsTheTransfer) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  g_engine.repeat = -9;
  g_mdc.statusScript[LAN_FN_GetExtendedMap] = {FS_E_IVPARAM};
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 0, moved = 0;
  // Unlike a failed renewal during a wait, a refresh refused as invalid replaces the engine's -9
  // with its own error, and the engine is not called again.
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), FS_E_IVPARAM);
  EXPECT_EQ(g_engine.calls.size(), 1u);
}

TEST_F(DirectIO, MultipathRefusesAndTriesAgain) {
  g_mdc.fileSize = 65536;
  g_mdc.allocation = 65536;
  IR* ir = f.open(IR_MODE_READ, false, 65536);
  ASSERT_NE(ir, nullptr);
  // With this off, the same -1 ends the transfer at once, as a row of RetryTable shows.
  f.config.multipath = 1;
  std::vector<uint8_t> buf(4096);
  VmemDesc d = desc(buf);
  int64_t pos = 0, moved = 0;

  // A re-fuse that fails: -1 stands and the record stays.
  g_engine.script = {-1};
  g_refuseResult = -1;
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), -1);
  EXPECT_EQ(g_refuses, 1);
  EXPECT_EQ(ir->mount, &f.mount);

  // A re-fuse that gives a new mount: the record and the references of its
  // opens move there, and the transfer goes on.
  f.refused = f.mount;
  f.refused.refCount = 0;
  f.mount.refCount = ir->openCount;
  // Only the first call fails; the one after the re-fuse does the I/O and moves all 4096 bytes.
  g_engine.script = {-1};
  g_refuseResult = 0;
  g_refuseMount = &f.refused;
  g_refuses = 0;
  EXPECT_EQ(fsf_directIO(FSF_OP_READ, ir, &pos, &d, &moved), 0);
  EXPECT_EQ(g_refuses, 1);
  EXPECT_EQ(ir->mount, &f.refused);
  EXPECT_EQ(f.refused.refCount, ir->openCount);
  EXPECT_EQ(f.mount.refCount, 0);
  EXPECT_EQ(moved, 4096);
}

}  // namespace
