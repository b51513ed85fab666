// Scripted stand-ins for the engine, the controller and the platform calls
// that the read, write and close paths use.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "directio/blockio.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mount.h"
#include "lan/records.h"

// The engine: scripted results first, then reads and writes of `image`
// (file offsets map one to one onto it).
struct FakeEngine {
  struct Call {
    uint32_t flg;
    int64_t offset;
    uint64_t nBytes;
    uint32_t addrSpace;
  };
  std::deque<int32_t> script;
  int32_t repeat = 0;  // returned for ever once the script is empty (0: do the I/O)
  std::vector<uint8_t> image;
  std::vector<Call> calls;
  void reset() { *this = FakeEngine(); }
};
extern FakeEngine g_engine;

// The controller: one file with a size and an allocation; every map reply
// starts at 0 and covers the allocation with one extent.
struct FakeMdc {
  struct Req {
    int32_t code;
    int64_t size;
    int64_t alloc;
    int64_t start;
    uint32_t flags;
    LeaseKey key;
  };
  int64_t fileSize = 0;
  int64_t allocation = 0;
  int64_t mapLimit = -1;      // maps cover at most this many bytes (-1 all)
  int64_t extendedAt = 0;     // file offset of GetExtendedMap replies
  uint32_t lease = 3600000;
  LeaseKey key = 0x77;
  std::deque<int32_t> statusScript[8];  // status answered per code before the model's
  std::vector<Req> reqs;
  std::function<void(int32_t code)> onRequest;  // called as each request arrives
  int count(int32_t code) const;
  std::vector<Req> of(int32_t code) const;
  void reset();
};
extern FakeMdc g_mdc;
void fakeMdcInstall();
void fakeMdcRemove();

// Test clock and sleep: sleeping advances the clock; sleeps are recorded.
extern uint32_t g_clock;
extern std::vector<uint32_t> g_sleeps;
extern std::function<void(uint32_t)> g_onSleep;
void fakeClockInstall(uint32_t start);
void fakeClockRemove();

extern int g_signalPending;
extern int g_failUserCopies;  // copies to or from a user buffer fail when nonzero
extern int32_t g_callerIsRoot;  // fsf_callerIsRoot_cb's answer (1 at setUp)
extern int g_stripeCloses;
extern int g_mapCacheTakes;  // AddToMapCache takes the map when nonzero
extern int g_mapCacheOffers;
extern std::vector<std::string> g_configLines;
extern int32_t g_refuseResult;
extern FsfMount* g_refuseMount;
extern int g_refuses;

// One fused mount on a one-disk volume and an open record on it, as the
// open path leaves them.
struct FusedFile {
  alignas(8) uint8_t volBlock[VOLINFO_FIXED_SIZE + FSDISK_SIZE]{};
  FsfMount mount{};
  FsfMount refused{};  // what a re-fuse of mount may give
  FsfConfig config{};
  FsfStats stats{};
  FsfConfig* savedConfig = nullptr;
  FsfStats* savedStats = nullptr;
  void setUp(uint32_t blockSize);
  // A record opened for mode; lazy when `lazy`, else with its initial map.
  IR* open(uint32_t mode, bool lazy, int64_t size);
  void tearDown();
};

// A file behind the line cache: the back end cache_io_cb reads and writes
// `image`; failures are scripted per operation.
struct FakeBackEnd {
  struct Call {
    int32_t op;
    int64_t offset;
    int64_t count;
  };
  std::vector<uint8_t> image;
  int failReads = 0;   // the next this many reads fail
  int failWrites = 0;  // the next this many writes fail
  int32_t error = -7;
  std::vector<Call> calls;
};
