// Allocation asked ahead of a streaming writer: started at half use of the
// next extension, installed by the writer's next transfer only while its map
// and lease are still those it was asked for, waited for by a synchronous
// extension, and never the source of a writer's result.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "fakes.h"
#include "filter/ahead.h"
#include "filter/fsfrw.h"
#include "filter/mdcclient.h"
#include "lan/header.h"
#include "lan/results.h"

namespace {

// Holds the worker's GetExtendedMap at the controller until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int arrived = 0;
  std::thread::id main = std::this_thread::get_id();
  void onRequest(int32_t code) {
    if (code != LAN_FN_GetExtendedMap || std::this_thread::get_id() == main) return;
    std::unique_lock<std::mutex> l(m);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void close() {
    std::lock_guard<std::mutex> l(m);
    open = false;
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  // Waits for the next ask to reach the controller.
  void waitArrived() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return arrived > 0; });
    --arrived;
  }
};

struct AskAhead : ::testing::Test {
  FusedFile f;
  Gate gate;
  std::vector<uint8_t> data = std::vector<uint8_t>(256 << 10, 'w');

  void SetUp() override {
    f.setUp(512);
    ASSERT_EQ(fsf_aheadStart(), 0);
  }
  void TearDown() override {
    fsf_aheadStop();
    f.tearDown();
  }
  // A writer's record with its first map: 64 KiB allocated, an extension of 64 KiB next.
  IR* openWriter() {
    g_mdc.reset();
    g_mdc.onRequest = [this](int32_t code) { gate.onRequest(code); };
    IR* ir = f.open(IR_MODE_WRITE, false, 0);
    if (ir != nullptr) {
      EXPECT_EQ(ir->map->allocation, 65536);
      EXPECT_EQ(fsfsp_nextExtension(ir), 65536);
    }
    return ir;
  }
  int32_t write(IR* ir, int64_t at, int64_t n) {
    VmemDesc d{reinterpret_cast<uintptr_t>(data.data()), static_cast<uint64_t>(n), VMEM_ADDR_KERNEL, 0};
    int64_t moved = 0;
    return fsf_write(ir, &at, &d, &moved);
  }
  // A writer whose write left less than half the next extension: its ask is
  // held at the controller on return.
  IR* writerWithAskHeld() {
    IR* ir = openWriter();
    if (ir == nullptr) return nullptr;
    gate.close();
    EXPECT_EQ(write(ir, 0, 48 << 10), 0);
    gate.waitArrived();
    return ir;
  }
  // A write that leaves less than half the next extension: an ask goes out.
  void askFinished(IR* ir) {
    const uint32_t before = g_BrimvexLive.aheadAsks.load();
    ASSERT_EQ(write(ir, 0, 48 << 10), 0);
    EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 1);
    ASSERT_TRUE(testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::Finished; }));
  }
};

TEST_F(AskAhead, StartedAtHalfUseAndInstalledByTheNextTransfer) {
  IR* ir = openWriter();
  ASSERT_NE(ir, nullptr);
  const uint32_t before = g_BrimvexLive.aheadAsks.load();
  // 16 KiB used, 48 KiB left: more than half the next extension.
  ASSERT_EQ(write(ir, 0, 16 << 10), 0);
  EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 0);
  // 16 KiB left: the next extension is asked, and the writer goes on.
  gate.close();
  ASSERT_EQ(write(ir, 16 << 10, 32 << 10), 0);
  gate.waitArrived();
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 1);
  EXPECT_EQ(fsf_aheadState(ir), AheadState::InFlight);
  // A transfer within the allocation neither waits for it nor asks again.
  ASSERT_EQ(write(ir, 48 << 10, 4096), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 1);
  EXPECT_EQ(ir->map->allocation, 65536);
  gate.release();
  ASSERT_TRUE(testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::Finished; }));
  const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
  ASSERT_EQ(gem.size(), 1u);
  EXPECT_EQ(gem[0].alloc, 65536 + (32 << 10) + 65536)
      << "what an extension would ask when a write as large found the allocation used up";
  EXPECT_EQ(gem[0].start, 65536);
  EXPECT_EQ(gem[0].flags, 6u);
  EXPECT_EQ(gem[0].size, -1) << "the size goes with the writer's own exchanges";
  EXPECT_EQ(gem[0].key, ir->leaseKey);
  const uint32_t requests = ir->mapRequests;
  ASSERT_EQ(write(ir, 52 << 10, 4096), 0);
  EXPECT_EQ(ir->map->allocation, 163840);
  EXPECT_GE(ir->mapRequests, requests + 1);
  // Past the old allocation with no exchange of its own.
  ASSERT_EQ(write(ir, 64 << 10, 32 << 10), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 1);
  EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
}

// A writer going over bytes the file has asks for nothing ahead, even near
// the end of its allocation; a write that grows the file does.
TEST_F(AskAhead, OnlyAWriteThatGrowsTheFileAsks) {
  IR* ir = openWriter();
  ASSERT_NE(ir, nullptr);
  const uint32_t before = g_BrimvexLive.aheadAsks.load();
  // The file grows to 48 KiB of its 64: an ask, whose reply is let go.
  askFinished(ir);
  fsf_forgetAhead(ir);
  ASSERT_TRUE(fsf_takeAhead(ir, AheadTake::Ready));
  ASSERT_EQ(ir->map->allocation, 65536);
  // Over the file's bytes up to its end, 16 KiB short of the allocation's:
  // nothing is asked.
  ASSERT_EQ(write(ir, 0, 48 << 10), 0);
  ASSERT_EQ(write(ir, 32 << 10, 16 << 10), 0);
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 1);
  EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
  // A write that grows it asks again.
  ASSERT_EQ(write(ir, 48 << 10, 4096), 0);
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 2);
}

// A reply parked while the record's map, lease or size changed is dropped:
// the allocation stays what the later map says.
TEST_F(AskAhead, ParkedReplyIsDroppedOnceTheMapOrLeaseChanged) {
  struct Case {
    const char* what;
    std::function<void(IR*)> change;
    int64_t allocation;  // after the next transfer
  } cases[] = {
      {"nothing changed", [](IR*) {}, 180224},
      {"map refreshed", [](IR* ir) { ASSERT_EQ(fsfsp_GetExtendedMap(ir, -1, 0, MAP_FLAGS_ALLOCATE), 0); }, 65536},
      {"new lease",
       [](IR* ir) {
         g_mdc.key = 0x99;
         ASSERT_EQ(fsfsp_GetInitialMap(ir, 1, -1), 0);
         ASSERT_EQ(ir->leaseKey, 0x99u);
       },
       65536},
      // What the glue's truncation of the open does.
      {"truncated", [](IR* ir) { fsf_forgetAhead(ir); }, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IR* ir = writerWithAskHeld();
    ASSERT_NE(ir, nullptr);
    // The controller gives back what it grew, as after the change.
    g_mdc.allocation = 65536;
    gate.release();
    ASSERT_TRUE(testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::Finished; }));
    c.change(ir);
    ASSERT_EQ(fsf_takeAhead(ir, AheadTake::Ready), true);
    EXPECT_EQ(ir->map->allocation, c.allocation);
    EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
    ASSERT_EQ(fsf_close(ir), 0);
  }
}

// A synchronous extension finding an ask under way waits for it (never a
// second request of the lease at once) and uses it when it covers the
// write; else it asks itself as before.
TEST_F(AskAhead, SynchronousExtensionWaitsForTheAskInFlight) {
  struct Case {
    const char* what;
    int64_t at, n;
    size_t requests;
    int64_t secondAlloc;  // the writer's own request, when it makes one
  } cases[] = {
      {"covered by the ask", 48 << 10, 40 << 10, 1, 0},
      {"beyond it", 48 << 10, 140 << 10, 2, (188 << 10) + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IR* ir = writerWithAskHeld();
    ASSERT_NE(ir, nullptr);
    int32_t result = -1;
    std::thread writer([&] { result = write(ir, c.at, c.n); });
    // The writer has taken the ask off its record while the controller still
    // holds it: it waits for that ask, it has not sent one of its own.
    const bool waiting = testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::None; });
    EXPECT_TRUE(waiting);
    EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), 1);
    gate.release();
    writer.join();
    EXPECT_EQ(result, 0);
    const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
    ASSERT_EQ(gem.size(), c.requests);
    EXPECT_EQ(gem[0].alloc, 180224);
    if (c.requests == 2) {
      EXPECT_EQ(gem[1].alloc, c.secondAlloc);
    }
    EXPECT_GE(ir->map->allocation, c.at + c.n);
    EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
    ASSERT_EQ(fsf_close(ir), 0);
  }
}

// A writer that caught up with its ask twice in a row asks no more ahead: the
// controller grants more slowly than it writes. One ask in time between two
// late ones keeps it asking.
TEST_F(AskAhead, WriterThatCatchesUpWithItsAsksTwiceStopsAsking) {
  IR* ir = openWriter();
  ASSERT_NE(ir, nullptr);
  const uint32_t before = g_BrimvexLive.aheadAsks.load();
  int64_t at = 0;
  // Writes up to less than half the next extension from the allocation's
  // end (an ask goes out and is held), then past the end: the writer waits.
  auto caughtUp = [&] {
    gate.close();
    const int64_t upTo = ir->map->allocation - fsfsp_nextExtension(ir) / 2 + 4096;
    ASSERT_EQ(write(ir, at, upTo - at), 0);
    at = upTo;
    gate.waitArrived();
    const int64_t past = ir->map->allocation + 4096;
    int32_t result = -1;
    std::thread writer([&] { result = write(ir, at, past - at); });
    ASSERT_TRUE(testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::None; }));
    gate.release();
    writer.join();
    ASSERT_EQ(result, 0);
    at = past;
  };
  // Up to the same point with the controller answering at once: the next
  // transfer installs the ask before the allocation runs out.
  auto inTime = [&] {
    const int64_t upTo = ir->map->allocation - fsfsp_nextExtension(ir) / 2 + 4096;
    ASSERT_EQ(write(ir, at, upTo - at), 0);
    at = upTo;
    ASSERT_TRUE(testutil::eventually([&] { return fsf_aheadState(ir) == AheadState::Finished; }));
    ASSERT_EQ(write(ir, at, 4096), 0);
    at += 4096;
    EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
  };
  caughtUp();
  inTime();
  caughtUp();
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 3);
  caughtUp();
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 4);
  const int requests = g_mdc.count(LAN_FN_GetExtendedMap);
  // Near the end of the allocation again: nothing is asked ahead; past it,
  // the write asks for its room itself.
  const int64_t upTo = ir->map->allocation - fsfsp_nextExtension(ir) / 2 + 4096;
  ASSERT_EQ(write(ir, at, upTo - at), 0);
  EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 4);
  ASSERT_EQ(write(ir, upTo, ir->map->allocation + 4096 - upTo), 0);
  EXPECT_EQ(g_mdc.count(LAN_FN_GetExtendedMap), requests + 1);
  EXPECT_EQ(g_BrimvexLive.aheadAsks.load(), before + 4);
}

// An ask that failed is dropped quietly: the write that needs the room asks
// for it itself, so a full volume is the write's own answer.
TEST_F(AskAhead, FailedAskLeavesTheAnswerToTheSynchronousExtension) {
  struct Case {
    const char* what;
    std::vector<int32_t> statuses;  // of the ask, then of the synchronous requests
    int32_t result;
    int requests;
  } cases[] = {
      {"full volume", {FS_E_NOGROWTH, FS_E_NOGROWTH, FS_E_NOGROWTH}, MDC_E_NOEXTENTS, 3},
      {"refused once", {FS_E_FAILED}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IR* ir = openWriter();
    ASSERT_NE(ir, nullptr);
    for (int32_t s : c.statuses) g_mdc.statusScript[LAN_FN_GetExtendedMap].push_back(s);
    askFinished(ir);
    EXPECT_EQ(ir->hyperOff, 0u) << "a failed ask changes nothing of the open";
    // Past the allocation: the transfer takes the failed ask off and asks itself.
    EXPECT_EQ(write(ir, 48 << 10, 32 << 10), c.result);
    const auto gem = g_mdc.of(LAN_FN_GetExtendedMap);
    ASSERT_GE(gem.size(), 2u);
    EXPECT_EQ(gem[1].alloc, (80 << 10) + 65536) << "the synchronous request as without the ask";
    EXPECT_EQ(static_cast<int>(gem.size()), c.requests);
    EXPECT_EQ(fsf_aheadState(ir), AheadState::None);
    if (c.result == 0) {
      EXPECT_GE(ir->map->allocation, 80 << 10);
    }
    ir->forceLAN = 0;
    ASSERT_EQ(fsf_close(ir), 0);
  }
}

}  // namespace
