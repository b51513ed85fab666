// Kernel-only side tables: the open's file-pointer record of a fused file.
#pragma once
#include <cstdint>

#include "platform/kernel/ddi.h"

struct IR;

// The open that made the record: its vnode, open flags and credentials.
struct filp {
  vnode_t* vp;
  uint32_t flags;
  cred_t* cred;
};

// The record's filp, null for a null record.
filp* filp_getFilp(IR* ir);
