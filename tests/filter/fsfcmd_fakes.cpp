#include "tests/filter/fsfcmd_fakes.h"

#include <cstdio>
#include <cstring>

#include "kernelglue/channel.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/unixio.h"

char g_BlockLunList[BLOCKLUN_LIST_BYTES];

namespace fakes {
std::vector<Queued> queued;
std::function<int32_t(SanqItem*)> helper;
int32_t hookResult = 0;
int hooks = 0;
int unhooks = 0;
std::vector<std::string> kernelWords;

void reset() {
  queued.clear();
  helper = nullptr;
  hookResult = 0;
  hooks = 0;
  unhooks = 0;
  kernelWords.clear();
  std::memset(g_BlockLunList, 0, sizeof(g_BlockLunList));
}
}  // namespace fakes

// The line cache's back end; the cache is only opened and closed here.
int32_t cache_io_cb(UnixOpenHandle*, int32_t, VmemDesc*, int64_t, int64_t*) { return -1; }

int32_t channel_addAndWait(SanqItem* item) {
  // Copied before the helper runs, because the helper may overwrite the payload and the result in
  // place.
  fakes::queued.push_back({item->function, item->result, item->nalloc,
                           std::vector<char>(item->payload, item->payload + item->nvalid)});
  return fakes::helper ? fakes::helper(item) : 0;
}

int32_t fsf_processConfig_cb(char* reply, char* w0, char* w1, char* w2, char* w3, char* w4) {
  for (const char* w : {w0, w1, w2, w3, w4}) fakes::kernelWords.emplace_back(w);
  if (std::strcmp(w0, "HELP") == 0) {
    std::strcat(reply, "[kernel help]\n");
    return 0;
  }
  std::snprintf(reply, 4096, "kernel:%s:%s", w0, w1);
  return 7;
}

int OSL_hookDevFS() {
  ++fakes::hooks;
  return fakes::hookResult;
}

void OSL_unhookDevFS() { ++fakes::unhooks; }
