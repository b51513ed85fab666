// Requests of the engine over the fake disks.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "directio/align.h"
#include "fakedisks.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "testmaps.h"

namespace dioreq {

// The live records of the filter core for a test, with defaults.
struct Core {
  FsfConfig config{};
  FsfStats stats{};
  Core() {
    fakedisks::reset();
    fsf_initialize(&config, &stats);
  }
};

// The PhysIO histogram of the live counters, as the filter core counts it.
inline void countPhysIO(int64_t nBytes) { IncIOStats(nBytes, g_BrimvexStats->physIO); }

inline uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

inline BlockIoRequest request(testmaps::Vol& vol, testmaps::Map& map, fakedisks::Rig& rig, uint32_t flg,
                              int64_t offset, void* buffer, uint64_t bytes) {
  BlockIoRequest r;
  std::memset(&r, 0, sizeof r);
  r.flg = flg;
  r.align = vol.get()->BlockSize;
  r.vol = vol.get();
  r.map = map.get();
  r.offset = offset;
  r.addr.vaddr = addr(buffer);
  r.addr.nBytes = bytes;
  r.addr.addrSpace = VMEM_ADDR_KERNEL;
  r.maxUnalignedXfer = 2097152;
  r.disks = rig.handles.data();
  r.parallel = g_BrimvexConfig->pio;
  r.countfn = countPhysIO;
  return r;
}

// A buffer whose data starts skew bytes after a 4096-byte boundary.
struct Buffer {
  std::vector<uint8_t> raw;
  uint8_t* data;
  Buffer(size_t n, size_t skew) : raw(n + 8192 + skew) {
    uintptr_t p = reinterpret_cast<uintptr_t>(raw.data());
    p = (p + 4095) & ~uintptr_t(4095);
    data = reinterpret_cast<uint8_t*>(p + skew);
  }
};

}  // namespace dioreq
