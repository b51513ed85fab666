// The per-file line cache.
#pragma once
#include "filter/fsfconfig.h"

// Binds the cache settings and counters and applies the cache defaults once.
void cache_init(CacheConfig* config, CacheStats* stats);
