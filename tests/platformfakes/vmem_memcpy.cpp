// Both buffers live in the test process.
#include <cstring>

#include "directio/vmem.h"

int32_t vmem_memcpy_cb(VmemDesc* dst, VmemDesc* src, int32_t count) {
  if (count > 0) std::memmove(vmem_ptr(dst->vaddr), vmem_ptr(src->vaddr), static_cast<size_t>(count));
  return 0;
}
