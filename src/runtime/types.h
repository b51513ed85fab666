// Fixed-width integers of every wire and shared record.
#pragma once
#include <cstdint>

typedef int32_t FSLONG;
typedef uint32_t FSULONG;
typedef int64_t FS64LONG;
typedef uint16_t FSUNI;
struct FS128LONG {
  uint64_t lo;
  uint64_t hi;
};

static_assert(sizeof(FSLONG) == 4 && sizeof(FSULONG) == 4 && sizeof(FS64LONG) == 8);
static_assert(sizeof(FSUNI) == 2 && sizeof(FS128LONG) == 16);

// Logs the size of each type at level 4; returns 0.
int checkDataSizes();
