// Parallel stripe I/O: per-process pools of threads, one disk per thread.
#include "directio/stripeio.h"

#include <cstring>

#include "filter/fsfconfig.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// The extents sit directly behind the map header in the same memory block, so this pointer is
// valid only as long as the map itself, and only for nExtents entries.
const VerboseExtent* extents(const FSMapInfo* m) {
  return reinterpret_cast<const VerboseExtent*>(FSMapInfoExtents(m));
}

// Narrows the 64-bit process id to fit the %d of the log calls. Comparisons and lookups keep using
// the full value.
int ipid(uint64_t pid) { return static_cast<int>(pid); }

// A semaphore that starts taken, so that its first wait sleeps.
OslSemaphore takenSem() {
  OslSemaphore s = OSL_SemCreate(1);
  if (s != nullptr) OSL_SemDown(s);
  return s;
}

// Adds t at the tail, just before the ring's first thread, and leaves the head as it was. A lone
// thread is its own next and prev, so walks over the ring never meet a null link. The caller
// changes nThreads under the same lock.
void ringAppend(StripeThreadPool* pool, StripeThread* t) {
  if (pool->ring == nullptr) {
    pool->ring = t->next = t->prev = t;
    return;
  }
  StripeThread* last = pool->ring->prev;
  t->prev = last;
  t->next = pool->ring;
  last->next = t;
  pool->ring->prev = t;
}

void ringRemove(StripeThreadPool* pool, StripeThread* t) {
  // A thread that is its own successor is the last one, so the ring becomes empty. Otherwise the
  // neighbours are joined, and the head moves on if it was the one removed.
  if (t->next == t) {
    pool->ring = nullptr;
  } else {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    if (pool->ring == t) pool->ring = t->next;
  }
  t->next = t->prev = nullptr;
}

// Under the pool's lock: every thread told to stop, every waiter woken.
void stopAll(StripeThreadPool* pool) {
  pool->dying = 1;
  StripeThread* t = pool->ring;
  // The ring has no end marker, so nThreads bounds the walk. It must equal the ring's length,
  // which is why both change within one hold of the lock.
  for (int32_t i = 0; t != nullptr && i < pool->nThreads; ++i, t = t->next) {
    // A thread in the middle of a walk is marked too. It finishes its extents, and the extra count
    // on its kicker makes its next sleep return at once so that it sees the mark.
    t->state = STRIPE_STOPPING;
    OSL_SemUp(t->kicker);
  }
  while (pool->idleWaiters > 0) {
    --pool->idleWaiters;
    OSL_SemUp(pool->idleSem);
  }
}

// Under the pool's lock: one waiter for an idle thread woken.
void wakeIdleWaiter(StripeThreadPool* pool) {
  if (pool->idleWaiters > 0) {
    --pool->idleWaiters;
    OSL_SemUp(pool->idleSem);
  }
}

void unlinkAndFree(StripeThreadPool* pool) {
  {
    // Taking the list exclusively waits out lookups, which hold it shared while they touch a
    // pool's lock. Once the pool is unlinked here, no new lookup can reach it and it can be freed.
    SharedSemHold list(threadPoolSema, SHAREDSEM_EXCLUSIVE);
    // A null next means the pool was never put on the list.
    if (pool->next != nullptr) {
      pool->prev->next = pool->next;
      pool->next->prev = pool->prev;
      pool->next = pool->prev = nullptr;
    }
  }
  stripeio_freeThreadPool(pool);
}

// Drops one reference of this very pool; the pool goes when neither
// references nor threads are left.
void releasePool(StripeThreadPool* pool) {
  OSL_SemDown(pool->lock);
  --pool->refCnt;
  OSL_Log(LOG_Debug1, "%d stripeio_close refCnt:%d\n", ipid(pool->pid), static_cast<int>(pool->refCnt));
  if (pool->refCnt < 1 && pool->dying == 0) stopAll(pool);
  // Decided under the lock so that one party frees the pool. If threads remain, the last of them
  // to exit finds refCnt below 1 and frees it instead.
  const bool last = pool->refCnt < 1 && pool->nThreads == 0;
  OSL_SemUp(pool->lock);
  if (last) unlinkAndFree(pool);
}

int32_t storeError(BlockIoRequest* request, int32_t rc) {
  // The exchange succeeds only while the field is still 0, so the first failure stays: if one disk
  // stores -5 and another later brings -7, the request reports -5. The field has to be 0 when the
  // request comes in.
  int32_t expected = 0;
  if (rc != 0) __atomic_compare_exchange_n(&request->stripeError, &expected, rc, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
  return rc;
}

// The extents of the thread's disk, each as a one-extent request.
void runWalk(StripeThread* self) {
  BlockIoRequest* request = self->request;
  const FSMapInfo* map = self->map;
  OSL_Log(LOG_Debug1, "stripeio thread processing volume ordinal %d\n", static_cast<int>(self->volOrd));
  // Room for a map header and the one extent behind it, the layout in which extents() and the
  // block I/O expect a map.
  alignas(8) unsigned char one[sizeof(FSMapInfo) + sizeof(VerboseExtent)];
  int64_t t = 0;
  for (int32_t i = 0; i < map->nExtents; ++i) {
    const VerboseExtent& e = extents(map)[i];
    if (e.VolumeOrdinal == self->volOrd) {
      // Works on a copy because the threads of the other disks read the same request at the same
      // time. Only stripeError is written in the shared original.
      BlockIoRequest piece = *request;
      piece.addr.vaddr += static_cast<uint64_t>(t);
      piece.addr.nBytes = static_cast<uint64_t>(e.nBytes);
      piece.offset = 0;
      auto* m = reinterpret_cast<FSMapInfo*>(one);
      std::memcpy(m, map, sizeof(FSMapInfo));
      m->nExtents = 1;
      m->msgLen = sizeof(one);
      m->fileOffset = map->fileOffset + t;
      m->fileBytes = e.nBytes;
      std::memcpy(FSMapInfoExtents(m), &e, sizeof(e));
      // A failed extent does not end the walk; the disk's remaining extents are still transferred.
      storeError(request, blockio_doIO_cb(&piece, m));
    }
    // Counts the extents of other disks as well, since t is the position in the whole buffer. With
    // 64 KB extents on disks 0, 1, 0, the thread of disk 0 transfers at buffer offsets 0 and 128
    // KB.
    t += e.nBytes;
  }
}

void threadExit(StripeThread* self) {
  StripeThreadPool* pool = self->pool;
  OSL_Log(LOG_Debug1, "%d-%d stripeio thread shutting down...\n", ipid(pool->pid), static_cast<int>(self->index));
  OSL_SemDown(pool->lock);
  // Out of the ring before the kicker and the thread's memory go, so neither stopAll nor
  // startStripeIoThread can still find them.
  ringRemove(pool, self);
  --pool->nThreads;
  OSL_Log(LOG_Debug1, "%d Threads remaining:%d\n", ipid(pool->pid), static_cast<int>(pool->nThreads));
  if (pool->dying == 0 && pool->nThreads > 0) {
    OSL_Log(LOG_Debug1, "stripeio thread signalling other threads to shutdown\n");
    stopAll(pool);
  }
  pool->dying = 1;
  while (pool->idleWaiters > 0) wakeIdleWaiter(pool);
  // Taken while the lock is held. If it is false, another thread or reference holder may free the
  // pool as soon as the lock is released, so nothing below may touch the pool in that case.
  const bool last = pool->nThreads == 0 && pool->refCnt < 1;
  OSL_SemUp(pool->lock);
  OSL_SemDestroy(self->kicker);
  sanmem_free(self);
  if (last) unlinkAndFree(pool);
  OSL_Log(LOG_Debug1, "stripeio: threadFunc exit\n");
}

void* threadFunc(void* arg) {
  auto* self = static_cast<StripeThread*>(arg);
  StripeThreadPool* pool = self->pool;
  for (;;) {
    OSL_Log(LOG_Debug1, "%d stripeio sleep, kicker:0x%x tp:0x%x\n", ipid(pool->pid), low32(self->kicker),
            low32(pool));
    OSL_SemDown(self->kicker);
    OSL_SemDown(pool->lock);
    // The state is read under the lock because startStripeIoThread and stopAll set it there,
    // before or while they raise the kicker.
    const StripeThreadState state = self->state;
    OSL_SemUp(pool->lock);
    if (state == STRIPE_IDLE) {
      OSL_Log(LOG_Debug1, "stripeio threadFunc state = IDLE\n");
      continue;
    }
    if (state == STRIPE_STOPPING) {
      OSL_Log(LOG_Debug1, "%d-%d stripeio threadFunc state = STOPPING\n", ipid(pool->pid),
              static_cast<int>(self->index));
      break;
    }
    OSL_Log(LOG_Debug1, "%d-%d stripeio threadFunc state = RUNNING\n", ipid(pool->pid), static_cast<int>(self->index));
    runWalk(self);
    // Idle again before the completion is posted: the request's owner may
    // destroy the semaphore as soon as it has all its completions.
    OSL_SemDown(pool->lock);
    // Read now, because once the lock is released this thread counts as idle and may already be
    // given another request.
    OslSemaphore done = self->request->doneSem;
    // stopAll may have set STOPPING during the walk. That has to survive, or the thread would go
    // back to sleep and the pool would never lose its last thread.
    if (self->state == STRIPE_RUNNING) self->state = STRIPE_IDLE;
    self->request = nullptr;
    self->map = nullptr;
    wakeIdleWaiter(pool);
    OSL_SemUp(pool->lock);
    OSL_SemUp(done);
  }
  threadExit(self);
  return nullptr;
}

}  // namespace

// Also takes a half-built pool from stripeio_createThreadPool, hence the null tests. The pool must
// have no threads left and be off the list.
void stripeio_freeThreadPool(StripeThreadPool* pool) {
  if (pool->lock != nullptr) OSL_SemDestroy(pool->lock);
  if (pool->idleSem != nullptr) OSL_SemDestroy(pool->idleSem);
  sanmem_free(pool);
}

// Returns a pool whose single reference belongs to the caller. A thread that cannot be made
// switches parallel I/O off for the whole configuration, yet the pool is still listed and returned
// with the threads it has.
StripeThreadPool* stripeio_createThreadPool(uint64_t pid) {
  auto* pool = static_cast<StripeThreadPool*>(sanmem_memalign(-8, sizeof(StripeThreadPool), "tdpl"));
  if (pool == nullptr) return nullptr;
  pool->pid = pid;
  pool->refCnt = 1;
  pool->lock = OSL_SemCreate(1);
  pool->idleSem = takenSem();
  if (pool->lock == nullptr || pool->idleSem == nullptr) {
    stripeio_freeThreadPool(pool);
    return nullptr;
  }
  const int32_t wanted = static_cast<int32_t>(g_BrimvexConfig->pioThreads);
  for (int32_t i = 0; i < wanted; ++i) {
    auto* t = static_cast<StripeThread*>(sanmem_memalign(-8, sizeof(StripeThread), "tdin"));
    OslSemaphore kicker = t != nullptr ? takenSem() : nullptr;
    // A null kicker stands for both failures, no memory for the thread or no semaphore.
    if (kicker == nullptr) {
      if (t != nullptr) sanmem_free(t);
      g_BrimvexConfig->pio = 0;
      break;
    }
    t->pool = pool;
    t->kicker = kicker;
    t->state = STRIPE_IDLE;
    t->index = static_cast<uint32_t>(i);
    // Joined and counted before it starts, because threadExit removes and uncounts the thread
    // itself. If the start fails, the same steps are undone here.
    OSL_SemDown(pool->lock);
    ringAppend(pool, t);
    ++pool->nThreads;
    OSL_SemUp(pool->lock);
    if (OSL_CreateThread(threadFunc, t) != 0) {
      OSL_Log(LOG_Error, "stripeio: thread %d of pid %d did not start\n", static_cast<int>(i), ipid(pid));
      OSL_SemDown(pool->lock);
      ringRemove(pool, t);
      --pool->nThreads;
      OSL_SemUp(pool->lock);
      OSL_SemDestroy(kicker);
      sanmem_free(t);
      g_BrimvexConfig->pio = 0;
      break;
    }
  }
  // Listed last, when its threads are in place, so a lookup does not meet a pool still being
  // filled. The sentinel's prev is the tail, where the new pool goes.
  SharedSemHold list(threadPoolSema, SHAREDSEM_EXCLUSIVE);
  pool->prev = threadPoolHead.prev;
  pool->next = &threadPoolHead;
  threadPoolHead.prev->next = pool;
  threadPoolHead.prev = pool;
  return pool;
}

StripeThreadPool* stripeio_FindAndRefThreadPool(uint64_t pid) {
  if (threadPoolSema == nullptr) return nullptr;
  SharedSemHold list(threadPoolSema, SHAREDSEM_SHARED);
  for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead; p = p->next) {
    if (p->pid != pid) continue;
    OSL_SemDown(p->lock);
    // A dying pool is passed over and the search goes on, since a live pool of the same process
    // may be listed further along. The reference is taken with the list still held, so the pool
    // cannot be freed first.
    const bool live = p->dying == 0;
    if (live) ++p->refCnt;
    OSL_SemUp(p->lock);
    if (live) return p;
  }
  return nullptr;
}

void stripeio_open(uint64_t pid) {
  OSL_Log(LOG_Debug1, "stripeio_open pid:0x%x(%d)\n", static_cast<unsigned>(pid), ipid(pid));
  if (g_BrimvexConfig->pio == 0 || threadPoolSema == nullptr) return;
  // Either branch leaves one reference for this open: a found pool gains one, a new pool starts
  // with one. stripeio_close gives it back.
  if (stripeio_FindAndRefThreadPool(pid) == nullptr) stripeio_createThreadPool(pid);
}

void stripeio_close(uint64_t pid) {
  OSL_Log(LOG_Debug1, "%d stripeio_close\n", ipid(pid));
  if (threadPoolSema == nullptr) return;
  StripeThreadPool* pool = nullptr;
  {
    SharedSemHold list(threadPoolSema, SHAREDSEM_SHARED);
    for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead && pool == nullptr; p = p->next) {
      if (p->pid != pid) continue;
      OSL_SemDown(p->lock);
      if (p->dying == 0) pool = p;
      OSL_SemUp(p->lock);
    }
    if (pool == nullptr) return;
    // Taken while the list is held, so the pool cannot go in between.
    OSL_SemDown(pool->lock);
    --pool->refCnt;
    OSL_Log(LOG_Debug1, "%d stripeio_close refCnt:%d\n", ipid(pid), static_cast<int>(pool->refCnt));
    if (pool->refCnt < 1) stopAll(pool);
    const bool last = pool->refCnt < 1 && pool->nThreads == 0;
    OSL_SemUp(pool->lock);
    if (!last) return;
  }
  // Outside the block above, because unlinkAndFree takes the list exclusively and would wait
  // forever on this thread's own shared hold.
  unlinkAndFree(pool);
}

int32_t startStripeIoThread(StripeThreadPool* pool, uint32_t volOrd, BlockIoRequest* request, FSMapInfo* map) {
  if (pool == nullptr) return -1;
  OslSemHold hold(pool->lock);
  if (pool->dying != 0) return -1;
  StripeThread* t = pool->ring;
  for (int32_t i = 0; t != nullptr && i < pool->nThreads; ++i, t = t->next) {
    if (t->state != STRIPE_IDLE) continue;
    // Marked and filled in under the lock before the kick, so no other caller picks the same
    // thread and it wakes with its work complete.
    t->state = STRIPE_RUNNING;
    t->volOrd = volOrd;
    t->request = request;
    t->map = map;
    OSL_SemUp(t->kicker);
    OSL_Log(LOG_Debug1, "stripeio: startStripeIoThread found idle thread\n");
    return 0;
  }
  return -1;
}

namespace {

// Sleeps until a thread of the pool is idle or the pool is dying; false
// when it is dying or has no threads.
bool waitForIdle(StripeThreadPool* pool) {
  OSL_SemDown(pool->lock);
  if (pool->dying != 0 || pool->nThreads == 0) {
    OSL_SemUp(pool->lock);
    return false;
  }
  StripeThread* t = pool->ring;
  for (int32_t i = 0; t != nullptr && i < pool->nThreads; ++i, t = t->next) {
    if (t->state == STRIPE_IDLE) {
      OSL_SemUp(pool->lock);
      return true;
    }
  }
  // Counted before the lock is released. A thread that turns idle before the sleep below begins
  // still raises idleSem, and the wakeup is not lost.
  ++pool->idleWaiters;
  OSL_SemUp(pool->lock);
  OSL_SemDown(pool->idleSem);
  // Only a hint: another request may have taken the thread, or the pool may be dying. The caller
  // tries to start again and comes back here if that fails.
  return true;
}

}  // namespace

int32_t stripeio_doIO(BlockIoRequest* request, FSMapInfo* canon) {
  const uint64_t pid = request->addr.pid;
  OSL_Log(LOG_Debug1, "%d stripeio_doIO enter, addr.pid:%d, currentpid:%d\n", OSL_GetProcessId(), ipid(pid),
          OSL_GetProcessId());
  if (pid == 0) {
    OSL_Log(LOG_Debug1, request->addr.addrSpace == VMEM_ADDR_KERNEL ? "stripeio_doIO using kernel threads, skipping\n"
                                                                    : "stripeio_doIO, user mode with no pid, skipping\n");
    OSL_Log(LOG_Debug1, "couldn't find tp\n");
    return STRIPEIO_E_NO_POOL;
  }
  StripeThreadPool* pool = stripeio_FindAndRefThreadPool(pid);
  if (pool == nullptr && g_BrimvexConfig->pio != 0 && threadPoolSema != nullptr) {
    OSL_Log(LOG_Debug1, "%d stripeio_doIO creating a thread pool.\n", ipid(pid));
    pool = stripeio_createThreadPool(pid);
  } else if (pool != nullptr) {
    OSL_Log(LOG_Debug1, "%d stripeio_doIO using existing threads.\n", ipid(pid));
  }
  // pio is tested again because stripeio_createThreadPool clears it when a thread cannot be made.
  // The reference just obtained is then given back, which stops a pool nobody else uses.
  if (g_BrimvexConfig->pio == 0 || pool == nullptr) {
    if (pool != nullptr) releasePool(pool);
    OSL_Log(LOG_Debug1, "couldn't find tp\n");
    return STRIPEIO_E_NO_POOL;
  }
  request->doneSem = takenSem();
  if (request->doneSem == nullptr) {
    releasePool(pool);
    return STRIPEIO_E_NO_POOL;
  }
  const uint32_t nDisks = request->vol->nDisks;
  uint32_t o = 0;
  int32_t running = 0;
  int32_t result = 0;
  for (;;) {
    // o is the next disk to start and only advances on success, so each disk is started once. With
    // 4 disks and 2 free threads, disks 0 and 1 start, the attempt for disk 2 fails, and it is
    // repeated after each completion.
    while (o < nDisks) {
      OSL_Log(LOG_Debug1, "%d I want to start a thread for vol %d, numThreads:%d map:0x%x\n", ipid(pid),
              static_cast<int>(o), static_cast<int>(pool->nThreads), low32(canon));
      if (startStripeIoThread(pool, o, request, canon) != 0) break;
      ++o;
      ++running;
    }
    if (running > 0) {
      OSL_SemDown(request->doneSem);
      --running;
      OSL_Log(LOG_Debug1, "%d a thread completed, volOrd:%d numThreads:%d\n", ipid(pid), static_cast<int>(o),
              static_cast<int>(pool->nThreads));
      if (running == 0 && o >= nDisks) {
        result = __atomic_load_n(&request->stripeError, __ATOMIC_SEQ_CST);
        break;
      }
      continue;
    }
    // Nothing was started, so the whole request can still be done serially on the calling thread.
    // Once some disks have been transferred, that would repeat their work.
    if (o == 0) {
      OSL_Log(LOG_Error, "%d stripeio_doIOa could not find a thread.\n", ipid(pid));
      result = blockio_doIO_cb(request, canon);
      break;
    }
    // Threads busy with another request of the process: wait for one.
    if (!waitForIdle(pool)) {
      result = -1;
      break;
    }
  }
  // Each way out of the loop has running at 0, so every disk that was started has posted its
  // completion.
  OSL_SemUp(request->doneSem);
  OSL_SemDestroy(request->doneSem);
  request->doneSem = nullptr;
  releasePool(pool);
  return result;
}
