// The open-file table, the core's locks, SharedSem and the lease clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "runtime/osl_testing.h"
#include "runtime/sanmem.h"
#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

// Makes a record that is not in the table yet, with one open counted and its three locks created.
// After a successful addOrIncrement the table answers for it. If the table is full, the caller
// still owns it and must dispose of it.
IR* makeIR(uint64_t inode, uint64_t inode2 = 0) {
  auto* ir = static_cast<IR*>(sanmem_memalign(-8, sizeof(IR), "IR__"));
  ir->inode = inode;
  ir->inode2 = inode2;
  ir->openCount = 1;
  ir->mapLock = sharedsem_CreateWithTag(1, "mapsem2");
  ir->sizeLock = sharedsem_CreateWithTag(1, "zlock");
  ir->fileSem = OSL_SemCreate(1);
  return ir;
}

// Reads the table without its lock, so call it only while no other thread opens or closes. It also
// counts a closed record that still has users, which findAnyIR no longer reports.
int usedSlots() {
  int n = 0;
  for (IR* ir : IRs) n += ir != nullptr;
  return n;
}

struct Core : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  void SetUp() override { ASSERT_EQ(fsf_initialize(&config, &stats), 0); }
  void TearDown() override {
    fsf_shutdown();
    // Done after every test, so a frozen clock set by one cannot reach the next.
    OSL_SetClockForTest(nullptr);
  }
};

TEST_F(Core, InitializeFillsDefaultsOnlyOnce) {
  EXPECT_EQ(g_BrimvexConfig, &config);
  EXPECT_EQ(g_BrimvexStats, &stats);
  EXPECT_EQ(config.initialised, 1u);
  EXPECT_EQ(config.renew, 10000u);
  EXPECT_NE(mapsem, nullptr);
  EXPECT_NE(getVolSem, nullptr);
  EXPECT_NE(bigALock, nullptr);
  FsfConfig mine{};
  // A config that already says it is initialised, with a renew of its own. The second call must
  // leave both alone instead of writing the default 10000, and must keep the first call's
  // semaphores, on which threads could already be sleeping.
  mine.initialised = 7;
  mine.renew = 3;
  FsfConfig before = mine;
  OslSemaphore sem = mapsem;
  fsf_initialize(&mine, &stats);
  EXPECT_EQ(std::memcmp(&mine, &before, sizeof(mine)), 0);
  EXPECT_EQ(mapsem, sem);
}

TEST_F(Core, OpensOfOneFileCollapseIntoOneRecord) {
  IR* first = addOrIncrement(makeIR(42));
  ASSERT_NE(first, nullptr);
  IR* second = addOrIncrement(makeIR(42));  // the new record is disposed of
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->openCount, 2);
  EXPECT_EQ(usedSlots(), 1);
  // This lookup, with 1 as its last argument, counts an open: 2 becomes 3. The plain fsf_findIR
  // below leaves the count alone, so exactly three closes are needed.
  EXPECT_EQ(fsf_findIR_(42, 0, 1), first);
  EXPECT_EQ(first->openCount, 3);
  EXPECT_EQ(fsf_findIR(42, 0), first);
  // The second inode number is part of the key.
  EXPECT_EQ(fsf_findIR(42, 1), nullptr);
  EXPECT_EQ(first->openCount, 3);
  EXPECT_EQ(decrementOrRemove(first), 0);
  EXPECT_EQ(decrementOrRemove(first), 0);
  EXPECT_EQ(findAnyIR(), 1);
  // A return of 1 means this close took the count from 1 to 0 and removed the record, so this
  // caller must now dispose of it.
  EXPECT_EQ(decrementOrRemove(first), 1);
  EXPECT_EQ(findAnyIR(), 0);
  disposeIR(first);
  disposeIR(nullptr);
}

TEST_F(Core, ARecordInUseOutlivesItsLastClose) {
  IR* first = addOrIncrement(makeIR(42));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(fsf_getIR(42, 1), nullptr);
  IR* held = fsf_getIR(42, 0);  // a transfer in progress
  ASSERT_EQ(held, first);
  fsf_holdIR(held);             // and an open that remembers it
  // Uses are counted apart from opens: the open count is still 1, so this one close is the last
  // although two users remain.
  ASSERT_EQ(decrementOrRemove(first), 1);
  disposeIR(first);
  // Gone for every lookup, and a new open makes a new record...
  EXPECT_EQ(fsf_findIR(42, 0), nullptr);
  EXPECT_EQ(fsf_getIR(42, 0), nullptr);
  EXPECT_EQ(findAnyIR(), 0);
  IR* next = addOrIncrement(makeIR(42));
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, first);
  EXPECT_EQ(next->openCount, 1);
  // ...but the users' record is still whole until the last gives it back.
  fsf_setFileSize(held, 4096);
  EXPECT_EQ(held->sizeHighWater, 4096);
  // The closed record keeps its slot beside the new one until both uses, from fsf_getIR and
  // fsf_holdIR, are given back. The first put therefore leaves 2 slots used and the second leaves
  // 1.
  EXPECT_EQ(usedSlots(), 2);
  fsf_putIR(held);
  EXPECT_EQ(usedSlots(), 2);
  fsf_putIR(held);
  EXPECT_EQ(usedSlots(), 1);
  EXPECT_EQ(fsf_findIR(42, 0), next);
  {
    // The reference gives its use back at the closing brace. Until then the slot stays taken and
    // the record can be read, even though it has been closed and disposed of.
    IRRef ref(fsf_getIR(42, 0));
    EXPECT_EQ(ref.get(), next);
    ASSERT_EQ(decrementOrRemove(next), 1);
    disposeIR(next);
    EXPECT_EQ(usedSlots(), 1);
    EXPECT_EQ(ref->openCount, 0);
  }
  EXPECT_EQ(usedSlots(), 0);
  fsf_putIR(nullptr);
}

TEST_F(Core, ClosesRacingTransfersNeverFreeARecordInUse) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread user([&] {
    while (!stop.load()) {
      IRRef ir(fsf_getIR(7, 0));
      // Between a close and the next open there is no record to find.
      if (ir == nullptr) continue;
      // Touches what a transfer touches; ASan sees any use after free.
      sharedsem_Down(ir->sizeLock, SHAREDSEM_SHARED);
      fsf_setFileSize(ir, ir->sizeHighWater + 1);
      sharedsem_Up(ir->sizeLock, SHAREDSEM_SHARED);
      ++seen;
    }
  });
  // Goes on past 2000 rounds until the user thread has held a record 100 times; otherwise a thread
  // that starts late could leave the race untested.
  for (int i = 0; i < 2000 || seen.load() < 100; ++i) {
    IR* ir = addOrIncrement(makeIR(7));
    ASSERT_NE(ir, nullptr);
    if (decrementOrRemove(ir) == 1) disposeIR(ir);
  }
  stop = true;
  // Joined before counting: the thread may still hold the last record, and with it a slot.
  user.join();
  EXPECT_EQ(usedSlots(), 0);
}

TEST_F(Core, TheFiveHundredAndFirstOpenFails) {
  // Distinct inodes, so no two opens share a record and each takes a slot.
  for (uint64_t i = 0; i < FSF_MAX_IRS; ++i) ASSERT_NE(addOrIncrement(makeIR(1000 + i)), nullptr);
  IR* IRsBefore[FSF_MAX_IRS];
  std::memcpy(IRsBefore, IRs, sizeof(IRs));
  IR* extra = makeIR(5000);
  EXPECT_EQ(addOrIncrement(extra), nullptr);
  EXPECT_EQ(std::memcmp(IRsBefore, IRs, sizeof(IRs)), 0);
  // The refused record is still the test's own, unlike a duplicate, which addOrIncrement disposes
  // of itself.
  disposeIR(extra);
  // A freed slot is taken again, lowest first.
  IR* third = IRs[2];
  ASSERT_EQ(decrementOrRemove(third), 1);
  disposeIR(third);
  IR* again = addOrIncrement(makeIR(6000));
  EXPECT_EQ(IRs[2], again);
}

TEST_F(Core, SetFileSizeKeepsTheHighWaterMark) {
  IR* ir = makeIR(1);
  fsf_setFileSize(ir, 5000);
  fsf_setFileSize(ir, 100);
  // The second call lowered the size to 100, but the mark keeps the largest size seen.
  EXPECT_EQ(ir->sizeHighWater, 5000);
  EXPECT_EQ(fsf_getFileSize_cb(ir), 100);
  fsf_setFileSize(nullptr, 1);
  EXPECT_EQ(fsf_getFileSize_cb(nullptr), 0);
  disposeIR(ir);
}

std::atomic<uint32_t> g_now{0};
uint32_t testClock() { return g_now.load(); }

TEST_F(Core, LeaseTimeLeftAcrossTheClockWrap) {
  OSL_SetClockForTest(testClock);
  // Time left is ms minus the elapsed time, taken modulo 2^32 and never below 0. From 0xFFFFFF00
  // to 0x10 is 0x110 = 272 ms, so 728 of 1000 remain. Comparing with an end time would fail in the
  // next row: the end wraps to 0x2E8, and 0xFFFFFF80 would look long past it although 872 ms are
  // left. An infinite lease does not count down.
  const struct {
    uint32_t start, ms, now;
    uint64_t left;
  } cases[] = {
      {1000, 5000, 1000, 5000},
      {1000, 5000, 5999, 1},
      {1000, 5000, 6000, 0},
      {1000, 5000, 900000, 0},                 // long expired
      {0xFFFFFF00u, 1000, 0x10, 1000 - 0x110},  // live across the wrap
      {0xFFFFFF00u, 1000, 0xFFFFFF80u, 872},
      {0xFFFFF000u, 100, 0x10, 0},              // expired across the wrap
      {0xFFFFFF00u, FSF_INFINITE_LEASE_MS, 0x10, FSF_INFINITE_LEASE_MS},
      {0x10, FSF_INFINITE_LEASE_MS, 0x90000000u, FSF_INFINITE_LEASE_MS},
  };
  IR ir{};
  for (const auto& c : cases) {
    ir.leaseStart = c.start;
    ir.leaseMs = c.ms;
    g_now = c.now;
    EXPECT_EQ(timeLeftMS(&ir), c.left) << std::hex << c.start << " " << c.ms << " " << c.now;
  }
}

// Waits (with lots of room) until pred holds.
using testutil::eventually;

// Reads a waiter count under the semaphore's own mutex. Tests poll it to know that a thread is
// really queued, which a fixed sleep could not prove.
int32_t counter(SharedSem* s, int32_t SharedSem::*field) {
  OSL_SemDown(s->mutex);
  const int32_t v = s->*field;
  OSL_SemUp(s->mutex);
  return v;
}

// The stuck table lock is broken; a map lock that I/O holds stays its own,
// and the next user gets it once that I/O gives it back.
TEST_F(Core, ClearAllBreaksTheStuckTableLockAndKeepsMapLocks) {
  IR* ir = addOrIncrement(makeIR(9));
  ASSERT_NE(ir, nullptr);
  SharedSem* held = ir->mapLock;
  sharedsem_Down(held, SHAREDSEM_EXCLUSIVE);  // a map reset in progress
  fsf_lock();                                 // a holder that never comes back
  fsf_clearAll();
  EXPECT_EQ(ir->mapLock, held);
  std::atomic<bool> done{false};
  std::thread t([&] {
    fsf_lock();  // would hang on the stuck table lock
    fsf_unlock();
    sharedsem_Down(ir->mapLock, SHAREDSEM_SHARED);
    done = true;
    sharedsem_Up(ir->mapLock, SHAREDSEM_SHARED);
  });
  // One waiting reader shows that the thread got through the table lock and is now blocked on the
  // map lock, so done being false below is not just a slow start.
  ASSERT_TRUE(eventually([&] { return counter(held, &SharedSem::waitingReaders) == 1; }));
  EXPECT_FALSE(done);
  sharedsem_Up(held, SHAREDSEM_EXCLUSIVE);
  t.join();
  EXPECT_TRUE(done);
}


// Threads add their event while they hold the semaphore under test, so the list shows the order of
// entry. It needs its own mutex because two readers can be inside together.
struct Trace {
  std::mutex m;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
};

TEST(SharedSemTest, WaitingWriterKeepsNewReadersOut) {
  SharedSem* s = sharedsem_CreateWithTag(1, "test");
  ASSERT_NE(s, nullptr);
  Trace trace;
  sharedsem_Down(s, SHAREDSEM_SHARED);  // the first reader
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    sharedsem_Down(s, SHAREDSEM_EXCLUSIVE);
    writerIn = true;
    trace.add("writer");
    sharedsem_Up(s, SHAREDSEM_EXCLUSIVE);
  });
  // The writer must be queued before the readers start, or they could rightly enter beside the
  // first reader.
  ASSERT_TRUE(eventually([&] { return counter(s, &SharedSem::waitingWriters) == 1; }));
  // Two readers arrive after the writer: both must wait although a reader holds.
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<bool> release{false};
  auto reader = [&] {
    sharedsem_Down(s, SHAREDSEM_SHARED);
    trace.add("reader");
    const int n = ++inside;
    int m = maxInside.load();
    // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once n is
    // stored or another thread has stored as much.
    while (n > m && !maxInside.compare_exchange_weak(m, n)) {
    }
    // The first reader in waits here for the second. As inside is never lowered, neither can miss
    // the other, and readers let in one at a time would leave the maximum at 1.
    eventually([&] { return release.load() || inside.load() == 2; });
    sharedsem_Up(s, SHAREDSEM_SHARED);
  };
  std::thread r1(reader), r2(reader);
  ASSERT_TRUE(eventually([&] { return counter(s, &SharedSem::waitingReaders) == 2; }));
  EXPECT_FALSE(writerIn);
  EXPECT_EQ(inside.load(), 0);
  sharedsem_Up(s, SHAREDSEM_SHARED);
  writer.join();
  r1.join();
  r2.join();
  ASSERT_EQ(trace.events.size(), 3u);
  EXPECT_EQ(trace.events[0], "writer");
  EXPECT_EQ(maxInside.load(), 2);  // released together
  sharedsem_Destroy(s);
}

TEST(SharedSemTest, WritersGoBeforeWaitingReaders) {
  SharedSem* s = sharedsem_Create(1);
  ASSERT_NE(s, nullptr);
  Trace trace;
  sharedsem_Down(s, SHAREDSEM_EXCLUSIVE);
  std::thread reader([&] {
    sharedsem_Down(s, SHAREDSEM_SHARED);
    trace.add("reader");
    sharedsem_Up(s, SHAREDSEM_SHARED);
  });
  // The reader is queued first on purpose: the writer entering before it then shows preference,
  // not order of arrival.
  ASSERT_TRUE(eventually([&] { return counter(s, &SharedSem::waitingReaders) == 1; }));
  std::thread writer([&] {
    sharedsem_Down(s, SHAREDSEM_EXCLUSIVE);
    trace.add("writer");
    sharedsem_Up(s, SHAREDSEM_EXCLUSIVE);
  });
  ASSERT_TRUE(eventually([&] { return counter(s, &SharedSem::waitingWriters) == 1; }));
  sharedsem_Up(s, SHAREDSEM_EXCLUSIVE);
  reader.join();
  writer.join();
  ASSERT_EQ(trace.events.size(), 2u);
  EXPECT_EQ(trace.events[0], "writer");
  EXPECT_EQ(trace.events[1], "reader");
  sharedsem_Destroy(s);
}

TEST(SharedSemTest, ReadersShareAndWritersExclude) {
  SharedSem* s = sharedsem_Create(1);
  ASSERT_NE(s, nullptr);
  // Deliberately not atomic: two writers inside at once could lose an increment and leave the
  // total short.
  int64_t value = 0;
  std::atomic<int> readersInside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Any 2000 consecutive values hold 500 multiples of 4, so each thread writes 500 times and
        // the total is 4000. Adding t staggers the threads' writing rounds.
        if ((i + t) % 4 == 0) {
          SharedSemHold hold(s, SHAREDSEM_EXCLUSIVE);
          if (readersInside.load() != 0) overlap = true;
          ++value;
        } else {
          SharedSemHold hold(s, SHAREDSEM_SHARED);
          ++readersInside;
          --readersInside;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(value, 8 * 500);
  sharedsem_Destroy(s);
}

}  // namespace
