// The work queue: order of hand-out, completion, kill.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "filter/sanq.h"
#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

using testutil::eventually;

// Reads the count under the queue's mutex, because the reader threads change it while the test
// polls.
uint32_t waitingReaders(SanqQueue* q) {
  OSL_SemDown(q->mutex);
  const uint32_t n = q->waitingReaders;
  OSL_SemUp(q->mutex);
  return n;
}

// Counts only items not handed out yet, since sanq_getNext takes an item off the waiting list.
int queuedCount(SanqQueue* q) {
  OSL_SemDown(q->mutex);
  int n = 0;
  for (SanqItem* p = q->waiting; p != nullptr; p = p->nextWaiting) ++n;
  OSL_SemUp(q->mutex);
  return n;
}

// Runs sanq_addAndWait on a thread of its own, because that call blocks until the item is
// completed or the queue is killed. A result of 1 means it has not returned yet.
struct Requester {
  SanqItem* item;
  std::atomic<int32_t> result{1};
  std::thread t;
  Requester(SanqQueue* q, int32_t function) : item(sanq_alloc(16)) {
    item->function = function;
    t = std::thread([this, q] { result = sanq_addAndWait(q, item); });
  }
  ~Requester() {
    // The join must come before the free, as the thread uses the item until its wait ends.
    if (t.joinable()) t.join();
    sanq_free(item);
  }
};

TEST(Sanq, ItemsLayoutAndAllocation) {
  SanqItem* item = sanq_alloc(100);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->nalloc, 100u);
  EXPECT_EQ(item->self, item);
  EXPECT_EQ(item->state, SANQ_ALLOCATED);
  EXPECT_EQ(item->payload[100 + 2], 0);  // spare zero bytes after the payload
  EXPECT_STREQ(getState(item->state), "allocated");
  EXPECT_STREQ(getState(7), "unknown");
  sanq_free(item);
  SanqQueue* q = sanq_newQueue("DaemonHelperQueueName");
  ASSERT_NE(q, nullptr);
  // The name field keeps 16 bytes, so this name of 21 characters is cut. The explicit length
  // avoids relying on a terminator.
  EXPECT_EQ(std::string(q->name, 16), "DaemonHelperQueu");
  sanq_disposeQueue(q);
}

TEST(Sanq, HandsOutInOrderAndCompletes) {
  SanqQueue* q = sanq_newQueue("DaemonHelper");
  ASSERT_NE(q, nullptr);
  SanqItem* none = nullptr;
  {
    // The inner scope ends both requesters before the queue is disposed of.
    Requester a(q, 1);
    // Without this wait the scheduler could queue b first, and the order checked below would be
    // left to chance.
    ASSERT_TRUE(eventually([&] { return queuedCount(q) == 1; }));
    Requester b(q, 2);
    ASSERT_TRUE(eventually([&] { return queuedCount(q) == 2; }));
    SanqItem* first = nullptr;
    SanqItem* second = nullptr;
    ASSERT_EQ(sanq_getNext(q, &first), 0);
    ASSERT_EQ(sanq_getNext(q, &second), 0);
    EXPECT_EQ(first, a.item);
    EXPECT_EQ(second, b.item);
    EXPECT_EQ(first->state, SANQ_PROCESSING);
    // The result is set before completion because completing wakes the requester. It travels in
    // the item, apart from the 0 that sanq_addAndWait returns.
    second->result = 22;
    EXPECT_EQ(sanq_complete(q, second), 0);
    b.t.join();
    EXPECT_EQ(b.result.load(), 0);
    EXPECT_EQ(b.item->result, 22);
    EXPECT_EQ(b.item->state, SANQ_DONE);
    EXPECT_EQ(a.result.load(), 1);  // still waiting
    // Completion in two steps: an item can be claimed once, so a second claimer gets false, and
    // sanq_finish then wakes the requester.
    ASSERT_TRUE(sanq_claim(q, first));
    EXPECT_FALSE(sanq_claim(q, first));
    sanq_finish(first);
    a.t.join();
    EXPECT_EQ(a.result.load(), 0);
    EXPECT_EQ(q->processing, nullptr);
  }
  EXPECT_EQ(none, nullptr);
  sanq_disposeQueue(q);
}

TEST(Sanq, KillWakesEverybodyWithQueueKilled) {
  SanqQueue* q = sanq_newQueue("DaemonHelper");
  ASSERT_NE(q, nullptr);
  Requester processing(q, 1);
  ASSERT_TRUE(eventually([&] { return queuedCount(q) == 1; }));
  SanqItem* handed = nullptr;
  ASSERT_EQ(sanq_getNext(q, &handed), 0);
  Requester waiting(q, 2);
  ASSERT_TRUE(eventually([&] { return queuedCount(q) == 1; }));
  // Readers wait once the queue is empty (the given semaphore was taken).
  std::vector<std::thread> readers;
  std::atomic<int> readerResults{0};
  SanqItem* spare = nullptr;
  ASSERT_EQ(sanq_getNext(q, &spare), 0);  // takes the waiting one
  EXPECT_EQ(spare, waiting.item);
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      SanqItem* it = nullptr;
      if (sanq_getNext(q, &it) == FS_E_SANQ_QKILLED && it == nullptr) ++readerResults;
    });
  }
  // All three readers must be asleep before the kill, or a late one would find the queue already
  // killed and never test the wake-up.
  ASSERT_TRUE(eventually([&] { return waitingReaders(q) == 3; }));
  sanq_kill(q);
  for (auto& r : readers) r.join();
  processing.t.join();
  waiting.t.join();
  EXPECT_EQ(readerResults.load(), 3);
  EXPECT_EQ(processing.result.load(), FS_E_SANQ_QKILLED);
  EXPECT_EQ(waiting.result.load(), FS_E_SANQ_QKILLED);
  EXPECT_EQ(waitingReaders(q), 0u);
  // After the kill: no claim, no add, no read; a second kill only logs.
  EXPECT_FALSE(sanq_claim(q, handed));
  SanqItem* late = sanq_alloc(4);
  // The add is refused at once instead of blocking this thread, and the item stays the caller's to
  // free.
  EXPECT_EQ(sanq_addAndWait(q, late), FS_E_SANQ_QKILLED);
  EXPECT_EQ(late->state, SANQ_ALLOCATED);
  sanq_free(late);
  SanqItem* it = nullptr;
  EXPECT_EQ(sanq_getNext(q, &it), FS_E_SANQ_QKILLED);
  sanq_kill(q);
  sanq_disposeQueue(q);
}

// A queue killed by its helper's stop takes work again once revived: what
// the kill woke is gone, and the next reader gets the next item, not an
// empty queue left over from the kill's wake-ups.
TEST(Sanq, RevivedQueueHandsOutNewWork) {
  SanqQueue* q = sanq_newQueue("DaemonHelper");
  ASSERT_NE(q, nullptr);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([q] {
      SanqItem* it = nullptr;
      sanq_getNext(q, &it);
    });
  ASSERT_TRUE(eventually([&] { return waitingReaders(q) == 2; }));
  sanq_kill(q);
  for (auto& r : readers) r.join();
  {
    Requester killed(q, 1);
    killed.t.join();
    EXPECT_EQ(killed.result.load(), FS_E_SANQ_QKILLED);
  }
  sanq_revive(q);
  sanq_revive(q);  // a live queue stays as it is
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Requester r(q, 2);
    SanqItem* it = nullptr;
    ASSERT_EQ(sanq_getNext(q, &it), 0);
    EXPECT_EQ(it, r.item);
    EXPECT_EQ(sanq_complete(q, it), 0);
    r.t.join();
    EXPECT_EQ(r.result.load(), 0);
  }
  sanq_kill(q);
  sanq_disposeQueue(q);
}

// With no helper to serve it, the queue fails the items waiting and every
// item added; the item it was handed out keeps its reader. Served again, it
// hands out as before, and a reader woken by the count of a failed item
// finds none.
TEST(Sanq, UnservedFailsWaitingAndNewItemsUntilServedAgain) {
  SanqQueue* q = sanq_newQueue("DaemonHelper");
  ASSERT_NE(q, nullptr);
  Requester handed(q, 1);
  ASSERT_TRUE(eventually([&] { return queuedCount(q) == 1; }));
  SanqItem* taken = nullptr;
  ASSERT_EQ(sanq_getNext(q, &taken), 0);
  Requester waiting(q, 2);
  ASSERT_TRUE(eventually([&] { return queuedCount(q) == 1; }));
  sanq_setServed(q, false);
  waiting.t.join();
  EXPECT_EQ(waiting.result.load(), FS_E_SANQ_QKILLED);
  EXPECT_EQ(queuedCount(q), 0);
  SanqItem* late = sanq_alloc(4);
  EXPECT_EQ(sanq_addAndWait(q, late), FS_E_SANQ_QKILLED);
  EXPECT_EQ(late->state, SANQ_ALLOCATED);
  sanq_free(late);
  ASSERT_TRUE(sanq_claim(q, taken));
  sanq_finish(taken);
  handed.t.join();
  EXPECT_EQ(handed.result.load(), 0);

  sanq_setServed(q, true);
  SanqItem* it = nullptr;
  EXPECT_EQ(sanq_getNext(q, &it), SANQ_E_EMPTY);  // the failed item's count
  Requester next(q, 3);
  ASSERT_EQ(sanq_getNext(q, &it), 0);
  EXPECT_EQ(it, next.item);
  ASSERT_TRUE(sanq_claim(q, it));
  sanq_finish(it);
  next.t.join();
  EXPECT_EQ(next.result.load(), 0);
  sanq_disposeQueue(q);
}

}  // namespace
