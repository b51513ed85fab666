// Seams of the filter core: the calls between its parts, and into the
// engine's stripe pools, that its unit tests replace.
#pragma once
#include <cstdint>

#include "directio/blockio.h"
#include "filter/mount.h"

struct IR;

// A null member makes the real call (named beside it).
struct FsfCoreCalls {
  int32_t (*directIO)(BlockIoRequest* request);                  // directIO, the engine
  void (*stripeOpen)(uint64_t pid);                              // stripeio_open
  void (*stripeClose)(uint64_t pid);                             // stripeio_close
  int32_t (*getMap)(IR* ir, int quiet, int64_t minAllocation);   // fsf_GetMap
  int32_t (*addToMapCache)(IR* ir);                              // AddToMapCache
  int32_t (*processConfig)(char* reply, char* line, int32_t replySize);  // fsf_processConfig
  int32_t (*refuseMount)(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);  // fsf_refuseMount
};

// All null unless a test set some.
extern FsfCoreCalls g_coreCalls;
