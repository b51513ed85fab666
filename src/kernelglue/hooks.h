// The saved vnode-operation vectors of the hooked file-system types.
#pragma once
#include <cstdint>

#include "platform/kernel/vfs.h"

constexpr int VNODEHOOKS_SLOTS = 20;

// One hooked (or looked-up) file-system type.
struct VnodeHooks {
  uint32_t key;
  vnodeops_t* liveOps;
  vnodeops_t savedOps;
};

extern VnodeHooks orig_ops[VNODEHOOKS_SLOTS];
// The slot of the vnode's file-system type (20 when none is free).
int fstypeIdx(vnode_t* vp);
