// A fused mount: an NFS mount whose files may be read and written directly.
#pragma once
#include <cstdint>

#include "lan/records.h"

struct FsfMount {
  char name[128];
  char host[64];
  char share[64];
  VolInfo* vol;
  void** handles;
  int32_t refCount;
};

// The mount argument of fusing: mount name, MDC host, share.
struct FuseRecord {
  char name[128];
  char host[64];
  char share[64];
};

// Fuses the mount of the record (probe, volume description, disks): 0 and the
// new mount in out, or an error.
int32_t fsf_GetAndAddMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);
