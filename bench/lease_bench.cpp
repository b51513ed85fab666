// Cost of a new lease in the daemon's lease list against the number of live
// leases: AddLeaseToList of a new file's lease, then RemoveLeaseFromList of
// its key, timed one call at a time with 0, 1000, 10000 and 100000 other
// leases live (distinct files, as many clients' opens would leave them);
// ratio against the empty list.
//
//   lease_bench [--pairs N] [--live N]
//
// The list is filled once, level by level; the filling itself is bounded in
// time, and the levels not reached are measured at the count reached.
// bench-libs: brimvex_mdc
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "mdc/backend.h"
#include "mdc/leases.h"
#include "runtime/log.h"
#include "runtime/osl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFillBudgetSeconds = 60;   // filling the list, all levels
constexpr double kLevelSeconds = 2;         // measuring one level
constexpr uint64_t kDuration = 3600000;     // ms, far beyond the run

int32_t g_logLevel = LOG_Error;
int g_unlocks = 0;

FSLONG countUnlock(VolCookie*, FileCookie*) {
  ++g_unlocks;
  return 0;
}

// Lease n's cookies: its own file, request and sender.
struct Cookies {
  VolCookie volume{};
  FileCookie file{};
  MsgCookie request{};
  CommCookie sender{};
  explicit Cookies(uint64_t n) {
    std::memset(&volume, 7, sizeof volume);
    std::memcpy(file.bytes, &n, sizeof n);
    std::memcpy(request.bytes, &n, sizeof n);
    uint32_t address = 0x7f000001u + static_cast<uint32_t>(n % 1000);
    std::memcpy(sender.bytes, &address, sizeof address);
  }
};

struct Level {
  int wanted = 0;
  int live = 0;
  size_t pairs = 0;
  double addUs = 0, removeUs = 0, pairUs = 0;
};

double microseconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Times pairs of new leases added and removed again; false on a failed call.
bool measure(Level* level, uint64_t* serial, int pairs, FSLibTable* lib) {
  std::vector<double> add, remove, pair;
  const auto end = Clock::now() + std::chrono::duration<double>(kLevelSeconds);
  for (int i = 0; i < pairs && (i < 10 || Clock::now() < end); ++i) {
    Cookies c(++*serial);
    FSULONG key = 0;
    VolCookie v;
    FileCookie f;
    const auto t0 = Clock::now();
    if (AddLeaseToList(&c.volume, &c.file, &c.request, &c.sender, 2, kDuration, &key, lib, nullptr) != 0)
      return false;
    const auto t1 = Clock::now();
    if (RemoveLeaseFromList(key, &c.sender, &v, &f, lib, "lease_bench") != 0) return false;
    const auto t2 = Clock::now();
    add.push_back(microseconds(t0, t1));
    remove.push_back(microseconds(t1, t2));
    pair.push_back(microseconds(t0, t2));
  }
  level->pairs = pair.size();
  level->addUs = bench::median(add);
  level->removeUs = bench::median(remove);
  level->pairUs = bench::median(pair);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 1000, live = 100000;
  for (int i = 1; i < argc; ++i) {
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v && std::strcmp(argv[i], "--pairs") == 0) pairs = std::atoi(v);
    else if (v && std::strcmp(argv[i], "--live") == 0) live = std::atoi(v);
    else {
      std::fprintf(stderr, "usage: lease_bench [--pairs N] [--live N]\n");
      return 2;
    }
    ++i;
  }
  pairs = std::clamp(pairs, 10, 1000000);
  live = std::clamp(live, 1, 1000000);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  OSL_SetLog(&g_logLevel, "SCREEN", "lease_bench");
  FSMDCSP_InitLists();
  FSLibTable lib{};
  lib.FS_UnlockMap = countUnlock;

  std::vector<Level> levels;
  for (int w : {0, 1000, 10000, 100000})
    if (w < live) levels.push_back(Level{w});
  levels.push_back(Level{live});

  uint64_t serial = 0;  // cookies of every lease made, live or measured
  int filled = 0;
  bool budgetHit = false;
  const auto fillStart = Clock::now();
  double fillSeconds = 0;
  for (Level& level : levels) {
    // Fill up to the level, checking the clock now and then.
    const auto t0 = Clock::now();
    while (filled < level.wanted) {
      if ((filled & 255) == 0 &&
          std::chrono::duration<double>(Clock::now() - fillStart).count() > kFillBudgetSeconds) {
        budgetHit = true;
        break;
      }
      Cookies c(++serial);
      FSULONG key = 0;
      if (AddLeaseToList(&c.volume, &c.file, &c.request, &c.sender, 2, kDuration, &key, &lib, nullptr) != 0) {
        std::printf("lease_bench: AddLeaseToList failed at %d live leases\n", filled);
        return 1;
      }
      ++filled;
    }
    fillSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    level.live = filled;
    if (!measure(&level, &serial, pairs, &lib)) {
      std::printf("lease_bench: a lease call failed at %d live leases\n", filled);
      return 1;
    }
    if (budgetHit) break;
  }

  std::printf("New lease against live leases: AddLeaseToList + RemoveLeaseFromList of a new file's lease,\n"
              "each call timed (medians of up to %d pairs or %.0f s per level; ratio against the empty list)\n\n",
              pairs, kLevelSeconds);
  std::printf("%12s %8s %11s %11s %11s %9s\n", "live leases", "pairs", "add us", "remove us", "pair us", "ratio");
  const Level& empty = levels.front();
  for (const Level& level : levels) {
    if (level.pairs == 0) continue;
    std::printf("%12d %8zu %11.2f %11.2f %11.2f %9.2f\n", level.live, level.pairs, level.addUs, level.removeUs,
                level.pairUs, bench::ratio(level.pairUs, empty.pairUs));
  }
  std::printf("\nfilling the list to %d leases took %.1f s", filled, fillSeconds);
  if (budgetHit)
    std::printf(" and was stopped by its %.0f s bound: levels above %d were not reached", kFillBudgetSeconds,
                filled);
  std::printf("\n");
  // Every measured pair removed the last lease of its file, so each unlocked its map.
  size_t measured = 0;
  for (const Level& level : levels) measured += level.pairs;
  if (g_unlocks != static_cast<int>(measured)) {
    std::printf("lease_bench: %d unlocks for %zu removed leases\n", g_unlocks, measured);
    return 1;
  }
  return 0;
}
