#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct UnixIoFakes {
  std::vector<std::string> paths;
  int32_t coreResult = 0;
  bool cacheOpens = true;
  int64_t cacheMoves = 0;
};
extern UnixIoFakes g_io;
