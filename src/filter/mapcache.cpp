#include "filter/mapcache.h"

#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mdcclient.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/thread_annotations.h"

namespace {

// Names mapsem for the compiler's lock checks.
struct CAPABILITY("mutex") MapCacheLock {};
[[maybe_unused]] MapCacheLock g_cacheLock;

// Holds mapsem for a scope.
class SCOPED_CAPABILITY MapsemHold {
 public:
  MapsemHold() ACQUIRE(g_cacheLock) : hold_(mapsem) {}
  ~MapsemHold() RELEASE() {}
  MapsemHold(const MapsemHold&) = delete;
  MapsemHold& operator=(const MapsemHold&) = delete;

 private:
  OslSemHold hold_;
};

MapCacheEntry* g_MapList GUARDED_BY(g_cacheLock) = nullptr;

uint32_t clock32() { return OSL_MSeconds(); }

// Signed distance a - b of two 32-bit clock values.
int32_t diff(int64_t a, int64_t b) {
  return OSL_TimeDiff(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
}

// The count changes under mapsem only.
void countDown() {
  if (g_BrimvexLive.mapsInCache.load(std::memory_order_relaxed) > 0)
    g_BrimvexLive.mapsInCache.fetch_sub(1, std::memory_order_relaxed);
}

// Closes the entry's lease while it runs, then frees it (mapsem not held:
// the Close is an exchange with the controller).
void dropEntry(MapCacheEntry* e) {
  // A lease past its end needs no close request. The host comes from the entry, because its mount
  // may be gone by now.
  if (diff(clock32(), e->leaseEnd) < 0) fsfsp_CloseKey(e->leaseKey, -1, e->host);
  sanmem_free(e->map);
  sanmem_free(e);
}

// Entries unlinked under mapsem, dropped once it is given back: declared
// before the hold of mapsem, so that it goes after it.
class Doomed {
 public:
  Doomed() = default;
  ~Doomed() { dropAll(); }
  Doomed(const Doomed&) = delete;
  Doomed& operator=(const Doomed&) = delete;
  void add(MapCacheEntry* e) {
    e->next = nullptr;
    *tail_ = e;
    tail_ = &e->next;
  }
  // Oldest taken first, as they were unlinked.
  void dropAll() {
    while (head_ != nullptr) {
      MapCacheEntry* e = head_;
      head_ = e->next;
      dropEntry(e);
    }
    tail_ = &head_;
  }

 private:
  MapCacheEntry* head_ = nullptr;
  MapCacheEntry** tail_ = &head_;
};

// Unlinks the first entry of the record's file.
MapCacheEntry* takeMatch(const IR* ir) REQUIRES(g_cacheLock) {
  for (MapCacheEntry** p = &g_MapList; *p != nullptr; p = &(*p)->next) {
    MapCacheEntry* e = *p;
    if (e->mount != nullptr && e->mount == ir->mount && e->reuse == ir->reuse &&
        NameCompare(e->path, ir->path)) {
      *p = e->next;
      countDown();
      return e;
    }
  }
  return nullptr;
}

void purgeLocked(Doomed& doomed) REQUIRES(g_cacheLock) {
  const int64_t limit = static_cast<int64_t>(clock32()) + static_cast<int32_t>(g_BrimvexConfig->tacitClose);
  for (MapCacheEntry** p = &g_MapList; *p != nullptr;) {
    MapCacheEntry* e = *p;
    if (diff(e->expiry, limit) < 0) {
      OSL_Log(LOG_FSF, "Expiring map:%x  origEx:%d cur:%d\n", low32(e->map),
              static_cast<int>(e->expiry), static_cast<int>(clock32()));
      *p = e->next;
      countDown();
      doomed.add(e);
    } else {
      p = &e->next;
    }
  }
  if (g_BrimvexLive.mapsInCache.load(std::memory_order_relaxed) >= g_BrimvexConfig->mapsCount &&
      g_MapList != nullptr) {
    MapCacheEntry** p = &g_MapList;
    while ((*p)->next != nullptr) p = &(*p)->next;
    MapCacheEntry* oldest = *p;
    OSL_Log(LOG_FSF, "Expiring map:%x  origEx:%d cur:%d\n", low32(oldest->map),
            static_cast<int>(oldest->expiry), static_cast<int>(clock32()));
    *p = nullptr;
    countDown();
    doomed.add(oldest);
  }
}

}  // namespace

int NameCompare(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return std::strcmp(a, b) == 0 ? 1 : 0;
}

void PurgeMapList() {
  Doomed doomed;
  MapsemHold hold;
  purgeLocked(doomed);
}

void GetMapFromCache(IR* ir) {
  if (ir == nullptr || ir->path == nullptr) return;
  OSL_Log(LOG_FSF, "GetMapFromCache for %x %s %s\n", low32(ir),
          ir->mount != nullptr ? ir->mount->share : "", ir->path);
  Doomed doomed;
  MapCacheEntry* e = nullptr;
  {
    MapsemHold hold;
    purgeLocked(doomed);
    e = takeMatch(ir);
  }
  doomed.dropAll();
  if (e == nullptr) {
    OSL_Log(LOG_FSF, "GetMapFromCache: no match\n");
    return;
  }
  if (ir->mode & IR_MODE_WRITE) {
    // A writer needs a lease of its own: the cached read lease ends here.
    OSL_Log(LOG_FSF, "GetMapFromCache: writer drops cached map:%x\n", low32(e->map));
    fsfsp_CloseKey(e->leaseKey, -1, e->host);
    sanmem_free(e->map);
    sanmem_free(e);
    return;
  }
  if (ir->map != nullptr) sanmem_free(ir->map);
  ir->map = e->map;
  ir->lazyMap = 0;
  ir->leaseKey = e->leaseKey;
  const uint32_t now = clock32();
  ir->leaseStart = now;
  const int32_t left = diff(e->leaseEnd, now);
  ir->leaseMs = left > 0 ? static_cast<uint32_t>(left) : 0;
  fsf_count(g_BrimvexStats->mapCacheHits);
  OSL_Log(LOG_FSF, "GetMapFromCache using map:%x for %d more msecs\n", low32(e->map),
          static_cast<int>(left));
  fsf_setFileSize(ir, ir->map->fileSize);
  ir->mdcSize = ir->map->fileSize;
  sanmem_free(e);
}

int32_t AddToMapCache(IR* ir) {
  if (ir == nullptr || ir->map == nullptr || ir->lazyMap != 0 || g_BrimvexConfig->mapsCount == 0)
    return 0;
  if (ir->mode & IR_MODE_WRITE) {
    // An older entry of the file is stale once the file was written.
    GetMapFromCache(ir);
    return 0;
  }
  // A path the entry cannot hold whole could match another file.
  if (ir->mount == nullptr || ir->path == nullptr || std::strlen(ir->path) >= MAPCACHE_PATH_BYTES)
    return 0;
  const uint32_t now = clock32();
  const uint32_t leaseEnd = ir->leaseStart + ir->leaseMs;
  const uint32_t byTime = now + g_BrimvexConfig->mapsTime;
  const uint32_t expiry = OSL_TimeDiff(leaseEnd, byTime) < 0 ? leaseEnd : byTime;
  const int32_t timeLeft = OSL_TimeDiff(expiry, now);
  OSL_Log(LOG_FSF, "AddToMapCache ir:%x map:%x timeLeft:%d orig:%d exp:%d\n", low32(ir),
          low32(ir->map), static_cast<int>(timeLeft), static_cast<int>(leaseEnd),
          static_cast<int>(expiry));
  if (timeLeft < 3000) return 0;
  Doomed doomed;
  // A mount retires, and its entries stop matching, under the table lock: an
  // entry of a retired mount is never made.
  FsfTableHold table;
  if (ir->mount->retired != 0) return 0;
  MapsemHold hold;
  purgeLocked(doomed);
  auto* e = static_cast<MapCacheEntry*>(sanmem_memalign(8, sizeof(MapCacheEntry), "ATMC"));
  if (e == nullptr) return 0;
  std::memset(e, 0, sizeof(MapCacheEntry));
  e->expiry = expiry;
  e->leaseEnd = leaseEnd;
  e->map = ir->map;
  e->leaseKey = ir->leaseKey;
  e->reuse = ir->reuse;
  std::memcpy(e->path, ir->path, std::strlen(ir->path));
  e->mount = ir->mount;
  std::memcpy(e->host, ir->mount->host, strnlen(ir->mount->host, FSF_MOUNT_HOST_BYTES - 1));
  ir->map = nullptr;
  e->next = g_MapList;
  g_MapList = e;
  g_BrimvexLive.mapsInCache.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void mapcache_forgetMount(FsfMount* mount) {
  MapsemHold hold;
  for (MapCacheEntry* e = g_MapList; e != nullptr; e = e->next) {
    if (e->mount == mount) e->mount = nullptr;
  }
}

void mapcache_clear() {
  Doomed doomed;
  MapsemHold hold;
  while (g_MapList != nullptr) {
    MapCacheEntry* e = g_MapList;
    g_MapList = e->next;
    countDown();
    doomed.add(e);
  }
}
