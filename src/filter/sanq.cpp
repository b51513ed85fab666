/*
 * Hands work items from requesting threads to readers and wakes the requesters when the work ends.
 * A requester links its item into the waiting list, raises the item semaphore and sleeps on the
 * item's own completion. A reader takes one count, moves the first queued item to the processing
 * list and returns it. The queue mutex covers every list change, so when sanq_claim unlinks an
 * item, that one caller has won the right to answer it and a later kill no longer reaches it. A
 * kill fails both lists and leaves the queue refusing work until sanq_revive or sanq_reinitQueue.
 */
#include "filter/sanq.h"

#include <atomic>
#include <cstring>

#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// One count serves all queues. It feeds the log message in QueueHold and decides nothing.
std::atomic<int> mutexCount{0};

// Takes the queue mutex for a scope and checks that nobody else counts as
// holding it.
class QueueHold {
 public:
  QueueHold(SanqQueue* q, const char* where) : q_(q) {
    OSL_SemDown(q_->mutex);
    const int n = mutexCount.fetch_add(1);
    if (n != 0 && where != nullptr) OSL_Log(LOG_Error, "Mutex count is %d in %s\n", n, where);
  }
  ~QueueHold() { release(); }
  void release() {
    // q_ becomes null on the first release, so a release by hand followed by the destructor gives
    // the mutex back once. The count falls before the semaphore rises, so the next holder finds 0.
    if (q_ == nullptr) return;
    mutexCount.fetch_sub(1);
    OSL_SemUp(q_->mutex);
    q_ = nullptr;
  }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  SanqQueue* q_;
};

// Unlinks item from the processing list; false when it is not there.
bool unlinkProcessing(SanqQueue* q, SanqItem* item) {
  for (SanqItem** p = &q->processing; *p != nullptr; p = &(*p)->nextProcessing) {
    // The address is compared and not read until it is found in the list. That lets sanq_claim be
    // asked about an address a helper wrote back.
    if (*p == item) {
      *p = item->nextProcessing;
      item->nextProcessing = nullptr;
      return true;
    }
  }
  return false;
}

bool makeSemaphores(SanqQueue* q) {
  q->items = OSL_SemCreate(1);
  q->mutex = OSL_SemCreate(1);
  if (q->items == nullptr || q->mutex == nullptr) {
    if (q->items != nullptr) OSL_SemDestroy(q->items);
    if (q->mutex != nullptr) OSL_SemDestroy(q->mutex);
    q->items = q->mutex = nullptr;
    return false;
  }
  // The count of 1 is taken at once, so the first reader sleeps until an item is added; the mutex
  // keeps its 1 and starts free.
  OSL_SemDown(q->items);
  return true;
}

}  // namespace

const char* getState(uint32_t state) {
  switch (state) {
    case SANQ_ALLOCATED: return "allocated";
    case SANQ_QUEUED: return "queued";
    case SANQ_PROCESSING: return "processing";
    case SANQ_DONE: return "done";
    default: return "unknown";
  }
}

SanqQueue* sanq_newQueue(const char* name) {
  // Nothing below sets dead, the lists or the counts; the queue relies on getting them from the
  // allocation as zero.
  auto* q = static_cast<SanqQueue*>(sanmem_memalign(-8, sizeof(SanqQueue), "sanq"));
  if (q == nullptr) return nullptr;
  // Up to 16 characters; a 16-character name has no NUL.
  const size_t n = strnlen(name, sizeof(q->name));
  std::memcpy(q->name, name, n);
  if (!makeSemaphores(q)) {
    sanmem_free(q);
    return nullptr;
  }
  return q;
}

SanqItem* sanq_alloc(uint32_t n) {
  // The sum below is 32 bits wide: on x86_64, n = 0xFFFFFFF0 plus 79 would wrap to 63 bytes.
  if (n > UINT32_MAX - SANQ_OVERHEAD - 8) return nullptr;
  auto* item = static_cast<SanqItem*>(sanmem_memalign(-8, n + SANQ_OVERHEAD, "sqit"));
  if (item == nullptr) return nullptr;
  item->completion = OSL_SemCreate(1);
  if (item->completion == nullptr) {
    sanmem_free(item);
    return nullptr;
  }
  OSL_SemDown(item->completion);
  item->nalloc = n;
  item->state = SANQ_ALLOCATED;
  // The item's own address travels with it to the helper and comes back in the answer, which is
  // how queueWrite finds it.
  item->self = item;
  return item;
}

void sanq_free(SanqItem* item) {
  if (item == nullptr) return;
  // The state is only logged and the item is freed all the same. An item failed by a kill is still
  // queued or processing, so it is logged here.
  if (item->state != SANQ_DONE) {
    OSL_Log(LOG_Error, "freeing sanq item in %d state\n", static_cast<int>(item->state));
  }
  OSL_SemDestroy(item->completion);
  sanmem_free(item);
}

int32_t sanq_addAndWait(SanqQueue* q, SanqItem* item) {
  if (q->dead != 0) return FS_E_SANQ_QKILLED;
  OSL_Log(LOG_FSF, "Sanq_addAndWait: SemDown mutex\n");
  {
    QueueHold hold(q, "sanq_addAndWait");
    // Both flags are tested under the mutex, since a kill may have come after the quick test
    // above.
    if (q->dead != 0 || q->unserved != 0) {
      OSL_Log(LOG_FSF, "sanq_addAndWait: SemUp 1 mutex\n");
      return FS_E_SANQ_QKILLED;
    }
    item->nextWaiting = nullptr;
    SanqItem** tail = &q->waiting;
    while (*tail != nullptr) tail = &(*tail)->nextWaiting;
    *tail = item;
    item->state = SANQ_QUEUED;
    OSL_Log(LOG_FSF, "sanq_addAndWait: SemUp 2 mutex\n");
  }
  OSL_Log(LOG_FSF, "sanq_addAndWait: SemUp semaphore\n");
  // Raised after the item is linked, so that the reader this wakes can find it.
  OSL_SemUp(q->items);
  OSL_Log(LOG_FSF, "sanq_addAndWait: SemDown semaphore\n");
  OSL_SemDown(item->completion);
  // error tells whether the item was served at all; the outcome of the work is in item->result,
  // which the caller reads itself.
  if (item->error != 0) {
    OSL_Log(LOG_Error, "sanq_addAndWait - error %d\n", static_cast<int>(item->error));
    return item->error;
  }
  return 0;
}

int32_t sanq_getNext(SanqQueue* q, SanqItem** item) {
  *item = nullptr;
  if (q->dead != 0) return FS_E_SANQ_QKILLED;
  {
    QueueHold hold(q, nullptr);
    // Counted before the sleep, because a kill raises the item semaphore once for each reader
    // counted here.
    ++q->waitingReaders;
  }
  if (OSL_SemDownInterruptible(q->items) != 0) {
    // Only this reader gives up; the queue serves on.
    QueueHold hold(q, nullptr);
    if (q->dead == 0 && q->waitingReaders > 0) --q->waitingReaders;
    return SANQ_E_INTERRUPTED;
  }
  QueueHold hold(q, "sanq_getNext");
  // A kill counts the waiting readers down as it wakes them.
  if (q->dead != 0) return FS_E_SANQ_QKILLED;
  if (q->waitingReaders > 0) --q->waitingReaders;
  for (SanqItem** p = &q->waiting; *p != nullptr; p = &(*p)->nextWaiting) {
    SanqItem* found = *p;
    if (found->state != SANQ_QUEUED) continue;
    *p = found->nextWaiting;
    found->nextWaiting = nullptr;
    found->state = SANQ_PROCESSING;
    found->nextProcessing = nullptr;
    SanqItem** tail = &q->processing;
    while (*tail != nullptr) tail = &(*tail)->nextProcessing;
    *tail = found;
    *item = found;
    return 0;
  }
  // A count without an item is normal: sanq_setServed empties the waiting list but leaves the
  // semaphore's counts.
  return SANQ_E_EMPTY;
}

bool sanq_claim(SanqQueue* q, SanqItem* item) {
  QueueHold hold(q, nullptr);
  if (q->dead != 0) return false;
  return unlinkProcessing(q, item);
}

void sanq_finish(SanqItem* item) {
  // The state is set before the wake, because the requester may free the item as soon as it runs.
  item->state = SANQ_DONE;
  OSL_SemUp(item->completion);
}

int32_t sanq_complete(SanqQueue* q, SanqItem* item) {
  item->state = SANQ_DONE;
  {
    // The item leaves the list before its requester wakes, or the list would link freed memory.
    QueueHold hold(q, "sanq_removeFromProcessingList");
    if (q->dead == 0 && !unlinkProcessing(q, item)) {
      OSL_Log(LOG_Error, "sanq_removeFromProcessing could not find item 0x%x\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(item)));
    }
  }
  OSL_SemUp(item->completion);
  return 0;
}

void sanq_kill(SanqQueue* q) {
  QueueHold hold(q, "sanq_kill");
  if (q->dead != 0) {
    OSL_Log(LOG_FSF, "sanq_kill already dying.\n");
    return;
  }
  q->dead = 1;
  OSL_Log(LOG_FSF, "sanq_kill wake up %d readers\n", static_cast<int>(q->waitingReaders));
  // With three readers asleep this gives three counts; each reader then sees dead and returns -391
  // without lowering waitingReaders itself.
  for (; q->waitingReaders > 0; --q->waitingReaders) OSL_SemUp(q->items);
  OSL_Log(LOG_FSF, "sanq_kill wake up threads waiting to be processed\n");
  // A woken requester may free its item at once: step on before waking it.
  for (SanqItem* p = q->waiting; p != nullptr;) {
    SanqItem* next = p->nextWaiting;
    OSL_Log(LOG_FSF, "sanq_kill waking waiting thread\n");
    p->error = FS_E_SANQ_QKILLED;
    OSL_SemUp(p->completion);
    p = next;
  }
  OSL_Log(LOG_FSF, "sanq_kill wake up threads being processed\n");
  for (SanqItem* p = q->processing; p != nullptr;) {
    SanqItem* next = p->nextProcessing;
    OSL_Log(LOG_FSF, "sanq_kill waking processing thread\n");
    p->error = FS_E_SANQ_QKILLED;
    OSL_SemUp(p->completion);
    p = next;
  }
}

void sanq_setServed(SanqQueue* q, bool served) {
  QueueHold hold(q, "sanq_setServed");
  // Items already in processing are left alone: a helper has them, and they are answered or failed
  // one by one.
  q->unserved = served ? 0 : 1;
  if (served) return;
  // The item semaphore keeps their counts: a later reader finds nothing (-392).
  for (SanqItem* p = q->waiting; p != nullptr;) {
    SanqItem* next = p->nextWaiting;
    p->nextWaiting = nullptr;
    p->error = FS_E_SANQ_QKILLED;
    OSL_SemUp(p->completion);
    p = next;
  }
  q->waiting = nullptr;
}

void sanq_reinitQueue(SanqQueue* q) {
  OSL_SemDown(q->mutex);
  OSL_SemUp(q->mutex);
  OSL_SemDestroy(q->items);
  OSL_SemDestroy(q->mutex);
  q->waiting = q->processing = nullptr;
  q->waitingReaders = 0;
  q->dead = 0;
  makeSemaphores(q);
}

void sanq_revive(SanqQueue* q) {
  QueueHold hold(q, "sanq_revive");
  if (q->dead == 0) return;
  // Made before anything changes, so that without memory the queue simply stays dead.
  OslSemaphore items = OSL_SemCreate(1);
  if (items == nullptr) return;
  OSL_SemDown(items);
  // The kill's wake-ups stay behind on the old one.
  if (q->retired != nullptr) OSL_SemDestroy(q->retired);
  q->retired = q->items;
  q->items = items;
  q->waiting = q->processing = nullptr;
  q->waitingReaders = 0;
  q->dead = 0;
  OSL_Log(LOG_FSF, "sanq_revive: queue takes work again\n");
}

void sanq_disposeQueue(SanqQueue* q) {
  if (q == nullptr) return;
  if (q->retired != nullptr) OSL_SemDestroy(q->retired);
  OSL_SemDestroy(q->items);
  OSL_SemDestroy(q->mutex);
  sanmem_free(q);
}
