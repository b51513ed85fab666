// Test ioctls of the fusing test module: fuse, open, close and unfuse as
// the glue would, on the real channel to a helper.
#pragma once
#include <cstdint>

#include "filter/mount.h"

constexpr int FT_FUSE = 2001;
constexpr int FT_OPEN = 2002;
constexpr int FT_CLOSE = 2003;
constexpr int FT_UNFUSE = 2004;
constexpr int FT_STATE = 2005;
constexpr int FT_LEASE = 2006;  // FtLease: the LEASE settings

struct FtFuse {
  FuseRecord fuse;
  int32_t rc;
  uint32_t nDisks;
  int32_t held;  // disk handles the mount holds
  uint8_t cookie[32];
};

struct FtOpen {
  char path[512];
  uint64_t inode;
  uint32_t mode;
  int32_t rc;
  int32_t recorded;
  uint32_t lazy;
  int32_t nExtents;
  int64_t fileSize;
  int64_t block0;
  int64_t nBlocks0;
  uint32_t leaseKey;
  int32_t refCount;   // of the record's mount
  int32_t openCount;
  char mountName[128];
};

struct FtClose {
  uint64_t inode;
  int64_t size;  // the glue's size before the close, -1 to leave it
  int32_t rc;
  int32_t last;
};

struct FtState {
  int32_t mounts;
  int32_t refCount0;
  int32_t held0;
  char name0[128];
  uint8_t cookie0[32];
  uint32_t lanSent;
};

struct FtLease {
  uint32_t readLease;
  uint32_t writeLease;
};
