// The map cache of recently closed read-only files.
#pragma once
#include <cstdint>

struct IR;

// 1 when the record's map was taken into the cache, else 0.
int AddToMapCache(IR* ir);
