#pragma once
#include <cstdint>

constexpr int UC_IO = 3001;  // UcIo: one unix_cache_cb transfer

struct UcIo {
  int32_t fd;  // the caller's descriptor of the file
  int32_t op;  // 0 read, 1 write
  int32_t rc;
  int64_t offset;
  uint64_t count;
  uint64_t countAfter;
  uint64_t buffer;  // the caller's address
  int32_t root;
};
