// Copies between described buffers, and the disks' DMA sizes.
#include <cstring>

#include "directio/vmem.h"
#include "platform/kernel/ddi.h"
#include "runtime/log.h"

// Picks the copy primitive from the two address spaces: copyout towards user memory, copyin from
// it, memmove otherwise. The result is 0 or -1, never a byte count, and a count of zero or less
// succeeds untouched. The caller must keep count within both buffers.
int32_t vmem_memcpy_cb(VmemDesc* dst, VmemDesc* src, int32_t count) {
  if (count <= 0) return 0;
  const size_t n = static_cast<size_t>(count);
  if (dst->addrSpace == VMEM_ADDR_USER) {
    OSL_Log(LOG_Debug2, "vmem_memcpy kernel %p -> usr %p n:%d", vmem_ptr(src->vaddr), vmem_ptr(dst->vaddr),
            static_cast<int>(count));
    if (src->addrSpace == VMEM_ADDR_USER) return -1;  // no user-to-user copy
    if (copyout(vmem_ptr(src->vaddr), vmem_ptr(dst->vaddr), n) != 0) {
      OSL_Log(LOG_Error, "vmem_memcpy: copyout of %d bytes to %p failed\n", static_cast<int>(count),
              vmem_ptr(dst->vaddr));
      return -1;
    }
    return 0;
  }
  // The destination is kernel memory from here on, since the branch above returns on every path.
  if (src->addrSpace == VMEM_ADDR_USER) {
    OSL_Log(LOG_Debug2, "vmem_memcpy usr %p -> kernel %p n:%d", vmem_ptr(src->vaddr), vmem_ptr(dst->vaddr),
            static_cast<int>(count));
    if (copyin(vmem_ptr(src->vaddr), vmem_ptr(dst->vaddr), n) != 0) {
      OSL_Log(LOG_Error, "vmem_memcpy: copyin of %d bytes from %p failed\n", static_cast<int>(count),
              vmem_ptr(src->vaddr));
      return -1;
    }
    return 0;
  }
  OSL_Log(LOG_Debug2, "vmem_memcpy kernel %p -> kernel %p n:%d", vmem_ptr(src->vaddr), vmem_ptr(dst->vaddr),
          static_cast<int>(count));
  // Two kernel ranges may overlap, which memcpy would not allow.
  std::memmove(vmem_ptr(dst->vaddr), vmem_ptr(src->vaddr), n);
  return 0;
}

// Both pointers are written unconditionally, so neither may be null.
void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity) {
  *alignment = 512;
  *granularity = 512;
}
