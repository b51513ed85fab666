// The module's mount table: 4096 dense slots of fused-mount blocks.
#include <cstring>

#include "filter/callbacks.h"
#include "filter/mount.h"
#include "runtime/sanmem.h"

namespace {
constexpr int32_t MOUNT_SLOTS = 4096;
FsfMount* mounts[MOUNT_SLOTS];
}  // namespace

// A block goes in the first empty slot. A full table and a failed allocation both return null.
FsfMount* fsf_volNew_cb(uint32_t size) {
  for (FsfMount*& slot : mounts) {
    if (slot != nullptr) continue;
    void* block = sanmem_memalign(8, size, "VOLN");
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size);
    slot = static_cast<FsfMount*>(block);
    return slot;
  }
  return nullptr;
}

int32_t fsf_volFree_cb(FsfMount* mount) {
  for (int32_t i = 0; i < MOUNT_SLOTS; ++i) {
    if (mounts[i] != mount) continue;
    // Later entries move down one, so the used slots stay contiguous from 0. With A, B, C in slots
    // 0 to 2, freeing B leaves A, C, and C is now found at index 1.
    for (int32_t j = i; j + 1 < MOUNT_SLOTS; ++j) mounts[j] = mounts[j + 1];
    mounts[MOUNT_SLOTS - 1] = nullptr;
    return 0;
  }
  return 0;
}

FsfMount* fsf_volGet_cb(int32_t index) {
  if (index < 0 || index >= MOUNT_SLOTS) return nullptr;
  return mounts[index];
}
