// Commands and records of the host test module khtestmod.
#pragma once
#include <cstdint>

enum KhTestCmd : int {
  KHT_ECHO = 1,      // KhEcho: out = in * 2
  KHT_ERR = 2,       // returns the argument as the error
  KHT_GETF = 3,      // KhGetf: the open file of fd
  KHT_SEMA = 4,      // waits on a semaphore nobody releases: EINTR when interrupted
  KHT_CRED = 5,      // KhCred of the caller
  KHT_LOG = 6,       // OSL_Log at the argument's level
  KHT_SYM = 7,       // KhSym: kobj_getsymvalue
  KHT_OSLSEM = 8,    // OSL semaphore counting; 0 when right
  KHT_THREAD = 9,    // a kernel thread releases the caller after 100 ms; 0 when it did
  KHT_SPIN = 10,     // polls OSL_CheckSignal: EINTR when it saw one, ETIME after 10 s
  KHT_SUM = 11,      // KhSum: byte sum of a large caller buffer
  KHT_INTRCOUNT = 12,  // returns how many waits ended interrupted so far
  KHT_SETLOG = 13,   // OSL_SetLog on the module's level integer set to the argument; returns it after
  KHT_LEVEL = 14,    // stores the argument in that integer, as a LOG command does
  KHT_LOGLONG = 15,  // OSL_Log at level 1 of 2000 'x'
  KHT_LATETHREAD = 17,  // starts a kernel thread that logs "khtestmod: late thread done" after
                        // 300 ms, and returns at once
  KHT_OSLSEMINTR = 16,  // OSL_SemDownInterruptible on a semaphore nobody releases: EINTR when
                        // interrupted and the semaphore was left untaken
};

struct KhEcho {
  int32_t in;
  int32_t out;
};

struct KhGetf {
  int32_t fd;
  int32_t flags;  // FREAD / FWRITE of the file
  uint64_t ino;
  char head[16];
};

struct KhCred {
  int32_t uid;
  int32_t pid;
};

struct KhSym {
  char name[64];
  uint64_t value;
};

struct KhSum {
  uint64_t addr;
  uint64_t len;
  uint64_t sum;
};
