// Stand-ins for the glue and engine calls of the filter core in unit tests.
#pragma once
#include <cstdint>
#include <vector>

#include "lan/records.h"

struct FsfMount;

struct FakeGlue {
  int32_t getFDsResult = 0;
  int getFDsCalls = 0;
  // Each fake disk handle is one of these, counted while held.
  int heldDisks = 0;
  int releasedDisks = 0;
  int32_t callerIsRoot = 1;
  int stripeOpens = 0;
  int stripeCloses = 0;
  std::vector<uint64_t> stripeClosePids;
};

extern FakeGlue g_fakeGlue;
// A held fake disk (what fsf_getFDs_cb puts in the handles).
bool fakeDiskHeld(void* handle);
