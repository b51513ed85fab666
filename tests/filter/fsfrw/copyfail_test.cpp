// A caller's buffer that cannot be copied fails the transfer: nothing made
// of zeros or stale bytes is written, cached or reported as moved.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "directio/blockio.h"
#include "fakes.h"
#include "filter/fsfdio.h"
#include "filter/fsfrw.h"
#include "filter/linecache.h"
#include "runtime/sanmem.h"

namespace {

VmemDesc userDesc(void* p, size_t n) { return VmemDesc{reinterpret_cast<uintptr_t>(p), n, VMEM_ADDR_USER, 1}; }

struct FusedCopy : ::testing::Test {
  FusedFile f;
  void SetUp() override { f.setUp(4096); }
  void TearDown() override { f.tearDown(); }
};

TEST_F(FusedCopy, WriteWhoseLastBlockCannotBeCopiedFailsBeforeTheDisk) {
  for (uint32_t onFail : {ONFAIL_ERROR, ONFAIL_LAN}) {
    SCOPED_TRACE(onFail);
    f.config.onFail = onFail;
    f.stats = FsfStats{};
    g_engine.reset();
    IR* ir = f.open(IR_MODE_WRITE, false, 0);
    ASSERT_NE(ir, nullptr);
    std::vector<uint8_t> data(100, 'x');
    VmemDesc d = userDesc(data.data(), data.size());
    int64_t pos = 0, moved = 0;
    g_failUserCopies = 1;
    EXPECT_EQ(fsf_write(ir, &pos, &d, &moved), BLKIO_E_COPY);
    EXPECT_TRUE(g_engine.calls.empty());  // no padded block of zeros went out
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(f.stats.directWritten, 0u);
    // The caller's fault does not send the file to NFS.
    EXPECT_EQ(ir->forceLAN, 0u);
    g_failUserCopies = 0;
    pos = 0;
    ASSERT_EQ(fsf_write(ir, &pos, &d, &moved), 0);
    EXPECT_EQ(moved, 100);
    ASSERT_GE(g_engine.image.size(), 100u);
    EXPECT_EQ(g_engine.image[99], 'x');
  }
}

struct GhostCopy : FusedCopy {
  IR* ghost = nullptr;
  void SetUp() override {
    FusedCopy::SetUp();
    ghost = static_cast<IR*>(std::calloc(1, sizeof(IR)));
    ghost->ghost = 1;
    ghost->openCount = 1;
    ghost->mount = &f.mount;
  }
  void TearDown() override {
    if (ghost->ghostReply) sanmem_free(ghost->ghostReply);
    std::free(ghost);
    FusedCopy::TearDown();
  }
};

TEST_F(GhostCopy, CommandThatCannotBeCopiedIsNotRunAndAReplyIsKept) {
  std::string command = "LEASE 5000 8000\n";
  VmemDesc w = userDesc(command.data(), command.size());
  int64_t pos = 0, moved = 0;
  g_failUserCopies = 1;
  EXPECT_EQ(fsf_write(ghost, &pos, &w, &moved), BLKIO_E_COPY);
  EXPECT_TRUE(g_configLines.empty());  // "LEASE 5" was never run
  g_failUserCopies = 0;
  ASSERT_EQ(fsf_write(ghost, &pos, &w, &moved), 0);
  ASSERT_EQ(g_configLines.size(), 1u);
  std::vector<char> b(256);
  VmemDesc r = userDesc(b.data(), b.size());
  g_failUserCopies = 1;
  EXPECT_EQ(fsf_read(ghost, &pos, &r, &moved), BLKIO_E_COPY);
  g_failUserCopies = 0;
  ASSERT_EQ(fsf_read(ghost, &pos, &r, &moved), 0);
  EXPECT_EQ(std::string(b.data(), static_cast<size_t>(moved)), "OK LEASE 5000 8000");
}

constexpr int64_t LS = 65536;

struct CacheCopy : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FakeBackEnd file;
  CacheHandle* cp = nullptr;
  void SetUp() override {
    g_failUserCopies = 0;
    fsf_fillCacheDefaults(&config.cache);
    config.cache.lineSize = LS;
    config.cache.maxMemory = 16 * LS;
    cache_init(&config.cache, &stats.cache);
    file.image.assign(2 * LS, 'o');
    ASSERT_EQ(cache_open(&cp, reinterpret_cast<UnixOpenHandle*>(&file)), 0);
  }
  void TearDown() override {
    g_failUserCopies = 0;
    if (cp) cache_close(cp);
  }
  int32_t io(int32_t op, int64_t at, std::vector<uint8_t>& b, int64_t* moved) {
    VmemDesc d = userDesc(b.data(), b.size());
    *moved = static_cast<int64_t>(b.size());
    return cache_io(cp, op, &d, at, moved);
  }
  int writes() const {
    int n = 0;
    for (const auto& c : file.calls) n += c.op == 1;
    return n;
  }
};

TEST_F(CacheCopy, WriteThatCannotBeCopiedLeavesTheFileAsItWas) {
  const struct {
    const char* what;
    int64_t at;
    bool readFirst;  // the line is made clean by a read first
    bool dirtyFirst; // the line already holds a write of its own
  } cases[] = {
      {"new line at its start", 0, false, false},
      {"clean line", 100, true, false},
      {"dirty line, next to its valid end", 100, false, true},
      {"dirty line, past its valid end", 8192, false, true},
  };
  // A dirty line keeps what it held; the failed range itself may hold part
  // of the caller's bytes, as after a short write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file = FakeBackEnd{};
    file.image.assign(2 * LS, 'o');
    int64_t moved = 0;
    std::vector<uint8_t> early(100, 'e');
    if (c.readFirst) {
      std::vector<uint8_t> r(100);
      ASSERT_EQ(io(0, 0, r, &moved), 0);
    }
    if (c.dirtyFirst) {
      ASSERT_EQ(io(1, 0, early, &moved), 0);
    }
    std::vector<uint8_t> w(1000, 'w');
    g_failUserCopies = 1;
    EXPECT_NE(io(1, c.at, w, &moved), 0);
    EXPECT_EQ(moved, 0);
    g_failUserCopies = 0;
    // What the cache serves is the file's (and the earlier write's) bytes.
    std::vector<uint8_t> r(LS);
    ASSERT_EQ(io(0, 0, r, &moved), 0);
    ASSERT_EQ(moved, LS);
    const auto failed = [&c](int64_t i) { return c.dirtyFirst && i >= c.at && i < c.at + 1000; };
    for (int64_t i = 0; i < LS; ++i) {
      if (failed(i)) continue;
      ASSERT_EQ(r[static_cast<size_t>(i)], c.dirtyFirst && i < 100 ? 'e' : 'o') << i;
    }
    ASSERT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP), 0);
    EXPECT_EQ(writes(), c.dirtyFirst ? 1 : 0);
    for (int64_t i = 0; i < 2 * LS; ++i) {
      if (failed(i)) continue;
      ASSERT_EQ(file.image[static_cast<size_t>(i)], c.dirtyFirst && i < 100 ? 'e' : 'o') << i;
    }
  }
}

TEST_F(CacheCopy, ReadThatCannotBeCopiedReportsIt) {
  std::vector<uint8_t> r(1000);
  int64_t moved = 0;
  g_failUserCopies = 1;
  EXPECT_NE(io(0, 0, r, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(stats.cache.bytesRead, 0u);
}

}  // namespace
