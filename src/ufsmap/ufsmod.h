// brimvexufsmod internals: the driver's state and its two ioctls.
#pragma once
#include "platform/kernel/ddi.h"
#include "ufsmap/ufsmap.h"

// Serialises the ioctls; every UFS call happens under it.
extern kmutex_t brimvex_mutex;
// The accepted vectors; initialised is 1 only once all matched the kernel's
// symbol table. Written and read under brimvex_mutex.
extern UfsVectors brimvex_vectors;

// UFS_IOCTL_INIT and UFS_IOCTL_GETMAP on the caller's record at arg; mode is
// the ioctl's mode (FKIOCTL: arg and the map buffer are kernel addresses).
int ufsmap_init(intptr_t arg, int mode);
int ufsmap_getmap(intptr_t arg, int mode);
