// Test seam of the volume's disk opening.
#pragma once
#include <cstdint>

// Called between a disk's signature match and the open of its path.
typedef void (*DiskBeforeOpenFn)(uint32_t index, const char* path);
void disk_setBeforeOpenForTest(DiskBeforeOpenFn fn);
