/*
 * Keeps the lock's four counts under a mutex and parks threads on two gates whose count is
 * normally zero. Whoever admits a thread, be it the arriving thread itself or a departing holder,
 * posts the gate and counts the thread as active. The admitted thread then only passes its gate
 * and touches no count.
 */
#include "runtime/sharedsem.h"

#include "runtime/sanmem.h"

namespace {

// Gives a semaphore while it is taken.
void release(OslSemaphore s) {
  if (s != nullptr && OSL_SemIsTaken(s)) OSL_SemUp(s);
}

void destroyParts(SharedSem* s) {
  for (OslSemaphore* p : {&s->mutex, &s->readerGate, &s->writerGate}) {
    if (*p == nullptr) continue;
    release(*p);
    OSL_SemDestroy(*p);
    *p = nullptr;
  }
}

// Needs the mutex held; counting the writer as active before it wakes keeps newcomers out
// meanwhile.
void admitWriter(SharedSem* s) {
  OSL_SemUp(s->writerGate);
  ++s->activeWriters;
  --s->waitingWriters;
}

}  // namespace

SharedSem* sharedsem_CreateWithTag(int32_t /*count*/, const char* /*tag*/) {
  auto* s = static_cast<SharedSem*>(sanmem_memalign(-8, sizeof(SharedSem), "SSCR"));
  if (s == nullptr) return nullptr;
  s->mutex = OSL_SemCreate(1);
  s->readerGate = OSL_SemCreate(1);
  s->writerGate = OSL_SemCreate(1);
  if (s->mutex == nullptr || s->readerGate == nullptr || s->writerGate == nullptr) {
    destroyParts(s);
    sanmem_free(s);
    return nullptr;
  }
  // Both gates start closed, so each pass needs a post from an admission.
  OSL_SemDown(s->readerGate);
  OSL_SemDown(s->writerGate);
  return s;
}

SharedSem* sharedsem_Create(int32_t count) { return sharedsem_CreateWithTag(count, "untagged"); }

int32_t sharedsem_Down(SharedSem* s, int32_t mode) {
  OSL_SemDown(s->mutex);
  OslSemaphore gate;
  if (mode == SHAREDSEM_SHARED) {
    if (s->activeWriters + s->waitingWriters == 0) {
      OSL_SemUp(s->readerGate);
      ++s->activeReaders;
    } else {
      ++s->waitingReaders;
    }
    gate = s->readerGate;
  } else {
    if (s->waitingWriters + s->activeWriters + s->activeReaders == 0) {
      OSL_SemUp(s->writerGate);
      ++s->activeWriters;
    } else {
      ++s->waitingWriters;
    }
    gate = s->writerGate;
  }
  // Released before waiting at the gate, or no holder could enter sharedsem_Up to open it.
  OSL_SemUp(s->mutex);
  OSL_SemDown(gate);
  return 0;
}

int32_t sharedsem_Up(SharedSem* s, int32_t mode) {
  OSL_SemDown(s->mutex);
  if (mode == SHAREDSEM_SHARED) {
    --s->activeReaders;
    if (s->activeReaders == 0 && s->waitingWriters > 0) admitWriter(s);
  } else {
    --s->activeWriters;
    if (s->waitingWriters > 0) {
      admitWriter(s);
    } else {
      // Each waiting reader needs its own post: three waiting means three posts and activeReaders
      // 3.
      while (s->waitingReaders > 0) {
        OSL_SemUp(s->readerGate);
        ++s->activeReaders;
        --s->waitingReaders;
      }
    }
  }
  OSL_SemUp(s->mutex);
  return 0;
}

void sharedsem_Destroy(SharedSem* s) {
  if (s == nullptr) return;
  destroyParts(s);
  sanmem_free(s);
}
