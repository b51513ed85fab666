// Stripe thread pools: start, idle, close, reuse, failures, with real threads.
#include "directio/stripeio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "dioreq.h"
#include "runtime/osl_testing.h"
#include "runtime/sanmem.h"
#include "common/eventually.h"

using namespace testmaps;
using dioreq::Buffer;
using fakedisks::Rig;

namespace {

// The thread and reference counts are those of the last live pool found, so they are meaningful
// when pools is 1.
struct PoolView {
  int pools = 0;  // live pools of the pid
  int32_t threads = 0;
  int32_t refCnt = 0;
};

PoolView view(uint64_t pid) {
  PoolView v;
  SharedSemHold list(threadPoolSema, SHAREDSEM_SHARED);
  for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead; p = p->next) {
    if (p->pid != pid) continue;
    // The list lock is taken first and the pool's lock inside it; dying and the counts are read
    // under the latter, since pool threads may be changing them.
    OslSemHold hold(p->lock);
    if (p->dying != 0) continue;
    ++v.pools;
    v.threads = p->nThreads;
    v.refCnt = p->refCnt;
  }
  return v;
}

// Pools of the pid in the list, dying or not.
int listed(uint64_t pid) {
  int n = 0;
  SharedSemHold list(threadPoolSema, SHAREDSEM_SHARED);
  for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead; p = p->next) n += p->pid == pid;
  return n;
}

using testutil::eventually;

// The constructor changes config after the base has handed its address to the filter core, so the
// settings apply to the requests that follow.
struct Parallel : dioreq::Core {
  uint64_t pid = static_cast<uint64_t>(getpid());
  Parallel(uint32_t threads) {
    config.pio = 1;
    config.pioThreads = threads;
  }
  // Closing drops the remaining references, then the wait lets the last thread take its pool off
  // the list. This happens before the base's config and stats are destroyed, and the real thread
  // starter is put back for the next test.
  ~Parallel() {
    while (view(pid).pools > 0) stripeio_close(pid);
    EXPECT_TRUE(eventually([&] { return listed(pid) == 0; }));
    OSL_SetCreateThreadForTest(nullptr);
  }
};

// n disks striped in 4096-byte units, 64 KiB of the file's data at hand.
Vol stripedVol(uint32_t n) {
  return n == 3 ? makeVol(FS_GLOM_NTSTRIPE, 4096, 512, {256, 256, 256})
                : makeVol(FS_GLOM_NTSTRIPE, 4096, 512, {256, 256, 256, 256});
}

struct Striped {
  Vol vol;
  Map map = compactMap(512, {{0, 1024}});
  Rig rig;
  Buffer data{65536, 0};
  explicit Striped(uint32_t disks = 4)
      : vol(stripedVol(disks)), rig(std::vector<int64_t>(disks, 256 * 512)) {
    // Since 4096 * 13 is a multiple of 256, each of the 16 units starts with its own number, so
    // misplaced units are noticed.
    for (int i = 0; i < 65536; ++i) data.data[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  }
  BlockIoRequest request(uint32_t flg, void* buffer, uint64_t pid) {
    BlockIoRequest r = dioreq::request(vol, map, rig, flg, 0, buffer, 65536);
    // The pid selects the kind of buffer: a nonzero one makes it a user buffer, which may go to
    // pool threads, and zero makes it a kernel buffer.
    r.addr.addrSpace = pid != 0 ? VMEM_ADDR_USER : VMEM_ADDR_KERNEL;
    r.addr.pid = pid;
    return r;
  }
  bool disksHoldData(uint32_t n) {
    for (int unit = 0; unit < 16; ++unit) {
      // On three disks, unit 7 is on disk 1 at 2 * 4096 = 8192.
      const auto& d = rig.disks[static_cast<size_t>(unit) % n].bytes;
      if (std::memcmp(d.data() + (unit / n) * 4096, data.data + unit * 4096, 4096) != 0) return false;
    }
    return true;
  }
};

std::set<std::thread::id> transferThreads() {
  // The mutex is not recursive, so a caller must not hold it already.
  std::lock_guard lk(fakedisks::state().m);
  std::set<std::thread::id> ids;
  for (const auto& t : fakedisks::state().log) ids.insert(t.thread);
  return ids;
}

}  // namespace

TEST(StripeIo, PoolStartsIdlesClosesAndIsMadeAfresh) {
  Parallel core(2);
  Striped s;
  stripeio_open(core.pid);
  EXPECT_EQ(view(core.pid).pools, 1);
  EXPECT_EQ(view(core.pid).threads, 2);
  EXPECT_EQ(view(core.pid).refCnt, 1);
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(4));
  // Four disks on two threads: every transfer on a pool thread, none here.
  const auto ids = transferThreads();
  // At most two, not exactly two: one thread may take all the work before the other wakes.
  EXPECT_LE(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  // The request's own reference is gone again and the one from stripeio_open remains.
  EXPECT_EQ(view(core.pid).refCnt, 1);
  Buffer back(65536, 0);
  BlockIoRequest r = s.request(BLOCKIO_READ, back.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&r), 0);
  EXPECT_EQ(0, std::memcmp(back.data, s.data.data, 65536));
  // The last close stops the threads; the last of them takes the pool away.
  stripeio_close(core.pid);
  EXPECT_EQ(view(core.pid).pools, 0);
  ASSERT_TRUE(eventually([&] { return listed(core.pid) == 0; }));
  stripeio_open(core.pid);
  EXPECT_EQ(view(core.pid).pools, 1);
  EXPECT_EQ(view(core.pid).threads, 2);
}

TEST(StripeIo, RequestWithoutPoolMakesOneAndLeavesItReferencedByNobody) {
  Parallel core(3);
  Striped s;
  // There was no stripeio_open, so the request creates the pool and holds its one reference.
  // Dropping that at the end has the same effect as a last close.
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(4));
  // The request's reference was its pool's only one.
  ASSERT_TRUE(eventually([&] { return listed(core.pid) == 0; }));
}

TEST(StripeIo, OneThreadServesThreeDisksInTurn) {
  Parallel core(1);
  Striped s(3);
  stripeio_open(core.pid);
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(3));
  EXPECT_EQ(transferThreads().size(), 1u);
  EXPECT_EQ(transferThreads().count(std::this_thread::get_id()), 0u);
}

TEST(StripeIo, KernelBuffersNeverUseThreads) {
  Parallel core(2);
  Striped s;
  stripeio_open(core.pid);
  // A pool with idle threads exists here, so it is the pid of 0, and with it the kernel address
  // space, that keeps the transfers on the calling thread.
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, 0);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(4));
  EXPECT_EQ(transferThreads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(StripeIo, FailedThreadTransferIsRepeatedSerially) {
  Parallel core(4);
  Striped s;
  stripeio_open(core.pid);
  // Set after Parallel, whose base resets these fields. A single failure on disk 2 lets the serial
  // repeat succeed. The total of 32 also shows that the other pool transfers still ran.
  fakedisks::state().failOrdinal = 2;
  fakedisks::state().failOrdinalTimes = 1;
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(4));
  // 16 extents on the threads, then all 16 again on the caller.
  std::lock_guard lk(fakedisks::state().m);
  EXPECT_EQ(fakedisks::state().log.size(), 32u);
  EXPECT_EQ(fakedisks::state().log.back().thread, std::this_thread::get_id());
}

TEST(StripeIo, PoolWhoseThreadsCannotStartIsFreedAndParallelGoesOff) {
  Parallel core(3);
  // A failing thread start must not fail the request: pio is switched off and the write below runs
  // on the caller.
  OSL_SetCreateThreadForTest([](OslThreadProc, void*) { return EAGAIN; });
  Striped s;
  stripeio_open(core.pid);
  EXPECT_EQ(core.config.pio, 0u);
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  EXPECT_TRUE(s.disksHoldData(4));
  stripeio_close(core.pid);
  EXPECT_EQ(listed(core.pid), 0);
}

TEST(StripeIo, ConcurrentRequestsOfOneProcessShareAFewThreads) {
  Parallel core(2);
  Striped s;
  stripeio_open(core.pid);
  BlockIoRequest w = s.request(BLOCKIO_WRITE, s.data.data, core.pid);
  ASSERT_EQ(blockio_parallelBlockIO(&w), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        // The callers share the volume, map and disks, which a read leaves alone, but each needs a
        // buffer of its own. After 180 reads the reference count must be back at 1, so a leaked or
        // doubled release would show.
        Buffer back(65536, 0);
        BlockIoRequest r = s.request(BLOCKIO_READ, back.data, core.pid);
        if (blockio_parallelBlockIO(&r) != 0 || std::memcmp(back.data, s.data.data, 65536) != 0) ++bad;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(view(core.pid).refCnt, 1);
}

TEST(StripeIo, CloseReleasesTheLivePoolNotOneStillDying) {
  // Threads that never run keep a closed pool dying in the list.
  dioreq::Core core;
  core.config.pio = 1;
  core.config.pioThreads = 2;
  const uint64_t pid = static_cast<uint64_t>(getpid());
  // Success is reported but no thread runs, so nobody takes the closed pool off the list. The
  // second open must then make a new pool, and the second close must find that one by skipping the
  // dying pool with the same pid.
  OSL_SetCreateThreadForTest([](OslThreadProc, void*) { return 0; });
  stripeio_open(pid);
  stripeio_close(pid);
  EXPECT_EQ(view(pid).pools, 0);
  EXPECT_EQ(listed(pid), 1);
  stripeio_open(pid);
  EXPECT_EQ(view(pid).pools, 1);
  EXPECT_EQ(view(pid).refCnt, 1);
  stripeio_close(pid);
  EXPECT_EQ(view(pid).pools, 0);
  OSL_SetCreateThreadForTest(nullptr);
  // The pools and their idle thread records go by hand.
  std::vector<StripeThreadPool*> gone;
  {
    // Unlinking changes the neighbours' pointers, so the list is held exclusively here, not shared
    // as in the views above.
    SharedSemHold list(threadPoolSema, SHAREDSEM_EXCLUSIVE);
    for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead;) {
      StripeThreadPool* next = p->next;
      if (p->pid == pid) {
        p->prev->next = p->next;
        p->next->prev = p->prev;
        gone.push_back(p);
      }
      p = next;
    }
  }
  EXPECT_EQ(gone.size(), 2u);
  for (StripeThreadPool* p : gone) {
    // The loop counts nThreads records instead of looking for an end marker. They are reached
    // through the pool, so they have to be freed before it.
    for (int32_t i = 0, n = p->nThreads; i < n; ++i) {
      StripeThread* t = p->ring;
      p->ring = t->next;
      OSL_SemDestroy(t->kicker);
      sanmem_free(t);
    }
    stripeio_freeThreadPool(p);
  }
}
