// Platform calls of the filter core, defined by the kernel glue and bound by
// name when the module is linked: the only way the core reaches the glue.
#pragma once
#include <cstdint>

#include "directio/vmem.h"
#include "lan/records.h"

struct IR;
struct FsfMount;
struct SanqItem;
struct UnixOpenHandle;

int64_t fsf_getFileSize_cb(IR* ir);
void fsf_setFileSize_cb(IR* ir, int64_t size);

// Has the helper open the volume's disks into handles; 0, 10 (a disk was not
// found), -1, or the queue's error.
int32_t fsf_getFDs_cb(FsfMount* mount, VolInfo* vol, void** handles);
// Drops the module's hold on every disk of the mount; 0.
int32_t fsf_releaseRaw_cb(FsfMount* mount);

// The mount table: a zero-filled block of size in the first free slot (null
// when full); removal shifts the later slots down; null outside 0..4095.
FsfMount* fsf_volNew_cb(uint32_t size);
int32_t fsf_volFree_cb(FsfMount* mount);
FsfMount* fsf_volGet_cb(int32_t index);

// 1 when the calling thread has root credentials.
int32_t fsf_callerIsRoot_cb();

// Queues a work item for the helper and waits for its answer; fails at once
// in command mode and while no helper serves.
int32_t channel_addAndWait(SanqItem* item);

// The commands the core's interpreter does not know: reply (2048 bytes) and
// the words 0 to 4 of the command. Always 0.
int32_t fsf_processConfig_cb(char* reply, char* w0, char* w1, char* w2, char* w3, char* w4);

// Device protection (BLOCKLUNS): the protected device names, each followed
// by '|', and the lookup-only patch of the type holding "/dev" (0, -1 or the
// look-up error) and its removal.
constexpr int BLOCKLUN_LIST_BYTES = 73728;
extern char g_BlockLunList[BLOCKLUN_LIST_BYTES];
int OSL_hookDevFS();
void OSL_unhookDevFS();

// The line cache's back end: one range by the direct path or over NFS.
[[nodiscard]] int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* buffer,
                                  int64_t offset, int64_t* count);
