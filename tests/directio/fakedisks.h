// In-memory disks behind the engine's platform calls for its unit tests.
// The transfer fake is strict: a disk offset, length or buffer address that
// is not a multiple of 512 fails the test.
#pragma once
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "directio/blockio.h"

namespace fakedisks {

struct Transfer {
  uint32_t op;
  uint32_t ordinal;
  int64_t diskOffset;
  int64_t bytes;
  std::thread::id thread;
};

struct Disk {
  std::vector<uint8_t> bytes;
};

struct State {
  std::mutex m;
  std::vector<Transfer> log;      // every disk transfer, in order
  int64_t failTransfer = -1;      // index of the transfer to fail (-1 none)
  uint32_t failOrdinal = ~0u;     // fail the first failOrdinalTimes transfers of this disk
  int failOrdinalTimes = 0;
  int64_t failCopy = -1;          // index of the copy to fail (-1 none)
  int64_t copies = 0;
  bool misaligned = false;        // a transfer broke the 512-byte rule
};

State& state();
void reset();

// A volume's disks and the handles that hold them.
struct Rig {
  std::vector<Disk> disks;
  std::vector<void*> handles;
  explicit Rig(const std::vector<int64_t>& diskBytes) {
    for (int64_t n : diskBytes) disks.push_back(Disk{std::vector<uint8_t>(static_cast<size_t>(n), 0)});
    for (Disk& d : disks) handles.push_back(&d);
  }
};

}  // namespace fakedisks
