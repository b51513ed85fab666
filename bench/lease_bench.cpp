// Cost of a new lease (add, then remove) with 80000 live leases, against the
// same with none: the anchor. The lease list is indexed, so the ratio stays
// near 1.
//
//   lease_bench [--live N] [--ops N]
// bench-libs: brimvex_mdc
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mdc/leases.h"
#include "mdc/leases_testing.h"

namespace {

FSLONG noUnlock(VolCookie*, FileCookie*) { return 0; }

template <typename T>
T numbered(uint32_t n) {
  T c{};
  std::memcpy(c.bytes, &n, sizeof n);
  return c;
}

// Nanoseconds per add-and-remove of a lease of a file of its own.
double perLease(FSLibTable* lib, uint32_t ops, uint32_t first) {
  VolCookie v = numbered<VolCookie>(1);
  CommCookie s = numbered<CommCookie>(1);
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    FileCookie f = numbered<FileCookie>(first + i);
    MsgCookie m = numbered<MsgCookie>(first + i);
    FSULONG key = 0;
    if (AddLeaseToList(&v, &f, &m, &s, 1, 5000, &key, lib, nullptr) != 0) return -1;
    VolCookie vo;
    FileCookie fo;
    RemoveLeaseFromList(key, &s, &vo, &fo, lib, "bench");
  }
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / ops;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t live = 80000, ops = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--live") == 0) live = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--ops") == 0) ops = static_cast<uint32_t>(std::atoi(argv[i + 1]));
  }
  FSMDCSP_InitLists();
  FSLibTable lib{};
  lib.FS_UnlockMap = noUnlock;
  const double empty = perLease(&lib, ops, 1u << 30);
  VolCookie v = numbered<VolCookie>(1);
  CommCookie s = numbered<CommCookie>(1);
  for (uint32_t i = 0; i < live; ++i) {
    FileCookie f = numbered<FileCookie>(i);
    MsgCookie m = numbered<MsgCookie>(i);
    FSULONG key = 0;
    AddLeaseToList(&v, &f, &m, &s, 1, 5000, &key, &lib, nullptr);
  }
  const double full = perLease(&lib, ops, 1u << 30);
  std::printf("  new lease: %.0f ns with none live, %.0f ns with %u live\n", empty, full, live);
  std::printf("  ratio with %u live / none live %.2f\n", live, empty > 0 ? full / empty : 0);
  Lease_ResetForTest();
  return 0;
}
