#include "filter/fsfconfig.h"

#include <cstring>

#include "runtime/sanmem.h"

namespace {
FsfConfig dontUse_config;
FsfStats dontUse_stats;

void setList(char* field, const char* text) {
  // Clearing the whole field drops the old text's remains and keeps the last byte NUL when text is
  // cut at 1023 characters.
  std::memset(field, 0, FSF_LIST_BYTES);
  std::strncpy(field, text, FSF_LIST_BYTES - 1);
}
}  // namespace

FsfConfig* g_BrimvexConfig = &dontUse_config;
FsfStats* g_BrimvexStats = &dontUse_stats;
FsfLiveStats g_BrimvexLive;

void fsf_fillDefaults(FsfConfig* c) {
  c->initialised = 1;
  c->tacitClose = 0;
  c->ioq = 30;
  c->ndma = 16;
  c->renew = 10000;
  c->updateSize = 7000;
  c->hyperFirst = 65536;
  c->hyperNext = 104857600;
  c->lanTimeout = 15;
  c->lanTries = 20;
  c->lanPort = 5501;
  setList(c->excludeFuse, "-");
  setList(c->excludeHyper, "-");
  setList(c->excludeCache, "-");
  setList(c->forceInclude, "-");
  c->maxUnalignedXfer = 2097152;
  c->mapsCount = 0;
  c->mapsTime = 30000;
  c->readLease = 3600000;
  c->writeLease = 3600000;
  // A log level set beforehand survives; only 0 becomes 2.
  if (c->logLevel == 0) c->logLevel = 2;
  c->neof = 2;
  c->eofDelay = 1000;
  c->hsmInterval = 10000;
  c->hsmRetries = 360;
  c->cacheMode = 0;
  c->minRead = 0;
  c->minWrite = 0;
  c->getMapOnOpen = 1;
  c->zfill = 1;
  c->fakeIO = 0;
  c->pio = 0;
  c->pioThreads = 5;
  c->multipath = 0;
  c->syncIO = 0;
  c->onFail = ONFAIL_ERROR;
  c->blockLuns = 0;
}

void fsf_fillCacheDefaults(CacheConfig* c) {
  if (c->initialised != 0) return;
  c->lineSize = 1048576;
  c->linesPerFile = 0;
  c->maxMemory = 31457280;
  c->initialised = 1;
}

int fsf_getConfig(FsfConfig* destination) {
  std::memcpy(destination, g_BrimvexConfig, sizeof(FsfConfig));
  destination->cache.memoryInUse = g_BrimvexLive.cacheMemoryInUse.load(std::memory_order_relaxed);
  destination->cache.filesInUse = g_BrimvexLive.cacheFilesInUse.load(std::memory_order_relaxed);
  destination->mapsInCache = g_BrimvexLive.mapsInCache.load(std::memory_order_relaxed);
  return 0;
}

namespace {
// Ends every text field and checks the settings the module cannot run
// without; 0 or -1.
int checkConfig(FsfConfig* c) {
  c->logDest[FSF_LOGDEST_BYTES - 1] = 0;
  for (char* list : {c->blockLunsFile, c->excludeFuse, c->excludeHyper, c->excludeCache,
                     c->forceInclude}) {
    list[FSF_LIST_BYTES - 1] = 0;
  }
  if (c->pioThreads < 1 || c->pioThreads > 256) return -1;
  const auto lineSize = static_cast<int32_t>(c->cache.lineSize);
  if (lineSize <= 0 || static_cast<uint64_t>(lineSize) >= c->cache.maxMemory) return -1;
  return 0;
}

void copyWord(FsfConfig* to, const FsfConfig* from, size_t i) {
  std::memcpy(reinterpret_cast<char*>(to) + 4 * i, reinterpret_cast<const char*>(from) + 4 * i, 4);
}
}  // namespace

int fsf_setConfig(const FsfConfig* source) {
  FsfConfig c;
  std::memcpy(&c, source, sizeof(c));
  if (checkConfig(&c) != 0) return -1;
  std::memcpy(g_BrimvexConfig, &c, sizeof(c));
  return 0;
}

int fsf_setConfigWords(const FsfConfig* source, const FsfConfigWords& words) {
  FsfConfig c;
  std::memcpy(&c, g_BrimvexConfig, sizeof(c));
  for (size_t i = 0; i < FSF_CONFIG_WORDS; ++i)
    if (words[i]) copyWord(&c, source, i);
  if (checkConfig(&c) != 0) return -1;
  for (size_t i = 0; i < FSF_CONFIG_WORDS; ++i)
    if (words[i]) copyWord(g_BrimvexConfig, &c, i);
  return 0;
}

int fsf_getStats(FsfStats* destination) {
  std::memcpy(destination, g_BrimvexStats, sizeof(FsfStats));
  uint32_t inUse = 0;
  uint32_t second = 0;
  sanmem_stats(&inUse, &second);
  // Only the caller's copy gets these two values; the live record keeps its own.
  destination->memoryInUse = inUse;
  destination->memoryFree = 0;
  return 0;
}

int fsf_setStats(const FsfStats* source) {
  std::memcpy(g_BrimvexStats, source, sizeof(FsfStats));
  return 0;
}
