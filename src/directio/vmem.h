// A caller's buffer as the filter core and the engine see it.
#pragma once
#include <cstdint>

constexpr uint32_t VMEM_ADDR_USER = 0;    // an address in a process's address space
constexpr uint32_t VMEM_ADDR_KERNEL = 1;  // kernel memory

struct VmemDesc {
  uint64_t vaddr;      // first byte
  uint64_t nBytes;
  uint32_t addrSpace;  // VMEM_ADDR_USER or VMEM_ADDR_KERNEL
  int64_t pid;         // process holding a user buffer, 0 for none
};

// Copies count bytes from source to destination across address spaces; 0.
int32_t vmem_memcpy_cb(VmemDesc* destination, VmemDesc* source, int32_t count);
// The platform's DMA alignment and granularity.
void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity);
