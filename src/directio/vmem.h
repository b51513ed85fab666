// A caller's buffer as the engine sees it, and the platform calls that copy
// between such buffers.
#pragma once
#include <cstdint>

constexpr uint32_t VMEM_ADDR_USER = 0;    // in a process's address space
constexpr uint32_t VMEM_ADDR_KERNEL = 1;  // kernel memory

struct alignas(8) VmemDesc {
  uint64_t vaddr;      // address of the first byte
  uint64_t nBytes;
  uint32_t addrSpace;  // VMEM_ADDR_USER or VMEM_ADDR_KERNEL
  uint64_t pid;        // process of a user buffer, 0 for none
};

// Copies count bytes from src to dst: out to a user destination, in from a
// user source, else kernel to kernel. 0, or -1 when a user address failed
// (the destination's bytes are then not to be used).
[[nodiscard]] int32_t vmem_memcpy_cb(VmemDesc* dst, VmemDesc* src, int32_t count);
// The disks' DMA alignment and granularity in bytes.
void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity);

inline void* vmem_ptr(uint64_t vaddr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(vaddr)); }
