// The map cache: maps and still-running leases of recently closed read-only
// files, newest first, bounded by the MAPS count and time.
#pragma once
#include <cstdint>

#include "filter/mount.h"
#include "lan/records.h"

struct IR;

constexpr int MAPCACHE_PATH_BYTES = 1024;

// Under mapsem while on the list; once unlinked, its taker's alone.
struct MapCacheEntry {
  MapCacheEntry* next;
  FSMapInfo* map;
  int64_t expiry;
  int64_t leaseEnd;
  LeaseKey leaseKey;
  uint64_t reuse;
  char path[MAPCACHE_PATH_BYTES];
  FsfMount* mount;
  // The MDC of the lease, kept so that the entry can close it after its
  // mount is gone.
  char host[FSF_MOUNT_HOST_BYTES];
};

// 1 when the record's map went into the cache (the record's map pointer is
// then cleared), else 0 and the map stays the record's.
int32_t AddToMapCache(IR* ir);
// Installs a matching entry's map and lease into a read-only record; a
// record open for writing closes and drops a matching entry instead.
void GetMapFromCache(IR* ir);
void PurgeMapList();
int NameCompare(const char* a, const char* b);
// Entries of a mount leaving the table stop matching; their leases are
// closed when they expire. Takes mapsem.
void mapcache_forgetMount(FsfMount* mount);
// Drops every entry, closing the leases that still run.
void mapcache_clear();
