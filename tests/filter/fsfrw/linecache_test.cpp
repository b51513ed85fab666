// The line cache against a scripted back end: priming, write-back, the
// sequential trim, punting, and what a failing back end leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "filter/linecache.h"

namespace {

// Drives the line cache through its entry points with a scripted file behind it, then checks the
// bytes handed back, the calls that reached the back end, and the state of the handle's lines and
// counters. The fixture opens one handle with 64 KiB lines and a budget of sixteen of them. Tests
// that need other settings change config after the open and before the request concerned, which
// works because the cache was given a pointer to it. Requests go through io(), and a test makes
// the back end fail by setting failReads or failWrites on the fake.
constexpr int64_t LS = 65536;

struct LineCache : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FakeBackEnd file;
  CacheHandle* cp = nullptr;

  void SetUp() override {
    fsf_fillCacheDefaults(&config.cache);
    config.cache.lineSize = LS;
    config.cache.maxMemory = 16 * LS;
    cache_init(&config.cache, &stats.cache);
    ASSERT_EQ(cache_open(&cp, handle(file)), 0);
  }
  void TearDown() override {
    if (cp) cache_close(cp);
  }
  static UnixOpenHandle* handle(FakeBackEnd& f) { return reinterpret_cast<UnixOpenHandle*>(&f); }
  static std::vector<uint8_t> pattern(size_t n, int seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    return v;
  }
  int32_t io(CacheHandle* h, int32_t op, int64_t at, std::vector<uint8_t>& b, int64_t* moved = nullptr) {
    VmemDesc d{reinterpret_cast<uintptr_t>(b.data()), b.size(), VMEM_ADDR_USER, 1};
    int64_t n = static_cast<int64_t>(b.size());
    const int32_t r = cache_io(h, op, &d, at, &n);
    if (moved) *moved = n;
    return r;
  }
  // As if the open's previous transfer had ended at `at`: one starting there
  // continues it and may make a line.
  void follow(int64_t at) { cp->nextOffset = at; }
  int reads() const {
    int n = 0;
    for (const auto& c : file.calls) n += c.op == 0;
    return n;
  }
};

TEST_F(LineCache, SequentialReadOfFourMiBIn64KiBPieces) {
  config.cache.lineSize = 1 << 20;
  config.cache.maxMemory = 31457280;
  file.image = pattern(4 << 20);
  for (int64_t at = 0; at < (4 << 20); at += 65536) {
    std::vector<uint8_t> b(65536);
    int64_t moved = 0;
    ASSERT_EQ(io(cp, 0, at, b, &moved), 0);
    ASSERT_EQ(moved, 65536);
    ASSERT_EQ(std::memcmp(b.data(), file.image.data() + at, 65536), 0) << at;
    ASSERT_LE(cp->count, 3);
  }
  ASSERT_EQ(file.calls.size(), 4u);  // one priming read per MiB
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(file.calls[i].offset, static_cast<int64_t>(i) << 20);
    EXPECT_EQ(file.calls[i].count, 1 << 20);
  }
  EXPECT_EQ(stats.cache.bytesRead, 4u << 20);
  EXPECT_EQ(stats.cache.timesSequential, 3);
  EXPECT_EQ(stats.cache.timesNotSequential, 0);
  EXPECT_EQ(cache_close(cp), 0);
  cp = nullptr;
  EXPECT_EQ(stats.cache.bytesBenefited, 60u * 65536);  // all but the request that made each line
  EXPECT_EQ(g_BrimvexLive.cacheMemoryInUse.load(), 0u);
}

// A transfer that neither continues the open's previous one nor finds a
// line moves exactly its own range; one that continues primes a line that
// serves what follows.
TEST_F(LineCache, OnlyAContinuingTransferPrimesALine) {
  config.cache.lineSize = 1 << 20;
  config.cache.maxMemory = 31457280;
  file.image = pattern(8 << 20);
  struct Step {
    int32_t op;
    int64_t at;
    int64_t n;
    int64_t callAt, callCount;  // the back end's transfer, -1 none
  } steps[] = {
      {0, 5 << 20, 4096, 5 << 20, 4096},                  // random: its own range
      {0, (2 << 20) + 8192, 4096, (2 << 20) + 8192, 4096},  // random again
      {0, (2 << 20) + 12288, 4096, 2 << 20, 1 << 20},       // continues: the line
      {0, (2 << 20) + 65536, 4096, -1, -1},                 // the line serves it
      {1, 7 << 20, 4096, 7 << 20, 4096},                    // a random write too
      {0, (2 << 20) + 4096, 4096, -1, -1},                  // in the line, not continuing
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at);
    file.calls.clear();
    std::vector<uint8_t> b(static_cast<size_t>(st.n), 'w');
    int64_t moved = 0;
    ASSERT_EQ(io(cp, st.op, st.at, b, &moved), 0);
    EXPECT_EQ(moved, st.n);
    if (st.callAt < 0) {
      EXPECT_TRUE(file.calls.empty());
    } else {
      ASSERT_EQ(file.calls.size(), 1u);
      EXPECT_EQ(file.calls[0].op, st.op);
      EXPECT_EQ(file.calls[0].offset, st.callAt);
      EXPECT_EQ(file.calls[0].count, st.callCount);
    }
    if (st.op == 0) {
      EXPECT_EQ(std::memcmp(b.data(), file.image.data() + st.at, static_cast<size_t>(st.n)), 0);
    }
  }
  EXPECT_EQ(file.image[7 << 20], 'w');
  EXPECT_EQ(cp->count, 1);
}

TEST_F(LineCache, WriteAtALineStartNeedsNoReadAndServesReads) {
  file.image = pattern(3 * LS);
  std::vector<uint8_t> w(4096, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  EXPECT_TRUE(file.calls.empty());
  std::vector<uint8_t> r(4096);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 0, r, &moved), 0);
  EXPECT_EQ(moved, 4096);
  EXPECT_EQ(r, w);
  EXPECT_TRUE(file.calls.empty());
  // Further on, the rest of the line is read from the file first.
  ASSERT_EQ(io(cp, 0, 8192, r, &moved), 0);
  ASSERT_EQ(file.calls.size(), 1u);
  // The fill starts where the written data ends. Reading from the line's start would put the
  // file's old bytes over the 'w' bytes that are not yet written back. The count is 65536 - 4096 =
  // 61440.
  EXPECT_EQ(file.calls[0].offset, 4096);
  EXPECT_EQ(file.calls[0].count, LS - 4096);
  EXPECT_EQ(std::memcmp(r.data(), file.image.data() + 8192, 4096), 0);
  ASSERT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP), 0);
  EXPECT_EQ(file.image[0], 'w');
  EXPECT_EQ(file.image[4096], pattern(3 * LS)[4096]);
}

TEST_F(LineCache, ReadAtTheValidEndOfAWrittenLineFillsTheGap) {
  file.image = pattern(2 * LS);
  std::vector<uint8_t> w(4096, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  std::vector<uint8_t> r(4096);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 4096, r, &moved), 0);
  EXPECT_EQ(moved, 4096);
  EXPECT_EQ(std::memcmp(r.data(), file.image.data() + 4096, 4096), 0);
  // A read that runs past the valid part gets the file's bytes too.
  std::vector<uint8_t> w2(100, 'x');
  follow(LS);
  ASSERT_EQ(io(cp, 1, LS, w2), 0);
  std::vector<uint8_t> r2(300);
  ASSERT_EQ(io(cp, 0, LS, r2, &moved), 0);
  EXPECT_EQ(moved, 300);
  EXPECT_EQ(r2[99], 'x');
  EXPECT_EQ(r2[100], file.image[LS + 100]);
  EXPECT_EQ(stats.cache.bytesRead, 4096u + 300u);
}

TEST_F(LineCache, ReadAcrossTwoLinesLandsInPlace) {
  file.image = pattern(3 * LS);
  std::vector<uint8_t> a(100);
  ASSERT_EQ(io(cp, 0, LS + 10, a), 0);  // the later line is made first
  std::vector<uint8_t> b(8192);
  int64_t moved = 0;
  // The range starts at 61440 and takes 4096 bytes from each line. The lines were made in the
  // opposite order, so each piece has to be placed by its file offset and not by its place in the
  // list.
  ASSERT_EQ(io(cp, 0, LS - 4096, b, &moved), 0);
  EXPECT_EQ(moved, 8192);
  EXPECT_EQ(std::memcmp(b.data(), file.image.data() + LS - 4096, 8192), 0);
}

TEST_F(LineCache, ReadPastTheEndStopsAtTheValidData) {
  file.image = pattern(5000);
  std::vector<uint8_t> b(8192);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 4096, b, &moved), 0);
  // The file ends at 5000, so 5000 - 4096 = 904 bytes are left. A read wholly past the end moves
  // nothing and still succeeds.
  EXPECT_EQ(moved, 904);
  ASSERT_EQ(io(cp, 0, 6000, b, &moved), 0);
  EXPECT_EQ(moved, 0);
}

// A request as large as a line is not cached. The 100 dirty bytes must reach the file before the
// direct read, or the caller would get the file's older bytes, and the line is gone afterwards.
TEST_F(LineCache, LineSizedRequestBypassesAfterWritingBackItsLines) {
  file.image = pattern(2 * LS);
  std::vector<uint8_t> w(100, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  std::vector<uint8_t> big(LS);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 0, big, &moved), 0);
  ASSERT_EQ(file.calls.size(), 2u);  // the write-back, then the read
  EXPECT_EQ(file.calls[0].op, 1);
  EXPECT_EQ(cp->count, 0);
  EXPECT_EQ(big[0], 'w');
}

TEST_F(LineCache, TruncateThenExtendingWriteReadsZeros) {
  file.image.assign(LS, 'o');
  std::vector<uint8_t> r(4096);
  ASSERT_EQ(io(cp, 0, 0, r), 0);
  ASSERT_EQ(cache_setSize(cp, 100), 0);
  // The test cuts the fake itself to match the size just given to the cache. The write at 200 then
  // leaves a hole from 100 to 199, which must read as zeros and not as the 'o' bytes the line held
  // before the cut.
  file.image.resize(100);
  std::vector<uint8_t> w(10, 'n');
  ASSERT_EQ(io(cp, 1, 200, w), 0);
  std::vector<uint8_t> back(210);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 0, back, &moved), 0);
  EXPECT_EQ(moved, 210);
  EXPECT_EQ(back[99], 'o');
  for (int i = 100; i < 200; ++i) ASSERT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[200], 'n');
}

TEST_F(LineCache, SetSizeCutsValidLengthsAndKeepsDirtyFlags) {
  file.image = pattern(3 * LS);
  std::vector<uint8_t> w(100, 'w');
  follow(10);
  ASSERT_EQ(io(cp, 1, 10, w), 0);
  std::vector<uint8_t> r(100);
  follow(LS + 10);
  ASSERT_EQ(io(cp, 0, LS + 10, r), 0);
  ASSERT_EQ(cp->count, 2);
  ASSERT_EQ(cache_setSize(cp, 50), 0);
  CacheLine* later = cp->lines;
  CacheLine* first = later->next;
  EXPECT_EQ(first->nbytes, 50);
  EXPECT_EQ(first->dirty, 1u);
  EXPECT_EQ(later->nbytes, 0);
  int64_t moved = 0;
  ASSERT_EQ(io(cp, 0, 0, r, &moved), 0);
  EXPECT_EQ(moved, 50);
}

TEST_F(LineCache, UnusableSettingsGoStraightToTheBackEnd) {
  // The cases are a zero line size, one that is negative as a signed 32-bit value, a zero budget,
  // and one that is negative as a signed 64-bit value. In each the request must arrive with its
  // own count of 100, not widened to a line.
  struct Case {
    uint32_t lineSize;
    uint64_t maxMemory;
  } cases[] = {{0, 16 * LS}, {0x80000000u, 16 * LS}, {static_cast<uint32_t>(LS), 0},
               {static_cast<uint32_t>(LS), 0x8000000000000000ull}};
  file.image = pattern(LS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineSize);
    config.cache.lineSize = c.lineSize;
    config.cache.maxMemory = c.maxMemory;
    file.calls.clear();
    std::vector<uint8_t> b(100);
    int64_t moved = 0;
    ASSERT_EQ(io(cp, 0, 10, b, &moved), 0);
    EXPECT_EQ(moved, 100);
    EXPECT_EQ(cp->count, 0);
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0].count, 100);
  }
}

TEST_F(LineCache, HugeBudgetStillCaches) {
  config.cache.maxMemory = 1ull << 62;
  file.image = pattern(LS);
  std::vector<uint8_t> b(100);
  follow(10);
  ASSERT_EQ(io(cp, 0, 10, b), 0);
  EXPECT_EQ(cp->count, 1);
  EXPECT_EQ(cache_settingsValid(LS, 0), 0);
  EXPECT_EQ(cache_settingsValid(0, 1 << 20), 0);
  EXPECT_EQ(cache_settingsValid(-5, 1 << 20), 0);
  EXPECT_EQ(cache_settingsValid(1 << 20, 1 << 20), 0);
  EXPECT_EQ(cache_settingsValid(1 << 20, 31457280), 1);
}

TEST_F(LineCache, ShortMemoryPuntsTheFilesLines) {
  file.image = pattern(4 * LS);
  config.cache.maxMemory = LS + LS / 20;  // one line is above 100/110 of it
  std::vector<uint8_t> w(100, 'p');
  follow(10);
  ASSERT_EQ(io(cp, 1, 10, w), 0);
  EXPECT_EQ(cp->count, 1);
  EXPECT_EQ(stats.cache.timesPunted, 0);
  std::vector<uint8_t> r(100);
  follow(2 * LS);
  ASSERT_EQ(io(cp, 0, 2 * LS, r), 0);
  EXPECT_EQ(stats.cache.timesPunted, 1);
  for (int i = 10; i < 110; ++i) ASSERT_EQ(file.image[i], 'p') << i;  // written back when punted
  ASSERT_EQ(cp->count, 1);
  EXPECT_EQ(cp->lines->offset, 2 * LS);
  EXPECT_EQ(std::memcmp(r.data(), file.image.data() + 2 * LS, 100), 0);
}

// A failed write-back keeps the line dirty, fails the request that needed
// it, and the data reaches the file once the back end works again.
TEST_F(LineCache, FailedWriteBackLosesNothing) {
  file.image = pattern(2 * LS);
  std::vector<uint8_t> w(100, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  // One failure only: the next write fails and the one after it works, which lets the flush below
  // succeed with the same data.
  file.failWrites = 1;
  std::vector<uint8_t> big(LS);
  int64_t moved = 0;
  EXPECT_EQ(io(cp, 0, 0, big, &moved), file.error);  // the bypass needed the write-back
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(cp->count, 1);
  EXPECT_EQ(reads(), 0);  // the direct read, which would miss the line's data, was not made
  EXPECT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_KEEP), 0);
  EXPECT_EQ(file.image[0], 'w');
  EXPECT_EQ(cache_close(cp), 0);  // reported once, by the request
  cp = nullptr;
}

TEST_F(LineCache, FailedFlushIsReportedAndRetried) {
  std::vector<uint8_t> w(100, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  file.failWrites = 1;
  EXPECT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP), file.error);
  // The line holds the only copy of the data, so a flush that was asked to drop it must keep it
  // when the write fails.
  EXPECT_EQ(cp->count, 1);
  EXPECT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP), 0);
  EXPECT_EQ(cp->count, 0);
  EXPECT_EQ(file.image[99], 'w');
}

TEST_F(LineCache, TrimWriteBackFailureIsReportedOnceToItsOwnFile) {
  FakeBackEnd other;
  other.image = pattern(LS);
  CacheHandle* op = nullptr;
  ASSERT_EQ(cache_open(&op, handle(other)), 0);
  std::vector<uint8_t> w(LS / 2, 's');
  for (int64_t at = 0; at < 2 * LS; at += LS / 2) ASSERT_EQ(io(cp, 1, at, w), 0);
  file.failWrites = 1;
  // The failed write belongs to older data, so this request still succeeds. The error is kept on
  // the handle for its next request, and the line stays, which makes three.
  ASSERT_EQ(io(cp, 1, 2 * LS, w), 0);  // the third line: the oldest's write-back fails
  EXPECT_EQ(cp->count, 3);
  // The other file knows nothing of it.
  std::vector<uint8_t> r(100);
  EXPECT_EQ(io(op, 0, 0, r), 0);
  EXPECT_EQ(cache_close(op), 0);
  // This file: the next request reports it and moves nothing, the one after works.
  int64_t moved = 0;
  EXPECT_EQ(io(cp, 0, 0, r, &moved), file.error);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(io(cp, 0, 0, r, &moved), 0);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(r[0], 's');
  EXPECT_EQ(cache_close(cp), 0);
  cp = nullptr;
  ASSERT_GE(file.image.size(), static_cast<size_t>(2 * LS + LS / 2));
  // All 2.5 lines, 163840 bytes, must arrive, including the line whose first write-back failed.
  for (int64_t i = 0; i < 2 * LS + LS / 2; ++i) ASSERT_EQ(file.image[i], 's') << i;
}

TEST_F(LineCache, CloseReportsWhatCouldNotBeWrittenBack) {
  std::vector<uint8_t> w(100, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  file.failWrites = 100;
  EXPECT_EQ(cache_close(cp), file.error);
  cp = nullptr;
  EXPECT_EQ(g_BrimvexLive.cacheFilesInUse.load(), 0u);
}

TEST_F(LineCache, FailedGapFillFailsTheRequestAndLeavesTheLine) {
  file.image = pattern(LS);
  std::vector<uint8_t> w(4096, 'w');
  ASSERT_EQ(io(cp, 1, 0, w), 0);
  file.failReads = 1;
  std::vector<uint8_t> r(100);
  int64_t moved = 0;
  EXPECT_EQ(io(cp, 0, 8192, r, &moved), file.error);
  EXPECT_EQ(moved, 0);
  ASSERT_EQ(cp->count, 1);
  // A failed fill must leave the valid length and the notPrimed mark as they were, so that the
  // next read tries the fill again. The error went to the request, and keeping it on the handle
  // too would fail that next read.
  EXPECT_EQ(cp->lines->nbytes, 4096);
  EXPECT_EQ(cp->lines->notPrimed, 1u);
  EXPECT_EQ(cp->error, 0);
  // The written data is intact and the next read fills the gap.
  std::vector<uint8_t> r2(8192);
  ASSERT_EQ(io(cp, 0, 0, r2, &moved), 0);
  EXPECT_EQ(moved, 8192);
  EXPECT_EQ(r2[4095], 'w');
  EXPECT_EQ(r2[4096], file.image[4096]);
}

TEST_F(LineCache, FailedPrimingMakesNoLineAndIsReportedOnce) {
  file.image = pattern(LS);
  file.failReads = 1;
  std::vector<uint8_t> r(100);
  int64_t moved = 0;
  EXPECT_EQ(io(cp, 0, 10, r, &moved), file.error);
  // A line kept after a failed priming could serve bytes that were never read.
  EXPECT_EQ(cp->count, 0);
  EXPECT_EQ(io(cp, 0, 10, r, &moved), 0);
  EXPECT_EQ(moved, 100);
}

// Copies to and from the caller's buffer fail while one of these lives.
struct FailingCopies {
  FailingCopies() { g_failUserCopies = 1; }
  ~FailingCopies() { g_failUserCopies = 0; }
};

TEST_F(LineCache, WriteThatCannotBeCopiedLeavesTheFileAsItWas) {
  const struct {
    const char* what;
    int64_t at;
    bool readFirst;   // the line is made clean by a read first
    bool dirtyFirst;  // the line already holds a write of its own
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
    ASSERT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_DROP), 0);
    file = FakeBackEnd{};
    file.image.assign(2 * LS, 'o');
    std::vector<uint8_t> r(100);
    follow(0);
    if (c.readFirst) {
      ASSERT_EQ(io(cp, 0, 0, r), 0);
    }
    std::vector<uint8_t> early(100, 'e');
    if (c.dirtyFirst) {
      ASSERT_EQ(io(cp, 1, 0, early), 0);
    }
    std::vector<uint8_t> w(1000, 'w');
    int64_t moved = 0;
    follow(c.at);
    {
      FailingCopies failing;
      EXPECT_NE(io(cp, 1, c.at, w, &moved), 0);
    }
    EXPECT_EQ(moved, 0);
    const auto want = [&c](int64_t i) -> int {
      if (c.dirtyFirst && i >= c.at && i < c.at + 1000) return -1;  // either
      return c.dirtyFirst && i < 100 ? 'e' : 'o';
    };
    // What the cache serves, piece by piece through the line.
    for (int64_t at = 0; at < LS; at += 4096) {
      std::vector<uint8_t> piece(4096);
      ASSERT_EQ(io(cp, 0, at, piece, &moved), 0);
      ASSERT_EQ(moved, 4096);
      for (int64_t i = 0; i < 4096; ++i) {
        if (want(at + i) >= 0) {
          ASSERT_EQ(piece[static_cast<size_t>(i)], want(at + i)) << at + i;
        }
      }
    }
    ASSERT_EQ(cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP), 0);
    int writes = 0;
    for (const auto& call : file.calls) writes += call.op == 1;
    EXPECT_EQ(writes, c.dirtyFirst ? 1 : 0);
    for (int64_t i = 0; i < 2 * LS; ++i) {
      if (want(i) >= 0) {
        ASSERT_EQ(file.image[static_cast<size_t>(i)], want(i)) << i;
      }
    }
  }
}

TEST_F(LineCache, ReadThatCannotBeCopiedReportsIt) {
  file.image = pattern(LS);
  std::vector<uint8_t> r(1000);
  int64_t moved = 0;
  {
    FailingCopies failing;
    EXPECT_NE(io(cp, 0, 0, r, &moved), 0);
  }
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(stats.cache.bytesRead, 0u);
}

}  // namespace
