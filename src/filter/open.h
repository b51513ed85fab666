// Open and the fuse decision.
#pragma once
#include <cstdint>

struct IR;

// The record's map from the map cache, else from the MDC; 0 or an error.
int32_t fsf_GetMap(IR* ir, int quiet, int64_t minAllocation);
