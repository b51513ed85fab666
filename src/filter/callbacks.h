// Platform calls of the filter core, defined by the kernel glue and bound by
// name when the module is linked.
#pragma once
#include <cstdint>

struct IR;
struct FsfMount;

int64_t fsf_getFileSize_cb(IR* ir);
void fsf_setFileSize_cb(IR* ir, int64_t size);
// The mount in that slot of the mount table (0..4095), null past the last.
FsfMount* fsf_volGet_cb(int32_t index);
