// Opening a file of a fused mount: the fuse decision, the ghost file, lazy
// maps and the map fetch at open.
#pragma once
#include <cstdint>

struct IR;
struct FsfMount;

constexpr uint32_t FSF_MAPINFO_PLACEHOLDER_BYTES = 96;

// 0 (a record counts the open, or the file stays on NFS without one), -1
// (table full), 5 (no memory) or the map fetch's error.
int32_t fsf_open(FsfMount* mount, const char* path, uint64_t inode, uint64_t inode2, uint32_t mode,
                 int64_t size, uint64_t reuse, uint32_t hyperOff);
// Raises every LEASE value between 0 and 5000 to 5000.
void sanityCheck();
// The record waits for its map: a placeholder map, lazyMap 1.
int32_t getFakeMap(IR* ir);
// The map cache, else GetInitialMap.
int32_t fsf_GetMap(IR* ir, int quiet, int64_t minAllocation);
// 1 when the path names the ghost file.
int fsf_isGhostPath(const char* path);
