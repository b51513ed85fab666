// The work queue to the helper daemon: kernel threads add work items and
// sleep on them; helper processes take them through the control device and
// write them back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lan/header.h"
#include "lan/results.h"
#include "runtime/osl.h"

enum SanqState : uint32_t {
  SANQ_ALLOCATED = 0,
  SANQ_QUEUED = 1,
  SANQ_PROCESSING = 2,
  SANQ_DONE = 3,
};

// The work item as it crosses the control device (layout of the build).
struct SanqItem {
  uint32_t state;
  OslSemaphore completion;
  SanqItem* self;
  SanqItem* nextWaiting;
  SanqItem* nextProcessing;
  char reserved[sizeof(void*) == 8 ? 16 : 32];
  uint32_t nalloc;
  uint32_t nvalid;
  int32_t function;
  int32_t result;
  int32_t error;
  char payload[4];
};

constexpr uint32_t SANQ_HEADER = offsetof(SanqItem, payload);  // 76, i386 72
constexpr uint32_t SANQ_OVERHEAD = SANQ_HEADER + 3;             // 79, i386 75
constexpr uint32_t SANQ_WRITEBACK_HEADER = SANQ_HEADER + 4;     // 80, i386 76

#if defined(__x86_64__)
static_assert(offsetof(SanqItem, completion) == 8 && offsetof(SanqItem, self) == 16);
static_assert(offsetof(SanqItem, nextProcessing) == 32 && offsetof(SanqItem, nalloc) == 56);
static_assert(offsetof(SanqItem, function) == 64 && offsetof(SanqItem, error) == 72);
static_assert(SANQ_HEADER == 76 && sizeof(SanqItem) == 80);
#elif defined(__i386__)
static_assert(offsetof(SanqItem, completion) == 4 && offsetof(SanqItem, self) == 8);
static_assert(offsetof(SanqItem, nextProcessing) == 16 && offsetof(SanqItem, nalloc) == 52);
static_assert(offsetof(SanqItem, function) == 60 && offsetof(SanqItem, error) == 68);
static_assert(SANQ_HEADER == 72 && sizeof(SanqItem) == 76);
#endif

// Every field changes under mutex (a queued item's state and links too;
// sanq_reinitQueue resets a queue no thread uses). dead is also read without
// it, for a quick refusal that the held mutex then confirms. items counts
// the queued items; a thread waits on it and on an item's completion with
// no lock held.
struct SanqQueue {
  uint32_t dead;
  char name[16];
  OslSemaphore mutex;
  OslSemaphore items;
  SanqItem* waiting;
  SanqItem* processing;
  uint32_t waitingReaders;
  // The item semaphore a revive replaced: readers the kill woke may still
  // be leaving it.
  OslSemaphore retired;
  // 1 while no helper reads the queue (after the last one left): adding
  // fails at once.
  uint32_t unserved;
};

SanqQueue* sanq_newQueue(const char* name);
// An item with room for n payload bytes (and zero bytes after them).
SanqItem* sanq_alloc(uint32_t n);
void sanq_free(SanqItem* item);
// Queues the item and sleeps until it is completed or the queue is killed:
// 0, the item's error, or -391 (also at once while the queue is unserved).
int32_t sanq_addAndWait(SanqQueue* q, SanqItem* item);
// The oldest queued item, now in processing: 0, -1 (the wait was
// interrupted; nothing else changes), -391 (dead) or -392 (none).
int32_t sanq_getNext(SanqQueue* q, SanqItem** item);
// Takes item off the live queue's processing list, so that no kill wakes
// it; false when it is not there. The claimer answers it with sanq_finish.
bool sanq_claim(SanqQueue* q, SanqItem* item);
void sanq_finish(SanqItem* item);
int32_t sanq_complete(SanqQueue* q, SanqItem* item);
// Fails every outstanding and later request with -391.
void sanq_kill(SanqQueue* q);
// Unserved: the items waiting fail with -391, and so does every item added
// until the queue is served again.
void sanq_setServed(SanqQueue* q, bool served);
void sanq_reinitQueue(SanqQueue* q);
// A killed queue takes work again (its items were all failed by the kill),
// on a fresh item semaphore.
void sanq_revive(SanqQueue* q);
void sanq_disposeQueue(SanqQueue* q);
const char* getState(uint32_t state);
