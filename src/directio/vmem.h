// A caller's buffer as the engine and the filter core see it, and the
// platform's copy and DMA-size calls.
#pragma once
#include <cstdint>

constexpr uint32_t VMEM_ADDR_USER = 0;
constexpr uint32_t VMEM_ADDR_KERNEL = 1;

struct VmemDesc {
  uint64_t vaddr;      // address of the first byte
  uint64_t nBytes;     // byte count
  uint32_t addrSpace;  // VMEM_ADDR_USER or VMEM_ADDR_KERNEL
  uint64_t pid;        // process of a user buffer, 0 none
};

// Copies count bytes from source to destination across address spaces; 0.
int32_t vmem_memcpy_cb(VmemDesc* destination, VmemDesc* source, int32_t count);
// The platform's DMA alignment and granularity.
void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity);
