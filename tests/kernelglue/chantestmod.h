// Test ioctls of the channel test module.
#pragma once
#include <cstdint>

constexpr int CHT_SEND = 1001;     // ChtSend: one datagram through the helper
constexpr int CHT_GETFDS = 1002;   // ChtGetFds: a disk hand-over
constexpr int CHT_MODE = 1003;     // the device mode
constexpr int CHT_READERS = 1004;  // readers waiting for items
constexpr int CHT_QUEUED = 1005;   // items waiting for a reader
constexpr int CHT_ADDFUSED = 1006; // ChtVol.name registered as pending
constexpr int CHT_VOL = 1007;      // ChtVol: the registry's line of a name

struct ChtVol {
  char name[128];
  char reply[2048];
  int32_t rc;
};

struct ChtSend {
  int32_t requestLength;
  int32_t capacity;
  int32_t result;
  int32_t replyLength;
  uint32_t replySum;  // sum of the reply's bytes
};

struct ChtGetFds {
  int32_t nDisks;
  int32_t result;
  int32_t held;       // handles the module holds afterwards
  int32_t nullFirst;  // 1 when handle 0 is null
  uint64_t rdev[4];   // device numbers of the first held files
};
