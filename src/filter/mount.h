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

// The mount argument of fusing: mount name, MDC host, share (also the
// record of the control device's fuse and list requests).
struct FuseRecord {
  char name[128];
  char host[64];
  char share[64];
  int32_t index;   // mount-table slot of a list request
  int32_t result;  // the tool's own; the module does not write it
  char reserved[256];
};
static_assert(sizeof(FuseRecord) == 520);

// Fuses the mount of the record: 0 and the new mount in out, or an error.
int32_t fsf_GetAndAddMount(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);
// Removes one unreferenced mount of that name: 0 (also when none matched) or -1.
int32_t fsf_RemoveMount(const char* name, const VolCookie* cookie);
