// Test seams of the kernel-only commands: the inode-name list.
#pragma once
#include <cstdint>

void inh_addForTest(int64_t id, int64_t parent, uint32_t kind, uint32_t time, const char* mntpt,
                    const char* name);
int inh_countForTest();
