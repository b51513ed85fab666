// The unix I/O layer's routing: EXCLUDE lists, thresholds of lazy maps, the
// line cache's handle across opens, and the NFS fall-back of its back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "../filter/fake_glue.h"
#include "directio/vmem.h"
#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/linecache.h"
#include "filter/mdcclient_testing.h"
#include "filter/mount.h"
#include "kernelglue/unixio.h"
#include "lan/bodies.h"
#include "unixio_fakes.h"

namespace {

TEST(UnixMatch, NameLists) {
  const std::string longToken = "abcdefghijklmnopqrstuvwxyz01234" "XYZ";  // 34 characters
  struct Case {
    const char* name;
    const char* list;
    int expected;
  } cases[] = {
      {"/mnt/a/x.tmp", "-", 0},
      {"/mnt/a/x.tmp", "", 0},
      {"/mnt/a/x.dat", "*.tmp", 1},
      {"/mnt/a/tmpfile", "tmp,log", 1},
      {"/mnt/a/app.log.1", "tmp,log", 1},
      {"/mnt/a/data", "tmp,log", 0},
      {"/mnt/a/abcdefghijklmnopqrstuvwxyz01234", longToken.c_str(), 1},
      {"/mnt/a/abcdefghijklmnopqrstuvwxyz0123", longToken.c_str(), 0},
      {"/mnt/a/data", ",log", 1},
      {"/mnt/a/data", "log,,x", 1},
      {"/mnt/a/data", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + (c.list ? c.list : "(null)"));
    EXPECT_EQ(unix_match(c.name, c.list), c.expected);
  }
}

struct UnixIo : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FsfConfig* savedConfig = g_BrimvexConfig;
  FsfStats* savedStats = g_BrimvexStats;
  FsfMount* mount = nullptr;
  int vnodeA = 0, vnodeB = 0;

  void SetUp() override {
    g_io.reset();
    g_fakeGlue = FakeGlue{};
    fsf_initialize(&config, &stats);
    config.getMapOnOpen = 0;  // lazy maps: no controller needed
    alignas(8) uint8_t volBytes[VOLINFO_FIXED_SIZE + FSDISK_SIZE]{};
    auto* vol = reinterpret_cast<VolInfo*>(volBytes);
    vol->msgLen = sizeof(volBytes);
    vol->nDisks = 1;
    vol->BlockSize = 512;
    void* handles[1] = {nullptr};
    FsfMount m{};
    std::strcpy(m.name, "/mnt/a");
    std::strcpy(m.host, "mdc");
    std::strcpy(m.share, "/vol");
    m.vol = vol;
    m.handles = handles;
    ASSERT_EQ(fsf_AddMount(&m, &mount), 0);
  }
  void TearDown() override {
    fsf_shutdown();
    g_BrimvexConfig = savedConfig;
    g_BrimvexStats = savedStats;
  }
  IR* openFile(const char* path, uint64_t inode, uint32_t mode, int64_t size, void* vnode) {
    EXPECT_EQ(unix_open(path, inode, 0, vnode, size, mode, inode, 0), 0);
    return fsf_findIR(inode, 0);
  }
  // A writer's open with its map and cache, the file size bytes long.
  IR* openWriter(const char* path, uint64_t inode, int64_t size) {
    IR* ir = openFile(path, inode, IR_MODE_WRITE, 0, &vnodeA);
    if (ir != nullptr) {
      ir->lazyMap = 0;
      ir->fileSize = size;
    }
    return ir;
  }
  static VmemDesc buffer(uint64_t n) {
    static char bytes[1 << 17];
    return VmemDesc{reinterpret_cast<uintptr_t>(bytes), n, VMEM_ADDR_KERNEL, 0};
  }
};

TEST_F(UnixIo, ExcludedAndDeclinedOpensGiveTheirReferenceBack) {
  std::strcpy(config.excludeFuse, "skip");
  EXPECT_EQ(unix_open("/mnt/a/skip.me", 1, 0, &vnodeA, 10, IR_MODE_READ, 1, 0), UNIX_E_EXCLUDED);
  EXPECT_EQ(fsf_findIR(1, 0), nullptr);
  config.minRead = 4096;
  EXPECT_EQ(unix_open("/mnt/a/small", 2, 0, &vnodeA, 100, IR_MODE_READ, 2, 0), 0);
  EXPECT_EQ(fsf_findIR(2, 0), nullptr);
  EXPECT_EQ(unix_open("/elsewhere/f", 3, 0, &vnodeA, 100, IR_MODE_READ, 3, 0), 0);
  EXPECT_EQ(mount->refCount, 0);
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0) << "the mount can still be unfused";
}

TEST_F(UnixIo, OpensTellWhetherARecordCountsThem) {
  struct Case {
    const char* name;
    const char* path;
    uint64_t inode;
    uint32_t mode;
    int64_t size;
    int32_t result;
    bool counted;
    int32_t openCount;  // of inode 5's record afterwards
  };
  std::strcpy(config.excludeFuse, "skip");
  config.minRead = 4096;
  const Case cases[] = {
      {"a new record", "/mnt/a/five", 5, IR_MODE_WRITE, 0, 0, true, 1},
      {"onto the record", "/mnt/a/five", 5, IR_MODE_READ, 100000, 0, true, 2},
      {"excluded beside the record", "/mnt/a/skip/five", 5, IR_MODE_READ, 100000, UNIX_E_EXCLUDED, false, 2},
      {"too small to fuse", "/mnt/a/small", 6, IR_MODE_READ, 100, 0, false, 2},
      {"outside every fused mount", "/elsewhere/five", 5, IR_MODE_READ, 100000, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool counted = !c.counted;
    EXPECT_EQ(unix_open(c.path, c.inode, 0, &vnodeA, c.size, c.mode, c.inode, 0, &counted), c.result);
    EXPECT_EQ(counted, c.counted);
    IR* five = fsf_findIR(5, 0);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->openCount, c.openCount);
  }
  EXPECT_EQ(fsf_findIR(6, 0), nullptr);
  EXPECT_EQ(mount->refCount, 2);  // one per counted open
}

TEST_F(UnixIo, MinWriteSendsTheFirstBytesOverNfs) {
  config.minWrite = 65536;
  IR* ir = openFile("/mnt/a/w", 4, IR_MODE_WRITE, 0, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ASSERT_NE(ir->openHandle, nullptr);
  ASSERT_EQ(ir->lazyMap, 1u);
  VmemDesc b = buffer(65535);
  int64_t n = 65535;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &b, 0, &n), 0);
  VmemDesc one = buffer(1);
  n = 1;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &one, 65535, &n), 0);
  EXPECT_EQ(g_io.paths, (std::vector<std::string>{"nfs-write", "core-write"}));
  EXPECT_EQ(stats.missedWritten, 65535u);
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

TEST_F(UnixIo, MinAccumReadsOverNfsCountingOnlyUpToTheEnd) {
  config.minAccum = 8192;
  config.onFail = ONFAIL_ERROR;
  IR* ir = openFile("/mnt/a/r", 5, IR_MODE_READ, 6000, &vnodeA);
  ASSERT_NE(ir, nullptr);
  VmemDesc b = buffer(4096);
  int64_t n = 4096;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 0, &b, 0, &n), 0);     // 4096 counted
  n = 4096;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 0, &b, 4096, &n), 0);  // 1904 counted: 6000
  n = 4096;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 0, &b, 8192, &n), 0);  // past the end: 0
  EXPECT_EQ(ir->bytesUnderMin, 6000);
  ir->fileSize = 1 << 20;
  n = 4096;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 0, &b, 8192, &n), 0);  // 10096 > 8192: direct
  EXPECT_EQ(g_io.paths, (std::vector<std::string>{"nfs-read", "nfs-read", "nfs-read", "core-read"}));
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

TEST_F(UnixIo, DirectFailureFallsBackOnlyWhenOnFailSaysLan) {
  IR* ir = openFile("/mnt/a/f", 6, IR_MODE_WRITE, 0, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ir->lazyMap = 0;
  g_io.coreResult = -5;
  VmemDesc b = buffer(512);
  int64_t n = 512;
  config.onFail = ONFAIL_ERROR;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &b, 0, &n), -5);
  config.onFail = ONFAIL_LAN;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &b, 0, &n), 0);
  EXPECT_EQ(n, 512);
  g_io.coreResult = BLKIO_PROCESS_TERM_ERROR;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &b, 0, &n), BLKIO_PROCESS_TERM_ERROR);
  EXPECT_EQ(g_io.paths,
            (std::vector<std::string>{"core-write", "core-write", "nfs-write", "core-write"}));
  // Forced onto NFS: a read is left to the hook's NFS fall-back; a line
  // written back has only this way left.
  ir->forceLAN = 1;
  EXPECT_EQ(cache_io_cb(ir->openHandle, 0, &b, 0, &n), UNIX_E_FORCED_LAN);
  EXPECT_EQ(cache_io_cb(ir->openHandle, 1, &b, 0, &n), 0);
  EXPECT_EQ(g_io.paths,
            (std::vector<std::string>{"core-write", "core-write", "nfs-write", "core-write", "nfs-write"}));
  g_io.coreResult = 0;
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// The error of the last close reaches no application: the cache's write-back
// then goes over NFS whatever ONFAIL says, through the record's own open when
// the handle's vnode is gone, and the size covers what NFS wrote. A lease the
// controller no longer knows lets NFS write only into a file nobody changed
// since (another client may have written it anew).
TEST_F(UnixIo, LastCloseWritesTheCacheBackOverNfs) {
  struct Case {
    const char* what;
    uint32_t onFail;
    int32_t core;
    int forced;
    bool dropVnode, keepFilp;
    int32_t nfs;
    int32_t closeResult;
    std::vector<std::string> paths;
    bool changedSince = false;
  } cases[] = {
      {"lease lost, file as seen", ONFAIL_ERROR, FS_E_BADKEY, 0, false, false, 0, 0,
       {"cache-close", "core-write", "nfs-write", "core-close"}},
      {"lease lost, file changed since", ONFAIL_ERROR, FS_E_BADKEY, 0, false, false, 0, FS_E_BADKEY,
       {"cache-close", "core-write", "core-close"}, true},
      {"ONFAIL ERROR", ONFAIL_ERROR, -5, 0, false, false, 0, 0,
       {"cache-close", "core-write", "nfs-write", "core-close"}},
      {"forced onto NFS", ONFAIL_ERROR, 0, 1, false, false, 0, 0, {"cache-close", "nfs-write", "core-close"}},
      {"vnode gone, open kept", ONFAIL_ERROR, -5, 0, true, true, 0, 0,
       {"cache-close", "core-write", "nfs-write", "core-close"}},
      {"vnode and open gone", ONFAIL_LAN, -5, 0, true, false, 0, -5, {"cache-close", "core-write", "core-close"}},
      {"NFS fails too", ONFAIL_ERROR, -5, 0, false, false, -1, -1,
       {"cache-close", "core-write", "nfs-write", "core-close"}},
  };
  uint64_t inode = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_io.reset();
    config.onFail = c.onFail;
    IR* ir = openFile("/mnt/a/close", ++inode, IR_MODE_WRITE, 0, &vnodeA);
    ASSERT_NE(ir, nullptr);
    ASSERT_NE(ir->openHandle, nullptr);
    ir->lazyMap = 0;
    ir->forceLAN = static_cast<uint32_t>(c.forced);
    int filp = 0;
    if (c.dropVnode) ir->openHandle->openVnode = nullptr;
    if (c.keepFilp) ir->filp = &filp;
    g_io.coreResult = c.core;
    g_io.nfsResult = c.nfs;
    g_io.closeWritesBack = true;
    ir->attrKnown = 1;
    ir->attrSize = 4096;
    ir->attrChange = 1;
    g_io.attrSize = 4096;
    g_io.attrChange = c.changedSince ? 2 : 1;
    const uint64_t missed = stats.missedWritten;
    EXPECT_EQ(unix_close(ir, &vnodeA), c.closeResult);
    EXPECT_EQ(g_io.paths, c.paths);
    const bool sent = c.nfs == 0 && c.closeResult == 0;
    EXPECT_EQ(stats.missedWritten - missed, sent ? 512u : 0u);
    EXPECT_EQ(ir->fileSize, sent ? 4096 + 512 : 0);
    g_io.coreResult = 0;
  }
}

TEST_F(UnixIo, SecondOpenClosesTheCacheAndReadsGoThroughTheCore) {
  IR* ir = openFile("/mnt/a/f", 7, IR_MODE_READ, 100, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ASSERT_NE(ir->openHandle, nullptr);
  ir->lazyMap = 0;
  VmemDesc b = buffer(100);
  int64_t off = 0, moved = 0;
  g_io.cacheMoves = 100;
  EXPECT_EQ(unix_read(ir, &b, &off, 0, &moved), 0);
  EXPECT_EQ(off, 100);
  ASSERT_EQ(openFile("/mnt/a/f", 7, IR_MODE_READ, 100, &vnodeB), ir);
  EXPECT_EQ(ir->openHandle, nullptr);
  off = 0;
  EXPECT_EQ(unix_read(ir, &b, &off, 0, &moved), 0);
  EXPECT_EQ(g_io.paths, (std::vector<std::string>{"cache-read", "cache-close", "core-read"}));
  EXPECT_EQ(unix_close(ir, &vnodeB), 0);
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

TEST_F(UnixIo, ZeroByteCacheReadAtTheEndGoesOnceToTheCore) {
  IR* ir = openFile("/mnt/a/f", 8, IR_MODE_READ, 100, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ir->lazyMap = 0;
  VmemDesc b = buffer(100);
  int64_t off = 100, moved = 0;
  g_io.cacheMoves = 0;
  EXPECT_EQ(unix_read(ir, &b, &off, 0, &moved), 0);
  EXPECT_EQ(g_io.paths, (std::vector<std::string>{"cache-read", "core-read"}));
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// The cache takes a write only once the disk has room for it: the MDC's no is
// the write's answer, and nothing of the write is in the cache.
TEST_F(UnixIo, CachedWriteWithoutRoomOnTheDiskIsRefused) {
  IR* ir = openWriter("/mnt/a/full", 10, 4096);
  ASSERT_NE(ir, nullptr);
  VmemDesc b = buffer(100);
  int64_t off = 4096, moved = 0;
  g_io.cacheMoves = 100;
  EXPECT_EQ(unix_write(ir, &b, &off, 0, &moved), 0);
  EXPECT_EQ(g_io.reserves, (std::vector<std::vector<int64_t>>{{4096, 100}}));
  EXPECT_EQ(ir->fileSize, 4196);
  g_io.paths.clear();
  g_io.reserveResult = -332;
  EXPECT_EQ(unix_write(ir, &b, &off, 0, &moved), -332);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(off, 4196);
  EXPECT_EQ(ir->fileSize, 4196);
  EXPECT_TRUE(std::find(g_io.paths.begin(), g_io.paths.end(), "cache-write") == g_io.paths.end());
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// An append finds the end under the record's lock: a write that holds it and
// grows the file meanwhile is appended to, not overwritten.
TEST_F(UnixIo, AppendFindsTheEndUnderTheRecordsLock) {
  IR* ir = openFile("/mnt/a/append", 10, IR_MODE_WRITE, 0, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ir->lazyMap = 0;
  ir->fileSize = 1000;
  VmemDesc b = buffer(100);
  g_io.cacheMoves = 100;
  int64_t off = 0, moved = 0;
  int32_t rc = -1;
  OSL_SemDown(ir->fileSem);  // a write in progress
  std::thread appender([&] { rc = unix_append(ir, &b, &off, 0, &moved); });
  fsf_setFileSize(ir, 5000);  // where that write ends
  OSL_SemUp(ir->fileSem);
  appender.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(off, 5100);
  EXPECT_EQ(ir->fileSize, 5100);
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// Lines keep the valid length they had at the end of the file: a write that
// starts beyond the end writes back and drops the lines over the gap first,
// on the cached and on the direct path; a write at or before the end does not.
TEST_F(UnixIo, WriteBeyondTheEndDropsTheLinesOverTheGap) {
  IR* ir = openWriter("/mnt/a/gap", 9, 200003);
  ASSERT_NE(ir, nullptr);
  VmemDesc b = buffer(100);
  int64_t off = 150000, moved = 0;
  g_io.cacheMoves = 100;
  EXPECT_EQ(unix_write(ir, &b, &off, 0, &moved), 0);
  off = 200003;
  EXPECT_EQ(unix_write(ir, &b, &off, 0, &moved), 0);
  EXPECT_TRUE(g_io.flushes.empty());
  EXPECT_EQ(ir->fileSize, 200103);
  off = 1500007;
  EXPECT_EQ(unix_write(ir, &b, &off, 0, &moved), 0);
  EXPECT_EQ(g_io.flushes, (std::vector<std::vector<int64_t>>{{200103, 1500007 - 200103, 2}}));
  EXPECT_EQ(ir->fileSize, 1500107);
  g_io.flushes.clear();
  off = 1600000;
  EXPECT_EQ(unix_write(ir, &b, &off, 1, &moved), 0);
  EXPECT_EQ(g_io.flushes,
            (std::vector<std::vector<int64_t>>{{1500107, 1600000 - 1500107, 2}, {1600000, 100, 2}}));
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// A direct transfer past cached lines that cannot be written back is
// refused with the write-back's error: it would read older bytes from the
// disk, or put newer ones there that the line's later write-back undoes.
TEST_F(UnixIo, DirectTransferPastALineThatFailsToGoBackIsRefused) {
  IR* ir = openWriter("/mnt/a/stuck", 9, 200003);
  ASSERT_NE(ir, nullptr);
  VmemDesc b = buffer(100);
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op == 0 ? "read" : "write");
    g_io.paths.clear();
    g_io.flushResult = -5;
    int64_t off = 4000, moved = 7;
    EXPECT_EQ(op == 0 ? unix_read(ir, &b, &off, 1, &moved) : unix_write(ir, &b, &off, 1, &moved), -5);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(off, 4000);
    EXPECT_EQ(std::count(g_io.paths.begin(), g_io.paths.end(), op == 0 ? "core-read" : "core-write"), 0);
  }
  g_io.flushResult = 0;
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// A file forced onto NFS hands its reads and writes to NFS only after the
// cache wrote back and dropped every line: NFS would otherwise answer with
// older bytes, and a later write-back overwrite what NFS wrote. A write-back
// that fails is the request's error.
TEST_F(UnixIo, ForcedOntoNfsTheCacheGoesBackFirst) {
  IR* ir = openFile("/mnt/a/forced", 10, IR_MODE_WRITE, 0, &vnodeA);
  ASSERT_NE(ir, nullptr);
  ASSERT_NE(ir->openHandle, nullptr);
  ir->lazyMap = 0;
  ir->forceLAN = 1;
  VmemDesc b = buffer(100);
  const std::vector<int64_t> whole{0, -1, CACHE_FLUSH_WRITE_DROP};
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op == 0 ? "read" : "write");
    g_io.flushes.clear();
    g_io.flushResult = 0;
    int64_t off = 4000, moved = 0;
    EXPECT_EQ(op == 0 ? unix_read(ir, &b, &off, 0, &moved) : unix_write(ir, &b, &off, 0, &moved),
              UNIX_E_FORCED_LAN);
    EXPECT_EQ(g_io.flushes, (std::vector<std::vector<int64_t>>{whole}));
    g_io.flushResult = -5;
    EXPECT_EQ(op == 0 ? unix_read(ir, &b, &off, 1, &moved) : unix_write(ir, &b, &off, 1, &moved), -5);
    EXPECT_EQ(moved, 0);
  }
  g_io.flushResult = 0;
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
}

// A controller that restarted, or whose lease ran out, knows no lease: its
// refusal (407) of a writer's last close sends the size this client wrote
// over NFS, and so does a close no helper could deliver; but only while the
// file is as this client last saw it (another client may have written it
// anew since). Other refusals, readers and earlier closes leave it alone. A
// writer that cut the file by truncation sends its size over NFS after a
// good close too, since the controller keeps the largest size it was told.
TEST_F(UnixIo, CloseSetsTheSizeOverNfsAfterAnUnknownLeaseOrATruncation) {
  constexpr int64_t kSeenSize = 65536, kSeenChange = 777;
  struct Case {
    const char* what;
    uint32_t mode;
    bool shrunk;
    int32_t core, nfs;
    bool filp;
    int32_t result;
    std::vector<std::string> paths;
    int64_t nowSize = kSeenSize, nowChange = kSeenChange;
    int64_t written = 12345;
  } cases[] = {
      {"writer, 407", IR_MODE_WRITE, false, FS_E_BADKEY, 0, true, 0, {"core-close", "nfs-setsize 12345"}},
      {"NFS fails too", IR_MODE_WRITE, false, FS_E_BADKEY, -1, true, FS_E_BADKEY, {"core-close", "nfs-setsize 12345"}},
      {"no open record", IR_MODE_WRITE, false, FS_E_BADKEY, 0, false, FS_E_BADKEY, {"core-close"}},
      {"other refusal", IR_MODE_WRITE, false, 405, 0, true, 405, {"core-close"}},
      {"reader", IR_MODE_READ, false, FS_E_BADKEY, 0, true, FS_E_BADKEY, {"core-close"}},
      {"writer, no truncation", IR_MODE_WRITE, false, 0, 0, true, 0, {"core-close"}},
      {"writer that truncated", IR_MODE_WRITE, true, 0, 0, true, 0, {"core-close", "nfs-setsize 12345"}},
      {"truncated, NFS fails", IR_MODE_WRITE, true, 0, -1, true, 0, {"core-close", "nfs-setsize 12345"}},
      {"truncated, close refused", IR_MODE_WRITE, true, 405, 0, true, 405, {"core-close"}},
      {"407, rewritten larger since", IR_MODE_WRITE, false, FS_E_BADKEY, 0, true, FS_E_BADKEY, {"core-close"},
       8 << 20, 999},
      {"407, rewritten smaller since", IR_MODE_WRITE, false, FS_E_BADKEY, 0, true, FS_E_BADKEY, {"core-close"},
       4096, 999},
      {"407, same size, changed since", IR_MODE_WRITE, false, FS_E_BADKEY, 0, true, FS_E_BADKEY, {"core-close"},
       kSeenSize, 999},
      {"407, the size only raised by others", IR_MODE_WRITE, false, FS_E_BADKEY, 0, true, 0,
       {"core-close", "nfs-setsize 5000"}, kSeenSize, kSeenChange, 5000},
      {"no helper took the close", IR_MODE_WRITE, false, FS_E_SANQ_QKILLED, 0, true, 0,
       {"core-close", "nfs-setsize 12345"}},
      {"no helper, changed since", IR_MODE_WRITE, false, FS_E_SANQ_QKILLED, 0, true, FS_E_SANQ_QKILLED,
       {"core-close"}, kSeenSize, 999},
  };
  uint64_t inode = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_io.reset();
    config.cacheMode = 1;
    IR* ir = openFile("/mnt/a/sized", ++inode, c.mode, 0, &vnodeA);
    ASSERT_NE(ir, nullptr);
    ir->fileSize = 12345;
    ir->sizeHighWater = c.written;
    ir->attrKnown = 1;
    ir->attrSize = kSeenSize;
    ir->attrChange = kSeenChange;
    g_io.attrSize = c.nowSize;
    g_io.attrChange = c.nowChange;
    ir->shrunk = c.shrunk ? 1 : 0;
    int filp = 0;
    ir->filp = c.filp ? &filp : nullptr;
    g_io.closeResult = c.core;
    g_io.nfsResult = c.nfs;
    EXPECT_EQ(unix_close(ir, &vnodeA), c.result);
    EXPECT_EQ(g_io.paths, c.paths);
    ir->filp = nullptr;
  }
}

// fsync and a close(2) that is not the last reference: the cache written
// back, then the size the controller lacks (over NFS when it refuses it,
// and the file on NFS from then on), never a size beyond a failed
// write-back. A writer's last open gives its lease back with the size
// instead, its cache emptied, a truncation's cut and a lease the controller
// lost set over NFS.
TEST_F(UnixIo, SyncAndCloseFlushWriteBackThenSendTheSize) {
  struct Case {
    const char* what;
    bool close;
    uint32_t mode;
    int opens;
    int64_t mdcSize;
    int32_t flush, size, core, nfs;
    bool shrunk;
    int32_t result;
    bool forced;
    std::vector<std::string> paths;
    int32_t flushMode;
    bool changedSince = false;
  } cases[] = {
      {"fsync, lease lost, file as seen", false, IR_MODE_WRITE, 1, 0, 0, FS_E_BADKEY, 0, 0, false, 0, true,
       {"cache-flush", "core-setsize", "nfs-setsize 12345"}, CACHE_FLUSH_KEEP},
      {"fsync, lease lost, file changed since", false, IR_MODE_WRITE, 1, 0, 0, FS_E_BADKEY, 0, 0, false,
       FS_E_BADKEY, false, {"cache-flush", "core-setsize"}, CACHE_FLUSH_KEEP, true},
      {"close, lease lost, file changed since", true, IR_MODE_WRITE, 1, 0, 0, 0, FS_E_BADKEY, 0, false,
       FS_E_BADKEY, false, {"cache-flush", "core-giveback"}, CACHE_FLUSH_WRITE_DROP, true},
      {"fsync", false, IR_MODE_WRITE, 1, 0, 0, 0, 0, 0, false, 0, false, {"cache-flush", "core-setsize"},
       CACHE_FLUSH_KEEP},
      {"fsync, size known", false, IR_MODE_WRITE, 1, 12345, 0, 0, 0, 0, false, 0, false, {"cache-flush"},
       CACHE_FLUSH_KEEP},
      {"fsync, write-back fails", false, IR_MODE_WRITE, 1, 0, -332, 0, 0, 0, false, -332, false, {"cache-flush"},
       CACHE_FLUSH_KEEP},
      {"fsync, size over NFS", false, IR_MODE_WRITE, 1, 0, 0, -1, 0, 0, false, 0, true,
       {"cache-flush", "core-setsize", "nfs-setsize 12345"}, CACHE_FLUSH_KEEP},
      {"fsync, size lost", false, IR_MODE_WRITE, 1, 0, 0, -1, 0, -1, false, -1, false,
       {"cache-flush", "core-setsize", "nfs-setsize 12345"}, CACHE_FLUSH_KEEP},
      {"close, last writer", true, IR_MODE_WRITE, 1, 0, 0, 0, 0, 0, false, 0, false,
       {"cache-flush", "core-giveback"}, CACHE_FLUSH_WRITE_DROP},
      {"close, write-back fails", true, IR_MODE_WRITE, 1, 0, -332, 0, 0, 0, false, -332, false, {"cache-flush"},
       CACHE_FLUSH_WRITE_DROP},
      {"close, lease lost", true, IR_MODE_WRITE, 1, 0, 0, 0, FS_E_BADKEY, 0, false, 0, false,
       {"cache-flush", "core-giveback", "nfs-setsize 12345"}, CACHE_FLUSH_WRITE_DROP},
      {"close, truncated", true, IR_MODE_WRITE, 1, 0, 0, 0, 0, 0, true, 0, false,
       {"cache-flush", "core-giveback", "nfs-setsize 12345"}, CACHE_FLUSH_WRITE_DROP},
      {"close, refused", true, IR_MODE_WRITE, 1, 0, 0, 0, 405, 0, false, 405, false,
       {"cache-flush", "core-giveback"}, CACHE_FLUSH_WRITE_DROP},
      {"close, other opens", true, IR_MODE_WRITE, 2, 0, 0, 0, 0, 0, false, 0, false, {"core-setsize"}, -1},
      {"close, reader", true, IR_MODE_READ, 1, 12345, 0, 0, 0, 0, false, 0, false, {"cache-flush"},
       CACHE_FLUSH_KEEP},
  };
  uint64_t inode = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_io.reset();
    config.cacheMode = 0;
    IR* ir = openFile("/mnt/a/synced", ++inode, c.mode, 0, &vnodeA);
    ASSERT_NE(ir, nullptr);
    for (int i = 1; i < c.opens; ++i) ASSERT_EQ(openFile("/mnt/a/synced", inode, c.mode, 0, &vnodeB), ir);
    g_io.paths.clear();
    ir->lazyMap = 0;
    ir->fileSize = ir->sizeHighWater = 12345;
    ir->attrKnown = 1;
    ir->attrSize = 4096;
    ir->attrChange = 1;
    g_io.attrSize = 4096;
    g_io.attrChange = c.changedSince ? 2 : 1;
    ir->mdcSize = c.mdcSize;
    ir->shrunk = c.shrunk ? 1 : 0;
    int filp = 0;
    ir->filp = &filp;
    g_io.flushResult = c.flush;
    g_io.sizeResult = c.size;
    g_io.closeResult = c.core;
    g_io.nfsResult = c.nfs;
    EXPECT_EQ(c.close ? unix_closeFlush(ir) : unix_sync(ir), c.result);
    EXPECT_EQ(g_io.paths, c.paths);
    if (c.flushMode >= 0) {
      ASSERT_EQ(g_io.flushes.size(), 1u);
      EXPECT_EQ(g_io.flushes[0], (std::vector<int64_t>{0, -1, c.flushMode}));
    }
    EXPECT_EQ(ir->forceLAN != 0, c.forced);
    EXPECT_EQ(ir->shrunk, 0u + (c.shrunk && c.result != 0));
    g_io.reset();
    for (int i = 0; i < c.opens; ++i) (void)unix_close(ir, &vnodeA);  // only the record's end matters here
  }
  EXPECT_EQ(unix_sync(nullptr), -1);
  EXPECT_EQ(unix_closeFlush(nullptr), -1);
}

// With SYNCIO every fused file operation of the host holds the global I/O
// lock: two writers of two files never run in the core at once.
TEST_F(UnixIo, SyncIoSerialisesWritersOfDifferentFiles) {
  config.syncIO = 1;
  config.cacheMode = 1;  // no cache: every write goes to the core
  IR* a = openFile("/mnt/a/one", 30, IR_MODE_WRITE, 0, &vnodeA);
  IR* b = openFile("/mnt/a/two", 31, IR_MODE_WRITE, 0, &vnodeB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  g_io.trackWrites = true;
  auto writer = [this](IR* ir) {
    VmemDesc d = buffer(512);
    int64_t off = 0, moved = 0;
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(unix_write(ir, &d, &off, 0, &moved), 0);
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  g_io.trackWrites = false;
  EXPECT_EQ(g_io.mostInFlight.load(), 1);
  EXPECT_EQ(unix_close(a, &vnodeA), 0);
  EXPECT_EQ(unix_close(b, &vnodeB), 0);
}

// While no helper serves, a new open is left to NFS (no exchange could be
// made) and an open of a file already open joins its record. A last close
// no helper could take goes to the controller at the first open once one
// serves again.
std::vector<std::vector<uint8_t>> g_sent;
int32_t recordExchange(const char*, uint32_t, const void* request, int32_t length, void*, int32_t*, int32_t) {
  const auto* p = static_cast<const uint8_t*>(request);
  g_sent.emplace_back(p, p + length);
  return DGRAM_E_TIMEOUT;
}

TEST_F(UnixIo, NoHelperLeavesNewOpensToNfsAndItsClosesWaitForOne) {
  config.cacheMode = 1;
  IR* ir = openFile("/mnt/a/open", 80, IR_MODE_WRITE, 0, &vnodeA);
  ASSERT_NE(ir, nullptr);
  g_io.helperServes = 0;
  EXPECT_EQ(unix_open("/mnt/a/new", 81, 0, &vnodeA, 0, IR_MODE_WRITE, 81, 0), 0);
  EXPECT_EQ(fsf_findIR(81, 0), nullptr);
  EXPECT_EQ(mount->refCount, 1) << "the declined open gives its reference back";
  ASSERT_EQ(openFile("/mnt/a/open", 80, IR_MODE_READ, 0, &vnodeB), ir);
  EXPECT_EQ(ir->openCount, 2);
  EXPECT_EQ(unix_close(ir, &vnodeB), 0);
  ir->openCount = 1;  // the stand-in of the core's close counts nothing

  ir->fileSize = ir->sizeHighWater = 5000;
  ir->leaseKey = 0x4242;
  ir->attrKnown = 1;
  int filp = 0;
  ir->filp = &filp;
  g_io.closeResult = FS_E_SANQ_QKILLED;
  EXPECT_EQ(unix_close(ir, &vnodeA), 0);
  EXPECT_EQ(g_io.paths.back(), "nfs-setsize 5000");

  g_sent.clear();
  mdc_setExchange(recordExchange);
  g_io.helperServes = 1;
  IR* next = openFile("/mnt/a/other", 82, IR_MODE_READ, 0, &vnodeA);
  mdc_setExchange(nullptr);
  bool closed = false;
  for (const auto& bytes : g_sent) {
    LanCloseMsg sent{};
    if (bytes.size() < sizeof(sent)) continue;
    std::memcpy(&sent, bytes.data(), sizeof(sent));
    if (sent.header.functionCode != LAN_FN_Close || sent.leaseKey != 0x4242u) continue;
    EXPECT_EQ(sent.fileSize, 5000);
    closed = true;
  }
  EXPECT_TRUE(closed) << "the kept close went to the controller";
  ASSERT_NE(next, nullptr);
  g_io.closeResult = 0;
  EXPECT_EQ(unix_close(next, &vnodeA), 0);
}

// However many last closes no helper could take, each goes to the
// controller once one serves: 64 with an open, the rest with the next ones.
TEST_F(UnixIo, EveryCloseKeptWhileNoHelperServesIsSent) {
  config.cacheMode = 1;
  constexpr int kFiles = 100;
  std::vector<IR*> irs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "/mnt/a/k" + std::to_string(i);
    IR* ir = openFile(path.c_str(), 200 + uint64_t(i), IR_MODE_WRITE, 0, &vnodeA);
    ASSERT_NE(ir, nullptr) << i;
    ir->fileSize = ir->sizeHighWater = 1000 + i;
    ir->leaseKey = 0x5000u + uint32_t(i);
    ir->attrKnown = 1;
    irs.push_back(ir);
  }
  g_io.helperServes = 0;
  g_io.closeResult = FS_E_SANQ_QKILLED;
  int filp = 0;
  for (IR* ir : irs) {
    ir->filp = &filp;
    EXPECT_EQ(unix_close(ir, &vnodeA), 0);
  }
  g_io.helperServes = 1;
  g_io.closeResult = 0;
  std::set<uint32_t> closed;
  for (int round = 0; round < 2; ++round) {
    g_sent.clear();
    mdc_setExchange(recordExchange);
    IR* next = openFile("/mnt/a/after", 199, IR_MODE_READ, 0, &vnodeA);
    mdc_setExchange(nullptr);
    std::set<uint32_t> now;  // a close unanswered is sent again: keys, not messages
    for (const auto& bytes : g_sent) {
      LanCloseMsg sent{};
      if (bytes.size() < sizeof(sent)) continue;
      std::memcpy(&sent, bytes.data(), sizeof(sent));
      if (sent.header.functionCode != LAN_FN_Close || sent.leaseKey < 0x5000u || sent.leaseKey >= 0x5000u + kFiles)
        continue;
      EXPECT_EQ(sent.fileSize, 1000 + int64_t(sent.leaseKey - 0x5000u));
      closed.insert(sent.leaseKey);
      now.insert(sent.leaseKey);
    }
    EXPECT_EQ(now.size(), round == 0 ? 64u : size_t(kFiles - 64)) << "round " << round;
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(unix_close(next, &vnodeA), 0);
  }
  EXPECT_EQ(closed.size(), size_t(kFiles)) << "every kept close went to the controller";
}

}  // namespace
