/*
 * Answers the engine's disk transfer, memory copy and DMA size calls from memory, so that tests
 * can observe and break them without real disks. A transfer walks a canonical map, logs each piece
 * that goes to a disk, applies the configured faults and then copies the bytes. Log, faults and
 * counters share one process-wide state behind a mutex, which reset() returns to no faults and
 * zero counts.
 */
#include "fakedisks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "directio/canonmap.h"
#include "directio/vmem.h"

namespace fakedisks {

State& state() {
  static State s;
  return s;
}

void reset() {
  State& s = state();
  std::lock_guard lk(s.m);
  s.log.clear();
  s.failTransfer = -1;
  s.failOrdinal = ~0u;
  s.failOrdinalTimes = 0;
  s.failCopy = -1;
  s.copies = 0;
  s.misaligned = false;
}

}  // namespace fakedisks

using fakedisks::state;

int32_t blockio_doIO_cb(BlockIoRequest* request, FSMapInfo* canon) {
  const auto* e = canonExtents(canon);
  uint64_t p = 0;
  // p is the buffer offset of extent i. ++i runs first, so e[i - 1] is the extent just finished,
  // also after a continue.
  for (int32_t i = 0; i < canon->nExtents; ++i, p += static_cast<uint64_t>(e[i - 1].nBytes)) {
    uint8_t* buf = static_cast<uint8_t*>(vmem_ptr(request->addr.vaddr + p));
    if (p + static_cast<uint64_t>(e[i].nBytes) > request->addr.nBytes) {
      ADD_FAILURE() << "extent " << i << " runs past the buffer";
      return -1;
    }
    // Reading a hole or unwritten extent gives zeros and skips both log and alignment check, so
    // log indexes count disk transfers alone.
    if (request->flg == BLOCKIO_READ &&
        (e[i].validity == FS_EXTENT_HOLE || e[i].validity == FS_EXTENT_UNWRITTEN)) {
      std::memset(buf, 0, static_cast<size_t>(e[i].nBytes));
      continue;
    }
    auto* disk = static_cast<fakedisks::Disk*>(request->disks[e[i].VolumeOrdinal]);
    const int64_t off =
        VolInfoDisks(request->vol)[e[i].VolumeOrdinal].BlockOffset * request->vol->BlockSize + e[i].PhysicalByteAddr;
    fakedisks::State& s = state();
    {
      std::lock_guard lk(s.m);
      const bool aligned = off % 512 == 0 && e[i].nBytes % 512 == 0 &&
                           (request->addr.vaddr + p) % 512 == 0;
      if (!aligned) {
        s.misaligned = true;
        ADD_FAILURE() << "unaligned transfer: disk offset " << off << " bytes " << e[i].nBytes << " buffer "
                      << (request->addr.vaddr + p) % 512;
        return -1;
      }
      // Failed transfers are logged too: failTransfer = 0 fails the first one, and a retry gets a
      // new index.
      const int64_t index = static_cast<int64_t>(s.log.size());
      s.log.push_back({request->flg, e[i].VolumeOrdinal, off, e[i].nBytes, std::this_thread::get_id()});
      if (index == s.failTransfer) return -1;
      if (e[i].VolumeOrdinal == s.failOrdinal && s.failOrdinalTimes > 0) {
        --s.failOrdinalTimes;
        return -1;
      }
    }
    if (off < 0 || off + e[i].nBytes > static_cast<int64_t>(disk->bytes.size())) return -1;
    if (request->flg == BLOCKIO_READ) {
      std::memcpy(buf, disk->bytes.data() + off, static_cast<size_t>(e[i].nBytes));
    } else {
      std::memcpy(disk->bytes.data() + off, buf, static_cast<size_t>(e[i].nBytes));
    }
  }
  return 0;
}

int32_t vmem_memcpy_cb(VmemDesc* dst, VmemDesc* src, int32_t count) {
  {
    fakedisks::State& s = state();
    std::lock_guard lk(s.m);
    // Compares the count before this copy, so failCopy = 0 fails the first; a copy of zero bytes
    // counts as well.
    if (s.copies++ == s.failCopy) return -1;
  }
  if (count > 0) std::memmove(vmem_ptr(dst->vaddr), vmem_ptr(src->vaddr), static_cast<size_t>(count));
  return 0;
}

void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity) {
  *alignment = 512;
  *granularity = 512;
}
