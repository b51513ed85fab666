// Volume dispatch list: circular, doubly linked, newest first, never shrinks.
#include "mdc/voldispatch.h"

#include "mdc/voldispatch_testing.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

// The head points at itself when the list is empty, so walks and insertions need no null case.
VolumeDispatcher dispatchListHeadGlb = {&dispatchListHeadGlb, &dispatchListHeadGlb, {}, nullptr};
// Created on first use, so lookups before start-up are safe too.
OslSemaphore dispatchListLock() {
  // The language runs this initialisation once even when several threads arrive together, so they
  // all share one semaphore.
  static OslSemaphore sem = OSL_SemCreate(1);
  return sem;
}

// The caller must hold the list lock for the walk and for its use of the returned entry.
VolumeDispatcher* findLocked(const VolCookie* volume) {
  for (VolumeDispatcher* d = dispatchListHeadGlb.next; d != &dispatchListHeadGlb; d = d->next) {
    if (CompareVolCookies(&d->volume, volume) == 0) return d;
  }
  return nullptr;
}

}  // namespace

int CompareVolCookies(const VolCookie* a, const VolCookie* b) {
  return std::memcmp(a, b, sizeof(VolCookie)) == 0 ? 0 : 1;
}

int InitDispatchList() {
  if (dispatchListLock() == nullptr) {
    OSL_Log(LOG_Panic, "InitDispatchList: cannot create the dispatch list lock\n");
    return 408;
  }
  return 0;
}

int AddVolumeDispatcherToList(const VolCookie* volume, FSLibTable* backend) {
  // One hold covers both the search and the insertion; otherwise two threads adding the same
  // cookie could each insert an entry.
  OslSemHold lock(dispatchListLock());
  if (VolumeDispatcher* d = findLocked(volume)) {
    d->backend = backend;
    return 0;
  }
  auto* d = static_cast<VolumeDispatcher*>(sanmem_memalign(8, sizeof(VolumeDispatcher), "psid"));
  if (d == nullptr) {
    OSL_Log(LOG_Error, "AddVolumeDispatcherToList: out of memory\n");
    return 5;
  }
  std::memset(d, 0, sizeof(*d));
  std::memcpy(&d->volume, volume, sizeof(VolCookie));
  d->backend = backend;
  d->next = dispatchListHeadGlb.next;
  d->previous = &dispatchListHeadGlb;
  // The old first entry is reached through the head, so its back link must be set before the head
  // moves on. In an empty list this sets the head's own previous.
  dispatchListHeadGlb.next->previous = d;
  dispatchListHeadGlb.next = d;
  return 0;
}

FSLibTable* GetLibrary(const VolCookie* volume) {
  OslSemHold lock(dispatchListLock());
  VolumeDispatcher* d = findLocked(volume);
  // The pointer is read while the lock is held because AddVolumeDispatcherToList may replace it in
  // place.
  return d != nullptr ? d->backend : nullptr;
}

void Dispatch_ResetForTest() {
  OslSemHold lock(dispatchListLock());
  VolumeDispatcher* d = dispatchListHeadGlb.next;
  while (d != &dispatchListHeadGlb) {
    // The link is saved first, since the entry cannot be read once it is freed.
    VolumeDispatcher* next = d->next;
    sanmem_free(d);
    d = next;
  }
  dispatchListHeadGlb.next = dispatchListHeadGlb.previous = &dispatchListHeadGlb;
}

int Dispatch_CountForTest() {
  OslSemHold lock(dispatchListLock());
  int n = 0;
  for (VolumeDispatcher* d = dispatchListHeadGlb.next; d != &dispatchListHeadGlb; d = d->next) ++n;
  return n;
}
