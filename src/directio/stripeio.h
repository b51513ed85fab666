// Parallel stripe I/O: one pool of threads per process, each thread
// transferring the extents of one disk of a request.
#pragma once
#include <cstdint>

#include "directio/blockio.h"
#include "filter/sharedsem.h"

enum StripeThreadState : int32_t { STRIPE_IDLE = 0, STRIPE_RUNNING = 1, STRIPE_STOPPING = 2 };

struct StripeThreadPool;

struct StripeThread {
  StripeThread* next;
  StripeThread* prev;
  uint32_t index;
  StripeThreadPool* pool;
  StripeThreadState state;
  OslSemaphore kicker;
  uint32_t volOrd;
  BlockIoRequest* request;
  FSMapInfo* map;
};

struct StripeThreadPool {
  StripeThreadPool* next;
  StripeThreadPool* prev;
  uint64_t pid;
  int32_t refCnt;
  int32_t nThreads;
  int32_t dying;
  OslSemaphore lock;
  StripeThread* ring;     // first thread; the ring is circular
  int32_t idleWaiters;    // callers sleeping on idleSem for an idle thread
  OslSemaphore idleSem;
};

// The list of pools (circular; the head is a sentinel) and its lock.
extern StripeThreadPool threadPoolHead;
extern SharedSem* threadPoolSema;

// Makes the empty list and its lock; 0, or 5 without memory.
int32_t stripeio_Initialize();
// Takes a reference on the process's live pool, making one when it has none
// (only while parallel I/O is on).
void stripeio_open(uint64_t pid);
// Drops one reference from the process's live pool.
void stripeio_close(uint64_t pid);
// Transfers canon on the threads of the buffer's process: 0, the first
// nonzero thread result, the serial result, or -1 when no pool can serve.
[[nodiscard]] int32_t stripeio_doIO(BlockIoRequest* request, FSMapInfo* canon);

StripeThreadPool* stripeio_FindAndRefThreadPool(uint64_t pid);
StripeThreadPool* stripeio_createThreadPool(uint64_t pid);
[[nodiscard]] int32_t startStripeIoThread(StripeThreadPool* pool, uint32_t volOrd, BlockIoRequest* request,
                            FSMapInfo* map);
void stripeio_freeThreadPool(StripeThreadPool* pool);
