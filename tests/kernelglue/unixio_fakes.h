#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct UnixIoFakes {
  std::vector<std::string> paths;
  int32_t coreResult = 0;
  bool cacheOpens = true;
  int64_t cacheMoves = 0;
  // Core writes in progress at once, and the most seen.
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  bool trackWrites = false;
  // cache_close writes 512 bytes at 4096 back through the back end.
  bool closeWritesBack = false;
  int32_t nfsResult = 0;
  int32_t closeResult = 0;  // the core's close and give-back of the lease
  int32_t sizeResult = 0;   // the core's SetSize
  // The ranges cache_flush was asked for: offset, count, mode.
  std::vector<std::vector<int64_t>> flushes;
  int32_t flushResult = 0;
  // The room asked for before a cached write: offset, count.
  std::vector<std::vector<int64_t>> reserves;
  int32_t reserveResult = 0;
  // The file's attributes over NFS, and whether a helper serves.
  int32_t attrResult = 0;
  int64_t attrSize = 0, attrChange = 0;
  int32_t helperServes = 1;
  void reset() {
    paths.clear();
    coreResult = 0;
    cacheOpens = true;
    cacheMoves = 0;
    inFlight = 0;
    mostInFlight = 0;
    trackWrites = false;
    closeWritesBack = false;
    nfsResult = 0;
    closeResult = 0;
    sizeResult = 0;
    flushes.clear();
    flushResult = 0;
    reserves.clear();
    reserveResult = 0;
    attrResult = 0;
    attrSize = attrChange = 0;
    helperServes = 1;
  }
};
extern UnixIoFakes g_io;
