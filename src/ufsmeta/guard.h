// Keeps the blocks of files whose maps are locked. While a map is locked the
// back end holds an open descriptor of its file (a removed file keeps its
// blocks) and a pre-content permission watch on its file system holds a
// truncation or range deallocation of the file until the map is unlocked,
// or at most guard_holdBoundMs(). Writes are allowed at once.
#pragma once
#include <cstdint>

#include "platform/fsinfo.h"

// Longest time a change waits on a locked map: the daemon's lease cap, its
// grace and two purge periods.
uint32_t guard_holdBoundMs();

// Keeps fd's file (a duplicate of fd) until guard_release of its id, and
// watches its file system: 0, or -1 when the descriptor cannot be kept.
int guard_keep(const FsFileId& id, int fd);
void guard_release(const FsFileId& id);

// True while a change of the file waits for its map to be unlocked.
bool guard_changeWaiting(const FsFileId& id);

// Decision on one pre-content event of a file: hold it when it frees or
// moves blocks. fallocate with a mode that punches, zeroes, collapses or
// inserts a range is held, plain allocation is not; otherwise a truncation
// reports a range of no length (writes have one), and without the range
// the truncate calls are held.
bool guard_freesBlocks(bool ranged, uint64_t count, long syscallNumber, unsigned long fallocateMode);
