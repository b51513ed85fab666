// Kernel-only configuration commands and the lists they keep.
#pragma once
#include <cstdint>

// The mmap command lists (name-list form, at most 1023 characters each).
extern char g_mmapFailList[1024];
extern char g_mmapBailList[1024];

// A keyword the filter core does not know, or HELP after the core's text
// (appended to reply). reply holds 4096 bytes; words 0 to 4 of the command.
int32_t fsf_processConfig_cb(char* reply, char* w0, char* w1, char* w2, char* w3, char* w4);

// The inode-name list: created at module load, emptied and destroyed at unload.
void inh_init();
void inh_destroy();
