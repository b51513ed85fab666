// Test ioctls of the helper test module, which serves the control device
// under the filter module's name with the real work-item channel.
#pragma once
#include <cstdint>

constexpr int HT_STATE = 3001;    // HtState out
constexpr int HT_SETVOL = 3002;   // HtBytes: the VolInfo an ADDFUSED asks the helper to open
constexpr int HT_BLOCK = 3003;    // value 1: ADDFUSED waits until 0 or its caller goes
constexpr int HT_ITEM = 3004;     // HtItem: one work item through the helper
constexpr int HT_GETFDS = 3005;   // HtGetFds: a disk hand-over of a given volume
constexpr int HT_SEND = 3006;     // HtSend: one datagram through the helper
constexpr int HT_READERS = 3007;  // helpers waiting for items

struct HtState {
  int32_t hooks, added, removed, semclear, started, halted, addActive, commands;
  int32_t held;       // disks of the last fused mount
  int32_t fused;      // mounts in the table
  uint64_t rdev[4];   // device numbers of those disks
  char lastCommand[128];
  char lastMount[128];
  char lastHost[64];
  char lastShare[64];
};

struct HtBytes {
  uint64_t address;
  uint32_t length;
  uint32_t pad;
};

struct HtItem {
  int32_t function;
  uint32_t nalloc;
  uint32_t nvalid;
  int32_t level;
  uint64_t payload;  // nalloc bytes in the caller: in and out
  int32_t rc;        // the queue's result
  int32_t result;
  uint32_t nvalidOut;
  int32_t functionOut;
};

struct HtGetFds {
  uint64_t address;  // VolInfo
  uint32_t length;
  int32_t result;
  int32_t held;
  int32_t pad;
  uint64_t rdev[4];
};

struct HtSend {
  char host[64];
  uint32_t port;
  int32_t timeout;
  uint64_t request;
  int32_t requestLength;
  int32_t capacity;
  uint64_t reply;
  int32_t result;
  int32_t replyLength;
};
