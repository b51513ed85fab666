// SharedSem: a writer-preferring reader/writer lock made of three semaphores.
// A waiting writer keeps new readers out; writers go before waiting readers;
// a departing writer with no writer waiting lets every waiting reader in.
#pragma once
#include <cstdint>

#include "runtime/osl.h"

constexpr int32_t SHAREDSEM_SHARED = 1;
constexpr int32_t SHAREDSEM_EXCLUSIVE = 0;

struct SharedSem {
  OslSemaphore mutex;
  OslSemaphore readerGate;
  OslSemaphore writerGate;
  int32_t activeReaders;
  int32_t waitingReaders;
  int32_t activeWriters;
  int32_t waitingWriters;
};

// Null when the record or a semaphore cannot be had. The count is ignored;
// the tag names the lock for diagnostics only.
SharedSem* sharedsem_CreateWithTag(int32_t count, const char* tag);
SharedSem* sharedsem_Create(int32_t count);
// Mode 1 shared, any other mode exclusive. Always 0.
int32_t sharedsem_Down(SharedSem* s, int32_t mode);
int32_t sharedsem_Up(SharedSem* s, int32_t mode);
void sharedsem_Destroy(SharedSem* s);

// Holds a SharedSem for a scope in one mode.
class SharedSemHold {
 public:
  SharedSemHold(SharedSem* s, int32_t mode) : sem_(s), mode_(mode) { sharedsem_Down(sem_, mode_); }
  ~SharedSemHold() { sharedsem_Up(sem_, mode_); }
  SharedSemHold(const SharedSemHold&) = delete;
  SharedSemHold& operator=(const SharedSemHold&) = delete;

 private:
  SharedSem* sem_;
  int32_t mode_;
};
