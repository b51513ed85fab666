// The calls of the filter core that its unit tests can replace
// (corecalls_testing.h): the real ones unless a test set others.
#pragma once
#include <cstdint>

#include "directio/align.h"
#include "directio/stripeio.h"
#include "filter/corecalls_testing.h"
#include "filter/fsfcmd.h"
#include "filter/mapcache.h"
#include "filter/open.h"

[[nodiscard]] inline int32_t core_directIO(BlockIoRequest* request) {
  return g_coreCalls.directIO != nullptr ? g_coreCalls.directIO(request) : directIO(request);
}
inline void core_stripeOpen(uint64_t pid) {
  if (g_coreCalls.stripeOpen != nullptr) return g_coreCalls.stripeOpen(pid);
  stripeio_open(pid);
}
inline void core_stripeClose(uint64_t pid) {
  if (g_coreCalls.stripeClose != nullptr) return g_coreCalls.stripeClose(pid);
  stripeio_close(pid);
}
[[nodiscard]] inline int32_t core_getMap(IR* ir, int quiet, int64_t minAllocation) {
  return g_coreCalls.getMap != nullptr ? g_coreCalls.getMap(ir, quiet, minAllocation)
                                       : fsf_GetMap(ir, quiet, minAllocation);
}
[[nodiscard]] inline int32_t core_addToMapCache(IR* ir) {
  return g_coreCalls.addToMapCache != nullptr ? g_coreCalls.addToMapCache(ir) : AddToMapCache(ir);
}
[[nodiscard]] inline int32_t core_refuseMount(const FuseRecord* fuse, const VolCookie* cookie,
                                             FsfMount** out) {
  return g_coreCalls.refuseMount != nullptr ? g_coreCalls.refuseMount(fuse, cookie, out)
                                            : fsf_refuseMount(fuse, cookie, out);
}
inline int32_t core_processConfig(char* reply, char* line, int32_t replySize) {
  return g_coreCalls.processConfig != nullptr ? g_coreCalls.processConfig(reply, line, replySize)
                                              : fsf_processConfig(reply, line, replySize);
}
