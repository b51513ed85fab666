/*
 * Tests the tagged allocator by its return values, its log lines and the guard words around a
 * block. Many tests note the bytes in use first and compare at the end, which reveals a leak
 * without assuming that the total starts at zero. Blocks are also damaged on purpose, freed twice
 * or freed from several threads, to show that the accounting holds. One test destroys the whole
 * heap and then allocates again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logfile.h"
#include "runtime/sanmem.h"

namespace {

uint32_t inUse() {
  // Both start at 1, so the second value passes only if the call really stores a 0.
  uint32_t used = 1, second = 1;
  sanmem_stats(&used, &second);
  EXPECT_EQ(second, 0u);
  return used;
}

// Copying the bytes avoids a misaligned or wrongly typed read.
uint32_t load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Fields of the level-10 allocation line.
struct AllocLine {
  void* p = nullptr;
  int size = 0;
  int header = 0;
  void* orig = nullptr;
};

// Searches from the end to get the newest allocation. Without a match the fields stay null and
// zero, and the caller's comparison with its pointer fails.
AllocLine lastAllocLine(const std::string& log) {
  AllocLine a;
  size_t pos = log.rfind("sanmem_memalign\tp:");
  if (pos == std::string::npos) return a;
  char tag[8];
  int used;
  std::sscanf(log.c_str() + pos, "sanmem_memalign\tp:%p size:%d tag:%4s used:%d sizeofMem:%d orig:%p",
              &a.p, &a.size, tag, &used, &a.header, &a.orig);
  return a;
}

TEST(Sanmem, ZeroedBlockLayoutTagAndCount) {
  // The line parsed below is logged at level 10, so a lower threshold would leave nothing to
  // parse.
  LogCapture log(LOG_Debug1);
  uint32_t before = inUse();
  // A negative alignment asks for zeroed memory aligned to its magnitude, here 8.
  auto* p = static_cast<unsigned char*>(sanmem_memalign(-8, 100, "abcd"));
  ASSERT_NE(p, nullptr);
  AllocLine a = lastAllocLine(log.text());
  EXPECT_EQ(a.p, p);
  EXPECT_EQ(p - static_cast<unsigned char*>(a.orig), a.header);
  // The request of 100 is rounded up to 104 and followed by a 4-byte guard. The header spans the
  // distance from the raw allocation to p, alignment padding included.
  EXPECT_EQ(a.size, a.header + 104 + 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_EQ(inUse(), before + static_cast<uint32_t>(a.size));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
  // The end guard sits after the rounded size, at 104 and not at 100. Its counterpart fills the
  // four bytes just before p.
  EXPECT_EQ(load32(p + 104), 0xFEABBAEFu);
  EXPECT_EQ(load32(p - 4), 0xABCDDCBAu);
  char tag[5] = "????";
  EXPECT_EQ(sanmem_gettag(p, tag), tag);
  EXPECT_STREQ(tag, "abcd");
  // The result is the size requested, not the rounded or total size.
  EXPECT_EQ(sanmem_free(p), 100);
  EXPECT_EQ(inUse(), before);
  EXPECT_NE(log.text().find("sanmem_free\tp:"), std::string::npos);

  // Only the first four characters name the block; a shorter text is padded.
  for (auto [given, kept] : {std::pair{"wxyz-long", "wxyz"}, std::pair{"ab", "ab"}}) {
    void* q = sanmem_memalign(8, 1, given);
    ASSERT_NE(q, nullptr);
    char t[5] = "????";
    EXPECT_STREQ(sanmem_gettag(q, t), kept);
    EXPECT_EQ(sanmem_free(q), 1);
  }
}

TEST(Sanmem, AlignmentsAcceptedAndRefused) {
  LogCapture log(LOG_Error);
  // Powers of two from 8 to 8192 are accepted with either sign, and a size of 0 still yields a
  // block. 4 is too small, 16384 too large and 24 no power of two.
  struct Case {
    int32_t align;
    uint32_t size;
    bool ok;
  } cases[] = {
      {8, 0, true},     {16, 5, true},    {512, 1, true},    {-512, 4096, true}, {4096, 3, true},
      {8192, 10, true}, {-8192, 3000, true}, {20000, 10, false}, {-20000, 10, false}, {16384, 10, false},
      {0, 10, false},   {4, 10, false},   {-1, 10, false},   {24, 10, false},    {INT32_MIN, 10, false},
  };
  uint32_t before = inUse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    auto* p = static_cast<unsigned char*>(sanmem_memalign(c.align, c.size, "alig"));
    if (!c.ok) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(inUse(), before);
      continue;
    }
    ASSERT_NE(p, nullptr);
    // INT32_MIN, whose negation would overflow, does not get here: refused cases have left the
    // loop body above.
    uint32_t mag = c.align < 0 ? static_cast<uint32_t>(-c.align) : static_cast<uint32_t>(c.align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % mag, 0u);
    if (c.align < 0) {
      for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
    }
    // Writing the full request must not disturb the end guard or the header, or the free below
    // would suffer.
    std::memset(p, 0x5A, c.size);  // the whole request is usable
    EXPECT_EQ(sanmem_free(p), static_cast<int32_t>(c.size));
  }
  EXPECT_EQ(inUse(), before);
}

TEST(Sanmem, OverflowingSizesAreRefused) {
  LogCapture log(LOG_Error);
  uint32_t before = inUse();
  // The total must not wrap in 32 bits. UINT32_MAX - 8 rounds up to 4294967288; the end guard and
  // the four guard bytes before the block alone bring that to 2^32. A wrapped total would be
  // small, and the caller would get far less memory than requested.
  for (auto [align, size] : {std::pair{8, UINT32_MAX}, std::pair{8, UINT32_MAX - 8}, std::pair{-8192, UINT32_MAX - 8000},
                             std::pair{512, UINT32_MAX - 100}}) {
    EXPECT_EQ(sanmem_memalign(align, size, "huge"), nullptr) << size;
  }
  EXPECT_EQ(inUse(), before);
  EXPECT_EQ(countOf(log.text(), "Error sol_sanmem malloc failed size:"), 4);
}

TEST(Sanmem, OverrunIsReportedAndTheBlockStillFreed) {
  LogCapture log(LOG_Error);
  uint32_t before = inUse();
  // Both 13 and 16 round to 16, so the end guard starts at offset 16. A write at 15 after a
  // request of 13 lands in the padding and goes unnoticed.
  struct Case {
    uint32_t size;
    uint32_t poke;  // offset written past the request
    bool reported;
  } cases[] = {{13, 16, true}, {16, 16, true}, {13, 15, false}};
  for (const auto& c : cases) {
    log.clear();
    auto* p = static_cast<unsigned char*>(sanmem_memalign(8, c.size, "ovrn"));
    ASSERT_NE(p, nullptr);
    // 0x11 differs from each byte of the guard 0xFEABBAEF, so the write is sure to change it.
    p[c.poke] = 0x11;
    // The damage is logged, but the block is still released and its size returned.
    EXPECT_EQ(sanmem_free(p), static_cast<int32_t>(c.size));
    EXPECT_EQ(countOf(log.text(), "Error Memory Corruption: End of memory was over written!! tag:ovrn\n"),
              c.reported ? 1 : 0)
        << c.size << "+" << c.poke;
  }
  EXPECT_EQ(inUse(), before);
}

TEST(Sanmem, ForeignNullAndRepeatedFrees) {
  LogCapture log(LOG_Error);
  EXPECT_EQ(sanmem_free(nullptr), 0);
  EXPECT_EQ(log.text(), "");

  alignas(16) unsigned char foreign[64] = {};
  // The offset of 32 leaves zeroed bytes of the array in front of the pointer, where the allocator
  // looks for its guard.
  EXPECT_EQ(sanmem_free(foreign + 32), -1);
  EXPECT_NE(log.text().find("Error sanmem_free could not locate the proper memory: 0x"), std::string::npos);
  char tag[5] = "keep";
  // For a pointer it does not recognize, the call returns the buffer with its old content.
  EXPECT_STREQ(sanmem_gettag(foreign + 32, tag), "keep");
  EXPECT_STREQ(sanmem_gettag(nullptr, tag), "keep");

  // A block whose header was cleared by a free is refused again. The raw memory
  // is kept here so the second call reads live bytes.
  uint32_t before = inUse();
  auto* p = static_cast<unsigned char*>(sanmem_memalign(8, 24, "twic"));
  ASSERT_NE(p, nullptr);
  uint32_t during = inUse();
  unsigned char saved[4];
  std::memcpy(saved, p - 4, 4);
  // Clears the guard word in front of the block, without which a free does not accept the pointer.
  std::memset(p - 4, 0, 4);
  log.clear();
  EXPECT_EQ(sanmem_free(p), -1);
  EXPECT_EQ(countOf(log.text(), "could not locate the proper memory"), 1);
  EXPECT_EQ(inUse(), during);  // nothing changed
  // With the guard back in place the same block can be freed normally, so the test leaks nothing.
  std::memcpy(p - 4, saved, 4);
  EXPECT_EQ(sanmem_free(p), 24);
  EXPECT_EQ(inUse(), before);
#if !defined(__SANITIZE_ADDRESS__)
  // Without a sanitizer the real double free is exercised as well.
  void* q = sanmem_memalign(8, 8, "dbl_");
  ASSERT_NE(q, nullptr);
  void* keep = sanmem_memalign(8, 8, "hold");  // keeps q's memory from being reused at once
  EXPECT_EQ(sanmem_free(q), 8);
  EXPECT_EQ(sanmem_free(q), -1);
  sanmem_free(keep);
#endif
}

TEST(Sanmem, WalkListsNewestFirstAndDestroyFreesAll) {
  LogCapture log(LOG_Print);
  void* a = sanmem_memalign(8, 10, "blkA");
  void* b = sanmem_memalign(512, 20, "blkB");
  void* c = sanmem_memalign(-8, 30, "blkC");
  ASSERT_TRUE(a && b && c);
  sanmem_walk();
  std::string text = log.text();
  EXPECT_EQ(text.find("Print **************** sanmem_walk Start ****************\n"), 0u);
  size_t pa = text.find("tag:blkA align:8 request:10\n");
  size_t pb = text.find("tag:blkB align:512 request:20\n");
  // The walk shows the magnitude of the alignment: -8 was requested, 8 is listed.
  size_t pc = text.find("tag:blkC align:8 request:30\n");
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pb, std::string::npos);
  ASSERT_NE(pc, std::string::npos);
  // A smaller offset means listed earlier, so the last block allocated comes first.
  EXPECT_LT(pc, pb);
  EXPECT_LT(pb, pa);
  EXPECT_NE(text.find("sanmem_walk Complete"), std::string::npos);

  log.level() = LOG_Info;
  log.clear();
  // Releases a, b and c as well, so they must not be used or freed after this point. Blocks still
  // held from elsewhere would be listed too, hence at least 3 below.
  sanmem_destroy();
  text = log.text();
  EXPECT_GE(countOf(text, "Info sanmem_destroy\tp:"), 3);
  EXPECT_NE(text.find("Info MEM_destroy Start\n"), std::string::npos);
  EXPECT_NE(text.find("Info MEM_destroy Complete\n"), std::string::npos);
  EXPECT_EQ(inUse(), 0u);

  log.level() = LOG_Print;
  log.clear();
  sanmem_walk();
  // With the heap empty, the walk prints no block lines, just its frame and a total of 0.
  EXPECT_EQ(countOf(log.text(), "current:"), 0);
  EXPECT_NE(log.text().find("sanmem_walk total memory:0\n"), std::string::npos);

  // Still usable afterwards.
  void* d = sanmem_memalign(8, 4, "aftr");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(sanmem_free(d), 4);
  EXPECT_EQ(sanmem_realloc(nullptr), nullptr);
  EXPECT_EQ(sanmem_check(), 0);
}

TEST(Sanmem, ConcurrentAllocationsKeepTheCount) {
  uint32_t before = inUse();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> held;
      for (int i = 0; i < 500; ++i) {
        // Alternates plain and zeroed blocks; i % 97 + t gives sizes from 0 to 103.
        held.push_back(sanmem_memalign((i & 1) ? -8 : 64, static_cast<uint32_t>(i % 97 + t), "thrd"));
        // Freeing the oldest of 17 held blocks mixes frees with allocations and takes blocks out
        // in a different order than the newest-first listing.
        if (held.size() > 16) {
          EXPECT_GE(sanmem_free(held.front()), 0);
          held.erase(held.begin());
        }
      }
      for (void* p : held) EXPECT_GE(sanmem_free(p), 0);
    });
  }
  for (auto& th : threads) th.join();
  // An update lost between threads would leave the total off, even if each call succeeded.
  EXPECT_EQ(inUse(), before);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Sanmem, RacingFreesOfOneBlockFreeItOnce) {
  LogCapture log(LOG_Error);
  uint32_t before = inUse();
  for (int round = 0; round < 300; ++round) {
    void* p = sanmem_memalign(8, 40, "race");
    void* keep = sanmem_memalign(8, 40, "hold");  // keeps p's memory from being reused at once
    ASSERT_TRUE(p && keep);
    std::atomic<int> ready{0};
    int32_t results[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until both threads have arrived, so that the two frees overlap instead of running
        // one after the other.
        while (ready.load() < 2) {
        }
        results[t] = sanmem_free(p);
      });
    }
    for (auto& th : threads) th.join();
    // One thread must get the size 40 and the other -1. The two checks together rule out a double
    // success, a double refusal and other results.
    ASSERT_EQ((results[0] == 40) + (results[1] == 40), 1) << results[0] << " " << results[1];
    ASSERT_EQ((results[0] == -1) + (results[1] == -1), 1) << results[0] << " " << results[1];
    sanmem_free(keep);
  }
  EXPECT_EQ(inUse(), before);
}
#endif

TEST(Sanmem, OwnerReleasesOnScopeExit) {
  uint32_t before = inUse();
  {
    sanmem_ptr<int> p(static_cast<int*>(sanmem_memalign(-8, sizeof(int) * 4, "raii")));
    ASSERT_TRUE(p);
    // Compares with greater-than because the block also takes up room for its header and guard.
    EXPECT_GT(inUse(), before);
  }
  // Leaving the scope must have freed the block through the owner, since the test makes no call to
  // sanmem_free.
  EXPECT_EQ(inUse(), before);
}

}  // namespace
