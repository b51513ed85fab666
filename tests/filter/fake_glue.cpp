/*
 * Hands out addresses of static ints as disk handles and keeps the held ones in a set. Acquiring
 * and releasing update that set and the tallies in g_fakeGlue together, so a test can check that
 * handles are given back.
 */
#include "fake_glue.h"

#include <set>

#include "filter/callbacks.h"
#include "filter/corecalls_testing.h"
#include "filter/mount.h"

FakeGlue g_fakeGlue;

namespace {
std::set<void*>& held() {
  static std::set<void*> s;
  return s;
}
int g_diskTokens[4096];
int g_nextToken = 0;
}  // namespace

bool fakeDiskHeld(void* handle) { return held().count(handle) != 0; }

int32_t fsf_getFDs_cb(FsfMount*, VolInfo* vol, void** handles) {
  ++g_fakeGlue.getFDsCalls;
  // A forced failure still counts the call but hands out no handle.
  if (g_fakeGlue.getFDsResult != 0) return g_fakeGlue.getFDsResult;
  for (uint32_t i = 0; i < vol->nDisks; ++i) {
    // Addresses repeat after 4096 handles: number 4096 is token 0 again.
    void* h = &g_diskTokens[g_nextToken++ % 4096];
    handles[i] = h;
    held().insert(h);
    ++g_fakeGlue.heldDisks;
  }
  return 0;
}

int32_t fsf_releaseRaw_cb(FsfMount* mount) {
  if (mount == nullptr || mount->vol == nullptr || mount->handles == nullptr) return 0;
  for (uint32_t i = 0; i < mount->vol->nDisks; ++i) {
    void* h = mount->handles[i];
    if (h == nullptr) continue;
    // A handle no longer in the set changes no count.
    if (held().erase(h) != 0) {
      --g_fakeGlue.heldDisks;
      ++g_fakeGlue.releasedDisks;
    }
    mount->handles[i] = nullptr;
  }
  return 0;
}

int32_t fsf_callerIsRoot_cb() { return g_fakeGlue.callerIsRoot; }

namespace {
void fakeStripeOpen(uint64_t) { ++g_fakeGlue.stripeOpens; }
void fakeStripeClose(uint64_t pid) {
  ++g_fakeGlue.stripeCloses;
  g_fakeGlue.stripeClosePids.push_back(pid);
}
// The core's stripe pools are counted, never made, in every test.
const bool g_stripeCallsFaked = [] {
  // Runs during static initialization, so no test installs these itself.
  g_coreCalls.stripeOpen = fakeStripeOpen;
  g_coreCalls.stripeClose = fakeStripeClose;
  return true;
}();
}  // namespace

