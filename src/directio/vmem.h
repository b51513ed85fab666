// A caller's buffer as the filter core and the engine see it.
#pragma once
#include <cstdint>

constexpr uint32_t VMEM_ADDR_USER = 0;
constexpr uint32_t VMEM_ADDR_KERNEL = 1;

struct VmemDesc {
  uint64_t vaddr;
  uint64_t nBytes;
  uint32_t addrSpace;
  uint64_t pid;
};
