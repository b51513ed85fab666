// Platform calls of the filter core, defined by the kernel glue and bound by
// name when the module is linked.
#pragma once
#include <cstdint>

#include "lan/records.h"

struct IR;
struct FsfMount;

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
